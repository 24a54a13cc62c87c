// The built Windows DLL (tests/support/win64_dll.h), run through the image loader as the platform's
// registration tool runs it: loaded (attach), its exports called, unloaded (detach).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/host_control.h"
#include "image_loader/image_loader.h"
#include "platform/win_api.h"
#include "tests/support/win64_dll.h"

namespace test_support {

// An image loaded from `file`, unloaded on destruction. A call the image ends early (an exception
// none of its frames takes, abort) gives E_UNEXPECTED and leaves its reason in Error().
class ExecutedImage {
public:
    explicit ExecutedImage(const std::filesystem::path& file, image_loader::LoadOptions options = {}) {
        image = image_loader::LoadedImage::Load(file.string(), options, refused);
        if (image == nullptr) error = refused.message;
    }

    [[nodiscard]] bool Ready() const { return image != nullptr; }
    [[nodiscard]] const std::string& Error() const { return error; }
    [[nodiscard]] const image_loader::LoadError& Refusal() const { return refused; }
    [[nodiscard]] image_loader::LoadedImage& Image() { return *image; }
    [[nodiscard]] platform::HRESULT Register() { return Call("DllRegisterServer"); }
    [[nodiscard]] platform::HRESULT Unregister() { return Call("DllUnregisterServer"); }
    [[nodiscard]] platform::HRESULT Run(bool registerMode) { return registerMode ? Register() : Unregister(); }
    // Detaches and unmaps the image now.
    void Unload() { image.reset(); }

private:
    platform::HRESULT Call(const char* name) {
        platform::HRESULT result = platform::E_UNEXPECTED;
        if (!image->CallHResultExport(name, result, error)) return platform::E_UNEXPECTED;
        return result;
    }

    std::unique_ptr<image_loader::LoadedImage> image;
    image_loader::LoadError refused;
    std::string error;
};

}  // namespace test_support
