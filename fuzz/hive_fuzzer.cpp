// Fuzz target: the input is a hive file, mounted at HKEY_LOCAL_MACHINE\SYSTEM as regscript mounts it;
// the registration script runs into it, the result is committed, and the unregistration runs into what
// was committed. Every commit must leave a hive that reads back whole, every refusal the file byte for
// byte as it was, and neither may leave a file beside the hive; the library may never stop the writer,
// and a hive whose every key could be read before a commit can still be read after it.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "fuzz/fuzz_text.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "stores/hive_cells.h"
#include "stores/hive_file.h"
#include "stores/hive_mounts.h"

namespace {

// A folder of its own in memory-backed storage (the commit flushes every file it writes), removed at
// exit; kept for the whole process, as the exit handler needs its name after static objects are gone.
const std::string& Folder() {
    static const std::string* const folder = [] {
        std::string pattern = "/dev/shm/hive-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            pattern = "/tmp/hive-fuzz-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) fuzz::Fail("no scratch folder");
        }
        std::atexit([] {
            static_cast<void>(::unlink((Folder() + "/SYSTEM").c_str()));
            static_cast<void>(::rmdir(Folder().c_str()));
        });
        return new std::string(pattern);
    }();
    return *folder;
}

const std::u16string& RegistrationScript() {
    static const std::u16string script = [] {
        std::ifstream file(VORLEN_REGISTRATION_SCRIPT, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        if (!file) fuzz::Fail("the registration script cannot be read");
        return host::Utf16FromUtf8(text.str());
    }();
    return script;
}

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) fuzz::Fail("the hive cannot be written");
}

std::size_t FilesInFolder() {
    std::size_t files = 0;
    DIR* folder = ::opendir(Folder().c_str());
    if (folder == nullptr) fuzz::Fail("the scratch folder is gone");
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++files;
    }
    ::closedir(folder);
    return files;
}

// Whether every key and value of the hive at `path` can be read (at most `budget` keys are walked).
bool ReadsWhole(const std::string& path) {
    regscript::HiveFile hive;
    std::string error;
    if (!hive.Open(path, error)) return false;
    std::size_t budget = 4096;
    std::vector<regscript::HiveNode> pending{hive.Root()};
    while (!pending.empty() && budget-- > 0) {
        std::vector<regscript::HiveChild> children;
        std::vector<regscript::HiveValue> values;
        if (!hive.Children(pending.back(), children, error) || !hive.Values(pending.back(), values, error)) return false;
        pending.pop_back();
        for (const regscript::HiveChild& child : children) pending.push_back(child.node);
    }
    return true;
}

// One run of the registration script into the hive at `path`, as regscript runs it, and the checks of
// what it left. True when the hive was committed. The new hive is written in this process rather than
// in a child as regscript writes it: the library stopping the writer is then a crash kept as a finding,
// coverage reaches what the writer runs, and a run takes a third of the time.
bool RunInto(const std::string& path, bool registerMode) {
    const std::string before = ReadAll(path);
    const bool readableBefore = ReadsWhole(path);
    host::ResetRegistry();
    std::string error;
    bool committed = false;
    {
        regscript::HiveMounts hives;
        if (hives.Open({"HKEY_LOCAL_MACHINE\\SYSTEM=" + path}, std::chrono::milliseconds(0), error)) {
            hives.WriteInThisProcess();
            hives.Clear();
            if (hives.Mount(error)) {
                CRegObject registrar;
                if (platform::Succeeded(registrar.AddSubstitution(u"MODULE_RAW", u"C:\\x\\it.dll"))) {
                    static_cast<void>(registrar.RunScriptText(RegistrationScript().c_str(), registerMode));
                }
                committed = hives.Unmount(error) && hives.Stage(error) && hives.Publish(error);
            }
        }
    }
    fuzz::Check(FilesInFolder() == 1, "a file was left beside the hive");
    if (!committed) {
        fuzz::Check(ReadAll(path) == before, "a refused run changed the hive");
        return false;
    }
    regscript::HiveCells cells;
    fuzz::Check(cells.Read(ReadAll(path), error), "a committed hive is not whole");
    regscript::HiveFile hive;
    fuzz::Check(hive.Open(path, error), "a committed hive cannot be opened");
    // Damage the run never reached stays in the hive; what could all be read before still can.
    fuzz::Check(!readableBefore || ReadsWhole(path), "a commit made a readable hive unreadable");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = Folder() + "/SYSTEM";
    WriteAll(path, data, size);
    // Unregistering from what registering committed, or from the input as it stands when it was refused.
    static_cast<void>(RunInto(path, true));
    static_cast<void>(RunInto(path, false));
    return 0;
}
