// Loading an image: read, map, relocate, bind, thread-local storage, protections, attach; calls into
// it from any thread; detach and unmap on unload.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/host/error_line.h"
#include "platform/host/hex_text.h"
#include "platform/host/file_path.h"
#include "platform/host/host_control.h"
#include "platform/host/whole_file.h"
#include "image_loader/exception_dispatch.h"
#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"

// Present in sanitizer builds: marks memory as addressable again.
extern "C" __attribute__((weak)) void __asan_unpoison_memory_region(void const volatile* address, std::size_t size);

namespace image_loader {
namespace {

using detail::ImageRecord;
using detail::ThreadBlock;

constexpr platform::DWORD kProcessDetach = 0;
constexpr platform::DWORD kProcessAttach = 1;
constexpr platform::DWORD kThreadAttach = 2;
constexpr platform::DWORD kThreadDetach = 3;


std::vector<ImageRecord*>& Images() {
    static auto* images = new std::vector<ImageRecord*>();  // never destroyed: threads may end after exit
    return *images;
}

bool tlsSlotsUsed[detail::kImageTlsSlotCount] = {};
thread_local ImageRecord* callingImage = nullptr;

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool MapSections(ImageRecord& image, std::span<const std::uint8_t> file, LoadError& error) {
    const std::size_t page = PageSize();
    image.mappedSize = (image.layout.sizeOfImage + page - 1) / page * page;
    const bool relocatable = image.layout.relocatable;
    void* want = relocatable ? nullptr : reinterpret_cast<void*>(image.layout.imageBase);
    const int fixed = relocatable ? 0 : MAP_FIXED_NOREPLACE;
    void* mapped = mmap(want, image.mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
    if (mapped != MAP_FAILED && !relocatable && mapped != want) {
        munmap(mapped, image.mappedSize);  // a kernel without MAP_FIXED_NOREPLACE takes it as a hint
        mapped = MAP_FAILED;
        errno = EEXIST;
    }
    if (mapped == MAP_FAILED) {
        error = {platform::ERROR_NOT_ENOUGH_MEMORY,
                 !relocatable && errno == EEXIST
                     ? "the image has no relocations and its base address " + host::HexText(image.layout.imageBase) +
                           " is taken"
                     : host::SystemError("cannot map the image")};
        return false;
    }
    image.base = static_cast<unsigned char*>(mapped);
    detail::LayOutImage(file, image.layout, image.base);
    return true;
}

// Every table is checked on the image as laid out, before a byte of it is moved, bound or run.
bool CheckTables(ImageRecord& image, LoadError& error) {
    std::string reason;
    if (detail::CheckImageTables({image.base, image.layout.sizeOfImage}, image.layout, image.tables, reason)) {
        return true;
    }
    error = {platform::ERROR_BAD_EXE_FORMAT, reason};
    return false;
}

void ApplyRelocations(ImageRecord& image) {
    const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(image.base) - image.layout.imageBase;
    if (delta == 0) return;
    for (const std::uint32_t rva : image.tables.relocations) {
        std::uint64_t value;
        std::memcpy(&value, image.base + rva, sizeof value);
        value += delta;
        std::memcpy(image.base + rva, &value, sizeof value);
    }
}

void AddUnserved(std::vector<std::string>& unserved, std::string what) {
    if (std::find(unserved.begin(), unserved.end(), what) == unserved.end()) unserved.push_back(std::move(what));
}

// One line naming the first few of `unserved` (names from the image, shown as ShownName shows them).
bool ReportUnserved(const std::vector<std::string>& unserved, const char* what, LoadError& error) {
    constexpr std::size_t kNamed = 8;
    if (unserved.empty()) return true;
    error = {platform::ERROR_PROC_NOT_FOUND, what + std::string(unserved.size() > 1 ? "s " : " ")};
    for (std::size_t i = 0; i < unserved.size() && i < kNamed; ++i) {
        error.message += (i == 0 ? "" : ", ") + unserved[i];
    }
    if (unserved.size() > kNamed) error.message += " and " + std::to_string(unserved.size() - kNamed) + " more";
    return false;
}

bool BindImports(ImageRecord& image, LoadError& error) {
    if (image.layout.directories[detail::kDelayImportDirectory].size != 0) {
        error = {platform::ERROR_PROC_NOT_FOUND, "the image has delay-load imports, which the loader does not serve"};
        return false;
    }
    std::vector<std::string> unserved;
    for (const detail::ImportSlot& slot : image.tables.imports) {
        if (slot.name.empty()) {
            AddUnserved(unserved, detail::ShownName(slot.dll) + " ordinal " + std::to_string(slot.ordinal));
            continue;
        }
        const void* adapter = detail::FindAdapter(slot.dll, slot.name);
        if (adapter == nullptr) {
            AddUnserved(unserved, detail::ShownName(slot.dll) + "!" + detail::ShownName(slot.name));
            continue;
        }
        const auto value = reinterpret_cast<std::uint64_t>(adapter);
        std::memcpy(image.base + slot.slotRva, &value, sizeof value);
    }
    return ReportUnserved(unserved, "unserved import", error);
}

// The adapter a forwarder "DLL.Function" names, or null; one "DLL.#ordinal" is never served.
const void* ForwardedAdapter(const std::string& forwarder) {
    const std::size_t dot = forwarder.rfind('.');
    const std::string function = forwarder.substr(dot + 1);
    if (function.starts_with('#')) return nullptr;
    return detail::FindAdapter(forwarder.substr(0, dot) + ".dll", function);
}

// Named exports by name. A forwarded export is bound now to the adapter it names, or the load is
// refused before any code runs: found missing at the first call, the image's start-up would already
// have run.
bool BindExports(ImageRecord& image, LoadError& error) {
    std::vector<std::string> unserved;
    for (const detail::ExportEntry& entry : image.tables.exports) {
        void* address = image.base + entry.rva;
        if (!entry.forwarder.empty()) {
            address = const_cast<void*>(ForwardedAdapter(entry.forwarder));
            if (address == nullptr) {
                AddUnserved(unserved, detail::ShownName(entry.name) + " (forwarded to " +
                                          detail::ShownName(entry.forwarder) + ")");
                continue;
            }
        }
        image.exports.emplace(entry.name, address);
    }
    return ReportUnserved(unserved, "unserved forwarded export", error);
}

bool PrepareTls(ImageRecord& image, LoadError& error) {
    const detail::TlsLayout& tls = image.tables.tls;
    if (!tls.present) return true;
    image.tlsZeroFill = tls.zeroFill;
    image.tlsTemplate.assign(image.base + tls.templateRva, image.base + tls.templateRva + tls.templateSize);
    for (const std::uint32_t rva : tls.callbackRvas) {
        image.tlsCallbacks.push_back(reinterpret_cast<std::uintptr_t>(image.base + rva));
    }
    const std::lock_guard lock(detail::LoaderLock());
    const auto free = std::find(std::begin(tlsSlotsUsed), std::end(tlsSlotsUsed), false);
    if (free == std::end(tlsSlotsUsed)) {
        error = {platform::ERROR_NOT_ENOUGH_MEMORY, "no thread-local storage slot left for the image"};
        return false;
    }
    *free = true;
    image.tlsSlot = static_cast<std::size_t>(free - std::begin(tlsSlotsUsed));
    image.hasTls = true;
    const auto slot = static_cast<std::uint32_t>(image.tlsSlot);
    std::memcpy(image.base + tls.indexRva, &slot, sizeof slot);
    return true;
}

int ProtectionOf(std::uint32_t characteristics) {
    int protection = 0;
    if ((characteristics & detail::kSectionRead) != 0) protection |= PROT_READ;
    if ((characteristics & detail::kSectionWrite) != 0) protection |= PROT_WRITE;
    if ((characteristics & detail::kSectionExecute) != 0) protection |= PROT_EXEC | PROT_READ;
    return protection;
}

bool ProtectSections(ImageRecord& image, LoadError& error) {
    const std::size_t page = PageSize();
    const std::size_t pages = image.mappedSize / page;
    if (image.layout.sectionAlignment % page != 0) {
        // Sections share pages: every page gets every right any section needs.
        image.pageProtections.assign(pages, PROT_READ | PROT_WRITE | PROT_EXEC);
    } else {
        image.pageProtections.assign(pages, PROT_READ);
        for (const auto& section : image.layout.sections) {
            const std::size_t first = section.virtualAddress / page;
            const std::size_t sectionEnd = std::size_t{section.virtualAddress} + section.virtualSize;
            const std::size_t end = std::min(pages, (sectionEnd + page - 1) / page);
            for (std::size_t i = first; i < end; ++i) image.pageProtections[i] = ProtectionOf(section.characteristics);
        }
    }
    for (std::size_t i = 0; i < pages;) {
        std::size_t end = i;
        while (end < pages && image.pageProtections[end] == image.pageProtections[i]) ++end;
        if (mprotect(image.base + i * page, (end - i) * page, image.pageProtections[i]) != 0) {
            error = {platform::ERROR_NOT_ENOUGH_MEMORY, host::SystemError("cannot protect the image")};
            return false;
        }
        i = end;
    }
    return true;
}

// Calls the TLS callbacks and the entry point with `reason`: callbacks first on attach, last on detach.
platform::BOOL Notify(ImageRecord& image, platform::DWORD reason) {
    const bool detaching = reason == kProcessDetach || reason == kThreadDetach;
    auto callbacks = [&] {
        for (const std::uintptr_t callback : image.tlsCallbacks) {
            static_cast<void>(detail::CallImage(reinterpret_cast<const void*>(callback), image.base, reason, nullptr));
        }
    };
    if (!detaching) callbacks();
    platform::BOOL result = platform::TRUE;
    if (image.layout.entryPointRva != 0) {
        result = static_cast<platform::BOOL>(
            detail::CallImage(image.base + image.layout.entryPointRva, image.base, reason, nullptr));
    }
    if (detaching) callbacks();
    return result;
}

// Gives this thread its copy of the image's thread-local data; a thread other than the loading one
// is announced to the image with thread attach, as the platform does on a thread's first call.
void PrepareThread(ImageRecord& image) {
    ThreadBlock& block = detail::CurrentThreadBlock();
    {
        const std::lock_guard lock(detail::LoaderLock());
        if (image.threadCopies.contains(&block)) return;
        void* copy = nullptr;
        if (image.hasTls) {
            copy = std::calloc(1, std::max<std::size_t>(image.tlsTemplate.size() + image.tlsZeroFill, 1));
            if (copy != nullptr && !image.tlsTemplate.empty()) {
                std::memcpy(copy, image.tlsTemplate.data(), image.tlsTemplate.size());
            }
            block.ImageTls(image.tlsSlot) = copy;
        }
        if (!image.hasTls || copy != nullptr) image.threadCopies.emplace(&block, copy);
    }
    // Ended calls jump past this frame, so no lock may be held from here on.
    if (image.hasTls && block.ImageTls(image.tlsSlot) == nullptr) {
        detail::EndImageCall("out of memory for the thread's copy of the image's thread-local data");
    }
    if (image.attached && block.ThreadId() != image.loadingThread) Notify(image, kThreadAttach);
}

void ReleaseThreadCopy(ImageRecord& image, ThreadBlock& block) {
    const auto found = image.threadCopies.find(&block);
    if (found == image.threadCopies.end()) return;
    if (image.hasTls) block.ImageTls(image.tlsSlot) = nullptr;
    std::free(found->second);
    image.threadCopies.erase(found);
}

// Runs `body` as a call into `image` on this thread: GS set, the thread prepared, the image known to
// the adapters as the caller.
template <typename Body>
bool CallIntoImage(ImageRecord& image, Body body, std::string& reason) {
    struct Context {
        ImageRecord& image;
        Body& body;
    } context{image, body};
    ImageRecord* const outer = callingImage;
    const bool completed = detail::CallInImageContext(
        [](void* raw) {
            auto& call = *static_cast<Context*>(raw);
            callingImage = &call.image;
            PrepareThread(call.image);
            call.body();
        },
        &context, reason);
    callingImage = outer;
    return completed;
}

// A thread that ends is detached from every image it called into.
void DetachEndingThread(ThreadBlock& block) {
    const std::lock_guard lock(detail::LoaderLock());
    for (ImageRecord* image : Images()) {
        if (!image->threadCopies.contains(&block)) continue;
        std::string reason;
        ImageRecord* const outer = callingImage;
        callingImage = image;
        static_cast<void>(detail::CallInImageContext(
            [](void* raw) { Notify(*static_cast<ImageRecord*>(raw), kThreadDetach); }, image, reason));
        callingImage = outer;
        ReleaseThreadCopy(*image, block);
    }
}

void ReleaseHeld(ImageRecord& image) {
    using detail::Held;
    auto& held = image.held;
    for (void* key : held[static_cast<int>(Held::Key)]) {
        static_cast<void>(platform::RegCloseKey(static_cast<platform::HKEY>(key)));
    }
    for (void* module : held[static_cast<int>(Held::DataFile)]) {
        static_cast<void>(platform::FreeLibrary(static_cast<platform::HMODULE>(module)));
    }
    for (void* block : held[static_cast<int>(Held::TaskBlock)]) platform::CoTaskMemFree(block);
    for (void* block : held[static_cast<int>(Held::HeapBlock)]) std::free(block);
    for (auto& set : held) set.clear();
}

void Unmap(ImageRecord& image) {
    {
        const std::lock_guard lock(detail::LoaderLock());
        std::erase(Images(), &image);
        while (!image.threadCopies.empty()) ReleaseThreadCopy(image, *image.threadCopies.begin()->first);
        if (image.hasTls) tlsSlotsUsed[image.tlsSlot] = false;
    }
    if (image.base != nullptr) {
        // Frames of ours that ran on a stack the image kept in its own memory and were left by a
        // jump stay marked by the address sanitizer: cleared, so that a later mapping there is clean.
        if (__asan_unpoison_memory_region != nullptr) __asan_unpoison_memory_region(image.base, image.mappedSize);
        detail::ForgetVectoredHandlersIn(image.base, image.mappedSize);
        munmap(image.base, image.mappedSize);
    }
    image.base = nullptr;
    ReleaseHeld(image);
}

// An empty call into image context: makes the thread block, installs the fault handlers and maps the
// signal stack, which calls made later then find in place.
void SetUpThreadForCalls() {
    std::string reason;
    static_cast<void>(detail::CallInImageContext([](void*) {}, nullptr, reason));
}

}  // namespace

namespace detail {

std::recursive_mutex& LoaderLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

ImageRecord* ImageContaining(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (ImageRecord* image : Images()) {
        const auto base = reinterpret_cast<std::uintptr_t>(image->base);
        if (at >= base && at - base < image->mappedSize) return image;
    }
    return nullptr;
}

ImageRecord* ImageWithHandle(const void* module) {
    for (ImageRecord* image : Images()) {
        if (image->base == module) return image;
    }
    return nullptr;
}

std::optional<std::string> FileReportedAs(std::u16string_view path) {
    const std::lock_guard lock(LoaderLock());
    for (ImageRecord* image : Images()) {
        if (path.size() == image->reportedPath.size() &&
            platform::lstrcmpiW(std::u16string(path).c_str(), image->reportedPath.c_str()) == 0) {
            return image->file;
        }
    }
    return std::nullopt;
}

void* ExportOf(const ImageRecord& image, std::string_view name) {
    const auto found = image.exports.find(name);
    return found != image.exports.end() ? found->second : nullptr;
}

ImageRecord* CallingImage() { return callingImage; }

void Hold(Held kind, void* resource) {
    if (resource == nullptr || callingImage == nullptr) return;
    const std::lock_guard lock(callingImage->heldMutex);
    callingImage->held[static_cast<int>(kind)].insert(resource);
}

void Drop(Held kind, void* resource) {
    if (resource == nullptr || callingImage == nullptr) return;
    const std::lock_guard lock(callingImage->heldMutex);
    callingImage->held[static_cast<int>(kind)].erase(resource);
}

namespace {

// The end of the block in `blocks` that holds `address`, or zero.
std::uintptr_t HeldBlockEnd(const std::set<void*>& blocks, std::uintptr_t address) {
    const auto after = blocks.upper_bound(reinterpret_cast<void*>(address));
    if (after == blocks.begin()) return 0;
    void* const block = *std::prev(after);
    const std::uintptr_t blockEnd = reinterpret_cast<std::uintptr_t>(block) + malloc_usable_size(block);
    return address < blockEnd ? blockEnd : 0;
}

// The end of the image memory that holds `address` (see ImagesMayWrite), or zero. Callers hold
// LoaderLock.
std::uintptr_t ImageMemoryEnd(std::uintptr_t address) {
    for (ImageRecord* image : Images()) {
        const auto base = reinterpret_cast<std::uintptr_t>(image->base);
        if (address >= base && address < base + image->mappedSize) return base + image->mappedSize;
        const std::size_t tlsBytes = image->tlsTemplate.size() + image->tlsZeroFill;
        for (const auto& [thread, copy] : image->threadCopies) {
            const auto start = reinterpret_cast<std::uintptr_t>(copy);
            if (address >= start && address < start + tlsBytes) return start + tlsBytes;
        }
        const std::lock_guard lock(image->heldMutex);
        for (const Held kind : {Held::HeapBlock, Held::TaskBlock}) {
            if (const std::uintptr_t blockEnd = HeldBlockEnd(image->held[static_cast<int>(kind)], address)) return blockEnd;
        }
    }
    return 0;
}

}  // namespace

bool ImagesMayWrite(const void* address, std::size_t size, std::uintptr_t& bad) {
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    bad = begin;
    if (size > UINTPTR_MAX - begin) return false;
    const std::uintptr_t end = begin + size;
    std::uintptr_t regionEnd = ThreadsStackOrBlockEnd(begin);
    if (regionEnd == 0) {
        // Never waited for: a critical section's release must not wait on a thread that holds the
        // loader's lock while it waits for that section. Taken by another thread, the check lets the
        // write be.
        const std::unique_lock loaderLock(LoaderLock(), std::try_to_lock);
        if (!loaderLock.owns_lock()) return true;
        regionEnd = ImageMemoryEnd(begin);
    }
    if (regionEnd == 0) return false;
    bad = regionEnd;
    return end <= regionEnd;
}

void DropBlock(Held kind, void* block, const char* function) {
    // Outside a call nothing is held, so nothing can be told.
    if (block == nullptr || callingImage == nullptr) return;
    {
        const std::lock_guard loaderLock(LoaderLock());
        for (ImageRecord* image : Images()) {
            const std::lock_guard lock(image->heldMutex);
            if (image->held[static_cast<int>(kind)].erase(block) != 0) return;
        }
    }
    thread_local char reason[200];
    host::LineInto(reason,
                   "the image gave %s the block 0x%llX, which the allocator never gave or had taken back: heap "
                   "corruption (0x%08X)",
                   function, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(block)),
                   platform::STATUS_HEAP_CORRUPTION);
    EndImageCall(reason);
}

}  // namespace detail

LoadedImage::LoadedImage(std::unique_ptr<State> state) : state(std::move(state)) {}

std::unique_ptr<LoadedImage> LoadedImage::Load(const std::string& file, const LoadOptions& options,
                                               LoadError& error) {
    std::vector<std::uint8_t> bytes;
    if (const platform::DWORD code = host::ReadWholeFile(file, bytes, error.message); code != platform::ERROR_SUCCESS) {
        error.code = code;
        return nullptr;
    }
    return LoadBytes(bytes, file, options, error);
}

std::unique_ptr<LoadedImage> LoadedImage::LoadBytes(std::span<const std::uint8_t> bytes, const std::string& file,
                                                    const LoadOptions& options, LoadError& error) {
    auto image = std::unique_ptr<LoadedImage>(new LoadedImage(std::make_unique<State>()));
    State& record = *image->state;
    record.file = host::AbsoluteFile(file);
    record.reportedPath = options.reportedPath.empty() ? host::Utf16FromUtf8(record.file) : options.reportedPath;
    record.debugOutput = options.debugOutput;
    record.criticalSections = options.criticalSections;
    record.runsCode = options.runCode;
    record.loadingThread = detail::CurrentThreadBlock().ThreadId();
    std::string layoutError;
    if (!detail::ReadImageLayout(bytes, record.layout, layoutError)) {
        error = {platform::ERROR_BAD_EXE_FORMAT, layoutError};
        return nullptr;
    }
    if (!MapSections(record, bytes, error)) return nullptr;
    if (!CheckTables(record, error)) {
        Unmap(record);
        return nullptr;
    }
    ApplyRelocations(record);
    if (!BindImports(record, error) || !BindExports(record, error) || !PrepareTls(record, error) ||
        !ProtectSections(record, error)) {
        Unmap(record);
        return nullptr;
    }
    {
        const std::lock_guard lock(detail::LoaderLock());
        detail::SetThreadExitHook(DetachEndingThread);
        Images().push_back(&record);
    }
    if (!record.runsCode) return image;
    if (options.beforeCode) {
        SetUpThreadForCalls();
        options.beforeCode();
    }
    platform::BOOL attached = platform::FALSE;
    std::string reason;
    if (!CallIntoImage(record, [&] { attached = Notify(record, kProcessAttach); }, reason)) {
        error = {platform::ERROR_DLL_INIT_FAILED, "the image's start-up code ended the call: " + reason};
    } else if (attached == platform::FALSE) {
        error = {platform::ERROR_DLL_INIT_FAILED, "the image's entry point refused the process attach"};
        static_cast<void>(CallIntoImage(record, [&] { Notify(record, kProcessDetach); }, reason));
    } else {
        record.attached = true;
        return image;
    }
    Unmap(record);
    return nullptr;
}

LoadedImage::~LoadedImage() {
    if (state == nullptr || state->base == nullptr) return;
    std::string reason;
    if (state->attached) static_cast<void>(CallIntoImage(*state, [&] { Notify(*state, kProcessDetach); }, reason));
    state->attached = false;
    Unmap(*state);
}

platform::HMODULE LoadedImage::Handle() const { return reinterpret_cast<platform::HMODULE>(state->base); }

void* LoadedImage::Export(std::string_view name) const { return detail::ExportOf(*state, name); }

bool LoadedImage::CallHResultExport(std::string_view name, platform::HRESULT& result, std::string& error) {
    void* address = Export(name);
    if (!state->runsCode) {
        error = "the image was loaded to run none of its code";
        return false;
    }
    if (address == nullptr) {
        error = "the image does not export " + std::string(name);
        return false;
    }
    std::string reason;
    if (!CallIntoImage(*state, [&] { result = static_cast<platform::HRESULT>(detail::CallImage(address)); }, reason)) {
        error = "the image ended the call of " + std::string(name) + ": " + reason;
        return false;
    }
    return true;
}

std::size_t LoadedImageCount() {
    const std::lock_guard lock(detail::LoaderLock());
    return Images().size();
}

}  // namespace image_loader
