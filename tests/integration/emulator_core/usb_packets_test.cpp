// Packet and zero-length-packet boundaries of both bulk endpoints, for the
// two packet sizes the token can present.
#include <gtest/gtest.h>

#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

constexpr std::uint8_t unused_code = 62;  // no such command: the token answers status 7

// Only packet_size differs from the default options.
token_options with_packet_size(std::uint16_t size) {
    token_options options;
    options.packet_size = size;
    return options;
}

// device is declared before host, so it is built first and host's reference to it is valid.
class packet_boundaries : public ::testing::TestWithParam<std::uint16_t> {
protected:
    std::uint16_t m() const { return GetParam(); }
    token_device device{with_packet_size(GetParam())};
    test_host host{device};
};

// The 50 bytes are the 18-byte device descriptor followed by 32 bytes, the last 14 of which are
// two 7-byte endpoint descriptors. Each has length 7, type 5, the address, bulk attribute 2, the
// little-endian maximum packet size and interval 0.
TEST_P(packet_boundaries, descriptors_announce_the_packet_size_on_both_bulk_endpoints) {
    const bytes d = device.descriptors();
    ASSERT_EQ(d.size(), 18u + 32u);
    // Bytes 8 to 11 of the device descriptor hold the little-endian vendor and product ids.
    EXPECT_EQ(d[8] | (d[9] << 8), kr::token_vendor_id);
    EXPECT_EQ(d[10] | (d[11] << 8), kr::token_product_id);
    const bytes in_endpoint{7, 5, 0x81, 2, static_cast<std::uint8_t>(m()), static_cast<std::uint8_t>(m() >> 8), 0};
    const bytes out_endpoint{7, 5, 0x01, 2, static_cast<std::uint8_t>(m()), static_cast<std::uint8_t>(m() >> 8), 0};
    EXPECT_EQ(bytes(d.begin() + 36, d.begin() + 43), in_endpoint);
    EXPECT_EQ(bytes(d.begin() + 43, d.end()), out_endpoint);
    EXPECT_EQ(device.max_packet_size(), m());
}

// A request frame of total length L: the token must reassemble exactly L
// bytes (a wrong count would be answered with status 4, not 7).
TEST_P(packet_boundaries, request_frames_are_reassembled_at_every_boundary) {
    // The totals m-1, m, m+1 and 2m (63, 64, 65 and 128 for 64-byte packets) straddle one and two
    // packet boundaries. total - 8 is the payload after the 8-byte header, and write adds the
    // zero-length packet for 64 and 128.
    for (const std::size_t total : {std::size_t{m()} - 1, std::size_t{m()}, std::size_t{m()} + 1, 2 * std::size_t{m()}}) {
        SCOPED_TRACE(total);
        const bytes request = host.frame(unused_code, bytes(total - 8, 0xA5), false);
        ASSERT_EQ(host.write(request), xfer_status::ok);
        const auto reply = host.decode(host.read_reply().value());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 7);
        // The reply echoes the request's sequence byte.
        EXPECT_EQ(reply->sequence, request[4]);
    }
}

// Without the zero-length packet, a whole-packet request is not yet complete and the token has
// nothing to read. The bare zero-length bulk_out then ends the transfer and the reply appears.
TEST_P(packet_boundaries, a_frame_of_whole_packets_waits_for_the_zero_length_packet) {
    for (const std::size_t total : {std::size_t{m()}, 2 * std::size_t{m()}}) {
        const bytes request = host.frame(unused_code, bytes(total - 8, 1), false);
        ASSERT_EQ(host.write(request, false), xfer_status::ok);
        EXPECT_EQ(device.bulk_in(m()).status, xfer_status::no_data);
        ASSERT_EQ(device.bulk_out(nullptr, 0, false), xfer_status::ok);
        EXPECT_EQ(host.decode(host.read_reply().value())->status, 7);
    }
}

TEST_P(packet_boundaries, a_frame_written_in_two_writes_of_whole_packets_is_one_transfer) {
    // The frame is m + 18 bytes: the first write is exactly one full packet and leaves the
    // transfer open, and the remaining 18 bytes form a short packet that ends it.
    const bytes padded = host.frame(unused_code, bytes(m() + 10, 0), false);
    ASSERT_EQ(device.bulk_out(padded.data(), m(), false), xfer_status::ok);
    EXPECT_EQ(device.bulk_in(m()).status, xfer_status::no_data);
    ASSERT_EQ(device.bulk_out(padded.data() + m(), padded.size() - m(), false), xfer_status::ok);
    EXPECT_EQ(host.decode(host.read_reply().value())->status, 7);
}

TEST_P(packet_boundaries, the_zero_length_packet_option_of_the_transfer_is_honoured) {
    // A request of exactly m bytes, written with bulk_out's third argument set, is answered at
    // once without a separate zero-length write.
    const bytes request = host.frame(unused_code, bytes(m() - 8, 0), false);
    ASSERT_EQ(device.bulk_out(request.data(), request.size(), true), xfer_status::ok);
    EXPECT_EQ(host.decode(host.read_reply().value())->status, 7);
}

