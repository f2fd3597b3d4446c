#pragma once
// The module's one list of mechanisms, with what C_GetMechanismInfo reports
// for each. The key-size range is reported only; nothing compares keys with it.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/pkcs11_types.h"

namespace kr {

struct mechanism_row {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;  // ulMinKeySize, ulMaxKeySize, flags
    // The token key type (1 RSA, 2 EC) whose keys it works with; 0 for the
    // digests, which take no key.
    std::uint8_t key_type = 0;
};

inline constexpr std::size_t mechanism_count = 21;

extern const std::array<mechanism_row, mechanism_count> mechanism_table;

// The row of that type, or NULL.
const mechanism_row* find_mechanism(CK_MECHANISM_TYPE type);

}  // namespace kr
