// regscript register/unregister of a Windows image through the image loader: load, call, unload.
#include "tools/regscript/image_execution.h"

#include <cstdio>

#include "image_loader/image_loader.h"

namespace regscript {

platform::HRESULT RunImageExport(const std::string& file, const std::u16string& modulePath, bool registerMode,
                                 bool trace) {
    image_loader::LoadOptions options;
    options.reportedPath = modulePath;
    if (trace) {
        options.debugOutput = [](std::string_view text) {
            std::fprintf(stderr, "debug: %.*s%s", static_cast<int>(text.size()), text.data(),
                         text.ends_with('\n') ? "" : "\n");
        };
    }
    image_loader::LoadError refused;
    auto image = image_loader::LoadedImage::Load(file, options, refused);
    if (image == nullptr) {
        // Only an image refused for what it imports or for its start-up code still has a script resource
        // that --read-script can run; a file that is no image for this machine has none to offer.
        const bool readable = refused.code == platform::ERROR_PROC_NOT_FOUND ||
                              refused.code == image_loader::kErrorDllInitFailed;
        std::fprintf(stderr, "regscript: cannot load %s: %s%s\n", file.c_str(), refused.message.c_str(),
                     readable ? " (--read-script runs its script resource instead)" : "");
        return platform::HResultFromWin32(refused.code);
    }
    const char* exportName = registerMode ? "DllRegisterServer" : "DllUnregisterServer";
    if (image->Export(exportName) == nullptr) {
        std::fprintf(stderr, "regscript: %s does not export %s\n", file.c_str(), exportName);
        return platform::HResultFromWin32(platform::ERROR_PROC_NOT_FOUND);
    }
    platform::HRESULT result = platform::S_OK;
    std::string ended;
    if (!image->CallHResultExport(exportName, result, ended)) {
        std::fprintf(stderr, "regscript: %s\n", ended.c_str());
        return platform::E_UNEXPECTED;
    }
    return result;
}

}  // namespace regscript
