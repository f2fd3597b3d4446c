#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kr {

// Growable byte vector owned by the object that holds it.
using byte_buffer = std::vector<std::uint8_t>;

}  // namespace kr
