// Loads a PE32+ x86-64 DLL into this process and runs its code: sections mapped, relocations applied,
// imports bound to the host platform layer's adapters, thread-local storage, entry point calls, exports.
//
// Every import is bound or refused when the image is loaded; a refused load names the DLL and the
// function. The image's code runs with a thread block reached through GS on every calling thread.
// Exceptions the image raises, and the hardware faults of its code, are dispatched and unwound from
// its own unwind tables, as on Windows. What cannot be served (an exception or fault none of its
// frames takes, unwind data that cannot be followed, abort, exit, longjmp) ends the call into the
// image there, and the call reports why.
#pragma once

#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/win_api.h"

namespace image_loader {

struct LoadOptions {
    // The path GetModuleFileNameW answers for the image; empty: the file's own absolute path. A
    // data-file load of this path by the image opens the image's file.
    std::u16string reportedPath;
    // Receives the image's debug output (UTF-8); unset: it goes to the host's OutputDebugStringW.
    std::function<void(std::string_view text)> debugOutput;
    // Told of each critical section the image initializes (true) or deletes (false), by address.
    std::function<void(bool initialized, const void* section)> criticalSections;
    // False: the image is checked, mapped, relocated and bound, but none of its code is run (no TLS
    // callback, no entry point, no export call), on load or on unload.
    bool runCode = true;
    // Called once the image is mapped, bound and protected and this thread is set up for calls into
    // images (its thread block, the fault handlers and the signal stack), right before the first of
    // the image's code runs: what a caller does here is the last it does before the image's code.
    std::function<void()> beforeCode;
};

// Why a load failed: a one-line reason and the platform's code for it (ERROR_BAD_EXE_FORMAT for a file
// that is no image for this machine, cut short or malformed, naming the field and its value;
// ERROR_PROC_NOT_FOUND for an unserved import or a forwarded export naming an unserved function;
// ERROR_DLL_INIT_FAILED when the start-up code fails; the file's error when it cannot be read).
struct LoadError {
    platform::DWORD code = 0;
    std::string message;
};

class LoadedImage {
public:
    // Maps `file`, binds it and calls its entry point with process attach. Null with the reason in
    // `error` when the file cannot be read, is no image for this machine, has an unserved import, or its
    // entry point refuses the attach (then detached and unmapped again).
    [[nodiscard]] static std::unique_ptr<LoadedImage> Load(const std::string& file, const LoadOptions& options,
                                                           LoadError& error);
    // Load of an image whose bytes are `bytes`, as if read from `file`.
    [[nodiscard]] static std::unique_ptr<LoadedImage> LoadBytes(std::span<const std::uint8_t> bytes,
                                                                const std::string& file, const LoadOptions& options,
                                                                LoadError& error);
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;
    // Calls the entry point with process detach on this thread, then unmaps the image.
    ~LoadedImage();

    // The image's handle: its base address.
    [[nodiscard]] platform::HMODULE Handle() const;
    // The address of the export `name`, or null.
    [[nodiscard]] void* Export(std::string_view name) const;

    // Calls the export `name`, a function without arguments returning an HRESULT. False with the reason
    // in `error` when there is no such export or the image ended the call.
    [[nodiscard]] bool CallHResultExport(std::string_view name, platform::HRESULT& result, std::string& error);

    struct State;

private:
    explicit LoadedImage(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

// Number of images loaded now.
[[nodiscard]] std::size_t LoadedImageCount();

}  // namespace image_loader
