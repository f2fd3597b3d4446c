#pragma once
// Shared steps of the token command methods: payload limit tests that cannot
// wrap, payload writing, and the exchange of commands with an empty reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "frame_header.h"
#include "token_link.h"

namespace kr {

inline constexpr std::size_t session_id_size = std::tuple_size_v<device_session_id>;

// True when fixed + variable bytes exceed the payload limit. Subtracting from
// the limit instead of adding keeps a length near SIZE_MAX from wrapping.
inline bool exceeds_payload_limit(std::size_t fixed, std::size_t variable) {
    return variable > max_payload_length - fixed;
}

inline bool exceeds_payload_limit(std::size_t fixed, std::size_t first, std::size_t second) {
    return exceeds_payload_limit(fixed, first) || second > max_payload_length - fixed - first;
}

// Copies length bytes to p (data is not looked at when length is 0) and
// answers the position after them.
inline std::uint8_t* put_bytes(std::uint8_t* p, const std::uint8_t* data, std::size_t length) {
    if (length != 0) std::copy(data, data + length, p);
    return p + length;
}

inline std::uint8_t* put_session(std::uint8_t* p, const device_session_id& session) {
    return put_bytes(p, session.data(), session.size());
}

// Runs the exchange of a command whose successful reply carries no payload.
inline command_status exchange_expecting_empty(token_link& link, std::uint32_t command,
                                               std::size_t payload_length) {
    byte_buffer reply;
    const command_status status = link.exchange(command, payload_length, reply);
    if (status != command_result::ok) return status;
    return reply.empty() ? command_result::ok : command_result::malformed_reply;
}

}  // namespace kr
