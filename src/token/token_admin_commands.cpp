// Token, session and PIN commands: factory reset, token initialisation,
// device sessions, login and logout, PIN initialisation and change, random
// bytes.
#include <algorithm>

#include "command_payload.h"
#include "wire_format.h"
#include "token_link.h"

namespace kr {

namespace {

// Command codes for the frame header; transact keeps only the bits in frame_code_mask.
enum : std::uint32_t {
    cmd_factory_reset = 5,
    cmd_init_token = 6,
    cmd_init_token_with_data = 7,
    cmd_open_device_session = 8,
    cmd_close_device_session = 9,
    cmd_login = 10,
    cmd_logout = 11,
    cmd_init_pin = 12,
    cmd_set_pin = 13,
    cmd_generate_random = 15,
};

// Labels always go out as exactly 32 bytes, so the caller's label must hold that many.
constexpr std::size_t label_size = 32;
// User type byte of the login request.
constexpr std::uint8_t user_normal = 1;
constexpr std::uint8_t user_security_officer = 2;
// Byte 2 of the random-bytes request; the token expects the value 1.
constexpr std::uint8_t random_request_marker = 1;
// Largest count that the 16-bit field of the random request can carry.
constexpr std::size_t max_random_count = 0xFFFF;

}  // namespace

command_status token_link::factory_reset(const std::uint8_t* pin, std::size_t pin_length) {
    // payload_buffer returns null for a length over max_payload_length, so the limit test runs
    // before it; it also runs before the pointer test, so an oversized request reports too_long
    // even when the PIN is null.
    if (exceeds_payload_limit(0, pin_length)) return command_result::too_long;
    // A null PIN is allowed only with length 0, which gives an empty payload.
    if (pin == nullptr && pin_length != 0) return command_result::bad_arguments;

    std::uint8_t* p = payload_buffer(pin_length);
    put_bytes(p, pin, pin_length);
    return exchange_expecting_empty(*this, cmd_factory_reset, pin_length);
}

command_status token_link::init_token(const std::uint8_t* so_pin, std::size_t pin_length,
                                      const std::uint8_t* label) {
    if (exceeds_payload_limit(label_size, pin_length)) return command_result::too_long;
    if ((so_pin == nullptr && pin_length != 0) || label == nullptr)
        return command_result::bad_arguments;

    // Label then SO PIN with no length field, so the PIN length follows from the payload length;
    // e.g. a 6-byte PIN gives 38 bytes.
    const std::size_t length = label_size + pin_length;
    std::uint8_t* p = payload_buffer(length);
    p = put_bytes(p, label, label_size);
    put_bytes(p, so_pin, pin_length);
    return exchange_expecting_empty(*this, cmd_init_token, length);
}

command_status token_link::init_token_with_data(const std::uint8_t* pin, std::size_t pin_length,
                                                const std::uint8_t* label,
                                                const std::uint8_t* data,
                                                std::size_t data_length) {
    // The 32-byte label plus two 16-bit length fields.
    constexpr std::size_t fixed = label_size + 2 + 2;
    if (exceeds_payload_limit(fixed, pin_length, data_length)) return command_result::too_long;
    if ((pin == nullptr && pin_length != 0) || (data == nullptr && data_length != 0) ||
        label == nullptr)
        return command_result::bad_arguments;

    // E.g. an 8-byte PIN and 20 bytes of data give 36 + 8 + 20 = 64 bytes.
    const std::size_t length = fixed + pin_length + data_length;
    std::uint8_t* p = payload_buffer(length);
    p = put_bytes(p, label, label_size);
    put_u16le(p, static_cast<std::uint16_t>(pin_length));
    // Both lengths come before both values, which lets the token split the PIN from the data.
    put_u16le(p + 2, static_cast<std::uint16_t>(data_length));
    p = put_bytes(p + 4, pin, pin_length);
    put_bytes(p, data, data_length);
    return exchange_expecting_empty(*this, cmd_init_token_with_data, length);
}

command_status token_link::open_device_session(device_session_id& out) {
    byte_buffer reply;
    const command_status status = exchange(cmd_open_device_session, 0, reply);
    if (status != command_result::ok) return status;
    // The reply must be exactly one session identifier long; on any failure out is not written.
    if (reply.size() != out.size()) return command_result::malformed_reply;
    std::copy(reply.begin(), reply.end(), out.begin());
    return command_result::ok;
}

command_status token_link::close_device_session(const device_session_id& session) {
    // The payload is the session identifier alone, so there is no length to check.
    put_session(payload_buffer(session_id_size), session);
    return exchange_expecting_empty(*this, cmd_close_device_session, session_id_size);
}

command_status token_link::login(const device_session_id& session, bool security_officer,
                                 const std::uint8_t* pin, std::size_t pin_length) {
    constexpr std::size_t fixed = session_id_size + 1;
    if (exceeds_payload_limit(fixed, pin_length)) return command_result::too_long;
    if (pin == nullptr && pin_length != 0) return command_result::bad_arguments;

    const std::size_t length = fixed + pin_length;
    std::uint8_t* p = put_session(payload_buffer(length), session);
    *p++ = security_officer ? user_security_officer : user_normal;
    put_bytes(p, pin, pin_length);
    return exchange_expecting_empty(*this, cmd_login, length);
}

command_status token_link::logout(const device_session_id& session) {
    put_session(payload_buffer(session_id_size), session);
    return exchange_expecting_empty(*this, cmd_logout, session_id_size);
}

command_status token_link::init_pin(const device_session_id& session, const std::uint8_t* pin,
                                    std::size_t pin_length) {
    // Session identifier then PIN, with the PIN length implied by the payload length.
    if (exceeds_payload_limit(session_id_size, pin_length)) return command_result::too_long;
    if (pin == nullptr && pin_length != 0) return command_result::bad_arguments;

    const std::size_t length = session_id_size + pin_length;
    put_bytes(put_session(payload_buffer(length), session), pin, pin_length);
    return exchange_expecting_empty(*this, cmd_init_pin, length);
}

command_status token_link::set_pin(const device_session_id& session, const std::uint8_t* old_pin,
                                   std::size_t old_length, const std::uint8_t* new_pin,
                                   std::size_t new_length) {
    constexpr std::size_t fixed = session_id_size + 2 + 2;
    if (exceeds_payload_limit(fixed, old_length, new_length)) return command_result::too_long;
    if ((old_pin == nullptr && old_length != 0) || (new_pin == nullptr && new_length != 0))
        return command_result::bad_arguments;

    // Session, old length, new length, old PIN, new PIN; e.g. PINs of 4 and 6 bytes give
    // session_id_size + 14.
    const std::size_t length = fixed + old_length + new_length;
    std::uint8_t* p = put_session(payload_buffer(length), session);
    put_u16le(p, static_cast<std::uint16_t>(old_length));
    put_u16le(p + 2, static_cast<std::uint16_t>(new_length));
    p = put_bytes(p + 4, old_pin, old_length);
    put_bytes(p, new_pin, new_length);
    return exchange_expecting_empty(*this, cmd_set_pin, length);
}

command_status token_link::generate_random(std::size_t count, byte_buffer& reply) {
    // The request carries 16 bits; a larger count must not go out as a
    // different, smaller one.
    if (count > max_random_count) return command_result::bad_arguments;

    // Request: 16-bit little-endian count, then the marker byte.
    constexpr std::size_t length = 3;
    std::uint8_t* p = payload_buffer(length);
    put_u16le(p, static_cast<std::uint16_t>(count));
    p[2] = random_request_marker;
    // Like the other commands here it goes through exchange, so it travels encrypted once a secure
    // channel is up.
    return exchange(cmd_generate_random, length, reply);
}

}  // namespace kr
