#pragma once
// USB identifiers of the token. Placeholders: set them to the values the
// real device carries; the emulator presents the same pair.
#include <cstdint>

namespace kr {

inline constexpr std::uint16_t token_vendor_id = 0xF055;
inline constexpr std::uint16_t token_product_id = 0x4B52;

}  // namespace kr
