#pragma once
// The 8-byte header in front of every request and reply payload:
// magic "KRVW", sequence byte, command or status byte, payload length.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kr {

inline constexpr std::size_t frame_header_size = 8;
inline constexpr std::size_t max_payload_length = 65535;
inline constexpr std::array<std::uint8_t, 4> frame_magic = {0x4B, 0x52, 0x56, 0x57};

// Byte 5: the 6-bit command code or device status, bit 6 marks the link
// reset's bare header, bit 7 an encrypted payload.
inline constexpr std::uint8_t frame_code_mask = 0x3F;
inline constexpr std::uint8_t frame_bare_flag = 0x40;
inline constexpr std::uint8_t frame_encrypted_flag = 0x80;

void write_frame_header(std::uint8_t* header, std::uint8_t sequence_byte, std::uint8_t code_byte,
                        std::uint16_t payload_length);

struct reply_header {
    std::uint8_t sequence_byte;
    std::uint8_t status_byte;  // device status in the low 6 bits, encryption in bit 7
    std::uint16_t payload_length;

    std::uint8_t device_status() const { return status_byte & frame_code_mask; }
    bool encrypted() const { return (status_byte & frame_encrypted_flag) != 0; }
};

// False when the magic is wrong.
bool read_frame_header(const std::uint8_t* header, reply_header& out);

}  // namespace kr
