/*
 * Writes and reads 16- and 32-bit integers low byte first at raw pointers. Callers must supply
 * room for 2 or 4 bytes, because nothing checks bounds. For example, put_u32le of 0x01020304
 * writes 04 03 02 01.
 */
#pragma once
// Little-endian integers of frames and payloads.
#include <cstdint>

namespace kr {

inline void put_u16le(std::uint8_t* out, std::uint16_t value)
{
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_u32le(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t get_u16le(const std::uint8_t* in)
{
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

inline std::uint32_t get_u32le(const std::uint8_t* in)
{
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

}  // namespace kr
