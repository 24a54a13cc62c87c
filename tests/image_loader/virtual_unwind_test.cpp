// One frame of the bounded virtual unwind over a small synthetic image and stack, run without any
// image code: a sound frame and a leaf unwind to their caller; damaged unwind data gives a reason
// and reads nothing outside the image or the stack.
#include "image_loader/virtual_unwind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace image_loader_test {
namespace {

using image_loader::MachineContext;
using image_loader::StackRange;
using image_loader::UnwindFrame;
using image_loader::UnwindImage;
using image_loader::UnwoundFrame;
namespace detail = image_loader::detail;

// The entry is three dwords, begin, end and info RVA, so the table's size is 12 bytes.
constexpr std::uint32_t kTable = 0x2000;  // .pdata: one entry, [0x1000, 0x1100) with its info at 0x2100
constexpr std::uint32_t kInfo = 0x2100;
constexpr std::uint64_t kSavedRbx = 0x1111222233334444;
constexpr std::uint64_t kReturn = 0x7000;

// Unwind codes and infos are encoded here by hand, not with the product's decoder, so that the test
// checks the decoder against the format.
std::uint16_t Code(unsigned offset, unsigned operation, unsigned operand) {
    return static_cast<std::uint16_t>(offset | operation << 8 | operand << 12);
}

// The image, its sections and a stack holding the frame: sub rsp, 32 after push rbx.
struct Fixture {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(0x3000);
    // The order matters to the damage rows, which reach .rdata as sections[1].
    std::vector<detail::SectionLayout> sections = {
        {".text", 0x1000, 0x1000, 0, 0, detail::kSectionExecute | detail::kSectionRead},
        {".rdata", 0x2000, 0x1000, 0, 0, detail::kSectionRead},
    };
    detail::DataDirectory table{kTable, 12};
    std::uint64_t stack[64] = {};
    MachineContext context{};

