// Endpoint selection at open and the zero-length-packet rules of bulk
// transfers, over a simulated packet pipe.
#include <gtest/gtest.h>
#include <libusb.h>

#include <numeric>

#include "usb/usb_endpoints.h"
#include "usb_wire.h"

namespace kr {
namespace {

using test::bytes;
using test::usb_wire;

// Builds only the descriptor fields the collector reads; bit 7 of the address gives the direction,
// so 0x81 is IN and 0x02 is OUT.
libusb_endpoint_descriptor endpoint(std::uint8_t address, std::uint8_t type,
                                    std::uint16_t max_packet)
{
    libusb_endpoint_descriptor descriptor{};
    descriptor.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    descriptor.bDescriptorType = LIBUSB_DT_ENDPOINT;
    descriptor.bEndpointAddress = address;
    descriptor.bmAttributes = type;
    descriptor.wMaxPacketSize = max_packet;
    return descriptor;
}

// The setting points into the caller's vector, which must outlive the setting; each test passes it
// straight to collect_bulk_endpoints.
libusb_interface_descriptor setting_with(const std::vector<libusb_endpoint_descriptor>& endpoints)
{
    libusb_interface_descriptor setting{};
    setting.bNumEndpoints = static_cast<std::uint8_t>(endpoints.size());
    setting.endpoint = endpoints.data();
    return setting;
}

// The interrupt (0x83) and isochronous (0x84) endpoints are dropped. Each bulk endpoint gets a
// zeroed packet buffer of its packet size (64 or 512), an empty buffer count and a zero timeout.
TEST(CollectBulkEndpoints, KeepsOnlyBulkEndpointsInDescriptorOrder)
{
    const std::vector<libusb_endpoint_descriptor> endpoints = {
        endpoint(0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8),
        endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK, 64),
        endpoint(0x02, LIBUSB_TRANSFER_TYPE_BULK, 64),
        endpoint(0x84, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 128),
        endpoint(0x85, LIBUSB_TRANSFER_TYPE_BULK, 512),
    };
    std::vector<InEndpoint> in;
    std::vector<OutEndpoint> out;
    ASSERT_EQ(collect_bulk_endpoints(setting_with(endpoints), 0, in, out),
              usb_open_result::opened);
    ASSERT_EQ(in.size(), 2u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].address, 0x81);
    EXPECT_EQ(in[0].max_packet_size, 64);
    EXPECT_EQ(in[0].packet_buffer, bytes(64, 0));
    EXPECT_EQ(in[0].buffered, 0);
    EXPECT_EQ(in[0].timeout_ms, 0u);
    EXPECT_EQ(in[1].address, 0x85);
    EXPECT_EQ(in[1].packet_buffer.size(), 512u);
    EXPECT_EQ(out[0].address, 0x02);
    EXPECT_EQ(out[0].zero_length_packets, 0);
}

// The flag given to the collector is copied onto every endpoint, IN and OUT alike.
TEST(CollectBulkEndpoints, PassesTheZeroLengthPacketFlagOn)
{
    const std::vector<libusb_endpoint_descriptor> endpoints = {
        endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK, 64), endpoint(0x01, LIBUSB_TRANSFER_TYPE_BULK, 64)};
    std::vector<InEndpoint> in;
    std::vector<OutEndpoint> out;
    ASSERT_EQ(collect_bulk_endpoints(setting_with(endpoints), 1, in, out),
              usb_open_result::opened);
    EXPECT_EQ(in[0].zero_length_packets, 1);
    EXPECT_EQ(out[0].zero_length_packets, 1);
}

// A packet size of 0 would divide by zero in the zero-length-packet rule and
// leave the packet buffer without room: the opening fails instead.
TEST(CollectBulkEndpoints, RefusesABulkEndpointWithPacketSizeZero)
{
    // A zero packet size is put on an extra IN endpoint (0x83) in one pass and on an OUT endpoint
    // (0x03) in the other; either one fails the whole open, even with good endpoints beside it.
    for (std::uint8_t address : {std::uint8_t{0x81}, std::uint8_t{0x02}}) {
        const std::vector<libusb_endpoint_descriptor> endpoints = {
            endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK, 64),
            endpoint(0x02, LIBUSB_TRANSFER_TYPE_BULK, 64),
            endpoint(address == 0x81 ? 0x83 : 0x03, LIBUSB_TRANSFER_TYPE_BULK, 0),
        };
        std::vector<InEndpoint> in;
        std::vector<OutEndpoint> out;
        EXPECT_EQ(collect_bulk_endpoints(setting_with(endpoints), 1, in, out),
                  usb_open_result::failed);
    }
}

