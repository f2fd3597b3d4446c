#pragma once
// Which mechanisms a key on the token can start an operation with, read from
// mechanism_table: the one rule behind the key checks of the operation-start
// entries and behind the key's CKA_ALLOWED_MECHANISMS, so the two always agree.
#include <array>
#include <cstdint>

#include "common/pkcs11_types.h"
#include "mechanism_table.h"
#include "operation_record.h"
#include "token/object_record.h"

namespace kr {

// A key-using operation: the flag its mechanism's row must carry and the
// usage bit the key's record must carry.
struct key_operation {
    std::uint32_t kind;
    CK_FLAGS table_flag;
    record_flags usage;
};

inline constexpr key_operation encrypting{operation_encrypt, CKF_ENCRYPT, record_flag::encrypt};
inline constexpr key_operation decrypting{operation_decrypt, CKF_DECRYPT, record_flag::decrypt};
inline constexpr key_operation signing{operation_sign, CKF_SIGN, record_flag::sign};
inline constexpr key_operation verifying{operation_verify, CKF_VERIFY, record_flag::verify};

inline constexpr std::array<key_operation, 4> key_operations{encrypting, decrypting, signing,
                                                             verifying};

constexpr bool mechanism_serves(const mechanism_row& row, const key_operation& operation) {
    return (row.info.flags & operation.table_flag) != 0;
}

constexpr bool key_permits(record_flags usage, const key_operation& operation) {
    return (usage & operation.usage) != 0;
}

// The mechanism works with keys of that token key type (1 RSA, 2 EC).
constexpr bool mechanism_fits_key(const mechanism_row& row, std::uint8_t key_type) {
    return row.key_type != 0 && row.key_type == key_type;
}

// Whether the operation's start accepts the mechanism for a key of that type
// and those usage bits, mechanism parameters aside.
constexpr bool key_accepts(const mechanism_row& row, const key_operation& operation,
                           std::uint8_t key_type, record_flags usage) {
    return mechanism_serves(row, operation) && key_permits(usage, operation) &&
           mechanism_fits_key(row, key_type);
}

// Whether some operation accepts the mechanism for such a key: what
// CKA_ALLOWED_MECHANISMS lists.
constexpr bool mechanism_allowed_for_key(const mechanism_row& row, std::uint8_t key_type,
                                         record_flags usage) {
    for (const key_operation& operation : key_operations)
        if (key_accepts(row, operation, key_type, usage)) return true;
    return false;
}

}  // namespace kr
