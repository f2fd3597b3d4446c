#pragma once
// The 8-byte frame header in front of every request and reply payload:
// magic "KRVW", sequence byte, command code or device status with the
// encryption bit, 16-bit payload length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "token_context.h"

namespace kremu {

inline constexpr std::array<std::uint8_t, 4> frame_magic{0x4B, 0x52, 0x56, 0x57};
inline constexpr std::size_t frame_header_size = 8;
inline constexpr std::size_t max_payload_size = 65535;

inline constexpr std::uint8_t frame_code_mask = 0x3F;
inline constexpr std::uint8_t frame_link_sync = 0x40;  // bare header of the host's link reset
inline constexpr std::uint8_t frame_encrypted = 0x80;

struct request_header {
    std::uint8_t sequence = 0;
    std::uint8_t code = 0;
    bool link_sync = false;
    bool encrypted = false;
    std::uint16_t length = 0;
};

bool has_frame_magic(std::span<const std::uint8_t> frame);

// frame must hold at least frame_header_size bytes.
request_header read_request_header(std::span<const std::uint8_t> frame);

// Header and payload of one reply, as the token sends it in one IN transfer.
std::vector<std::uint8_t> build_reply_frame(std::uint8_t sequence, device_status status,
                                            bool encrypted, std::span<const std::uint8_t> payload);

}  // namespace kremu
