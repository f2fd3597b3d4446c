/*
 * Checks parse_der_octet_string, which reads one DER OCTET STRING header and reports how many
 * bytes the whole element spans, with 0 for anything it rejects. Each parameterised case gives the
 * input bytes, the expected span and where the content should sit inside the input. On success the
 * output view must point into the caller's bytes; on failure it must stay exactly as it was. The
 * same span must come back when no view is passed, so the size answer never depends on the out
 * argument.
 */
#include "mechanisms/der_octet_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kr {
namespace {

struct der_case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::size_t answer;
    // Meaningful only for successful cases; a zero-length content expects a null data pointer
    // rather than an offset.
    std::size_t content_offset;  // where the content starts, when answer != 0
    std::size_t content_length;
};

class DerOctetStringTest : public ::testing::TestWithParam<der_case> {};

TEST_P(DerOctetStringTest, AnswersSizeAndLocatesContent) {
    const der_case& c = GetParam();
    // Seeded with length 99 and a pointer to the case itself, values no parse could produce, so
    // any write made on a failing path shows up.
    octet_string_view view{99, reinterpret_cast<const std::uint8_t*>(&c)};
    const octet_string_view untouched = view;

    EXPECT_EQ(parse_der_octet_string(c.input.data(), c.input.size(), &view), c.answer);
    if (c.answer == 0) {
        EXPECT_EQ(view.length, untouched.length);
        EXPECT_EQ(view.data, untouched.data);
        return;
    }
    EXPECT_EQ(view.length, c.content_length);
    if (c.content_length == 0) {
        EXPECT_EQ(view.data, nullptr);
    } else {
        EXPECT_EQ(view.data, c.input.data() + c.content_offset);
    }
    // The size answer does not depend on out being given.
    EXPECT_EQ(parse_der_octet_string(c.input.data(), c.input.size(), nullptr), c.answer);
}

// Long form example: 0x82 announces two length bytes, 0x00 0x03 give 3, so content starts at
// offset 4 and the span is 4 + 3 = 7. In the high tag form 0x1F takes the tag number from the next
// byte, here 4, which pushes the length byte to offset 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerOctetStringTest,
    ::testing::Values(
        der_case{"short_form", {0x04, 0x03, 0x01, 0x02, 0x03}, 5, 2, 3},
        der_case{"empty", {0x04, 0x00}, 2, 0, 0},
        der_case{"indefinite_taken_as_empty", {0x04, 0x80}, 2, 0, 0},
        der_case{"constructed_bit_ignored", {0x24, 0x03, 0x01, 0x02, 0x03}, 5, 2, 3},
        der_case{"long_form_one_byte", {0x04, 0x81, 0x03, 0x01, 0x02, 0x03}, 6, 3, 3},
        der_case{"long_form_two_bytes", {0x04, 0x82, 0x00, 0x03, 0x01, 0x02, 0x03}, 7, 4, 3},
        der_case{"long_form_bytes_missing", {0x04, 0x83, 0x00, 0x00}, 0, 0, 0},
        der_case{"high_tag_form", {0x1F, 0x04, 0x02, 0xAA, 0xBB}, 5, 3, 2},
        der_case{"high_tag_never_ends", {0x1F, 0x84}, 0, 0, 0},
        der_case{"bit_string", {0x03, 0x02, 0x00, 0x01}, 0, 0, 0},
        der_case{"application_class", {0x44, 0x01, 0x00}, 0, 0, 0},
        der_case{"context_class", {0x84, 0x01, 0x00}, 0, 0, 0},
        der_case{"content_past_input", {0x04, 0x05, 0x01, 0x02}, 0, 0, 0},
        der_case{"trailing_byte_not_its_concern", {0x04, 0x01, 0xAA, 0xBB}, 3, 2, 1},
        der_case{"no_length_byte", {0x04}, 0, 0, 0},
        der_case{"high_tag_no_length_byte", {0x1F, 0x04}, 0, 0, 0},
        // Lengths and tag numbers too large for the input must not wrap
        // around into small, plausible values.
        der_case{"length_wider_than_32_bits",
                 {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x01, 0xAA}, 0, 0, 0},
        der_case{"length_near_size_max",
                 {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, 0, 0, 0},
        der_case{"tag_number_wrapping_onto_4",
                 {0x1F, 0x90, 0x80, 0x80, 0x80, 0x04, 0x01, 0xAA}, 0, 0, 0},
        der_case{"long_form_leading_zero_bytes",
                 {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, 7, 6, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A null pointer or a zero size answers 0 even though the bytes would otherwise form a valid empty
// string.
TEST(DerOctetString, NullOrEmptyInputAnswersZero) {
    const std::uint8_t bytes[] = {0x04, 0x00};
    octet_string_view view{};
    EXPECT_EQ(parse_der_octet_string(nullptr, 2, &view), 0u);
    EXPECT_EQ(parse_der_octet_string(bytes, 0, &view), 0u);
}

// The short-form length 0x41 is 65, so the span is 2 + 65 = 67. The content's own leading 0x04
// must not be read as a second header.
TEST(DerOctetString, UncompressedPointWrappedIn0441) {
    std::vector<std::uint8_t> input = {0x04, 0x41, 0x04};
    input.resize(2 + 65, 0x5A);
    octet_string_view view{};
    ASSERT_EQ(parse_der_octet_string(input.data(), input.size(), &view), 67u);
    EXPECT_EQ(view.length, 65u);
    EXPECT_EQ(view.data, input.data() + 2);
}

}  // namespace
}  // namespace kr
