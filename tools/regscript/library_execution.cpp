// regscript register/unregister of a host library in the contained child: load, export, unload.
#include "tools/regscript/library_execution.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <system_error>

#include "platform/host/file_path.h"
#include "platform/host/host_control.h"
#include "tools/regscript/containment/registry_forwarding.h"

namespace regscript {
namespace {

using namespace platform;
using containment::CallOutcome;
using containment::ChildSide;

CallOutcome LoadFailure(const std::string& file, const std::string& path) {
    // dlerror's text starts with the path it was given, which the line names already.
    const char* reason = dlerror();
    std::string why = reason != nullptr ? reason : "";
    if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
    // A library it links that is not found, as the loader says of a DLL's missing import.
    const bool dependency = why.find("cannot open shared object file") != std::string::npos;
    return {HResultFromWin32(dependency ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT),
            "cannot load " + file + ": " + (why.empty() ? "unknown reason" : why)};
}

void RunLibraryInChild(ChildSide& side, const std::string& file, bool registerMode) {
    // A name without a slash would be looked up on the library path instead of taken as a file.
    const std::string path = file.find('/') == std::string::npos ? "./" + file : file;
    // The library's data-file loads of its own file (its resources) are answered from the bytes read
    // here; any other file is refused.
    const std::string ownFile = host::AbsoluteFile(path);
    std::vector<std::uint8_t> bytes;
    std::ifstream stream(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    std::error_code failure;
    const std::filesystem::path folder = std::filesystem::current_path(failure);
    host::SetDataFileReader([&](const std::string& opened, std::vector<std::uint8_t>& into) -> DWORD {
        // The child cannot ask for its folder any more: the one it had is used.
        if ((folder / opened).lexically_normal().string() != ownFile || !stream) return ERROR_ACCESS_DENIED;
        into = bytes;
        return ERROR_SUCCESS;
    });
    containment::ForwardingClient forwarding(side.Channel());
    host::ForwardRegistryCalls(&forwarding);
    side.ContainForLibraryLoading(ownFile);
    side.AwaitStart();
    // By its absolute path, which its own path query then answers without asking for the folder.
    void* library = dlopen(ownFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    side.Seal();
    if (library == nullptr) {
        side.Report(LoadFailure(file, ownFile));
        return;
    }
    const char* exportName = registerMode ? "DllRegisterServer" : "DllUnregisterServer";
    using Export = HRESULT (*)();
    const auto entry = reinterpret_cast<Export>(dlsym(library, exportName));
    if (entry == nullptr) {
        side.Report({HResultFromWin32(ERROR_PROC_NOT_FOUND), file + " does not export " + exportName});
    } else {
        side.Report({entry(), {}, true});
    }
    dlclose(library);
}

}  // namespace

std::unique_ptr<containment::ModuleChild> ForkLibraryExport(const std::string& file, bool registerMode,
                                                            std::string& error) {
    return containment::ModuleChild::Fork([&](ChildSide& side) { RunLibraryInChild(side, file, registerMode); },
                                          error);
}

}  // namespace regscript
