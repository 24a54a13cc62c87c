// regscript register/unregister of a Windows image through the image loader, in the contained child:
// read, map, contain, then start-up code, export, shutdown code.
#include "tools/regscript/image_execution.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "image_loader/image_loader.h"
#include "platform/host/file_path.h"
#include "platform/host/host_control.h"
#include "platform/host/whole_file.h"
#include "tools/regscript/containment/registry_forwarding.h"

namespace regscript {
namespace {

using containment::CallOutcome;
using containment::ChildSide;

bool ReadImageFile(const std::string& file, std::vector<std::uint8_t>& bytes, image_loader::LoadError& error) {
    error.code = host::ReadWholeFile(file, bytes, error.message);
    return error.code == platform::ERROR_SUCCESS;
}

CallOutcome Refusal(const std::string& file, const image_loader::LoadError& refused) {
    // Only an image refused for what it imports or for its start-up code still has a script resource
    // that --read-script can run; a file that is no image for this machine has none to offer.
    const bool readable = refused.code == platform::ERROR_PROC_NOT_FOUND ||
                          refused.code == platform::ERROR_DLL_INIT_FAILED;
    return {platform::HResultFromWin32(refused.code),
            "cannot load " + file + ": " + refused.message +
                (readable ? " (--read-script runs its script resource instead)" : "")};
}

CallOutcome CallExport(image_loader::LoadedImage& image, const std::string& file, const char* exportName) {
    if (image.Export(exportName) == nullptr) {
        return {platform::HResultFromWin32(platform::ERROR_PROC_NOT_FOUND), file + " does not export " + exportName};
    }
    CallOutcome outcome;
    if (!image.CallHResultExport(exportName, outcome.result, outcome.line)) outcome.result = platform::E_UNEXPECTED;
    return outcome;
}

// The child's whole run. The image's data-file loads of its own path are answered from the bytes read
// here; any other file is refused, as the child can open none.
void RunImageInChild(ChildSide& side, const std::string& file, const std::u16string& modulePath,
                     bool registerMode) {
    image_loader::LoadError refused;
    std::vector<std::uint8_t> bytes;
    const bool read = ReadImageFile(file, bytes, refused);
    const std::string ownFile = host::AbsoluteFile(file);
    host::SetDataFileReader([&](const std::string& path, std::vector<std::uint8_t>& into) -> platform::DWORD {
        if (path != ownFile) return platform::ERROR_ACCESS_DENIED;
        into = bytes;
        return platform::ERROR_SUCCESS;
    });
    containment::ForwardingClient forwarding(side.Channel());
    host::ForwardRegistryCalls(&forwarding);

    image_loader::LoadOptions options;
    options.reportedPath = modulePath;
    options.debugOutput = [&side](std::string_view text) { side.Debug(text); };
    options.beforeCode = [&side] {
        side.Contain();
        side.AwaitStart();
    };
    std::unique_ptr<image_loader::LoadedImage> image;
    if (read) image = image_loader::LoadedImage::LoadBytes(bytes, file, options, refused);
    if (!side.Contained()) {
        side.Contain();
        side.AwaitStart();
    }
    const char* exportName = registerMode ? "DllRegisterServer" : "DllUnregisterServer";
    side.Report(image == nullptr ? Refusal(file, refused) : CallExport(*image, file, exportName));
    image.reset();
}

}  // namespace

std::unique_ptr<containment::ModuleChild> ForkImageExport(const std::string& file, const std::u16string& modulePath,
                                                          bool registerMode, std::string& error) {
    return containment::ModuleChild::Fork(
        [&](ChildSide& side) { RunImageInChild(side, file, modulePath, registerMode); }, error);
}

}  // namespace regscript
