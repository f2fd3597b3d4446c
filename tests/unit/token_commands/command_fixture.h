#pragma once
// A token_link over a scripted device, secure channel down, so that request
// payloads can be checked byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <numeric>

#include "scripted_device.h"
#include "token/token_link.h"

namespace kr::testing {

inline const device_session_id test_session = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

inline bytes session_bytes() { return bytes(test_session.begin(), test_session.end()); }

// Concatenates byte strings.
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class CommandTest : public ::testing::Test {
protected:
    CommandTest() {
        auto owned = std::make_unique<scripted_device>();
        device = owned.get();
        link.device = std::move(owned);
    }

    void script(scripted_reply reply) { device->replies.push_back(std::move(reply)); }
    void script_ok(bytes payload = {}) { script({0, std::move(payload), false}); }

    std::size_t frames_sent() const { return device->writes.size(); }
    const bytes& last_frame() const { return device->writes.back(); }
    std::uint8_t last_command() const { return last_frame().at(5) & 0x3F; }
    bytes last_payload() const { return bytes(last_frame().begin() + 8, last_frame().end()); }
    std::size_t announced_length() const {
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

}  // namespace kr::testing
