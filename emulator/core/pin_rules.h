#pragma once
// Checking a presented PIN against a stored one, and what a new PIN must be.
#include <cstddef>
#include <cstdint>
#include <span>

#include "token_context.h"

namespace kremu {

inline constexpr std::size_t min_pin_length = 4;
inline constexpr std::size_t max_pin_length = 256;

// A wrong PIN costs one try; the right one restores them all. A locked PIN
// is refused without comparing. The slot must hold a PIN.
device_status check_pin(pin_slot& slot, std::span<const std::uint8_t> presented);

bool acceptable_new_pin(std::span<const std::uint8_t> pin);

// Stores a new PIN with every try available.
void set_pin(pin_slot& slot, std::span<const std::uint8_t> pin);

}  // namespace kremu
