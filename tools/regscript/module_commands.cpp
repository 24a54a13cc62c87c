// regscript register, unregister, message and resources: what a module's exports and the event viewer
// do with a module, done on the host.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "module/registration.h"
#include "platform/host/file_path.h"
#include "platform/host/host_control.h"
#include "tools/regscript/commands.h"
#include "stores/file_lock.h"
#include "stores/text_files.h"
#include "tools/regscript/image_execution.h"
#include "tools/regscript/library_execution.h"
#include "tools/regscript/registry_session.h"
#include "tools/regscript/results.h"

namespace regscript {
namespace {

using namespace platform;

constexpr DWORD kDataFileFlags = LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
// FormatMessageW takes inserts %1 to %99.
constexpr std::size_t kMaxInserts = 99;
constexpr DWORD kMessageUnits = 64 * 1024;

enum class ModuleKind { Missing, HostLibrary, Image };

// A module path naming a FIFO, socket or device is refused before anything opens it: opening a FIFO
// waits for a writer, for good when there is none. False with the line that says so.
bool RefuseSpecialFile(const std::string& file, std::string& error) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) return true;
    error = ShownText(file) + ": " + KindOfFile(status.st_mode) + ", not a module file";
    return false;
}

// What one open of a module file says: whether it opens (and why not), whether it is a folder, and
// what its first bytes make it.
struct ModuleFile {
    ModuleKind kind = ModuleKind::Missing;
    std::string openFailure;  // the C library's words, when it does not open or is a folder
    bool folder = false;
    bool peHeader = false;    // starts with "MZ"
};

ModuleFile Sniff(const std::string& path) {
    ModuleFile sniffed;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        sniffed.openFailure = std::strerror(errno);
        return sniffed;
    }
    struct stat status {};
    sniffed.folder = ::fstat(file, &status) == 0 && S_ISDIR(status.st_mode);
    char magic[4] = {};
    const ssize_t got = sniffed.folder ? 0 : ::read(file, magic, sizeof magic);
    ::close(file);
    if (sniffed.folder) sniffed.openFailure = std::strerror(EISDIR);
    sniffed.peHeader = got >= 2 && magic[0] == 'M' && magic[1] == 'Z';
    const bool elf = got == 4 && magic[0] == '\x7f' && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
    // Anything that is not a host library goes to the image reader, which refuses what is no image.
    sniffed.kind = elf ? ModuleKind::HostLibrary : ModuleKind::Image;
    return sniffed;
}

// Whether `file` can be handed to the loader as it is: it takes UTF-16 paths, which name only files
// whose names are valid UTF-8.
bool IsUtf8(const std::string& file) { return host::Utf8FromUtf16(host::Utf16FromUtf8(file)) == file; }

// The line naming a module file that could not be read as a module, and why, before the result `hr`.
void SayWhyUnreadable(const std::string& file, HRESULT hr) {
    std::string why;
    const std::string shown = ShownText(file);
    const ModuleFile sniffed = Sniff(file);
    if (!IsUtf8(file)) {
        why = "cannot open " + shown + ": the path is not valid UTF-8, and a module is loaded by its path in UTF-16";
    } else if (sniffed.kind == ModuleKind::Missing || sniffed.folder) {
        why = "cannot open " + shown + ": " + sniffed.openFailure;
    } else if (hr == HResultFromWin32(ERROR_BAD_EXE_FORMAT)) {
        why = "cannot read " + shown + " as a module: " +
              (sniffed.peHeader || sniffed.kind == ModuleKind::HostLibrary
                   ? "its headers or resource directory are damaged or cut short"
                   : "it is neither a PE image nor a host library");
    } else {
        why = "cannot read " + shown + " as a module: " + HResultName(hr);
    }
    std::fprintf(stderr, "regscript: %s\n", why.c_str());
}

// A data-file view of a module, freed on every path.
class DataFileModule {
public:
    explicit DataFileModule(const std::string& path) {
        const std::u16string file = host::Utf16FromUtf8(path);
        module = LoadLibraryExW(file.c_str(), nullptr, kDataFileFlags);
        if (module == nullptr) {
            module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        }
        if (module == nullptr) {
            openResult = HResultFromLastError();
        }
    }
    DataFileModule(const DataFileModule&) = delete;
    DataFileModule& operator=(const DataFileModule&) = delete;
    ~DataFileModule() {
        if (module != nullptr) {
            static_cast<void>(FreeLibrary(module));
        }
    }
    [[nodiscard]] HMODULE Handle() const { return module; }
    // S_OK when the module is open, else the HRESULT of the load's last error.
    [[nodiscard]] HRESULT OpenResult() const { return openResult; }

private:
    HMODULE module = nullptr;
    HRESULT openResult = S_OK;
};

