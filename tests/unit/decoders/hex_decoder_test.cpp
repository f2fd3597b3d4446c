/*
 * Checks hex_to_bytes and hex_digit_value. The decoder reads exactly the given number of
 * characters, accepts digits of either case and rejects any other character, including a 0x prefix
 * or a space. With an odd count, the first digit forms a byte by itself. On success the output is
 * replaced rather than appended to; on refusal it is left unchanged; and an impossible size must
 * throw instead of wrapping.
 */
#include "mechanisms/hex_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kr {
namespace {

struct hex_case {
    const char* text;
    bool ok;
    // Left empty for failing cases because the output is not compared then.
    std::vector<std::uint8_t> bytes;  // checked only when ok
};

class HexToBytesTest : public ::testing::TestWithParam<hex_case> {};

TEST_P(HexToBytesTest, Decodes) {
    const hex_case& c = GetParam();
    // Prefilled with five bytes so that the exact comparison below fails if the decoder appends
    // instead of replacing the contents.
    byte_buffer out = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(hex_to_bytes(c.text, std::strlen(c.text), out), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

// The odd-length rule traced: "abc" gives 0x0A from the lone "a", then 0xBC, and "7" gives 0x07.
INSTANTIATE_TEST_SUITE_P(
    Cases, HexToBytesTest,
    ::testing::Values(hex_case{"0aFf", true, {0x0A, 0xFF}},
                      hex_case{"abc", true, {0x0A, 0xBC}},
                      hex_case{"7", true, {0x07}},
                      hex_case{"0123456789abcdefABCDEF", true,
                               {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
                      hex_case{"0g", false, {}},
                      hex_case{"0x12", false, {}},
                      hex_case{"g12", false, {}},
                      hex_case{"12 34", false, {}},
                      hex_case{"1:", false, {}}));

// A zero length is accepted even with a null pointer, and it still clears the previous contents.
TEST(HexToBytes, EmptyTextGivesEmptyOutputEvenWhenNull) {
    byte_buffer out = {1, 2, 3};
    EXPECT_TRUE(hex_to_bytes(nullptr, 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(HexToBytes, NullTextWithLengthIsRefusedAndLeavesOutput) {
    byte_buffer out = {1, 2, 3};
    EXPECT_FALSE(hex_to_bytes(nullptr, 4, out));
    EXPECT_EQ(out, (byte_buffer{1, 2, 3}));
}

// The two bytes "zz" past the given length would be rejected if read, so passing proves only two
// characters are looked at.
TEST(HexToBytes, ReadsOnlyTheGivenLength) {
    byte_buffer out;
    EXPECT_TRUE(hex_to_bytes("12zz", 2, out));
    EXPECT_EQ(out, (byte_buffer{0x12}));
}

TEST(HexToBytes, LengthNearSizeMaxDoesNotWrapTheOutputSize) {
    // (length + 1) / 2 would wrap to 0 here; the size request must be refused
    // instead of the decoder writing into an empty buffer.
    byte_buffer out;
    EXPECT_THROW(hex_to_bytes("00", std::numeric_limits<std::size_t>::max(), out),
                 std::length_error);
}

// On success the value is overwritten; on failure it must keep its previous value, checked against
// 0x77.
TEST(HexDigitValue, MapsDigitsAndLeavesValueOnFailure) {
    std::uint8_t v = 0x77;
    EXPECT_TRUE(hex_digit_value('0', &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(hex_digit_value('9', &v));
    EXPECT_EQ(v, 9);
    EXPECT_TRUE(hex_digit_value('A', &v));
    EXPECT_EQ(v, 10);
    EXPECT_TRUE(hex_digit_value('f', &v));
    EXPECT_EQ(v, 15);
    v = 0x77;
    // Nine characters, including an embedded NUL; '/', ':', '@' and '`' sit right beside the ASCII
    // digit and letter ranges, so they catch off-by-one range checks.
    for (char c : std::string("gG/:@`x \0", 9)) {
        EXPECT_FALSE(hex_digit_value(c, &v)) << int(c);
        EXPECT_EQ(v, 0x77);
    }
}

}  // namespace
}  // namespace kr
