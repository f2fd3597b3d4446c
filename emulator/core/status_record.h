#pragma once
// The 108-byte status record (query selector 16): mode, token and PIN flag
// bits, final-try bytes, texts, versions, and in bytes 104-107 the retry
// counters (SO left, user left, SO limit, user limit).
#include <array>
#include <cstddef>
#include <cstdint>

#include "token_context.h"

namespace kremu {

inline constexpr std::size_t status_record_size = 108;

namespace status_flag {
inline constexpr std::uint8_t token_initialised = 0x01;
inline constexpr std::uint8_t user_pin_initialised = 0x02;
inline constexpr std::uint8_t write_protected = 0x04;
inline constexpr std::uint8_t so_pin_locked = 0x08;
inline constexpr std::uint8_t so_pin_count_low = 0x10;
inline constexpr std::uint8_t user_pin_locked = 0x20;
inline constexpr std::uint8_t user_pin_count_low = 0x40;
}  // namespace status_flag

inline constexpr char token_manufacturer[] = "VELMO CORPORATION";
inline constexpr char token_model[] = "KIRVA DADA";
inline constexpr std::uint8_t hardware_version[2] = {1, 2};
inline constexpr std::uint8_t firmware_version[2] = {3, 4};

std::array<std::uint8_t, status_record_size> build_status_record(const token_state& state);

}  // namespace kremu
