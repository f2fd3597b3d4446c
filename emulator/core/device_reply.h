#pragma once
// A device status and the reply a command handler produces.
#include <cstdint>
#include <utility>
#include <vector>

namespace kremu {

// The 6-bit status in byte 5 of a reply header. The names say what the token
// means by each value; the module turns them into the CK_RV noted after each.
enum class device_status : std::uint8_t {
    ok = 0,
    device_fault = 1,           // internal failure (CKR_DEVICE_ERROR)
    too_large = 2,              // a count or size beyond what the token handles (CKR_GENERAL_ERROR)
    length_invalid = 4,         // payload length does not fit the command's layout (CKR_GENERAL_ERROR)
    channel_invalid = 5,        // encryption flag does not fit the channel state (CKR_GENERAL_ERROR)
    argument_invalid = 6,       // a field holds a value the command refuses (CKR_ARGUMENTS_BAD)
    command_unknown = 7,        // no such command code (CKR_DEVICE_ERROR)
    operation_failed = 8,       // refused for a reason not listed here (CKR_FUNCTION_FAILED)
    key_invalid = 9,            // no usable key under that identifier (CKR_KEY_HANDLE_INVALID)
    frame_invalid = 10,         // bad magic or reserved header bits (CKR_GENERAL_ERROR)
    session_invalid = 11,       // unknown device session identifier (CKR_GENERAL_ERROR)
    session_limit = 12,         // no free device session (CKR_GENERAL_ERROR)
    token_not_initialised = 13, // needs an initialised token (CKR_GENERAL_ERROR)
    usage_not_permitted = 14,   // the key's usage bits forbid the operation (CKR_FUNCTION_FAILED)
    pin_incorrect = 15,         // (CKR_PIN_INCORRECT)
    user_pin_not_initialised = 16,  // (CKR_USER_PIN_NOT_INITIALIZED)
    not_logged_in = 17,         // (CKR_USER_NOT_LOGGED_IN)
    user_type_invalid = 18,     // (CKR_USER_TYPE_INVALID)
    state_conflict = 19,        // e.g. already logged in, sessions still open (CKR_GENERAL_ERROR)
    memory_full = 20,           // (CKR_DEVICE_MEMORY)
    object_invalid = 21,        // no such object, or not visible (CKR_OBJECT_HANDLE_INVALID)
    write_protected = 22,       // (CKR_TOKEN_WRITE_PROTECTED)
    pin_locked = 23,            // (CKR_PIN_LOCKED)
};

// One handler's answer. A refusal carries no payload.
struct device_reply {
    device_status status = device_status::ok;
    std::vector<std::uint8_t> payload;

    static device_reply ok(std::vector<std::uint8_t> payload = {}) {
        return {device_status::ok, std::move(payload)};
    }
    static device_reply refuse(device_status status) { return {status, {}}; }
};

}  // namespace kremu
