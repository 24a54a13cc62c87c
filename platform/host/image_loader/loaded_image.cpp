// Loading an image: read, map, relocate, bind, thread-local storage, protections, attach; calls into
// it from any thread; detach and unmap on unload.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/host/host_control.h"
#include "platform/host/image_loader/image_adapters.h"
#include "platform/host/image_loader/image_record.h"

namespace image_loader {
namespace {

using detail::ImageRecord;
using detail::ThreadBlock;

constexpr platform::DWORD kProcessDetach = 0;
constexpr platform::DWORD kProcessAttach = 1;
constexpr platform::DWORD kThreadAttach = 2;
constexpr platform::DWORD kThreadDetach = 3;
constexpr std::uint16_t kRelocationsStripped = 0x0001;

using EntryPoint = platform::BOOL(__attribute__((ms_abi)) *)(void* module, platform::DWORD reason, void* reserved);
using TlsCallback = void(__attribute__((ms_abi)) *)(void* module, platform::DWORD reason, void* reserved);
using HResultExport = platform::HRESULT(__attribute__((ms_abi)) *)();

// Holds the images in load order. An image is listed before its start-up code runs and leaves the
// list in Unmap; both changes are made under LoaderLock.
std::vector<ImageRecord*>& Images() {
    static auto* images = new std::vector<ImageRecord*>();  // never destroyed: threads may end after exit
    return *images;
}

// Which slot numbers belong to a mapped image. PrepareTls claims the lowest free one and Unmap
// gives it back, both under LoaderLock.
bool tlsSlotsUsed[detail::kImageTlsSlotCount] = {};
// The image this thread is currently running code for, or null. Whoever sets it saves the outer
// value and puts it back, so a call from one image into another returns to the right owner.
thread_local ImageRecord* callingImage = nullptr;

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Any number not listed, EACCES included, is reported as access denied.
platform::DWORD ErrorOfErrno(int number) {
    switch (number) {
        case ENOENT: return platform::ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return platform::ERROR_PATH_NOT_FOUND;
        case ENAMETOOLONG: return platform::ERROR_FILENAME_EXCED_RANGE;
        default: return platform::ERROR_ACCESS_DENIED;
    }
}

// An empty file is not an error here: it yields true and no bytes, and ReadImageLayout decides
// about the content.
bool ReadWholeFile(const std::string& file, std::vector<std::uint8_t>& bytes, LoadError& error) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        error = {ErrorOfErrno(errno), "cannot open " + file + ": " + std::strerror(errno)};
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (stream.bad()) {
        error = {platform::ERROR_ACCESS_DENIED, "cannot read " + file};
        return false;
    }
    return true;
}

// The image's bytes at `rva`, `size` of them, or null when they are not all inside the image.
template <typename T = unsigned char>
T* At(const ImageRecord& image, std::uint64_t rva, std::uint64_t size = sizeof(T)) {
    if (rva > image.layout.sizeOfImage || size > image.layout.sizeOfImage - rva) return nullptr;
    return reinterpret_cast<T*>(image.base + rva);
}

template <typename T>
T Read(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A NUL-terminated name inside the image, or nothing.
std::optional<std::string_view> NameAt(const ImageRecord& image, std::uint64_t rva) {
    const char* start = At<const char>(image, rva, 1);
    if (start == nullptr) return std::nullopt;
    const std::size_t room = image.layout.sizeOfImage - rva;
    const void* end = std::memchr(start, '\0', room);
    if (end == nullptr) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(end) - start));
}

