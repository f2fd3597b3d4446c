// The class request 0xFF: both bulk endpoints halt, the host clears them,
// and only then does the token report its link ready.
#include <gtest/gtest.h>

#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

// A USB setup packet in standard order: bmRequestType 0x21 (host to device, class, interface),
// bRequest 0xFF, then wValue, wIndex and wLength all zero, so the request has no data stage.
constexpr std::uint8_t link_reset_setup[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};

class link_reset : public ::testing::Test {
protected:
    // Sends a standard GET_STATUS to the endpoint named in wIndex and asks for a two-byte reply.
    // Bit 0 of the first byte is the halt feature, so a short or failed reply reads as not halted.
    bool endpoint_halted(std::uint8_t address) {
        const std::uint8_t setup[8] = {0x82, 0, 0, 0, address, 0, 2, 0};
        bytes status;
        EXPECT_EQ(device.control(setup, status), xfer_status::ok);
        return status.size() == 2 && (status[0] & 1);
    }
    xfer_status send_reset() {
        bytes none;
        return device.control(link_reset_setup, none);
    }
    std::uint32_t link_state() {
        // Sends query 3 with argument 3, passing the flag false. Only the low two bytes of the
        // four-byte reply are combined, little-endian. A missing reply yields 0, so the caller's
        // comparison fails too.
        const auto reply = host.exchange(3, le32(3), false);
        EXPECT_TRUE(reply && reply->status == 0 && reply->payload.size() == 4);
        return reply ? reply->payload[0] | (reply->payload[1] << 8) : 0;
    }

    token_device device;
    test_host host{device};
};

TEST_F(link_reset, halts_both_endpoints_until_the_host_clears_them) {
    // The IN endpoint has to be running first, so the later halt can only come from the reset.
    EXPECT_FALSE(endpoint_halted(0x81));
    ASSERT_EQ(send_reset(), xfer_status::ok);
    EXPECT_TRUE(endpoint_halted(0x81));
    EXPECT_TRUE(endpoint_halted(0x01));
    // While the OUT endpoint is halted, a whole request frame is stalled, and reads from the IN
    // side stall as well.
    EXPECT_EQ(host.write(host.frame(3, le32(3), false)), xfer_status::stall);
    EXPECT_EQ(device.bulk_in(64).status, xfer_status::stall);

    // Clearing works per endpoint: the OUT clear leaves IN halted, and the link reports state 1
    // only once both are cleared.
    ASSERT_EQ(device.clear_halt(0x01), xfer_status::ok);
    EXPECT_FALSE(endpoint_halted(0x01));
    EXPECT_TRUE(endpoint_halted(0x81));
    ASSERT_EQ(device.clear_halt(0x81), xfer_status::ok);
    EXPECT_EQ(link_state(), 1u);
}

TEST_F(link_reset, clear_feature_on_the_endpoint_clears_a_halt_too) {
    ASSERT_EQ(send_reset(), xfer_status::ok);
    bytes none;
    // These are standard CLEAR_FEATURE requests (bRequest 1) with wValue 0, the ENDPOINT_HALT
    // selector, sent to the endpoint in wIndex; they reach the same result as clear_halt.
    const std::uint8_t clear_out[8] = {0x02, 1, 0, 0, 0x01, 0, 0, 0};
    const std::uint8_t clear_in[8] = {0x02, 1, 0, 0, 0x81, 0, 0, 0};
    ASSERT_EQ(device.control(clear_out, none), xfer_status::ok);
    ASSERT_EQ(device.control(clear_in, none), xfer_status::ok);
    EXPECT_EQ(link_state(), 1u);
}

TEST_F(link_reset, a_reply_queued_behind_the_in_halt_is_dropped_when_the_halt_clears) {
    ASSERT_EQ(send_reset(), xfer_status::ok);
    ASSERT_EQ(device.clear_halt(0x01), xfer_status::ok);
    // With only OUT cleared, the request is accepted, but its reply waits behind the halted IN
    // endpoint.
    ASSERT_EQ(host.write(host.frame(3, le32(3), false)), xfer_status::ok);
    EXPECT_EQ(device.bulk_in(64).status, xfer_status::stall);
    ASSERT_EQ(device.clear_halt(0x81), xfer_status::ok);
    // The IN clear discards the queued reply instead of delivering it, so the next read finds
    // nothing.
    EXPECT_EQ(device.bulk_in(64).status, xfer_status::no_data);
    EXPECT_EQ(link_state(), 1u);
}

