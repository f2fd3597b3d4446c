// A strict device: every malformed request is answered with a device
// status, never ignored and never a crash.
#include <gtest/gtest.h>

#include <random>

#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

// A hand-built request frame together with the sequence byte and status its reply must carry.
struct raw_case {
    const char* name;
    bytes frame;
    std::uint8_t sequence;
    std::uint8_t status;
};

class strict_frames : public ::testing::Test {
protected:
    // Writes the frame as given, reads one reply and decodes it. A missing or undecodable reply
    // fails the test and yields a default frame_reply so the checks still run.
    frame_reply send_raw(const bytes& frame) {
        EXPECT_EQ(host.write(frame), xfer_status::ok);
        const auto raw = host.read_reply();
        EXPECT_TRUE(raw) << "no reply";
        const auto reply = host.decode(raw.value_or(bytes{}));
        EXPECT_TRUE(reply) << "undecodable reply";
        return reply.value_or(frame_reply{});
    }
    token_device device;
    test_host host{device};
};

TEST_F(strict_frames, malformed_frames_get_a_status_with_the_sequence_byte_echoed) {
    // A frame is the magic, the sequence, the command byte, a 16-bit little-endian length and then
    // the payload. In the first case 7 is the sequence, 3 the command, 4,0 the length and 16,0,0,0
    // the payload, and each case breaks one field.
    const raw_case cases[] = {
        {"bad magic", {'K', 'R', 'V', 'X', 7, 3, 4, 0, 16, 0, 0, 0}, 7, 10},
        {"lower-case magic", {'k', 'r', 'v', 'w', 8, 3, 4, 0, 16, 0, 0, 0}, 8, 10},
        {"header of 5 bytes", {'K', 'R', 'V', 'W', 9}, 9, 4},
        {"header of 4 bytes", {'K', 'R', 'V', 'W'}, 0, 4},
        {"length above the payload", {'K', 'R', 'V', 'W', 10, 3, 5, 0, 16, 0, 0, 0}, 10, 4},
        {"length below the payload", {'K', 'R', 'V', 'W', 11, 3, 3, 0, 16, 0, 0, 0}, 11, 4},
        {"link sync with a command", {'K', 'R', 'V', 'W', 12, 0x43, 0, 0}, 12, 10},
        {"link sync with a payload", {'K', 'R', 'V', 'W', 13, 0x40, 1, 0, 0}, 13, 10},
        {"query too short", {'K', 'R', 'V', 'W', 14, 3, 3, 0, 16, 0, 0}, 14, 4},
        {"query too long", {'K', 'R', 'V', 'W', 15, 3, 5, 0, 16, 0, 0, 0, 0}, 15, 4},
        {"unknown selector", {'K', 'R', 'V', 'W', 16, 3, 4, 0, 99, 0, 0, 0}, 16, 6},
        {"sequence 255", {'K', 'R', 'V', 'W', 255, 3, 4, 0, 99, 0, 0, 0}, 255, 6},
        {"encrypted without a channel", {'K', 'R', 'V', 'W', 17, 0x83, 4, 0, 16, 0, 0, 0}, 17, 5},
        {"key exchange flagged encrypted", {'K', 'R', 'V', 'W', 18, 0x84, 0, 0}, 18, 5},
        {"key exchange too short", {'K', 'R', 'V', 'W', 19, 4, 1, 0, 0}, 19, 4},
        {"session command in the clear", {'K', 'R', 'V', 'W', 20, 8, 0, 0}, 20, 5},
    };
    // The 4-byte frame stops before the sequence byte, so its reply echoes 0; every reply is in
    // the clear with no payload.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const frame_reply reply = send_raw(c.frame);
        EXPECT_EQ(reply.sequence, c.sequence);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.payload.empty());
        EXPECT_FALSE(reply.encrypted);
    }
}

TEST_F(strict_frames, command_codes_outside_the_command_set_are_unknown) {
    // With the channel up, codes outside the command set get 7 even with a 20-byte payload.
    host.start();
    for (const std::uint8_t code : {0, 1, 2, 14, 22, 23, 29, 40, 63}) {
        SCOPED_TRACE(int(code));
        const auto reply = host.exchange(code, bytes(20, 0));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 7);
    }
}

TEST_F(strict_frames, every_command_but_query_and_key_exchange_needs_the_channel) {
    // Without host.start no channel exists, and each command gets 5 rather than the layout status
    // 4 its 20 zero bytes might earn. The channel is checked before the payload.
    for (const std::uint8_t code : {5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 24, 25, 26, 27, 28}) {
        SCOPED_TRACE(int(code));
        EXPECT_EQ(host.exchange(code, bytes(20, 0), false)->status, 5);
    }
}

TEST_F(strict_frames, with_the_channel_up_a_request_in_the_clear_is_refused) {
    host.start();
    // The same query is refused in the clear and accepted encrypted once the keys are agreed.
    EXPECT_EQ(host.exchange(3, le32(16), false)->status, 5);
    EXPECT_EQ(host.exchange(15, concat({le16(4), {1}}), false)->status, 5);
    EXPECT_EQ(host.exchange(3, le32(16), true)->status, 0);
}