// The zero-size check applies only to bulk endpoints, so a zero-size interrupt endpoint is
// skipped.
TEST(CollectBulkEndpoints, IgnoresPacketSizeZeroOnOtherEndpointTypes)
{
    const std::vector<libusb_endpoint_descriptor> endpoints = {
        endpoint(0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 0),
        endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK, 64), endpoint(0x01, LIBUSB_TRANSFER_TYPE_BULK, 64)};
    std::vector<InEndpoint> in;
    std::vector<OutEndpoint> out;
    EXPECT_EQ(collect_bulk_endpoints(setting_with(endpoints), 0, in, out),
              usb_open_result::opened);
}

// Fills with 1, 2, 3, ..., which wraps after 255 because the elements are bytes; readers can then
// spot where each chunk came from.
bytes counting(std::size_t length)
{
    bytes data(length);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    return data;
}

// Captures the wire by reference, so the wire must outlive the returned function.
bulk_transfer_fn out_on(usb_wire& wire)
{
    return [&wire](std::uint8_t* data, int length, int* transferred) {
        return wire.host_out(data, length, transferred);
    };
}

bulk_transfer_fn in_on(usb_wire& wire)
{
    return [&wire](std::uint8_t* data, int length, int* transferred) {
        return wire.host_in(data, length, transferred);
    };
}

// transfers lists the length of each host_out call, so a trailing 0 is the zero-length packet.
struct write_case {
    std::uint16_t max_packet;
    std::uint8_t zero_length_packets;
    std::uint32_t length;
    std::vector<int> transfers;
};

class WriteBulk : public ::testing::TestWithParam<write_case> {};

TEST_P(WriteBulk, EndsWholePacketTransfersWithAZeroLengthPacket)
{
    const write_case& c = GetParam();
    usb_wire wire(c.max_packet);
    const OutEndpoint out{0x01, c.zero_length_packets, c.max_packet, 0};
    const bytes data = counting(c.length);
    ASSERT_TRUE(write_bulk(out, data.data(), c.length, out_on(wire)));
    EXPECT_EQ(wire.out_transfer_lengths, c.transfers);
}

// With the flag on, a zero-length packet follows any length that is a multiple of the packet size,
// so 128/64 gives {128, 0}, 0 gives {0, 0} and 100 or 513 gives no trailer. With the flag off, no
// trailer is ever sent.
INSTANTIATE_TEST_SUITE_P(
    PacketBoundaries, WriteBulk,
    ::testing::Values(write_case{64, 1, 128, {128, 0}}, write_case{64, 1, 100, {100}},
                      write_case{64, 0, 128, {128}}, write_case{64, 0, 100, {100}},
                      write_case{64, 1, 64, {64, 0}}, write_case{64, 1, 63, {63}},
                      write_case{64, 1, 0, {0, 0}}, write_case{512, 1, 1024, {1024, 0}},
                      write_case{512, 1, 513, {513}}));

// Null data is refused before any transfer. A write fails if a transfer moves fewer bytes than
// asked (63 of 64), if it returns a libusb error, or if only the trailing zero-length packet times
// out.
TEST(WriteBulkFailures, RefusesMissingDataAndShortOrFailedTransfers)
{
    const OutEndpoint out{0x01, 1, 64, 0};
    int calls = 0;
    const bulk_transfer_fn counted = [&](std::uint8_t*, int length, int* transferred) {
        ++calls;
        *transferred = length;
        return 0;
    };
    EXPECT_FALSE(write_bulk(out, nullptr, 4, counted));
    EXPECT_EQ(calls, 0);

    const bytes data = counting(64);
    const bulk_transfer_fn short_write = [](std::uint8_t*, int length, int* transferred) {
        *transferred = length - 1;
        return 0;
    };
    EXPECT_FALSE(write_bulk(out, data.data(), 64, short_write));

    const bulk_transfer_fn failing = [](std::uint8_t*, int, int* transferred) {
        *transferred = 0;
        return LIBUSB_ERROR_PIPE;
    };
    EXPECT_FALSE(write_bulk(out, data.data(), 64, failing));

    int zlp_calls = 0;
    const bulk_transfer_fn zlp_fails = [&](std::uint8_t*, int length, int* transferred) {
        *transferred = length;
        return ++zlp_calls == 2 ? LIBUSB_ERROR_TIMEOUT : 0;
    };
    EXPECT_FALSE(write_bulk(out, data.data(), 64, zlp_fails));
}

// Each test here uses 64-byte packets, and the IN endpoint has the zero-length-packet rule on
// unless it is replaced.
class ReadBuffered : public ::testing::Test {
protected:
    usb_wire wire{64};
    InEndpoint in = make_in(1);

    static InEndpoint make_in(std::uint8_t zero_length_packets)
    {
        InEndpoint endpoint;
        endpoint.address = 0x81;
        endpoint.zero_length_packets = zero_length_packets;
        endpoint.max_packet_size = 64;
        endpoint.packet_buffer.assign(64, 0);
        return endpoint;
    }