    // Stores absolute addresses of `bytes` and `stack` in the context, so a copied fixture would
    // still point into the first one; each row builds its own in place.
    Fixture() {
        Put32(kTable, 0x1000);
        Put32(kTable + 4, 0x1100);
        Put32(kTable + 8, kInfo);
        // Codes stand in the reverse of prologue order, the allocation before the push, because an
        // unwind undoes the last step first.
        Info(0, 5, {Code(5, 2, 3), Code(1, 0, 3)});
        // RSP starts at slot 16. Undoing the 32-byte allocation moves it 4 slots to 20, where RBX
        // is popped; the return address follows in 21, which leaves the caller's RSP at slot 22.
        stack[20] = kSavedRbx;
        stack[21] = kReturn;
        context.Rip() = Base() + 0x1040;
        context.Rsp() = reinterpret_cast<std::uintptr_t>(&stack[16]);
    }
    std::uintptr_t Base() const { return reinterpret_cast<std::uintptr_t>(bytes.data()); }
    // The RVA is used as an index into `bytes` with no check, so all 4 bytes must lie below
    // 0x3000.
    void Put32(std::uint32_t rva, std::uint32_t value) { std::memcpy(&bytes[rva], &value, 4); }
    void Put16(std::uint32_t rva, std::uint16_t value) { std::memcpy(&bytes[rva], &value, 2); }
    // Writes the unwind info at kInfo: version 1, `flags`, its codes, then `tail` dwords.
    void Info(unsigned flags, unsigned prolog, std::vector<std::uint16_t> codes, std::vector<std::uint32_t> tail = {},
              unsigned frame = 0) {
        // The version takes the low 3 bits and the flags the upper 5: flags 1 (exception handler)
        // gives 0x09, flags 4 (chained info) gives 0x21.
        bytes[kInfo] = static_cast<unsigned char>(1 | flags << 3);
        bytes[kInfo + 1] = static_cast<unsigned char>(prolog);
        // This counts 16-bit slots, not operations: a saved register with its offset slot counts
        // as 2.
        bytes[kInfo + 2] = static_cast<unsigned char>(codes.size());
        bytes[kInfo + 3] = static_cast<unsigned char>(frame);
        for (std::size_t i = 0; i < codes.size(); ++i) Put16(static_cast<std::uint32_t>(kInfo + 4 + 2 * i), codes[i]);
        // The tail starts after an even number of code slots, so one code and two codes both put
        // it at 0x2108. With one code the padding slot keeps what the constructor wrote there,
        // outside the count.
        const auto after = static_cast<std::uint32_t>(kInfo + 4 + 2 * ((codes.size() + 1) & ~std::size_t{1}));
        for (std::size_t i = 0; i < tail.size(); ++i) Put32(static_cast<std::uint32_t>(after + 4 * i), tail[i]);
    }
    // The image and stack range are built anew at each call, so changes made to the fixture
    // beforehand take effect. The unwind works on `context` in place, and the tests read the
    // caller's registers from there.
    bool Unwind(unsigned handlerType, UnwoundFrame& frame) {
        const UnwindImage image{Base(), bytes.size(), table, sections, 0x1000};
        // The end is one past the last slot, so slot 63 is still inside.
        const StackRange range{reinterpret_cast<std::uintptr_t>(&stack[0]), reinterpret_cast<std::uintptr_t>(&stack[64])};
        return UnwindFrame(image, range, handlerType, context, frame);
    }
};

TEST(BoundedUnwind, ASoundFrameAndALeafUnwindToTheirCaller) {
    struct Row {
        const char* what;
        std::uint32_t pcRva;
        std::uint64_t rbx;   // after the unwind
        int rspSlot;         // the caller's stack pointer, as a slot of the stack
        bool entry;          // a .pdata entry covered the frame
    };
    // At 0x1003 only the push, done at offset 1, has run; the allocation, done at offset 5, has
    // not, so RBX is at slot 16 and the return address at 17. 0x1200 lies past the entry's end at
    // 0x1100, so only a return address is popped and RBX stays 0.
    const Row rows[] = {
        {"past the prologue: both codes apply", 0x1040, kSavedRbx, 22, true},
        {"after the push only", 0x1003, kSavedRbx, 18, true},
        {"a leaf: no entry covers it", 0x1200, 0, 17, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture fixture;
        if (row.pcRva == 0x1003) fixture.stack[16] = kSavedRbx, fixture.stack[17] = kReturn;
        if (row.pcRva == 0x1200) fixture.stack[16] = kReturn;
        fixture.context.Rip() = fixture.Base() + row.pcRva;
        UnwoundFrame frame;
        ASSERT_TRUE(fixture.Unwind(image_loader::kUnwindExceptionHandler, frame)) << frame.reason;
        EXPECT_EQ(fixture.context.Rip(), kReturn);
        // Register 3 is RBX, by the same numbering as the operand of a push code.
        EXPECT_EQ(fixture.context.Reg(3), row.rbx);
        EXPECT_EQ(fixture.context.Rsp(), reinterpret_cast<std::uintptr_t>(&fixture.stack[row.rspSlot]));
        EXPECT_EQ(frame.entry != nullptr, row.entry);
    }
}

TEST(BoundedUnwind, DamagedUnwindDataGivesAReasonAndReadsNothingOutside) {
    struct Row {
        const char* what;
        std::function<void(Fixture&)> damage;
        std::string reason;  // a part of the reason
    };
    const Row rows[] = {
        {"info RVA 0xFFFFFFFC wraps past the image", [](Fixture& f) { f.Put32(kTable + 8, 0xFFFFFFFC); },
         "the unwind info at RVA 0xFFFFFFFC lies outside the image's readable bytes"},
        {"info RVA 0xFFFFFFFF", [](Fixture& f) { f.Put32(kTable + 8, 0xFFFFFFFF); },
         "the unwind info at RVA 0xFFFFFFFF is not 4-byte aligned"},
        {"the function table moved by 2 bytes", [](Fixture& f) { f.table.rva += 2; },
         "the function table at RVA 0x2002 is not 4-byte aligned"},
        {"a function table past the image", [](Fixture& f) { f.table = {0x2FF8, 24}; },
         "the function table at RVA 0x2FF8 lies outside"},
        {"codes cut off by the image's end", [](Fixture& f) { f.Put32(kTable + 8, 0x2FFC); f.bytes[0x2FFC] = 1;
                                                                f.bytes[0x2FFE] = 8; },
         "the unwind info at RVA 0x2FFC lies outside the image's readable bytes"},
        {"a chain that loops", [](Fixture& f) { f.Info(4, 5, {Code(5, 2, 0)}, {0x1000, 0x1100, kInfo}); },
         "the chain of unwind infos from RVA 0x2100 is longer than 32"},
        {"a saved register slot outside the stack", [](Fixture& f) { f.Info(0, 5, {Code(5, 4, 3), 0x1000}); },
         "lies outside the thread's stack"},
        {"a push read below the stack", [](Fixture& f) { f.context.Rsp() = reinterpret_cast<std::uintptr_t>(&f.stack[0]) - 0x1000; },
         "lies outside the thread's stack"},
        {"a handler RVA outside any executable section", [](Fixture& f) { f.Info(1, 5, {Code(5, 2, 3), Code(1, 0, 3)}, {0x2000}); },
         "the handler at RVA 0x2000 lies outside every executable section"},
        {"a frame register that moves the stack down",
         [](Fixture& f) {
             f.Info(0, 5, {Code(5, 3, 0)}, {}, 5);
             f.context.Reg(5) = reinterpret_cast<std::uintptr_t>(&f.stack[4]);
         },
         "is not above the frame's inside the thread's stack"},
        {"an unknown code", [](Fixture& f) { f.Info(0, 5, {Code(5, 7, 0)}); }, "unwind code 7 at RVA 0x2104 is unknown"},
        {"a code whose slots run past the count", [](Fixture& f) { f.Info(0, 5, {Code(5, 1, 0)}); },
         "the unwind codes at RVA 0x2100 run past their count"},
        {"version 0", [](Fixture& f) { f.bytes[kInfo] = 0; }, "the unwind info at RVA 0x2100 has version 0"},
        // The loader refuses these when it checks the image; the unwind applies the same rules.
        {"an epilogue code in a version 1 info", [](Fixture& f) { f.Info(0, 5, {Code(5, 6, 0), 0}); },
         "unwind code 6 at RVA 0x2104 is unknown"},
        {"a large allocation of variant 2", [](Fixture& f) { f.Info(0, 5, {Code(5, 1, 2), 0, 0}); },
         "unwind code 1 at RVA 0x2104 is unknown"},
        {"a machine frame of variant 2", [](Fixture& f) { f.Info(0, 5, {Code(5, 10, 2)}); },
         "unwind code 10 at RVA 0x2104 is unknown"},
        {"a chained info that names a handler", [](Fixture& f) { f.Info(5, 5, {Code(5, 2, 0)}, {0x1000, 0x1100, kInfo}); },
         "the unwind info at RVA 0x2100 has the flags 0x5"},
        {"a frame set in an info naming no frame register", [](Fixture& f) { f.Info(0, 5, {Code(5, 3, 0)}); },
         "sets a frame register it does not name"},
        {".rdata without read rights", [](Fixture& f) { f.sections[1].characteristics = 0; },
         "the function table at RVA 0x2000 lies outside the image's readable bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fixture fixture;
        row.damage(fixture);
        UnwoundFrame frame;
        EXPECT_FALSE(fixture.Unwind(image_loader::kUnwindExceptionHandler, frame));
        EXPECT_NE(std::string(frame.reason).find(row.reason), std::string::npos) << frame.reason;
    }
}

// In the prologue the frame register holds the frame only once its own code has run; a large
// allocation's operand that reads like that code is not it.
TEST(BoundedUnwind, TheFrameRegisterIsTheFrameOnlyOnceItsCodeHasRun) {
    Fixture fixture;
    fixture.Info(0, 9, {Code(8, 3, 0), Code(6, 1, 0), Code(2, 3, 0), Code(1, 0, 3)}, {}, 5);
    fixture.stack[16] = kSavedRbx;
    fixture.stack[17] = kReturn;
    fixture.context.Reg(5) = reinterpret_cast<std::uintptr_t>(&fixture.stack[40]);
    fixture.context.Rip() = fixture.Base() + 0x1003;
    UnwoundFrame frame;
    ASSERT_TRUE(fixture.Unwind(image_loader::kUnwindExceptionHandler, frame)) << frame.reason;
    EXPECT_EQ(frame.establisher, reinterpret_cast<std::uintptr_t>(&fixture.stack[16]));
    EXPECT_EQ(fixture.context.Reg(3), kSavedRbx);
    EXPECT_EQ(fixture.context.Rip(), kReturn);
}

// A handler of the type asked for, inside .text, is given with its data; one of the other type is not.
TEST(BoundedUnwind, AHandlerIsGivenOnlyForItsType) {
    for (const unsigned type : {image_loader::kUnwindExceptionHandler, image_loader::kUnwindTerminationHandler}) {
        SCOPED_TRACE(type);
        Fixture fixture;
        // Flags 1 marks an exception handler only. The tail puts its RVA at 0x2108, inside .text,
        // and its data at 0x210C.
        fixture.Info(1, 5, {Code(5, 2, 3), Code(1, 0, 3)}, {0x1080, 0xABCD});
        UnwoundFrame frame;
        // A handler of the other type is no failure: the frame still unwinds and only the handler
        // fields stay null.
        ASSERT_TRUE(fixture.Unwind(type, frame)) << frame.reason;
        const bool asked = type == image_loader::kUnwindExceptionHandler;
        EXPECT_EQ(frame.handler, asked ? reinterpret_cast<const void*>(fixture.Base() + 0x1080) : nullptr);
        // The data is given as a pointer into the image, past 4 bytes of header, 4 of codes and 4
        // of handler RVA, which makes 12.
        EXPECT_EQ(frame.handlerData, asked ? reinterpret_cast<const void*>(fixture.Base() + kInfo + 12) : nullptr);
    }
}

}  // namespace
}  // namespace image_loader_test