// Reply frames of total length L through the random-bytes command.
TEST_P(packet_boundaries, replies_end_with_a_short_packet_or_a_zero_length_packet) {
    // start() is needed because command 15 is sent encrypted.
    host.start();
    for (const std::size_t total : {std::size_t{m()} - 1, std::size_t{m()}, std::size_t{m()} + 1, 2 * std::size_t{m()}}) {
        SCOPED_TRACE(total);
        // The payload is a 16-bit count of total - 8 followed by one byte set to 1, which gives a
        // reply frame of total bytes.
        const bytes request = host.frame(15, concat({le16(static_cast<std::uint16_t>(total - 8)), {1}}), true);
        ASSERT_EQ(host.write(request), xfer_status::ok);

        bytes received;
        // total / m full packets come first: 0 for m-1, 1 for m and m+1, and 2 for 2m.
        for (std::size_t packets = 0; packets < total / m(); ++packets) {
            in_result r = device.bulk_in(m());
            ASSERT_EQ(r.status, xfer_status::ok);
            EXPECT_EQ(r.data.size(), m());
            received.insert(received.end(), r.data.begin(), r.data.end());
        }
        // One packet of total % m bytes then ends the reply: m-1, 0, 1 or 0 bytes, so it is a
        // zero-length packet whenever the reply filled whole packets.
        in_result last = device.bulk_in(m());
        ASSERT_EQ(last.status, xfer_status::ok);
        EXPECT_EQ(last.data.size(), total % m());  // 0: the zero-length packet
        received.insert(received.end(), last.data.begin(), last.data.end());
        EXPECT_EQ(received.size(), total);
        // Once the reply is complete, nothing more is queued.
        EXPECT_EQ(device.bulk_in(m()).status, xfer_status::no_data);
    }
}

TEST_P(packet_boundaries, a_read_that_fills_its_room_exactly_leaves_the_zero_length_packet_queued) {
    host.start();
    const std::size_t total = 2 * std::size_t{m()};
    ASSERT_EQ(host.write(host.frame(15, concat({le16(static_cast<std::uint16_t>(total - 8)), {1}}), true)),
              xfer_status::ok);
    // One read with room for exactly 2m bytes takes the whole reply but does not consume the
    // zero-length packet, which a later read still gets.
    in_result whole = device.bulk_in(total);
    ASSERT_EQ(whole.status, xfer_status::ok);
    EXPECT_EQ(whole.data.size(), total);
    in_result zlp = device.bulk_in(m());
    EXPECT_EQ(zlp.status, xfer_status::ok);
    EXPECT_TRUE(zlp.data.empty());
}

TEST_P(packet_boundaries, a_read_smaller_than_the_next_packet_overflows) {
    // Two requests queue two replies in order; the second one, the status record requested in
    // clear, is longer than 8 bytes.
    ASSERT_EQ(host.write(host.frame(unused_code, bytes(m() + 20, 0), false)), xfer_status::ok);
    ASSERT_EQ(host.write(host.frame(3, le32(16), false)), xfer_status::ok);
    (void)host.read_reply();  // the first reply
    // A read with less room than the pending packet reports overflow.
    EXPECT_EQ(device.bulk_in(8).status, xfer_status::overflow);
}

// Both packet sizes the token accepts.
INSTANTIATE_TEST_SUITE_P(packet_sizes, packet_boundaries, ::testing::Values(64, 512));

TEST(token_device_options, refuses_packet_sizes_other_than_64_and_512) {
    // Any other size makes the constructor throw std::invalid_argument.
    for (const std::uint16_t size : {0, 8, 63, 65, 128, 1024}) EXPECT_THROW(token_device{with_packet_size(size)}, std::invalid_argument);
}

TEST(token_device_control, answers_the_standard_requests_a_host_needs) {
    token_device device;
    // Setup packets follow the standard USB layout: request type, request, then little-endian
    // value, index and length.
    const auto control = [&](std::initializer_list<std::uint8_t> setup, bytes& data) {
        const bytes s(setup);
        return device.control(s.data(), data);
    };
    bytes data;
    // GET_DESCRIPTOR for the device with room for 64 bytes returns only the 18-byte descriptor.
    ASSERT_EQ(control({0x80, 6, 0, 1, 0, 0, 64, 0}, data), xfer_status::ok);
    const bytes all = device.descriptors();
    EXPECT_EQ(data, bytes(all.begin(), all.begin() + 18));
    // The configuration descriptor is asked for with length 9, and the answer is cut to those 9
    // bytes.
    ASSERT_EQ(control({0x80, 6, 0, 2, 0, 0, 9, 0}, data), xfer_status::ok);
    EXPECT_EQ(data.size(), 9u);
    // This is string descriptor index 2; byte 1 of a descriptor is its type, 3 for strings.
    ASSERT_EQ(control({0x80, 6, 2, 3, 9, 4, 255, 0}, data), xfer_status::ok);
    EXPECT_EQ(data[1], 3);
    // GET_STATUS gives two zero bytes and GET_CONFIGURATION gives 1, even before any
    // SET_CONFIGURATION.
    ASSERT_EQ(control({0x80, 0, 0, 0, 0, 0, 2, 0}, data), xfer_status::ok);
    EXPECT_EQ(data, (bytes{0, 0}));
    ASSERT_EQ(control({0x80, 8, 0, 0, 0, 0, 1, 0}, data), xfer_status::ok);
    EXPECT_EQ(data, bytes{1});
    // SET_CONFIGURATION 1 and SET_INTERFACE are accepted with no data stage.
    EXPECT_EQ(control({0x00, 9, 1, 0, 0, 0, 0, 0}, data), xfer_status::ok);
    EXPECT_EQ(control({0x01, 11, 0, 0, 0, 0, 0, 0}, data), xfer_status::ok);
    EXPECT_EQ(control({0xC0, 1, 0, 0, 0, 0, 0, 0}, data), xfer_status::stall);      // vendor request
    EXPECT_EQ(control({0x80, 6, 0, 7, 0, 0, 8, 0}, data), xfer_status::stall);      // no such descriptor
    EXPECT_EQ(control({0x82, 0, 0, 0, 0x83, 0, 2, 0}, data), xfer_status::stall);   // no such endpoint
}

}  // namespace
}  // namespace kremu::test
