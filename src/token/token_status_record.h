#pragma once
// The token's 108-byte status record (query selector 16), byte for byte.
#include <cstdint>
#include <type_traits>

namespace kr {

struct token_status_record {
    std::uint8_t mode;            // 2: the vendor hardware-feature object exists
    std::uint8_t state_flags;     // token and PIN state bits
    std::uint8_t so_final_try;    // 1: the next wrong SO PIN locks it
    std::uint8_t user_final_try;  // 1: the next wrong user PIN locks it
    std::uint8_t label[32];       // texts end at a NUL byte or at the field end
    std::uint8_t manufacturer[32];
    std::uint8_t model[16];
    std::uint8_t serial[16];  // empty: the serial comes from query selector 6
    std::uint8_t hw_major;
    std::uint8_t hw_minor;
    std::uint8_t fw_major;
    std::uint8_t fw_minor;
    std::uint8_t tail[4];
};

static_assert(sizeof(token_status_record) == 108);
static_assert(std::is_trivially_copyable_v<token_status_record>);

}  // namespace kr
