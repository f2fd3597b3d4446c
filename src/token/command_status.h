#pragma once
// The result of every token command: 0 success, otherwise either the image
// of the token's device status or a failure of the link or of the command's
// own checks.
#include <array>
#include <cstdint>

namespace kr {

using command_status = std::uint32_t;

namespace command_result {
inline constexpr command_status ok = 0;
inline constexpr command_status malformed_reply = 2;  // magic, sequence, length or layout
inline constexpr command_status transfer_failed = 3;  // also: the link is broken
inline constexpr command_status length_error = 4;
inline constexpr command_status bad_arguments = 7;
inline constexpr command_status too_long = 8;  // payload over 65535 bytes, or 256+ items
inline constexpr command_status channel_down = 9;
inline constexpr command_status not_logged_in = 19;  // device status 17
inline constexpr command_status signature_invalid = 24;
}  // namespace command_result

// Device status (6 bits) -> command_status. Status 0 is success and never
// looked up; 24 and above all mean a device fault.
inline constexpr std::array<command_status, 64> device_status_map = [] {
    std::array<command_status, 64> map{};
    constexpr command_status low[24] = {
        0,  1,  8,  6,  4,  9,  7,  5,  20, 22, 10, 11,
        12, 13, 15, 16, 18, 19, 17, 14, 23, 21, 25, 26,
    };
    for (std::size_t s = 0; s < map.size(); ++s)
        map[s] = s < 24 ? low[s] : 5;
    return map;
}();

inline command_status map_device_status(std::uint8_t device_status)
{
    return device_status_map[device_status & 0x3F];
}

}  // namespace kr
