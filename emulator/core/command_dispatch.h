#pragma once
// Routes one well-formed request frame to its handler: command lookup,
// channel rule, payload decryption, session identifier.
#include <cstdint>
#include <span>

#include "frame.h"
#include "token_context.h"

namespace kremu {

const command_entry* find_command(std::uint8_t code);

struct dispatch_result {
    device_reply reply;
    bool encrypt_reply = false;  // the reply payload goes back under the channel
};

// payload is the request payload as received; it is decrypted in place.
dispatch_result dispatch_request(token_state& state, const request_header& header,
                                 std::span<std::uint8_t> payload);

}  // namespace kremu