TEST_F(link_reset, only_the_exact_class_request_resets) {
    // Each variant differs from the reset packet in exactly one field, named beside it. 0xA1 sets
    // the device-to-host bit, and 0x22 names an endpoint instead of the interface as recipient.
    const std::uint8_t variants[][8] = {
        {0x21, 0xFF, 1, 0, 0, 0, 0, 0},  // wValue
        {0x21, 0xFF, 0, 0, 1, 0, 0, 0},  // wIndex
        {0x21, 0xFE, 0, 0, 0, 0, 0, 0},  // bRequest
        {0xA1, 0xFF, 0, 0, 0, 0, 0, 0},  // direction
        {0x22, 0xFF, 0, 0, 0, 0, 0, 0},  // recipient endpoint
    };
    for (const auto& setup : variants) {
        bytes none;
        EXPECT_EQ(device.control(setup, none), xfer_status::stall);
        // A refused variant must leave the IN endpoint running.
        EXPECT_FALSE(endpoint_halted(0x81));
    }
}

TEST_F(link_reset, drops_queued_replies_channel_keys_and_device_sessions) {
    host.start();
    const bytes session = host.open_session();
    // The reply to this query is left in the device's queue, so the reset can be seen discarding
    // it.
    ASSERT_EQ(host.write(host.frame(3, le32(16), true)), xfer_status::ok);  // reply left unread
    host.reset_link();
    EXPECT_EQ(device.bulk_in(512).status, xfer_status::no_data);
    EXPECT_TRUE(device.state().sessions.empty());
    EXPECT_FALSE(device.state().channel.up());

    // An encrypted request on the old keys is refused for the channel state.
    const auto reply = host.decode([&] {
        const bytes f = {'K', 'R', 'V', 'W', 9, 0x83, 4, 0, 1, 2, 3, 4};
        EXPECT_EQ(host.write(f), xfer_status::ok);
        return host.read_reply().value();
    }());
    EXPECT_EQ(reply->status, 5);
    ASSERT_TRUE(host.agree_keys());
    // The old session id gets status 11, the same status a closed session id gets in the PIN
    // tests.
    EXPECT_EQ(host.exchange(11, session)->status, 11);
}

TEST_F(link_reset, never_halt_fault_leaves_the_endpoints_running) {
    // With this fault the device accepts the reset request but leaves both endpoints running. The
    // link state then reads 2 instead of the 1 seen after a completed reset.
    device.faults().never_halt = true;
    ASSERT_EQ(send_reset(), xfer_status::ok);
    EXPECT_FALSE(endpoint_halted(0x01));
    EXPECT_FALSE(endpoint_halted(0x81));
    EXPECT_EQ(link_state(), 2u);
}

TEST_F(link_reset, never_clear_fault_acknowledges_the_clear_but_keeps_the_halt) {
    // Both clears are acknowledged with ok, so only GET_STATUS shows that the halts remain.
    device.faults().never_clear = true;
    ASSERT_EQ(send_reset(), xfer_status::ok);
    EXPECT_EQ(device.clear_halt(0x01), xfer_status::ok);
    EXPECT_EQ(device.clear_halt(0x81), xfer_status::ok);
    EXPECT_TRUE(endpoint_halted(0x01));
    EXPECT_TRUE(endpoint_halted(0x81));
}

TEST_F(link_reset, the_bare_sync_header_is_echoed_when_the_in_endpoint_runs) {
    // Eight header bytes with no payload; the device's answer decodes with link_sync set.
    const bytes sync{'K', 'R', 'V', 'W', 0, 0x40, 0, 0};
    ASSERT_EQ(host.write(sync), xfer_status::ok);
    const auto echo = host.decode(host.read_reply().value());
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->link_sync);
    EXPECT_EQ(echo->status, 0);

    // During the reset its answer is lost with the IN halt.
    ASSERT_EQ(send_reset(), xfer_status::ok);
    // OUT is cleared first so that the sync can be written. Its echo then waits behind the IN halt
    // and is dropped by the IN clear, as the query reply was earlier.
    ASSERT_EQ(device.clear_halt(0x01), xfer_status::ok);
    ASSERT_EQ(host.write(sync), xfer_status::ok);
    ASSERT_EQ(device.clear_halt(0x81), xfer_status::ok);
    EXPECT_EQ(device.bulk_in(64).status, xfer_status::no_data);
}

}  // namespace
}  // namespace kremu::test
