// One request and its reply over the link: framing, numbering, packet
// boundaries, encryption and the broken-link rule.
#include <gtest/gtest.h>

#include <numeric>

#include "link_fixture.h"
#include "token/command_status.h"
#include "token/wire_format.h"

namespace kr {
namespace {

using test::bytes;
using test::from_hex;
using test::reply_frame;
using test::scripted_link;
using test::wire_device;

// Fills `length` bytes with `first`, `first+1`, … and wraps past 255 because the element type is a
// byte. For example, `counting(3, 7)` gives {7, 8, 9}.
bytes counting(std::size_t length, std::uint8_t first = 1)
{
    bytes data(length);
    std::iota(data.begin(), data.end(), first);
    return data;
}

// Puts a payload at the link's payload area and exchanges it in the clear.
command_status send_plain(token_link& link, std::uint32_t command, const bytes& payload,
                          bytes& reply)
{
    // The payload is copied into the area that `payload_buffer` sizes for it before `transact`
    // frames it. The `false` sends it unencrypted. An empty payload copies nothing and sends a
    // header-only frame.
    std::copy(payload.begin(), payload.end(), link.payload_buffer(payload.size()));
    return link.transact(command, false, payload.size(), reply);
}

// --- packet boundaries, through the real transfer rules ---

struct boundary_case {
    // Largest bulk packet size in bytes for both directions of the simulated device.
    std::uint16_t max_packet;
    // For example, 65 with a 64-byte packet needs a second packet holding one byte.
    std::size_t frame_length;  // 8 + payload

