// The image loader on a mutated image: header and section checks, the checks of every table, mapping,
// relocation, import and export binding, then a virtual unwind from every function table entry against
// a synthetic context and stack. None of the image's code is run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "image_loader/image_loader.h"
#include "image_loader/image_record.h"
#include "image_loader/virtual_unwind.h"

namespace {

using image_loader::MachineContext;
using image_loader::detail::ImageRecord;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "image loader fuzzer: %s\n", what);
    std::abort();
}

// A stack of slots that point back into the stack, into the image's functions and nowhere, so that the
// walk goes on past a frame as often as a real one would, and sometimes leaves the stack or the image.
struct SyntheticStack {
    alignas(16) std::uint64_t slots[512];

    void Fill(std::uintptr_t base, std::span<const std::uint32_t> begins, std::uint64_t seed) {
        const auto low = reinterpret_cast<std::uintptr_t>(slots);
        for (std::size_t i = 0; i < std::size(slots); ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            switch ((seed >> 60) & 3) {
                case 0: slots[i] = low + ((seed >> 20) % sizeof slots & ~7ull); break;
                case 1:
                case 2: slots[i] = begins.empty() ? 0 : base + begins[(seed >> 24) % begins.size()] + (seed >> 56); break;
                default: slots[i] = seed;
            }
        }
    }
    [[nodiscard]] image_loader::StackRange Range() const {
        const auto low = reinterpret_cast<std::uintptr_t>(slots);
        return {low, low + sizeof slots};
    }
};

void WalkEveryEntry(const ImageRecord& record, std::uint64_t seed) {
    const auto base = reinterpret_cast<std::uintptr_t>(record.base);
    const auto directory = record.layout.directories[image_loader::detail::kExceptionDirectory];
    const image_loader::UnwindImage image{base, record.layout.sizeOfImage, directory, record.layout.sections,
                                          record.layout.sectionAlignment};
    // The table was checked at load: entries inside the image, sorted and not empty. It is read from
    // the loader's copy: the image may map its own table without read access.
    std::vector<std::uint32_t> begins;
    std::vector<std::uint32_t> ends;
    for (const auto& entry : record.tables.functions) {
        if (entry.begin >= entry.end || entry.end > record.layout.sizeOfImage) Broken("a function table entry");
        begins.push_back(entry.begin);
        ends.push_back(entry.end);
    }
    static SyntheticStack stack;
    stack.Fill(base, begins, seed);
    const image_loader::StackRange range = stack.Range();
    for (std::size_t i = 0; i < begins.size(); ++i) {
        MachineContext context{};
        for (unsigned r = 0; r < 16; ++r) context.Reg(r) = stack.slots[(seed + r * 37) % std::size(stack.slots)];
        const std::uint32_t length = ends[i] - begins[i];
        context.Rip() = base + begins[i] + (seed >> (i % 48)) % length;
        context.Rsp() = range.low + ((seed + i * 8) % (sizeof stack.slots / 2) & ~7ull);
        const unsigned handlerType = (i & 1) != 0 ? image_loader::kUnwindExceptionHandler
                                                  : image_loader::kUnwindTerminationHandler;
        for (int frame = 0; frame < 8; ++frame) {
            image_loader::UnwoundFrame unwound;
            const std::uint64_t rsp = context.Rsp();
            if (!image_loader::UnwindFrame(image, range, handlerType, context, unwound)) {
                if (unwound.reason[0] == '\0') Broken("an unwind that stopped without a reason");
                break;
            }
            if (context.Rsp() <= rsp || context.Rsp() > range.high) Broken("an unwind that did not raise RSP in the stack");
            if (unwound.handler != nullptr &&
                reinterpret_cast<std::uintptr_t>(unwound.handler) - base >= record.layout.sizeOfImage) {
                Broken("a handler outside the image");
            }
            if (context.Rip() < base || context.Rip() - base >= record.layout.sizeOfImage) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    image_loader::LoadOptions options;
    options.runCode = false;
    image_loader::LoadError error;
    auto image = image_loader::LoadedImage::LoadBytes({data, size}, "/fuzz/image.dll", options, error);
    if (image == nullptr) {
        if (error.message.empty() || error.message.find('\n') != std::string::npos) Broken("a refusal without one line");
        if (image_loader::LoadedImageCount() != 0) Broken("a refused image still listed");
        return 0;
    }
    std::uint64_t seed = size;
    for (std::size_t i = 0; i < size && i < 64; ++i) seed = seed * 131 + data[size - 1 - i];
    {
        const std::lock_guard lock(image_loader::detail::LoaderLock());
        const ImageRecord* record = image_loader::detail::ImageWithHandle(image->Handle());
        if (record == nullptr) Broken("a loaded image not listed");
        // Every export the loader hands out lies inside the image, or is the adapter a forwarder names.
        for (const auto& entry : record->tables.exports) {
            if (entry.forwarder.empty() && entry.rva >= record->layout.sizeOfImage) Broken("an export outside the image");
            if (image->Export(entry.name) == nullptr) Broken("a checked export not handed out");
        }
        WalkEveryEntry(*record, seed);
    }
    image.reset();
    if (image_loader::LoadedImageCount() != 0) Broken("an unloaded image still listed");
    return 0;
}