    // Pre-fills with 0xEE and trims to the count returned, so unwritten bytes never show up in the
    // result. A false return fails the test through EXPECT_TRUE.
    bytes read(std::uint32_t length)
    {
        bytes out(length, 0xEE);
        std::uint32_t got = 0;
        EXPECT_TRUE(read_bulk_buffered(in, out.data(), length, &got, in_on(wire)));
        out.resize(got);
        return out;
    }
};

TEST_F(ReadBuffered, HeaderThenRestOfAShortReply)
{
    const bytes reply = counting(100);
    wire.token_send(reply);
    // A request of 8 is shorter than a packet, so a full 64-byte transfer pulls in one packet: 8
    // bytes go out and 56 stay buffered.
    EXPECT_EQ(read(8), bytes(reply.begin(), reply.begin() + 8));
    EXPECT_EQ(wire.in_transfer_lengths, (std::vector<int>{64}));
    EXPECT_EQ(read(92), bytes(reply.begin() + 8, reply.end()));
    // 56 bytes came from the buffer, then one packet of 36.
    EXPECT_EQ(wire.in_transfer_lengths, (std::vector<int>{64, 64}));
    EXPECT_TRUE(wire.in_packets.empty());
}

// A 64-byte reply is one full packet plus a zero-length packet. Once the buffered bytes are used
// up, that trailer is read too, so it cannot end a later read early.
TEST_F(ReadBuffered, UsingUpAFullPacketConsumesTheZeroLengthPacket)
{
    const bytes reply = counting(64);
    wire.token_send(reply);
    ASSERT_EQ(wire.in_packets.size(), 2u);
    read(8);
    EXPECT_EQ(read(56), bytes(reply.begin() + 8, reply.end()));
    EXPECT_TRUE(wire.in_packets.empty());
    EXPECT_EQ(in.buffered, 0);
}

// 128 is two whole packets, so the transfer goes straight into the caller's buffer; a further
// 64-byte transfer then consumes the zero-length packet.
TEST_F(ReadBuffered, WholePacketsGoStraightToTheCallerThenTheZeroLengthPacketIsRead)
{
    const bytes reply = counting(128);
    wire.token_send(reply);
    EXPECT_EQ(read(128), reply);
    EXPECT_EQ(wire.in_transfer_lengths, (std::vector<int>{128, 64}));
    EXPECT_TRUE(wire.in_packets.empty());
    EXPECT_EQ(in.buffered, 0);
}

// A reply shorter than asked still succeeds and reports 40 of the 100 bytes.
TEST_F(ReadBuffered, ShortTransferIsReportedAsAShortCount)
{
    wire.token_send(counting(40));
    EXPECT_EQ(read(100).size(), 40u);
}

// The zero-length packet after 64 bytes ends the read at 64 of 200 and is not left queued.
TEST_F(ReadBuffered, TokenEndingEarlyInsideTheBulkPartGivesWhatCame)
{
    wire.token_send(counting(64));  // 64 bytes and a zero-length packet
    EXPECT_EQ(read(200).size(), 64u);
    EXPECT_TRUE(wire.in_packets.empty());
}

// A short packet ends the first transfer, so the 2 bytes queued after it are returned only by the
// second read.
TEST_F(ReadBuffered, BytesOfTheNextTransferStayBuffered)
{
    wire.token_send(counting(10));
    wire.token_send(bytes{0xAA, 0xBB});
    EXPECT_EQ(read(10), counting(10));
    EXPECT_EQ(read(2), (bytes{0xAA, 0xBB}));
}

// With nothing queued the wire times out. A null buffer, a zero length and a null count are each
// refused before any transfer, so in_transfers stays at the one timed-out call.
TEST_F(ReadBuffered, FailsOnAUsbErrorAndOnBadArguments)
{
    std::uint8_t buffer[8];
    std::uint32_t got = 0;
    EXPECT_FALSE(read_bulk_buffered(in, buffer, 8, &got, in_on(wire)));  // nothing queued
    wire.token_send(counting(8));
    EXPECT_FALSE(read_bulk_buffered(in, nullptr, 8, &got, in_on(wire)));
    EXPECT_FALSE(read_bulk_buffered(in, buffer, 0, &got, in_on(wire)));
    EXPECT_FALSE(read_bulk_buffered(in, buffer, 8, nullptr, in_on(wire)));
    EXPECT_EQ(wire.in_transfers, 1);
}

// With the flag off, exactly one transfer is made and no trailing packet is sought.
TEST_F(ReadBuffered, WithoutTheRulesAFullPacketIsNotFollowedByARead)
{
    in = make_in(0);
    wire.token_send(counting(63));
    EXPECT_EQ(read(63).size(), 63u);
    EXPECT_EQ(wire.in_transfers, 1);
}

}  // namespace
}  // namespace kr
