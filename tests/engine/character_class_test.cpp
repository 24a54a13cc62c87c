// The character classes of the plain-run scans, for every UTF-16 unit: each kind's one-unit test, its
// eight-lane block test and the scan built on them stop at exactly the units the kind's rule names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/runner/plain_runs.h"
#include "tests/support/script_reference_model.h"

namespace {

constexpr std::uint32_t kUnits = 0x10000;

// Each kind's rule as plain_runs.h states it: which units end a run of it.
struct EndsBlankRunRule {
    using Kind = plain_runs::EndsBlankRun;
    static bool Ends(char16_t unit) { return !script_model::IsBlank(unit); }
};
struct EndsBareRunRule {
    using Kind = plain_runs::EndsBareRun;
    static bool Ends(char16_t unit) { return unit == u'\0' || script_model::IsBlank(unit) || unit < u' ' || unit >= 0x80; }
};
struct EndsQuotedRunRule {
    using Kind = plain_runs::EndsQuotedRun;
    static bool Ends(char16_t unit) { return unit == u'\0' || unit == u'\'' || unit >= 0x80; }
};
struct EndsCopiedRunRule {
    using Kind = plain_runs::EndsCopiedRun;
    static bool Ends(char16_t unit) { return unit == u'\0' || unit == u'%' || unit >= 0x80; }
};
struct EndsTextOrNonAsciiRule {
    using Kind = plain_runs::EndsTextOrNonAscii;
    static bool Ends(char16_t unit) { return unit == u'\0' || unit >= 0x80; }
};
struct EndsTextRule {
    using Kind = plain_runs::EndsText;
    static bool Ends(char16_t unit) { return unit == u'\0'; }
};

template <typename Rule>
class CharacterClass : public testing::Test {};
using Rules = testing::Types<EndsBlankRunRule, EndsBareRunRule, EndsQuotedRunRule, EndsCopiedRunRule,
                             EndsTextOrNonAsciiRule, EndsTextRule>;
TYPED_TEST_SUITE(CharacterClass, Rules);

std::string Hex(std::uint32_t unit) {
    char text[8];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(unit));
    return text;
}

TYPED_TEST(CharacterClass, OneUnitTestFollowsTheRule) {
    using Kind = typename TypeParam::Kind;
    for (std::uint32_t unit = 0; unit < kUnits; ++unit) {
        const auto u = static_cast<char16_t>(unit);
        ASSERT_EQ(Kind::Stops(u), TypeParam::Ends(u)) << Hex(unit);
    }
}

#if defined(__SSE2__)
// Blocks of eight consecutive units, every unit once in every lane: each lane of the block test is all
// ones exactly where the one-unit test stops, and the copied run's group pre-test (Marks) is zero
// exactly where it does not.
TYPED_TEST(CharacterClass, BlockTestAgreesWithTheOneUnitTestInEveryLane) {
    using Kind = typename TypeParam::Kind;
    alignas(16) char16_t block[plain_runs::kBlockUnits];
    for (std::uint32_t first = 0; first < kUnits; ++first) {
        for (std::size_t lane = 0; lane < plain_runs::kBlockUnits; ++lane) {
            block[lane] = static_cast<char16_t>((first + lane) % kUnits);
        }
        const __m128i units = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        alignas(16) std::uint16_t stops[plain_runs::kBlockUnits];
        _mm_store_si128(reinterpret_cast<__m128i*>(stops), Kind::StopLanes(units));
        for (std::size_t lane = 0; lane < plain_runs::kBlockUnits; ++lane) {
            ASSERT_EQ(stops[lane], Kind::Stops(block[lane]) ? 0xFFFF : 0) << Hex(block[lane]) << " in lane " << lane;
        }
        if constexpr (requires { Kind::Marks(units); }) {
            alignas(16) std::uint16_t marks[plain_runs::kBlockUnits];
            _mm_store_si128(reinterpret_cast<__m128i*>(marks), Kind::Marks(units));
            for (std::size_t lane = 0; lane < plain_runs::kBlockUnits; ++lane) {
                ASSERT_EQ(marks[lane] != 0, Kind::Stops(block[lane])) << Hex(block[lane]) << " in lane " << lane;
            }
        }
    }
}
#endif

// The scan itself, with one unit placed among units that do not stop it: in the first block, at a
// block's last lane, in the blocks up to the first group, and inside a group of four blocks.
TYPED_TEST(CharacterClass, ScanStopsAtEveryUnitTheRuleNames) {
    using Kind = typename TypeParam::Kind;
    char16_t filler = 0;
    while (Kind::Stops(filler)) ++filler;
    constexpr std::size_t kLimit = 96;
    alignas(64) char16_t text[kLimit + 1];
    const std::size_t places[] = {0, 7, 12, 40, 77};
    for (std::uint32_t unit = 0; unit < kUnits; ++unit) {
        const auto u = static_cast<char16_t>(unit);
        for (const std::size_t place : places) {
            std::fill(text, text + kLimit, filler);
            text[kLimit] = u'\0';
            text[place] = u;
            const std::size_t expected = Kind::Stops(u) ? place : kLimit;
            ASSERT_EQ(plain_runs::StopOffset<Kind>(text, kLimit), expected) << Hex(unit) << " at " << place;
        }
    }
}

}  // namespace
