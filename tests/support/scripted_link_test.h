/*
 * Wraps a token_link around a scripted_device that the link owns, and keeps a raw pointer so tests
 * can script replies and read back the frames that were sent. The helpers slice each sent frame by
 * the layout reply_frame also uses: the sequence at byte 4, the command in the low six bits of
 * byte 5, a little-endian length at bytes 6 and 7, and the payload from byte 8. open_session marks
 * a session open without any exchange, so a test starts past the handshake.
 */
#pragma once
// A token_link over a scripted device, secure channel down, so that request
// payloads can be checked byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "support/scripted_device.h"
#include "token/token_link.h"

namespace kr::test_support {

inline const device_session_id test_session = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

inline bytes session_bytes() { return bytes(test_session.begin(), test_session.end()); }

// Concatenates byte strings.
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Little-endian, like the frame length field, so 0x12345678 gives the bytes 78 56 34 12.
inline bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

class ScriptedLinkTest : public ::testing::Test {
protected:
    ScriptedLinkTest() {
        auto owned = std::make_unique<scripted_device>();
        // The raw pointer stays valid as long as link lives, because link owns the device and is a
        // member of the same fixture.
        device = owned.get();
        link.device = std::move(owned);
    }

    void open_session() {
        link.session_id = test_session;
        link.session_open = 1;
    }

    void script(scripted_reply reply) { device->replies.push_back(std::move(reply)); }
    void script(std::uint8_t device_status, bytes payload = {}) {
        script(scripted_reply{device_status, std::move(payload), false});
    }
    void script_ok(bytes payload = {}) { script(0, std::move(payload)); }

    std::size_t frames_sent() const { return device->frames.size(); }
    const bytes& last_frame() const { return device->frames.back(); }
    std::uint8_t command_of(std::size_t frame) const {
        return device->frames.at(frame).at(5) & 0x3F;
    }
    bytes payload_of(std::size_t frame) const {
        const bytes& f = device->frames.at(frame);
        return bytes(f.begin() + 8, f.end());
    }
    std::uint8_t last_command() const { return command_of(frames_sent() - 1); }
    // With no frames sent, frames_sent() - 1 wraps to the largest size_t and at() throws
    // std::out_of_range.
    bytes last_payload() const { return payload_of(frames_sent() - 1); }
    std::size_t announced_length() const {
        // Reads the length the frame announces, not the number of bytes actually sent: a 0x2C byte
        // followed by 0x01 gives 300.
        return static_cast<std::size_t>(last_frame().at(6) | (last_frame().at(7) << 8));
    }

    // Nothing went out and no sequence number was used.
    void expect_nothing_sent() const {
        EXPECT_EQ(frames_sent(), 0u);
        EXPECT_EQ(link.sequence, 0u);
    }

    token_link link;
    scripted_device* device = nullptr;
};

}  // namespace kr::test_support
