// Fuzz target: the input is a hive file, mounted at HKEY_LOCAL_MACHINE\SYSTEM as regscript mounts it;
// the registration script runs into it, the result is committed in place, and the unregistration runs
// into what was committed. Every refusal must leave the file byte for byte as it was, nothing but the
// hive's two logs may be left beside it, a commit must leave a clean primary that opens, and a hive
// whose every key could be read before a commit (by libhivex, the independent reader) still can after it.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
#include "stores/hive_mounts.h"
#include "tests/support/hivex_file.h"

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
            for (const char* name : {"/SYSTEM", "/SYSTEM.LOG1", "/SYSTEM.LOG2"}) static_cast<void>(::unlink((Folder() + name).c_str()));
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
        const std::string name = entry->d_name;
        if (name[0] != '.' && name != "SYSTEM.LOG1" && name != "SYSTEM.LOG2") ++files;
    }
    ::closedir(folder);
    return files;
}

// Whether every key and value of the hive at `path` can be read (at most `budget` keys are walked).
bool ReadsWhole(const std::string& path) {
    test_support::HivexFile hive;
    std::string error;
    if (!hive.Open(path, error)) return false;
    std::size_t budget = 4096;
    std::vector<test_support::HiveNode> pending{hive.Root()};
    while (!pending.empty() && budget-- > 0) {
        std::vector<test_support::HiveChild> children;
        std::vector<regscript::HiveValue> values;
        if (!hive.Children(pending.back(), children, error) || !hive.Values(pending.back(), values, error)) return false;
        pending.pop_back();
        for (const test_support::HiveChild& child : children) pending.push_back(child.node);
    }
    return true;
}

// One run of the registration script into the hive at `path`, as regscript runs it, and the checks of
// what it left. True when the hive was committed.
bool RunInto(const std::string& path, bool registerMode) {
    const std::string before = ReadAll(path);
    const bool readableBefore = ReadsWhole(path);
    host::ResetRegistry();
    std::string error;
    bool committed = false;
    {
        regscript::HiveMounts hives;
        if (hives.Open({"HKEY_LOCAL_MACHINE\\SYSTEM=" + path}, std::chrono::milliseconds(0), error)) {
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
    const std::string after = ReadAll(path);
    fuzz::Check(after.size() >= 12 && after.compare(4, 4, after, 8, 4) == 0, "a committed primary is not clean");
    regscript::HiveMounts reopened;
    if (!reopened.Open({"HKEY_LOCAL_MACHINE\\SYSTEM=" + path}, std::chrono::milliseconds(0), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        fuzz::Fail("a committed hive cannot be opened");
    }
    // Damage the run never reached stays in the hive; what could all be read before still can.
    fuzz::Check(!readableBefore || ReadsWhole(path), "a commit made a readable hive unreadable");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = Folder() + "/SYSTEM";
    // The input is the hive alone: no logs of an earlier input beside it.
    for (const char* log : {"/SYSTEM.LOG1", "/SYSTEM.LOG2"}) static_cast<void>(::unlink((Folder() + log).c_str()));
    WriteAll(path, data, size);
    // Unregistering from what registering committed, or from the input as it stands when it was refused.
    static_cast<void>(RunInto(path, true));
    static_cast<void>(RunInto(path, false));
    return 0;
}
