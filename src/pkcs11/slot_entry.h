#pragma once
// One slot of the core: one token device found at the last slot refresh.
#include <cstdint>
#include <optional>

#include "common/pkcs11_types.h"

namespace kr {

struct token_state;

inline constexpr std::uint32_t slot_enumerated = 0x20000000;
inline constexpr std::uint32_t slot_retired = 0x40000000;

struct slot_entry {
    CK_SLOT_ID id = 0;
    CK_SLOT_INFO info{};
    std::uint64_t device_index = 0;  // position in the driver's device list
    std::uint32_t state = 0;
    token_state* token = nullptr;  // the slot's own reference, once opened
    std::optional<std::uint64_t> device;  // bus identity of the device, when known

    bool retired() const { return (state & slot_retired) != 0; }
};

}  // namespace kr
