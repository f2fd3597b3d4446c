#pragma once
// PKCS#11 handles of token objects: the token's object identifier + 1, for
// identifiers 0..0xFFFF. The hardware-feature object has a handle of its own
// far above that range, so no token object can ever collide with it.
#include <cstdint>

#include "common/pkcs11_types.h"

namespace kr {

inline constexpr CK_OBJECT_HANDLE hw_feature_handle = 0x80000000UL;
inline constexpr std::uint32_t max_object_id = 0xFFFF;

// Handle 1..0x10000 -> identifier; false for every other handle.
inline bool handle_to_object_id(CK_OBJECT_HANDLE handle, std::uint32_t* id) {
    if (handle == 0 || handle - 1 > max_object_id) return false;
    *id = static_cast<std::uint32_t>(handle - 1);
    return true;
}

// Identifier -> handle; false for identifiers above 0xFFFF.
inline bool object_id_to_handle(std::uint32_t id, CK_OBJECT_HANDLE* handle) {
    if (id > max_object_id) return false;
    *handle = static_cast<CK_OBJECT_HANDLE>(id) + 1;
    return true;
}

}  // namespace kr
