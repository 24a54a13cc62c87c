// The little-endian reader: bytes in file order whatever the host's, and no read past the bytes given.
#include "platform/host/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace {

using namespace host::little_endian;

TEST(LittleEndian, ReadsTheLowByteFirstAndRefusesWhatRunsPastTheEnd) {
    constexpr std::array<std::uint8_t, 8> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(Read<std::uint16_t>(bytes, 0), 0x0201);
    EXPECT_EQ(Read<std::uint32_t>(bytes, 4), 0x88070605u);
    EXPECT_EQ(Read<std::uint64_t>(bytes, 0), 0x8807060504030201ull);
    EXPECT_EQ(Read<std::int16_t>(bytes, 6), static_cast<std::int16_t>(0x8807));
    EXPECT_EQ(Read<char16_t>(bytes, 2), u'\x0403');
    EXPECT_EQ(Read<std::uint32_t>(bytes, 5), std::nullopt);  // one byte short
    EXPECT_EQ(Read<std::uint8_t>(bytes, 8), std::nullopt);
    // An offset near the top of the range must not wrap around to the start.
    EXPECT_EQ(Read<std::uint16_t>(bytes, std::numeric_limits<std::uint64_t>::max() - 1), std::nullopt);
}

TEST(LittleEndian, AppendWritesWhatLoadReadsBack) {
    std::string out;
    Append<std::uint32_t>(out, 0xA1B2C3D4u);
    Append<std::uint16_t>(out, 0xBEEF);
    Append<std::uint8_t>(out, 0x7F);
    ASSERT_EQ(out, std::string("\xD4\xC3\xB2\xA1\xEF\xBE\x7F", 7));
    EXPECT_EQ(Load<std::uint32_t>(out.data()), 0xA1B2C3D4u);
    EXPECT_EQ(Load<std::uint16_t>(out.data() + 4), 0xBEEF);
    static_assert(Load<std::uint16_t>("\x34\x12") == 0x1234);
}

}  // namespace