// What the image's DllRegisterServer / DllUnregisterServer do, with `modulePath` standing for the path
// the image would find for itself: the module's own registration driver, run on the file.
HRESULT RunImageRegistration(const std::string& file, const std::u16string& modulePath, bool registerMode,
                             bool& reached) {
    reached = false;
    {
        const DataFileModule image(file);
        if (Failed(image.OpenResult())) {
            SayWhyUnreadable(file, image.OpenResult());
            return image.OpenResult();
        }
        if (FindResourceW(image.Handle(), MAKEINTRESOURCEW(kRegistrationScriptId), kRegistrationScriptType) == nullptr) {
            const HRESULT missing = HResultFromLastError();
            std::fprintf(stderr, "regscript: %s has no %s %u resource\n", ShownText(file).c_str(),
                         host::Utf8FromUtf16(kRegistrationScriptType).c_str(),
                         static_cast<unsigned>(kRegistrationScriptId));
            return missing;
        }
    }
    if (modulePath.size() >= kModulePathUnits) {
        std::fprintf(stderr, "regscript: the module path is longer than %u units\n",
                     static_cast<unsigned>(kModulePathUnits - 1));
    }
    const std::u16string fileName = host::Utf16FromUtf8(file);
    reached = true;
    return RunModuleRegistration(fileName.c_str(), modulePath.c_str(), kRegistrationScriptId, registerMode);
}

// Starts the contained call, serves it and prints the line naming what ended it, if anything did.
HRESULT RunContained(containment::ModuleChild& child, const Invocation& invocation, bool& reached) {
    containment::CallLimits limits;
    limits.timeout = invocation.timeout;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(invocation.timeout.count()) / 1000.0);
    limits.timeoutText = seconds;
    limits.showDebugOutput = invocation.registry.trace;
    const containment::CallOutcome outcome = child.Run(limits);
    if (!outcome.line.empty()) std::fprintf(stderr, "regscript: %s\n", outcome.line.c_str());
    reached = outcome.reached;
    return outcome.result;
}

std::string TypeName(const std::u16string& type) {
    struct Known {
        const char16_t* id;
        const char* name;
    };
    static constexpr Known kKnownTypes[] = {
        {u"#1", "RT_CURSOR"},       {u"#2", "RT_BITMAP"},         {u"#3", "RT_ICON"},
        {u"#4", "RT_MENU"},         {u"#5", "RT_DIALOG"},         {u"#6", "RT_STRING"},
        {u"#7", "RT_FONTDIR"},      {u"#8", "RT_FONT"},           {u"#9", "RT_ACCELERATOR"},
        {u"#10", "RT_RCDATA"},      {u"#11", "RT_MESSAGETABLE"},  {u"#12", "RT_GROUP_CURSOR"},
        {u"#14", "RT_GROUP_ICON"},  {u"#16", "RT_VERSION"},       {u"#17", "RT_DLGINCLUDE"},
        {u"#19", "RT_PLUGPLAY"},    {u"#20", "RT_VXD"},           {u"#21", "RT_ANICURSOR"},
        {u"#22", "RT_ANIICON"},     {u"#23", "RT_HTML"},          {u"#24", "RT_MANIFEST"},
    };
    for (const auto& known : kKnownTypes) {
        if (type == known.id) {
            return known.name;
        }
    }
    return host::Utf8FromUtf16(type);
}

std::string HexId(DWORD id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(id));
    return text;
}

std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The line before a failed registration's result: the registry call that failed, or, for a module's own
// code that failed without one (`moduleCalled`: the run reached its export or script), that it did.
void SayWhereRegistrationFailed(const std::string& file, bool registerMode, bool moduleCalled, HRESULT hr,
                                const std::string& refusal) {
    if (!Failed(hr) || (refusal.empty() && !moduleCalled)) return;
    const char* doing = registerMode ? "registering" : "unregistering";
    if (!refusal.empty()) {
        std::fprintf(stderr, "regscript: %s %s failed at %s\n", doing, ShownText(file).c_str(), refusal.c_str());
    } else {
        std::fprintf(stderr, "regscript: %s %s failed: the module's %s gave the result below\n", doing,
                     ShownText(file).c_str(), registerMode ? "registration" : "unregistration");
    }
}

}  // namespace