TEST_F(strict_frames, session_bound_commands_check_the_identifier) {
    host.start();
    const bytes session = host.open_session();
    bytes other = session;
    // Flipping a bit in byte 15 keeps the identifier's length but names no session, giving 11,
    // while a wrong layout gives 4.
    other[15] ^= 1;
    const struct {
        std::uint8_t code;
        bytes payload;
        std::uint8_t status;
    } cases[] = {
        {9, other, 11},
        {11, other, 11},
        {10, concat({other, {1}, to_bytes("1234")}), 11},
        {12, concat({other, to_bytes("1234")}), 11},
        {13, concat({other, le16(4), le16(4), to_bytes("12345678")}), 11},
        {16, other, 11},
        {28, concat({other, le32(0)}), 11},
        {9, bytes(session.begin(), session.begin() + 15), 4},
        {16, bytes{}, 4},
        {9, concat({session, {0}}), 4},      // close takes nothing after the identifier
        {11, concat({session, {0}}), 4},
        {10, session, 4},                    // login needs the user byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        EXPECT_EQ(host.exchange(c.code, c.payload)->status, c.status);
    }
    EXPECT_EQ(host.exchange(11, session)->status, 17);  // the real session is still there
}

TEST_F(strict_frames, request_layouts_are_checked_field_by_field) {
    host.start();
    // A trailing byte 2 keeps the layout and gets 6, not 4. The data header needs 32 + 2 + 2 = 36
    // bytes, so 35 is short. Lengths 4 and 1 need 5 bytes, but only 4 follow.
    const struct {
        const char* name;
        std::uint8_t code;
        bytes payload;
        std::uint8_t status;
    } cases[] = {
        {"random without the trailing 1", 15, le16(4), 4},
        {"random trailing byte 2", 15, concat({le16(4), {2}}), 6},
        {"random with surplus", 15, concat({le16(4), {1, 0}}), 4},
        {"open session with a payload", 8, bytes{0}, 4},
        {"init token without a full label", 6, bytes(31, ' '), 4},
        {"init token with data, short header", 7, bytes(35, 0), 4},
        {"init token with data, lengths beyond the payload",
         7, concat({bytes(32, ' '), le16(4), le16(1), to_bytes("1234")}), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host.exchange(c.code, c.payload)->status, c.status);
    }
}

TEST_F(strict_frames, replies_under_the_channel_are_flagged_and_encrypted) {
    host.start();
    const bytes request = host.frame(3, le32(6), true);
    ASSERT_EQ(host.write(request), xfer_status::ok);
    const bytes raw = host.read_reply().value();
    ASSERT_EQ(raw.size(), 16u);
    // The high bit of byte 5 marks the reply as encrypted.
    EXPECT_EQ(raw[5], 0x80);
    // The bytes on the wire differ from the serial and decoding restores it, so the payload is
    // really encrypted, not only flagged.
    EXPECT_NE(bytes(raw.begin() + 8, raw.end()), bytes(device.state().serial.begin(), device.state().serial.end()));
    EXPECT_EQ(host.decode(raw)->payload, bytes(device.state().serial.begin(), device.state().serial.end()));
}

// Garbage behind a valid session identifier reaches every handler; each must
// answer with a well-formed reply, whatever it makes of the bytes.
TEST_F(strict_frames, every_command_answers_garbage_with_a_well_formed_reply) {
    token_options options;
    options.profile = token_profile::ready("so-pin-1", "user-1");
    token_device ready{options};
    test_host h{ready};
    h.start();
    const bytes session = h.open_session();
    ASSERT_EQ(h.login(session, 1, "user-1"), 0);
    // A fixed seed gives the same garbage on every run, so a failure can be repeated.
    std::mt19937 generator{20240611};
    std::uniform_int_distribution<int> byte_value{0, 255};
    // All 64 command codes, known and unknown, get lengths 0 to 48, each with and without the
    // session identifier in front.
    for (std::uint8_t code = 0; code < 64; ++code) {
        // These would end the session, its login or the token as it stands.
        if (code == 5 || code == 6 || code == 7 || code == 9 || code == 11 || code == 13) continue;
        for (std::size_t length = 0; length <= 48; ++length) {
            bytes garbage(length);
            for (auto& b : garbage) b = static_cast<std::uint8_t>(byte_value(generator));
            for (const bool with_session : {false, true}) {
                const bytes payload = with_session ? concat({session, garbage}) : garbage;
                const auto reply = h.exchange(code, payload);
                ASSERT_TRUE(reply) << "code " << int(code) << " length " << length;
                // The reply must carry the sequence just sent, which is one below the host's next.
                EXPECT_EQ(reply->sequence, static_cast<std::uint8_t>(h.next_sequence() - 1));
            }
        }
    }
    EXPECT_EQ(h.exchange(11, session)->status, 0);  // still logged in: nothing broke the session
}

}  // namespace
}  // namespace kremu::test
