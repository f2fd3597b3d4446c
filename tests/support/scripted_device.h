#pragma once
// An answering_device whose token says whatever the test scripted next, one
// reply per request, in order.
#include <cstdint>
#include <deque>
#include <optional>

#include "support/answering_device.h"
#include "token/secure_channel.h"

namespace kr::test_support {

struct scripted_reply {
    std::uint8_t device_status = 0;
    bytes payload;
    bool encrypted = false;  // payload encrypted under the device's keys
    bool misnumbered = false;  // answered under another sequence byte
};

class scripted_device : public answering_device {
public:
    std::deque<scripted_reply> replies;
    const session_keys* keys = nullptr;  // for encrypted replies

protected:
    std::optional<token_answer> answer(const bytes&) override {
        if (replies.empty()) return std::nullopt;
        scripted_reply reply = std::move(replies.front());
        replies.pop_front();
        if (reply.encrypted && keys != nullptr && !reply.payload.empty())
            ctr_encrypt(*keys, reply.payload.data(), reply.payload.data(), reply.payload.size());
        return token_answer{
            static_cast<std::uint8_t>(reply.device_status | (reply.encrypted ? 0x80 : 0)),
            std::move(reply.payload), reply.misnumbered};
    }
};

}  // namespace kr::test_support