bool MapSections(ImageRecord& image, std::span<const std::uint8_t> file, LoadError& error) {
    const std::size_t page = PageSize();
    image.mappedSize = (image.layout.sizeOfImage + page - 1) / page * page;
    const bool relocatable = image.layout.directories[detail::kRelocationDirectory].size != 0 &&
                             (image.layout.characteristics & kRelocationsStripped) == 0;
    void* want = relocatable ? nullptr : reinterpret_cast<void*>(image.layout.imageBase);
    const int fixed = relocatable ? 0 : MAP_FIXED_NOREPLACE;
    void* mapped = mmap(want, image.mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
    if (mapped == MAP_FAILED) {
        error = {platform::ERROR_NOT_ENOUGH_MEMORY,
                 relocatable ? std::string("cannot map the image: ") + std::strerror(errno)
                             : "the image has no relocations and its base address is taken"};
        return false;
    }
    image.base = static_cast<unsigned char*>(mapped);
    std::memcpy(image.base, file.data(), std::min<std::size_t>(image.layout.sizeOfHeaders, file.size()));
    for (const auto& section : image.layout.sections) {
        if (section.rawSize != 0) {
            std::memcpy(image.base + section.virtualAddress, file.data() + section.rawOffset, section.rawSize);
        }
    }
    return true;
}

bool ApplyRelocations(ImageRecord& image, LoadError& error) {
    const std::uint64_t delta = reinterpret_cast<std::uintptr_t>(image.base) - image.layout.imageBase;
    const auto directory = image.layout.directories[detail::kRelocationDirectory];
    if (delta == 0 || directory.size == 0) return true;
    std::uint64_t offset = 0;
    while (offset + 8 <= directory.size) {
        const auto* block = At(image, directory.rva + offset, 8);
        const auto pageRva = Read<std::uint32_t>(block);
        const auto blockSize = Read<std::uint32_t>(block + 4);
        if (blockSize < 8 || offset + blockSize > directory.size) {
            error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: a relocation block overruns its directory"};
            return false;
        }
        for (std::uint32_t entry = 8; entry + 2 <= blockSize; entry += 2) {
            const auto value = Read<std::uint16_t>(block + entry);
            const unsigned type = value >> 12;
            if (type == 0) continue;
            if (type != 10) {
                error = {platform::ERROR_BAD_EXE_FORMAT, "unsupported relocation type " + std::to_string(type)};
                return false;
            }
            auto* target = At(image, std::uint64_t{pageRva} + (value & 0x0FFF), 8);
            if (target == nullptr) {
                error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: a relocation lies outside the image"};
                return false;
            }
            const std::uint64_t moved = Read<std::uint64_t>(target) + delta;
            std::memcpy(target, &moved, sizeof moved);
        }
        offset += blockSize;
    }
    return true;
}

bool BindImports(ImageRecord& image, LoadError& error) {
    if (image.layout.directories[detail::kDelayImportDirectory].size != 0) {
        error = {platform::ERROR_PROC_NOT_FOUND, "the image has delay-load imports, which the loader does not serve"};
        return false;
    }
    const auto directory = image.layout.directories[detail::kImportDirectory];
    if (directory.size == 0) return true;
    std::vector<std::string> unserved;
    for (std::uint64_t offset = 0;; offset += 20) {
        const auto* descriptor = At(image, directory.rva + offset, 20);
        if (descriptor == nullptr) {
            error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: the import directory has no end"};
            return false;
        }
        const auto lookupRva = Read<std::uint32_t>(descriptor);
        const auto nameRva = Read<std::uint32_t>(descriptor + 12);
        const auto addressRva = Read<std::uint32_t>(descriptor + 16);
        if (nameRva == 0 && addressRva == 0) break;
        const auto dll = NameAt(image, nameRva);
        if (!dll) {
            error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: an imported DLL's name lies outside the image"};
            return false;
        }
        const std::uint32_t tableRva = lookupRva != 0 ? lookupRva : addressRva;
        for (std::uint64_t slot = 0;; slot += 8) {
            const auto* lookup = At(image, tableRva + slot, 8);
            auto* address = At(image, addressRva + slot, 8);
            if (lookup == nullptr || address == nullptr) {
                error = {platform::ERROR_BAD_EXE_FORMAT,
                         "malformed image: the import table of " + std::string(*dll) + " has no end"};
                return false;
            }
            const auto entry = Read<std::uint64_t>(lookup);
            if (entry == 0) break;
            if ((entry >> 63) != 0) {
                unserved.push_back(std::string(*dll) + " ordinal " + std::to_string(entry & 0xFFFF));
                continue;
            }
            const auto name = NameAt(image, (entry & 0x7FFFFFFF) + 2);
            if (!name) {
                error = {platform::ERROR_BAD_EXE_FORMAT,
                         "malformed image: an imported name of " + std::string(*dll) + " lies outside the image"};
                return false;
            }
            const void* adapter = detail::FindAdapter(*dll, *name);
            if (adapter == nullptr) {
                unserved.push_back(std::string(*dll) + "!" + std::string(*name));
                continue;
            }
            const auto value = reinterpret_cast<std::uint64_t>(adapter);
            std::memcpy(address, &value, sizeof value);
        }
    }
    if (unserved.empty()) return true;
    error = {platform::ERROR_PROC_NOT_FOUND, "unserved import" + std::string(unserved.size() > 1 ? "s " : " ")};
    for (std::size_t i = 0; i < unserved.size(); ++i) error.message += (i == 0 ? "" : ", ") + unserved[i];
    return false;
}

bool PrepareTls(ImageRecord& image, LoadError& error) {
    const auto directory = image.layout.directories[detail::kTlsDirectory];
    if (directory.size == 0) return true;
    const auto* tls = At(image, directory.rva, 40);
    if (tls == nullptr || directory.size < 40) {
        error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: the TLS directory is cut short"};
        return false;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(image.base);
    const auto start = Read<std::uint64_t>(tls);
    const auto end = Read<std::uint64_t>(tls + 8);
    const auto indexAddress = Read<std::uint64_t>(tls + 16);
    const auto callbacks = Read<std::uint64_t>(tls + 24);
    image.tlsZeroFill = Read<std::uint32_t>(tls + 32);
    auto inside = [&](std::uint64_t address, std::uint64_t size) {
        return address >= base && At(image, address - base, size) != nullptr;
    };
    if (end < start || !inside(start, end - start) || !inside(indexAddress, 4) || image.tlsZeroFill > (1u << 24)) {
        error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: the TLS directory points outside the image"};
        return false;
    }
    image.tlsTemplate = reinterpret_cast<const unsigned char*>(start);
    image.tlsTemplateSize = end - start;
    for (std::uint64_t at = callbacks; at != 0; at += 8) {
        if (!inside(at, 8)) {
            error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: the TLS callback list points outside the image"};
            return false;
        }
        const auto callback = Read<std::uint64_t>(reinterpret_cast<const unsigned char*>(at));
        if (callback == 0) break;
        if (!inside(callback, 1)) {
            error = {platform::ERROR_BAD_EXE_FORMAT, "malformed image: a TLS callback lies outside the image"};
            return false;
        }
        image.tlsCallbacks.push_back(callback);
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
    std::memcpy(reinterpret_cast<void*>(indexAddress), &slot, sizeof slot);
    return true;
}

// Execute brings read with it, so an execute-only section becomes readable and executable. A
// section with none of the three flags gets no access at all.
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
    // Happens when sections are aligned more finely than pages, for example to 512 bytes on
    // 4096-byte pages, where one page may hold both code and writable data.
    if (image.layout.sectionAlignment % page != 0) {
        // Sections share pages: every page gets every right any section needs.
        image.pageProtections.assign(pages, PROT_READ | PROT_WRITE | PROT_EXEC);
    } else {
        // Pages that no section covers, such as those of the headers, stay read-only.
        image.pageProtections.assign(pages, PROT_READ);
        for (const auto& section : image.layout.sections) {
            const std::size_t first = section.virtualAddress / page;
            // Widened before adding, so that a section near the 32-bit limit does not wrap to a
            // small end.
            const std::size_t sectionEnd = std::size_t{section.virtualAddress} + section.virtualSize;
            // Rounded up to include a partly used last page. With 0x1000-byte pages, a section at
            // 0x2000 of size 0x1234 ends at 0x3234 and covers pages 2 and 3. The minimum keeps the
            // index inside pageProtections.
            const std::size_t end = std::min(pages, (sectionEnd + page - 1) / page);
            for (std::size_t i = first; i < end; ++i) image.pageProtections[i] = ProtectionOf(section.characteristics);
        }
    }
    // Neighbouring pages with equal rights are changed by one mprotect call: read, execute,
    // execute, write takes three calls for four pages.
    for (std::size_t i = 0; i < pages;) {
        std::size_t end = i;
        while (end < pages && image.pageProtections[end] == image.pageProtections[i]) ++end;
        if (mprotect(image.base + i * page, (end - i) * page, image.pageProtections[i]) != 0) {
            error = {platform::ERROR_NOT_ENOUGH_MEMORY,
                     std::string("cannot protect the image: ") + std::strerror(errno)};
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
            reinterpret_cast<TlsCallback>(callback)(image.base, reason, nullptr);
        }
    };
    if (!detaching) callbacks();
    platform::BOOL result = platform::TRUE;
    if (image.layout.entryPointRva != 0) {
        result = reinterpret_cast<EntryPoint>(image.base + image.layout.entryPointRva)(image.base, reason, nullptr);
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
            copy = std::calloc(1, std::max<std::size_t>(image.tlsTemplateSize + image.tlsZeroFill, 1));
            if (copy != nullptr && image.tlsTemplateSize != 0) {
                std::memcpy(copy, image.tlsTemplate, image.tlsTemplateSize);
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

// The caller holds LoaderLock. The thread's slot is cleared before the memory is freed, so it
// never points at a released copy. A block without an entry is left alone.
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
    // The callback is a plain function pointer and cannot capture anything, so the image and the
    // body travel through its void pointer.
    struct Context {
        ImageRecord& image;
        Body& body;
    } context{image, body};
    ImageRecord* const outer = callingImage;
    const bool completed = detail::CallInImageContext(
        [](void* raw) {
            auto& call = *static_cast<Context*>(raw);
            // Set before PrepareThread, because thread attach already runs image code whose
            // adapters may ask for the calling image.
            callingImage = &call.image;
            PrepareThread(call.image);
            call.body();
        },
        &context, reason);
    // Restored out here rather than in the callback: when the image ends the call by a jump, the
    // rest of the callback does not run.
    callingImage = outer;
    return completed;
}

// A thread that ends is detached from every image it called into.
void DetachEndingThread(ThreadBlock& block) {
    // Held while image code runs, which the recursive lock allows to come back in on this thread.
    // A call that ends by a jump lands below this frame, so the guard still releases the lock.
    const std::lock_guard lock(detail::LoaderLock());
    for (ImageRecord* image : Images()) {
        if (!image->threadCopies.contains(&block)) continue;
        std::string reason;
        ImageRecord* const outer = callingImage;
        callingImage = image;
        // The thread is known to be prepared, so this goes straight to Notify. Whether the image
        // completes the call or ends it makes no difference: the copy is released either way.
        static_cast<void>(detail::CallInImageContext(
            [](void* raw) { Notify(*static_cast<ImageRecord*>(raw), kThreadDetach); }, image, reason));
        callingImage = outer;
        // After the notification, since the image's detach code may still use its thread-local
        // data.
        ReleaseThreadCopy(*image, block);
    }
}

// Gives back what the image acquired through Hold and did not give up through Drop, each kind with
// its own release function. The sets are emptied at the end, so a second call releases nothing
// twice.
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
    if (image.base != nullptr) munmap(image.base, image.mappedSize);
    image.base = nullptr;
    ReleaseHeld(image);
}

// Works on the text of the path, so the file need not exist and symbolic links stay:
// "/a/b/../c.dll" becomes "/a/c.dll". If the current directory cannot be determined, the name is
// used as given.
std::string AbsoluteFile(const std::string& file) {
    std::error_code failure;
    const auto absolute = std::filesystem::absolute(file, failure);
    return failure ? file : absolute.lexically_normal().string();
}

}  // namespace

namespace detail {

// Recursive because image code can run with the lock held, as in DetachEndingThread, and may call
// functions that take it again. Never destroyed, for the same reason as the image list.
std::recursive_mutex& LoaderLock() {
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

// Takes no lock itself, so the caller has to keep the list from changing during the walk and for
// as long as the result is used.
ImageRecord* ImageContaining(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (ImageRecord* image : Images()) {
        const auto base = reinterpret_cast<std::uintptr_t>(image->base);
        // Comparing the offset instead of base plus size cannot overflow. For a base of 0x10000
        // and a size of 0x6000, 0x15FFF is inside and 0x16000 is not.
        if (at >= base && at - base < image->mappedSize) return image;
    }
    return nullptr;
}

// A handle is the image's base address, so only an exact match counts; an address further inside
// is a matter for ImageContaining.
ImageRecord* ImageWithHandle(const void* module) {
    for (ImageRecord* image : Images()) {
        if (image->base == module) return image;
    }
    return nullptr;
}

std::optional<std::string> FileReportedAs(std::u16string_view path) {
    const std::lock_guard lock(LoaderLock());
    for (ImageRecord* image : Images()) {
        // The lengths are compared first, which saves copying most paths and rejects one that goes
        // on after an embedded null, where lstrcmpiW would stop. The copy supplies the terminator
        // a view need not have.
        if (path.size() == image->reportedPath.size() &&
            platform::lstrcmpiW(std::u16string(path).c_str(), image->reportedPath.c_str()) == 0) {
            return image->file;
        }
    }
    return std::nullopt;
}

void* ExportOf(const ImageRecord& image, std::string_view name) {
    const auto directory = image.layout.directories[kExportDirectory];
    const auto* exports = At(image, directory.rva, 40);
    if (directory.size < 40 || exports == nullptr) return nullptr;
    const auto functionCount = Read<std::uint32_t>(exports + 20);
    const auto nameCount = Read<std::uint32_t>(exports + 24);
    const auto* functions = At(image, Read<std::uint32_t>(exports + 28), std::uint64_t{functionCount} * 4);
    const auto* names = At(image, Read<std::uint32_t>(exports + 32), std::uint64_t{nameCount} * 4);
    const auto* ordinals = At(image, Read<std::uint32_t>(exports + 36), std::uint64_t{nameCount} * 2);
    if (functions == nullptr || names == nullptr || ordinals == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < nameCount; ++i) {
        if (NameAt(image, Read<std::uint32_t>(names + i * 4)) != name) continue;
        const auto index = Read<std::uint16_t>(ordinals + i * 2);
        if (index >= functionCount) return nullptr;
        const auto rva = Read<std::uint32_t>(functions + index * 4);
        const bool forwarder = rva >= directory.rva && rva - directory.rva < directory.size;
        return forwarder ? nullptr : At(image, rva, 1);
    }
    return nullptr;
}

ImageRecord* CallingImage() { return callingImage; }

// Charges a resource to the image running on this thread, for ReleaseHeld to give back on unload.
// Outside an image call nothing is recorded. The mutex is needed because several threads can be
// inside the same image.
void Hold(Held kind, void* resource) {
    if (resource == nullptr || callingImage == nullptr) return;
    const std::lock_guard lock(callingImage->heldMutex);
    callingImage->held[static_cast<int>(kind)].insert(resource);
}

// Only forgets the resource; releasing it is up to the caller. Without this step ReleaseHeld would
// release it a second time.
void Drop(Held kind, void* resource) {
    if (resource == nullptr || callingImage == nullptr) return;
    const std::lock_guard lock(callingImage->heldMutex);
    callingImage->held[static_cast<int>(kind)].erase(resource);
}

}  // namespace detail

LoadedImage::LoadedImage(std::unique_ptr<State> state) : state(std::move(state)) {}

std::unique_ptr<LoadedImage> LoadedImage::Load(const std::string& file, const LoadOptions& options,
                                               LoadError& error) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(file, bytes, error)) return nullptr;
    auto image = std::unique_ptr<LoadedImage>(new LoadedImage(std::make_unique<State>()));
    State& record = *image->state;
    record.file = AbsoluteFile(file);
    record.reportedPath = options.reportedPath.empty() ? host::Utf16FromUtf8(record.file) : options.reportedPath;
    record.debugOutput = options.debugOutput;
    record.criticalSections = options.criticalSections;
    record.loadingThread = detail::CurrentThreadBlock().ThreadId();
    std::string layoutError;
    if (!detail::ReadImageLayout(bytes, record.layout, layoutError)) {
        error = {platform::ERROR_BAD_EXE_FORMAT, layoutError};
        return nullptr;
    }
    if (!MapSections(record, bytes, error) ||
        !ApplyRelocations(record, error) || !BindImports(record, error) || !PrepareTls(record, error) ||
        !ProtectSections(record, error)) {
        Unmap(record);
        return nullptr;
    }
    {
        const std::lock_guard lock(detail::LoaderLock());
        detail::SetThreadExitHook(DetachEndingThread);
        Images().push_back(&record);
    }
    platform::BOOL attached = platform::FALSE;
    std::string reason;
    if (!CallIntoImage(record, [&] { attached = Notify(record, kProcessAttach); }, reason)) {
        error = {kErrorDllInitFailed, "the image's start-up code ended the call: " + reason};
    } else if (attached == platform::FALSE) {
        error = {kErrorDllInitFailed, "the image's entry point refused the process attach"};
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
    static_cast<void>(CallIntoImage(*state, [&] { Notify(*state, kProcessDetach); }, reason));
    state->attached = false;
    Unmap(*state);
}

platform::HMODULE LoadedImage::Handle() const { return reinterpret_cast<platform::HMODULE>(state->base); }

// Null if the name is not exported. The address may lie in an adapter instead of the image when
// the export is forwarded, and is valid only while the image stays loaded.
void* LoadedImage::Export(std::string_view name) const { return detail::ExportOf(*state, name); }

bool LoadedImage::CallHResultExport(std::string_view name, platform::HRESULT& result, std::string& error) {
    void* address = Export(name);
    if (address == nullptr) {
        error = "the image does not export " + std::string(name);
        return false;
    }
    std::string reason;
    if (!CallIntoImage(*state, [&] { result = reinterpret_cast<HResultExport>(address)(); }, reason)) {
        error = "the image ended the call of " + std::string(name) + ": " + reason;
        return false;
    }
    return true;
}

// Counts listed images, including those still in start-up and those loaded without running code.
std::size_t LoadedImageCount() {
    const std::lock_guard lock(detail::LoaderLock());
    return Images().size();
}

}  // namespace image_loader
