#pragma once
// RSA results as octet strings of the modulus length (I2OSP, RFC 8017 4.1).
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/pkcs11_types.h"
#include "common/secret_buffer.h"

namespace kr {

class token_link;

// Left-pads value with zero bytes to exactly k bytes. false when the value
// is longer than k, which no RSA result can be.
bool pad_to_modulus_length(byte_buffer& value, std::size_t k);

// Brings a token's RSA result to k bytes and copies it to out, which the
// caller has checked to hold k bytes. A result longer than k is a device
// fault and is not copied.
CK_RV deliver_rsa_result(byte_buffer& result, std::size_t k, std::uint8_t* out,
                         std::size_t* out_length);

// Has the token apply the private key (command 27) to in[0 .. length) and
// leaves its result, brought to exactly k bytes, in result. Whatever held
// the result on the way, the token layer's reply buffer included, is wiped.
// A failed command gives its status as a CK_RV, a result longer than k
// CKR_DEVICE_ERROR.
CK_RV private_key_result(token_link* link, std::uint32_t key_id, const std::uint8_t* in,
                         std::size_t length, std::size_t k, secret_buffer& result);

}  // namespace kr
