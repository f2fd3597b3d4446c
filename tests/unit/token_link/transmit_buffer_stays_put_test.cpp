// The transmit buffer holds request payloads (PINs, private key items) in
// the clear until they are encrypted, and the link wipes it when it goes.
// That wipe only reaches everything if the buffer never moves.
#include <gtest/gtest.h>

#include <algorithm>

#include "token/frame_header.h"
#include "token/token_link.h"

namespace kr {
namespace {

TEST(TransmitBufferStaysPut, LargestPayloadDoesNotMoveTheBuffer) {
    token_link link;
    EXPECT_EQ(link.tx_buffer.size(), frame_header_size);
    const std::uint8_t* before = link.tx_buffer.data();

    std::uint8_t* small = link.payload_buffer(16);
    ASSERT_NE(small, nullptr);
    std::fill(small, small + 16, 0x5A);  // a PIN, say

    ASSERT_NE(link.payload_buffer(max_payload_length), nullptr);
    EXPECT_EQ(link.tx_buffer.data(), before);
    EXPECT_GE(link.tx_buffer.size(), frame_header_size + max_payload_length);
    // The earlier bytes are still in the one buffer the destructor wipes.
    EXPECT_TRUE(std::all_of(link.tx_buffer.begin() + frame_header_size,
                            link.tx_buffer.begin() + frame_header_size + 16,
                            [](std::uint8_t b) { return b == 0x5A; }));
}

TEST(TransmitBufferStaysPut, StepwiseGrowthKeepsOneBuffer) {
    token_link link;
    const std::uint8_t* before = link.tx_buffer.data();
    for (std::size_t length = 1; length <= max_payload_length; length = length * 2 + 1)
        ASSERT_NE(link.payload_buffer(length), nullptr);
    ASSERT_NE(link.payload_buffer(max_payload_length), nullptr);
    EXPECT_EQ(link.tx_buffer.data(), before);
}

}  // namespace
}  // namespace kr
