// Tests of CScriptBuffer: initial room, growth by doubling, refusals of counts and memory, handing over.
#include "engine/runner/script_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/host/host_control.h"
#include "tests/support/allocation_probe.h"

namespace {

constexpr std::size_t kUnitBytes = sizeof(char16_t);

// The HRESULT a call throws as CHResultException, or nothing when it returns.
template <typename Call>
std::optional<platform::HRESULT> ThrownResult(Call call) {
    try {
        call();
    } catch (const CHResultException& failure) {
        return failure.Result();
    }
    return std::nullopt;
}

TEST(ScriptBuffer, InitialRoomFollowsTheTextLength) {
    struct Row {
        std::size_t sourceUnits;
        int capacity;
    };
    const Row rows[] = {
        {0, 1000},
        {49, 1000},  // 98 units would be under 100: small texts get 1000
        {50, 100},
        {51, 102},
        {1000, 2000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sourceUnits);
        AllocationProbe probe;
        CScriptBuffer buffer(row.sourceUnits);
        EXPECT_EQ(buffer.Capacity(), row.capacity);
        EXPECT_EQ(buffer.Length(), 0);
        EXPECT_EQ(buffer.Data()[0], u'\0');
        EXPECT_EQ(probe.Requests(), std::vector<std::size_t>{row.capacity * kUnitBytes});
    }
}

TEST(ScriptBuffer, DoublesWheneverTheTerminatorNoLongerFits) {
    struct Row {
        std::size_t appended;
        int capacity;
    };
    const Row rows[] = {
        {0, 100},
        {98, 100},   // 99 units used with the terminator
        {1, 200},    // 100 needed: room must stay above what is used
        {100, 400},  // 200 needed
        {1, 400},
        {1000, 1600},  // 1201 needed: two doublings in one append
    };
    const std::size_t live = host::LiveTaskAllocations();
    {
        CScriptBuffer buffer(50);
        std::u16string expected;
        char16_t next = u'a';
        for (const Row& row : rows) {
            SCOPED_TRACE(expected.size() + row.appended);
            const std::u16string piece(row.appended, next);
            next = next == u'z' ? u'a' : static_cast<char16_t>(next + 1);
            buffer.Append(piece.data(), piece.size());
            expected += piece;
            EXPECT_EQ(buffer.Capacity(), row.capacity);
            EXPECT_EQ(buffer.Length(), static_cast<int>(expected.size()));
            EXPECT_EQ(std::u16string(buffer.Data()), expected);
        }
    }
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

// A text too long for twice its length to be counted in signed 32 bits is refused before anything is
// allocated; lengths that would wrap around to a small count included. The lengths are never allocated.
TEST(ScriptBuffer, CreationRefusesRoomBeyondSignedCounts) {
    const std::size_t refusedLengths[] = {
        std::size_t{1} << 30,
        std::size_t{1} << 31,
        (std::size_t{1} << 32) + 5,  // would read as 5 in 32 bits
        SIZE_MAX,
    };
    const std::size_t live = host::LiveTaskAllocations();
    for (const std::size_t length : refusedLengths) {
        SCOPED_TRACE(length);
        AllocationProbe probe;
        EXPECT_EQ(ThrownResult([&] { CScriptBuffer buffer(length); }), platform::E_OUTOFMEMORY);
        EXPECT_TRUE(probe.Requests().empty());
    }
    // The longest text still counted asks for its full room, refused here.
    AllocationProbe probe(AllocationProbe::RefuseAll());
    EXPECT_EQ(ThrownResult([&] { CScriptBuffer buffer(0x3FFFFFFF); }), platform::E_OUTOFMEMORY);
    EXPECT_EQ(probe.Requests(), std::vector<std::size_t>{std::size_t{0x7FFFFFFE} * kUnitBytes});
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

TEST(ScriptBuffer, FailedAppendLeavesTheBufferAsItWas) {
    struct Row {
        std::size_t appended;
        bool refuseMemory;
        std::vector<std::size_t> requests;
    };
    const Row rows[] = {
        {1000, true, {2000 * kUnitBytes}},
        // Needs the largest signed count: 1000 doubled up to 2,097,152,000 units is still short, and the
        // next doubling is refused without asking for memory.
        {0x7FFFFFFA, false, {}},
        {0x7FFFFFFB, false, {}},                // what is used plus the terminator overflows the count
        {std::size_t{1} << 32, false, {}},      // would read as 0 in 32 bits
        {1'000'000'000, true, {std::size_t{1'048'576'000} * kUnitBytes}},
    };
    const std::u16string piece(1000, u'p');
    const std::size_t live = host::LiveTaskAllocations();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.appended);
        CScriptBuffer buffer(10);
        buffer.Append(u"kept", 4);
        {
            AllocationProbe probe(row.refuseMemory ? AllocationProbe::RefuseAll() : AllocationProbe::Policy{});
            // Only the refused-memory row of 1000 units could ever copy; the others fail before reading.
            EXPECT_EQ(ThrownResult([&] { buffer.Append(piece.data(), row.appended); }), platform::E_OUTOFMEMORY);
            EXPECT_EQ(probe.Requests(), row.requests);
        }
        EXPECT_EQ(buffer.Capacity(), 1000);
        EXPECT_EQ(buffer.Length(), 4);
        EXPECT_EQ(std::u16string(buffer.Data()), u"kept");
    }
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

TEST(ScriptBuffer, ReleaseHandsOverTheText) {
    const std::size_t live = host::LiveTaskAllocations();
    char16_t* text = nullptr;
    {
        CScriptBuffer buffer(3);
        buffer.Append(u"abc", 3);
        text = buffer.Release();
        EXPECT_EQ(buffer.Data(), nullptr);
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"abc");
    EXPECT_EQ(host::LiveTaskAllocations(), live + 1);
    platform::CoTaskMemFree(text);
    EXPECT_EQ(host::LiveTaskAllocations(), live);
}

}  // namespace