int RegistrationCommand(const Invocation& invocation) {
    const bool registerMode = invocation.command == Command::Register;
    const std::string& file = invocation.target;
    std::string refusal;
    if (!RefuseSpecialFile(file, refusal)) {
        return FailUsage(refusal);
    }
    const ModuleKind kind = Sniff(file).kind;
    if (kind == ModuleKind::Missing || !IsUtf8(file)) {
        // What every module command gives for a module it cannot open: the load's result.
        const DataFileModule module(file);
        if (Failed(module.OpenResult())) {
            SayWhyUnreadable(file, module.OpenResult());
            return FinishWith(module.OpenResult());
        }
    }
    if (kind == ModuleKind::HostLibrary && invocation.asPath) {
        return FailUsage("--as is for Windows images; a host library registers the path it is loaded from");
    }
    if (kind == ModuleKind::HostLibrary && invocation.readScript) {
        return FailUsage("--read-script is for Windows images; a host library always runs its own export");
    }
    std::string error;
    // The module's code runs in a child forked before any store is read: it never holds their contents.
    std::unique_ptr<containment::ModuleChild> child;
    const std::string modulePath = invocation.asPath ? *invocation.asPath : host::AbsoluteFile(file);
    if (kind == ModuleKind::HostLibrary) {
        child = ForkLibraryExport(file, registerMode, error);
    } else if (!invocation.readScript) {
        child = ForkImageExport(file, host::Utf16FromUtf8(modulePath), registerMode, error);
    }
    if (child == nullptr && (kind == ModuleKind::HostLibrary || !invocation.readScript)) return FailUsage(error);
    RegistrySession session(invocation.registry);
    if (!session.Prepare(error)) {
        return FailUsage(error);
    }
    HRESULT hr = S_OK;
    bool reached = false;  // the module's own registration ran (its export, or its script)
    session.BeginCalls();
    if (child != nullptr) {
        hr = RunContained(*child, invocation, reached);
    } else {
        hr = RunImageRegistration(file, host::Utf16FromUtf8(modulePath), registerMode, reached);
    }
    session.EndCalls();
    SayWhereRegistrationFailed(file, registerMode, reached, hr, session.FirstRefusal());
    if (!session.Conclude(error)) {
        return FailAfterRun(hr, error);
    }
    return FinishWith(hr);
}

int MessageCommand(const Invocation& invocation) {
    if (std::string refusal; !RefuseSpecialFile(invocation.target, refusal)) {
        return FailUsage(refusal);
    }
    const DataFileModule module(invocation.target);
    if (Failed(module.OpenResult())) {
        SayWhyUnreadable(invocation.target, module.OpenResult());
        return FinishWith(module.OpenResult());
    }
    if (invocation.inserts.size() > kMaxInserts) {
        return FailUsage("message: at most 99 insertion strings");
    }
    // Inserts not given are shown as written, as the event viewer shows an event that lacks them.
    std::vector<std::u16string> inserts;
    for (std::size_t i = 0; i < kMaxInserts; ++i) {
        inserts.push_back(i < invocation.inserts.size() ? host::Utf16FromUtf8(invocation.inserts[i])
                                                        : u"%" + host::Utf16FromUtf8(std::to_string(i + 1)));
    }
    std::vector<DWORD_PTR> arguments;
    for (const auto& insert : inserts) {
        arguments.push_back(reinterpret_cast<DWORD_PTR>(insert.c_str()));
    }
    std::vector<char16_t> buffer(kMessageUnits);
    const DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module.Handle(),
                                       invocation.messageId, 0, buffer.data(), kMessageUnits, arguments.data());
    if (units == 0) {
        const HRESULT failed = HResultFromLastError();
        const std::string id = std::to_string(invocation.messageId) + " (" + HexId(invocation.messageId) + ")";
        if (failed == HResultFromWin32(ERROR_MR_MID_NOT_FOUND)) {
            std::fprintf(stderr, "regscript: %s has no message %s in its message table\n",
                         ShownText(invocation.target).c_str(), id.c_str());
        } else {
            std::fprintf(stderr, "regscript: cannot format message %s of %s\n", id.c_str(),
                         ShownText(invocation.target).c_str());
        }
        return FinishWith(failed);
    }
    const std::string text = WithoutCarriageReturns(host::Utf8FromUtf16(std::u16string_view(buffer.data(), units)));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return FinishWith(S_OK);
}

int ResourcesCommand(const Invocation& invocation) {
    if (std::string refusal; !RefuseSpecialFile(invocation.target, refusal)) {
        return FailUsage(refusal);
    }
    const DataFileModule module(invocation.target);
    if (Failed(module.OpenResult())) {
        SayWhyUnreadable(invocation.target, module.OpenResult());
        return FinishWith(module.OpenResult());
    }
    std::printf("%-20s %-24s %8s %10s\n", "TYPE", "NAME", "LANGUAGE", "SIZE");
    for (const auto& resource : host::ListResources(module.Handle())) {
        std::printf("%-20s %-24s %8u %10u\n", TypeName(resource.type).c_str(),
                    host::Utf8FromUtf16(resource.name).c_str(), static_cast<unsigned>(resource.language),
                    static_cast<unsigned>(resource.size));
    }
    std::fflush(stdout);
    return FinishWith(S_OK);
}

}  // namespace regscript
