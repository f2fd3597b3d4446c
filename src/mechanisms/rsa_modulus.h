#pragma once
// The RSA modulus of a key object and its exact bit length, which PSS and
// CKA_MODULUS_BITS both need.
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/pkcs11_types.h"

namespace kr {

class token_link;

// Reads item 16 (the modulus) of the key object: CKR_OK when the command
// succeeds and the first item it returns is the modulus; CKR_DEVICE_ERROR
// when the device or the link failed; CKR_KEY_HANDLE_INVALID otherwise.
CK_RV read_rsa_modulus(token_link* link, std::uint32_t key_id, byte_buffer& modulus);

// Bit length of a big-endian unsigned number; 0 when it has no non-zero byte.
std::size_t modulus_bit_length(const byte_buffer& modulus);

}  // namespace kr