    // Lets gtest print the case readably in failure messages.
    friend std::ostream& operator<<(std::ostream& out, const boundary_case& c)
    {
        return out << "M=" << c.max_packet << " frame=" << c.frame_length;
    }
};

class FrameBoundary : public ::testing::TestWithParam<boundary_case> {};

TEST_P(FrameBoundary, RequestAndReplyCrossPacketBoundariesIntact)
{
    const auto [max_packet, frame_length] = GetParam();
    auto owned = std::make_unique<wire_device>(max_packet);
    wire_device& usb = *owned;
    // Zero-length packets are enabled on both endpoints, so a frame that fills whole packets must
    // be closed by one in each direction.
    usb.enable_zero_length_packets(0x01);
    usb.enable_zero_length_packets(0x81);
    // The token answers every request with a reply of the same size.
    usb.token = [&usb](const bytes& request) {
        const bytes payload(request.begin() + 8, request.end());
        bytes answer(payload.rbegin(), payload.rend());
        usb.wire.token_send(reply_frame(request[4], 0, answer));
    };
    token_link link;
    link.device = std::move(owned);

    // Frame 8 gives an empty payload, and frame 8 + 65535 gives the largest payload the two length
    // bytes can carry.
    const std::size_t payload_length = frame_length - 8;
    // Two rounds on one link show that a leftover packet or zero-length packet from the first
    // exchange does not spoil the second.
    for (int round = 0; round < 2; ++round) {
        // Round 0 counts from 0 and round 1 from 7, so the two payloads differ.
        const bytes payload = counting(payload_length, static_cast<std::uint8_t>(round * 7));
        bytes reply;
        ASSERT_EQ(send_plain(link, 21, payload, reply), command_result::ok) << "round " << round;
        EXPECT_EQ(reply, bytes(payload.rbegin(), payload.rend()));
        ASSERT_EQ(usb.received.size(), static_cast<std::size_t>(round + 1));
        const bytes& request = usb.received.back();
        ASSERT_EQ(request.size(), frame_length);
        // Header layout is four fixed bytes, then the sequence byte, then the command, then the
        // payload length low byte first. The sequence is `round + 1` because the link's counter
        // starts at 0 and is raised before use. For example, a 120-byte payload gives 0x78, 0x00.
        EXPECT_EQ(bytes(request.begin(), request.begin() + 8),
                  bytes({0x4B, 0x52, 0x56, 0x57, static_cast<std::uint8_t>(round + 1), 21,
                         static_cast<std::uint8_t>(payload_length),
                         static_cast<std::uint8_t>(payload_length >> 8)}));
        EXPECT_EQ(bytes(request.begin() + 8, request.end()), payload);
        // The reply's terminating zero-length packet was consumed with it.
        EXPECT_TRUE(usb.wire.in_packets.empty());
        // Everything the link pulled into its receive buffer was consumed, so nothing is left over
        // for the next reply.
        EXPECT_EQ(usb.in.buffered, usb.in.read_position);
    }
    // One bulk write per request, plus a zero-length packet when it fills whole packets.
    const bool whole_packets = frame_length % max_packet == 0;
    EXPECT_EQ(usb.wire.out_transfer_lengths.size(), whole_packets ? 4u : 2u);
}

// Cases sit one below, at, one above and at twice the packet size, plus a header-only frame and
// the largest frame. The name generator turns {64, 63} into "M64_frame63".
INSTANTIATE_TEST_SUITE_P(
    PacketSizes, FrameBoundary,
    ::testing::Values(boundary_case{64, 63}, boundary_case{64, 64}, boundary_case{64, 65},
                      boundary_case{64, 128}, boundary_case{512, 511}, boundary_case{512, 512},
                      boundary_case{512, 513}, boundary_case{512, 1024},
                      boundary_case{512, 8 + 65535}, boundary_case{64, 8}),
    [](const auto& info) {
        return "M" + std::to_string(info.param.max_packet) + "_frame" +
               std::to_string(info.param.frame_length);
    });

// --- the exchange over a scripted device ---

class FrameLayer : public scripted_link {};

// The counter is wider than the wire byte. Starting from 254, it becomes 255, 256 and 257, and the
// low byte sent is 255, 0 and 1.
TEST_F(FrameLayer, SequenceByteWrapsFrom255To0)
{
    device->answer_every_request(0, {});
    link.sequence = 254;
    bytes reply;
    ASSERT_EQ(send_plain(link, 9, {}, reply), command_result::ok);
    ASSERT_EQ(send_plain(link, 9, {}, reply), command_result::ok);
    ASSERT_EQ(send_plain(link, 9, {}, reply), command_result::ok);
    ASSERT_EQ(device->writes.size(), 3u);
    EXPECT_EQ(device->writes[0][4], 255);
    EXPECT_EQ(device->writes[1][4], 0);
    EXPECT_EQ(device->writes[2][4], 1);
    EXPECT_EQ(link.sequence, 257u);
}

// The first reply carries sequence 7 where 1 is expected.
TEST_F(FrameLayer, ReplyToAnotherRequestIsReadWholeAndDropped)
{
    device->queue_reply(7, 0, {1, 2, 3, 4});  // answers request 1 with another sequence byte
    device->queue_reply(2, 0, {5, 6});
    // Pre-filled so the check below proves a failed exchange clears the reply.
    bytes reply{9};
    EXPECT_EQ(send_plain(link, 9, {}, reply), command_result::malformed_reply);
    EXPECT_TRUE(reply.empty());
    // A wrong sequence byte alone does not break the link. The reply is read whole, so the stream
    // stays in step.
    EXPECT_EQ(link.link_broken, 0);
    EXPECT_EQ(device->reads.size(), 2u) << "the spoiled reply's payload was left unread";
    // The next command reads the reply queued for sequence 2, not leftover bytes from the spoiled
    // one.
    EXPECT_EQ(send_plain(link, 9, {}, reply), command_result::ok);
    EXPECT_EQ(reply, (bytes{5, 6}));
    // The failed exchange still used up sequence number 1.
    EXPECT_EQ(device->writes.back()[4], 2);
}

// Through the real transfer rules: a spoiled reply of several packets leaves
// nothing behind in the packet buffer or the pipe for the next command.
TEST(FrameLayerOnTheWire, EveryCommandAfterASpoiledReplyGetsItsOwnReply)
{
    // With 64-byte packets and an 8-byte header, these lengths give: a header-only reply (0); one
    // partial packet (20 → 28); exactly one full packet needing a zero-length packet (56 → 64);
    // exactly two (120 → 128); and the largest frame (65535).
    for (const std::size_t spoiled_length : {std::size_t{0}, std::size_t{20}, std::size_t{56},
                                             std::size_t{120}, std::size_t{65535}}) {
        SCOPED_TRACE(spoiled_length);
        auto owned = std::make_unique<wire_device>(64);
        wire_device& usb = *owned;
        usb.enable_zero_length_packets(0x01);
        usb.enable_zero_length_packets(0x81);
        // Request 1 is answered under a wrong sequence byte; the others echo
        // their payload with the right one.
        usb.token = [&usb, spoiled_length](const bytes& request) {
            const bytes payload(request.begin() + 8, request.end());
            // 0x42 can never match request 1, so the spoiled reply's whole payload must be
            // drained.
            if (request[4] == 1)
                usb.wire.token_send(reply_frame(0x42, 0, bytes(spoiled_length, 0xEE)));
            else
                usb.wire.token_send(reply_frame(request[4], 0, payload));
        };
        token_link link;
        link.device = std::move(owned);

        bytes reply;
        EXPECT_EQ(send_plain(link, 15, {1}, reply), command_result::malformed_reply);
        EXPECT_EQ(link.link_broken, 0);
        // Rounds 2 to 5 send 20, 30, 40 and 50 bytes. Each echo must equal its own payload, which
        // shows no stale bytes survived from the spoiled reply.
        for (std::uint8_t round = 2; round < 6; ++round) {
            const bytes payload = counting(round * 10u, round);
            ASSERT_EQ(send_plain(link, 15, payload, reply), command_result::ok) << int(round);
            EXPECT_EQ(reply, payload);
        }
        // No packet is left queued toward the host.
        EXPECT_TRUE(usb.wire.in_packets.empty());
    }
}

TEST_F(FrameLayer, RefusedWriteUsesASequenceNumberAndReadsNothing)
{
    // The refused write still costs a sequence number, and no read is attempted after it.
    device->write_ok = false;
    bytes reply;
    EXPECT_EQ(send_plain(link, 9, {}, reply), command_result::transfer_failed);
    EXPECT_EQ(link.sequence, 1u);
    EXPECT_EQ(device->read_calls, 0);
}

// The header of a reply with this sequence byte that announces a 4-byte payload.
bytes header_announcing_4(std::uint8_t sequence = 1)
{
    // Builds a full reply frame with four zero payload bytes and keeps only its 8-byte header. The
    // default sequence 1 matches a fresh link's first request.
    const bytes frame = reply_frame(sequence, 0, bytes(4));
    return bytes(frame.begin(), frame.begin() + 8);
}

struct broken_case {
    // Case name, also used as the gtest parameter name.
    const char* name;
    // Scripted results of successive reads: success flag and the bytes returned.
    std::vector<test::scripted_device::read_step> reads;
    // Status the first exchange must return. Most cases expect a transfer failure.
    command_status expected = command_result::transfer_failed;
    // False makes the first write fail.
    bool write_ok = true;
};

class BrokenLink : public scripted_link, public ::testing::WithParamInterface<broken_case> {};

TEST_P(BrokenLink, LinkOutOfStepIsBrokenAndNothingIsSentAfterwards)
{
    // Only the listed reads are scripted, so a case with no payload step makes that read fail for
    // lack of data.
    for (const auto& step : GetParam().reads)
        device->reads.push_back(step);
    device->write_ok = GetParam().write_ok;
    bytes reply;
    EXPECT_EQ(send_plain(link, 9, {1, 2, 3}, reply), GetParam().expected);
    // Each case must leave the link marked broken.
    EXPECT_EQ(link.link_broken, 1);
    device->write_ok = true;

    // Snapshots taken after the break. No later call may move either of them.
    const int transfers = device->usb_transfers();
    const std::uint32_t sequence = link.sequence;
    // Answers are made available, so any failure below comes from the broken link and not from a
    // missing reply.
    device->answer_every_request(0, {});
    EXPECT_EQ(send_plain(link, 9, {}, reply), command_result::transfer_failed);
    std::uint32_t state = 0;
    // Every entry point, including link-state query and key agreement, refuses without touching
    // the device.
    EXPECT_EQ(link.query_link_state(state), command_result::transfer_failed);
    EXPECT_EQ(link.agree_keys(), command_result::transfer_failed);
    EXPECT_EQ(device->usb_transfers(), transfers);
    EXPECT_EQ(link.sequence, sequence);
}

// A header with the wrong magic, announcing a payload that is never read.
bytes wrong_magic_header()
{
    // Changes the last of the four fixed header bytes, so the magic no longer matches.
    bytes header = header_announcing_4();
    header[3] = 0x58;
    return header;
}

// WrongMagic reports a malformed reply yet still breaks the link, because the announced payload
// cannot be trusted to be read. A wrong sequence byte on its own would not break the link, but the
// short payload that follows does.
INSTANTIATE_TEST_SUITE_P(
    Transfers, BrokenLink,
    ::testing::Values(
        broken_case{"WriteRefused", {}, command_result::transfer_failed, false},
        broken_case{"HeaderRefused", {{false, {}}}},
        broken_case{"HeaderShort", {{true, {0x4B, 0x52, 0x56, 0x57, 1}}}},
        broken_case{"HeaderEmpty", {{true, {}}}},
        broken_case{"WrongMagic", {{true, wrong_magic_header()}, {true, {1, 2, 3, 4}}},
                    command_result::malformed_reply},
        broken_case{"WrongSequenceAndPayloadShort",
                    {{true, header_announcing_4(9)}, {true, {1, 2}}}},
        broken_case{"PayloadRefused", {{true, header_announcing_4()},
                                       {false, {}}}},
        broken_case{"PayloadShort", {{true, header_announcing_4()},
                                     {true, {1, 2, 3}}}},
        broken_case{"PayloadNeverCame", {{true, header_announcing_4()}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameLayer, EncryptionWhileTheChannelIsDownSendsNothing)
{
    bytes reply;
    // Makes room for 4 payload bytes, so the only obstacle is the missing secure channel.
    link.payload_buffer(4);
    EXPECT_EQ(link.transact(3, true, 4, reply), command_result::channel_down);
    EXPECT_EQ(device->usb_transfers(), 0);
    // The channel check comes before numbering, so no sequence number is spent.
    EXPECT_EQ(link.sequence, 0u);
}

TEST_F(FrameLayer, OverlongPayloadIsRefusedBeforeAnythingIsSent)
{
    // 65535 is the largest length the header's two bytes can hold. The buffer then holds header
    // plus payload, 8 + 65535 = 65543.
    ASSERT_NE(link.payload_buffer(65535), nullptr);
    EXPECT_GE(link.tx_buffer.size(), 65543u);
    const std::size_t size = link.tx_buffer.size();
    // One byte too many is refused without resizing the buffer.
    EXPECT_EQ(link.payload_buffer(65536), nullptr);
    EXPECT_EQ(link.tx_buffer.size(), size);

    // The buffer is enlarged so that the refusals below come from the length limit and not from
    // missing room.
    link.tx_buffer.resize(8 + 70000);  // room would not be the problem
    bytes reply;
    EXPECT_EQ(link.transact(21, false, 65536, reply), command_result::too_long);
    // 8 plus this length would overflow `size_t`. It must still be refused as too long rather than
    // wrapping to a small frame.
    EXPECT_EQ(link.transact(21, false, SIZE_MAX - 4, reply), command_result::too_long);
    EXPECT_EQ(device->usb_transfers(), 0);
    EXPECT_EQ(link.sequence, 0u);
}

TEST_F(FrameLayer, PayloadBeyondTheTransmitBufferIsALengthError)
{
    bytes reply;
    // No `payload_buffer` call has made room for 100 bytes on this link.
    EXPECT_EQ(link.transact(21, false, 100, reply), command_result::length_error);
    EXPECT_EQ(device->usb_transfers(), 0);
}

TEST_F(FrameLayer, NonZeroStatusReadsThePayloadWholeAndMapsTheStatus)
{
    // Status byte 0x80 | 15 sets the encrypted flag and carries device status 15. A second reply
    // is queued to check the stream afterwards.
    device->queue_reply(1, 0x80 | 15, {9, 9, 9});
    device->queue_reply(2, 0, {});
    bytes reply;
    // Device status 15 maps to command status 16 by the table further down.
    EXPECT_EQ(send_plain(link, 10, {}, reply), 16u);
    EXPECT_EQ(reply, (bytes{9, 9, 9}));  // as read, not decrypted
    // The encryption flag is stripped, leaving the bare device status.
    EXPECT_EQ(link.last_device_status, 15);
    EXPECT_EQ(send_plain(link, 10, {}, reply), command_result::ok);  // stream still in step
    EXPECT_EQ(link.last_device_status, 0);
}

TEST_F(FrameLayer, EncryptedFlagWithoutKeysIsMalformedUnlessEmpty)
{
    // A flagged empty reply has nothing to decrypt, so it passes without keys. A flagged 4-byte
    // payload cannot be decrypted and is malformed.
    device->queue_reply(1, 0x80, {});
    device->queue_reply(2, 0x80, {1, 2, 3, 4});
    bytes reply;
    EXPECT_EQ(send_plain(link, 3, {}, reply), command_result::ok);
    EXPECT_EQ(send_plain(link, 3, {}, reply), command_result::malformed_reply);
    // The reply still holds the raw bytes as read.
    EXPECT_EQ(reply, (bytes{1, 2, 3, 4}));
}

TEST_F(FrameLayer, CommandCodeKeepsItsLowSixBits)
{
    device->answer_every_request(0, {});
    bytes reply;
    // 0xFFFFFFC3 & 0x3F is 3. The high bits, including 0x40 and 0x80, must not leak into the
    // command byte, where 0x80 marks encryption.
    ASSERT_EQ(send_plain(link, 0xFFFFFFC3, {}, reply), command_result::ok);
    EXPECT_EQ(device->writes[0][5], 3);
}

TEST_F(FrameLayer, SecureChannelEncryptsThePayloadButNotTheHeader)
{
    // Key block as derived in the key exchange vector; ciphertexts computed with
    //   openssl enc -aes-128-ctr -K 89b159122ab7a765649b67c03152d7bd
    //                -iv 0102030405060708ffffffffffffffff -nosalt
    // over the bytes 00 01 .. 13 (20 bytes).
    raise_secure_channel(from_hex(
        "97725579e897d779b2f373cbe57e4e5889b159122ab7a765649b67c03152d7bd"
        "8d283c21d64fb7a7738e81f600c1fc7e0102030405060708ffffffffffffffff"));
    const bytes plain = counting(20, 0);
    const bytes cipher = from_hex("7e41eb1dec3c67083b650fddbc1706c6a53edb36");
    // The token encrypts its reply with the same key stream.
    device->queue_reply(1, 0x80, cipher);

    bytes reply;
    std::copy(plain.begin(), plain.end(), link.payload_buffer(plain.size()));
    // `exchange` encrypts because the channel is up, unlike `transact` with its explicit flag.
    ASSERT_EQ(link.exchange(24, plain.size(), reply), command_result::ok);
    const bytes& request = device->writes[0];
    // The header stays readable: the sequence, the encryption flag ORed into the command byte, and
    // the plaintext length of 20.
    EXPECT_EQ(bytes(request.begin(), request.begin() + 8),
              (bytes{0x4B, 0x52, 0x56, 0x57, 1, 0x80 | 24, 20, 0}));
    EXPECT_EQ(bytes(request.begin() + 8, request.end()), cipher);
    // The reply payload is decrypted with the same session keys.
    EXPECT_EQ(reply, plain);
}

TEST_F(FrameLayer, EncryptedEmptyRequestStillCarriesTheFlag)
{
    // The key block content is irrelevant here; only an empty payload is sent.
    raise_secure_channel(bytes(64, 0x11));
    device->answer_every_request(0, {});
    bytes reply;
    ASSERT_EQ(link.exchange(8, 0, reply), command_result::ok);
    EXPECT_EQ(device->writes[0][5], 0x80 | 8);
}

TEST_F(FrameLayer, WithoutADeviceNothingIsSent)
{
    token_link bare;
    bytes reply;
    // A link without a device fails at transfer time instead of crashing.
    EXPECT_EQ(bare.transact(3, false, 0, reply), command_result::transfer_failed);
}

// --- device status map ---

TEST(DeviceStatusMap, MatchesTheTokenTable)
{
    // Pairs of device status to command status. The mapping is not the identity; for example, 2
    // gives 8 and 8 gives 20.
    const std::pair<int, command_status> expected[] = {
        {1, 1},   {2, 8},   {3, 6},   {4, 4},   {5, 9},   {6, 7},   {7, 5},   {8, 20},
        {9, 22},  {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 15}, {15, 16}, {16, 18},
        {17, 19}, {18, 17}, {19, 14}, {20, 23}, {21, 21}, {22, 25}, {23, 26}};
    for (const auto& [status, mapped] : expected)
        EXPECT_EQ(map_device_status(static_cast<std::uint8_t>(status)), mapped) << status;
    // Every status from 24 to 63 falls back to 5, the same value that 7 maps to.
    for (int status = 24; status < 64; ++status)
        EXPECT_EQ(map_device_status(static_cast<std::uint8_t>(status)), 5u) << status;
}

class StatusThroughTheLink : public scripted_link,
                             public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(StatusThroughTheLink, ReplyStatusBecomesTheMappedCommandStatus)
{
    // The raw status byte, with the payload left empty so no decryption is involved.
    device->queue_reply(1, static_cast<std::uint8_t>(GetParam().first), {});
    bytes reply;
    EXPECT_EQ(send_plain(link, 3, {}, reply), static_cast<command_status>(GetParam().second));
}

// 0x40 | 15 maps like 15, so bit 0x40 is not part of the status. 24 and 63 check both ends of the
// fallback range.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusThroughTheLink,
                         ::testing::Values(std::pair{7, 5}, std::pair{24, 5}, std::pair{63, 5},
                                           std::pair{5, 9}, std::pair{2, 8},
                                           std::pair{0x40 | 15, 16}));

}  // namespace
}  // namespace kr
