// What the loader keeps of each loaded image, and the process-wide list of them that the adapters
// consult (module handles, paths, exports, section protections, unwind tables).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "image_loader/image_loader.h"
#include "image_loader/pe_layout.h"
#include "image_loader/thread_environment.h"

namespace image_loader {

struct LoadedImage::State {
    std::string file;               // the image's file, absolute
    std::u16string reportedPath;    // what GetModuleFileNameW answers
    std::function<void(std::string_view)> debugOutput;
    std::function<void(bool, const void*)> criticalSections;
    detail::ImageLayout layout;
    detail::ImageTables tables;     // what the loader follows, checked before any of it was used
    std::map<std::string, void*, std::less<>> exports;  // by name; forwarded ones bound to what they name
    bool runsCode = true;           // false: mapped and bound only, no callback or entry point called
    unsigned char* base = nullptr;  // the mapping, layout.sizeOfImage bytes rounded up to pages
    std::size_t mappedSize = 0;
    std::vector<int> pageProtections;  // current protection of each page, as mprotect takes it

    // Static thread-local storage: the slot, the template and the callbacks, each thread's copy.
    bool hasTls = false;
    std::size_t tlsSlot = 0;
    std::vector<unsigned char> tlsTemplate;  // copied after relocation: the section may be unreadable
    std::size_t tlsZeroFill = 0;
    std::vector<std::uintptr_t> tlsCallbacks;
    std::map<detail::ThreadBlock*, void*> threadCopies;
    std::uint32_t loadingThread = 0;
    bool attached = false;

    // What the image holds through its imports: released when it is unloaded. Its runtime never frees
    // some heap buffers (the exception pool), and a call the image ended early leaves keys, blocks and
    // data-file views behind that no frame of it will release.
    std::mutex heldMutex;
    std::set<void*> held[4];  // ordered: a served function's check finds the block an address lies in
};

namespace detail {

using ImageRecord = LoadedImage::State;

enum class Held { HeapBlock, TaskBlock, DataFile, Key };

// Records that the calling image now holds `resource`, or no longer does; outside a call, nothing.
void Hold(Held kind, void* resource);
void Drop(Held kind, void* resource);
// Drops the block that `function` was given to free or move from whichever loaded image holds it. A
// block that none holds (never given, or freed already) is heap corruption, which ends the call as
// Windows ends such a process: no handler of the image is asked. Outside a call, nothing.
void DropBlock(Held kind, void* block, const char* function);

// Whether [address, address + size) lies in memory an image may have a served function write: a
// loaded image's mapping, a thread's copy of an image's thread-local data, a block the served
// allocators gave an image that still holds it, or a thread's stack or block. The rest of the process
// (the loader's own memory, the C library's, a sanitizer's) is none of the images'. False with `bad`
// the first address of the range that is not.
[[nodiscard]] bool ImagesMayWrite(const void* address, std::size_t size, std::uintptr_t& bad);

// Guards the list of images and each image's thread copies. Recursive: the entry point, called with it
// held for thread attach and detach, may query modules.
std::recursive_mutex& LoaderLock();

// The loaded image whose mapping holds `address`, or null. Callers hold LoaderLock.
[[nodiscard]] ImageRecord* ImageContaining(const void* address);
// The loaded image whose handle is `module`, or null. Callers hold LoaderLock.
[[nodiscard]] ImageRecord* ImageWithHandle(const void* module);
// The file to open for a data-file load of `path`: the image's file when `path` is the path reported
// for a loaded image (compared without regard to case), else nothing.
[[nodiscard]] std::optional<std::string> FileReportedAs(std::u16string_view path);
// The export `name` of `image`, or null. A forwarded export gives the adapter it names.
[[nodiscard]] void* ExportOf(const ImageRecord& image, std::string_view name);
// The image whose code is running on this thread (innermost call), or null.
[[nodiscard]] ImageRecord* CallingImage();

}  // namespace detail
}  // namespace image_loader
