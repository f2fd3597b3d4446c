/*
 * Decrypts raw RSA (CKM_RSA_X_509) on the token. It checks the lengths and the pointers, then
 * passes the input and k to private_key_result. The k bytes it yields are copied out whole, with
 * no padding removed.
 */
#include "rsa_raw_decryptor_context.h"

#include <cstring>

#include "rsa_output.h"

namespace kr {

RSA_raw_decryptor_context::RSA_raw_decryptor_context(token_link* link, std::uint32_t key_id,
                                                     std::uint64_t k)
    : link_(link), key_id_(key_id), k_(k) {}

std::size_t RSA_raw_decryptor_context::output_length(std::size_t input_length) const {
    // Input longer than the modulus can have no output, so 0 is returned; any other length gives
    // k.
    return input_length > k_ ? 0 : k_;
}

CK_RV RSA_raw_decryptor_context::decrypt(const std::uint8_t* in, std::size_t in_length,
                                         std::uint8_t* out, std::size_t out_capacity,
                                         std::size_t* out_length) {
    if (out == nullptr || out_length == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    // The order of these checks sets which error the caller sees: a null pointer wins over a bad
    // length, which wins over a small buffer.
    if (in_length > k_) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (out_capacity < k_) return CKR_BUFFER_TOO_SMALL;
    secret_buffer result;
    const CK_RV rv = private_key_result(link_, key_id_, in, in_length, k_, result);
    if (rv != CKR_OK) return rv;
    // The guard skips memcpy when k is 0.
    if (k_ != 0) std::memcpy(out, result.data(), k_);
    *out_length = k_;
    return CKR_OK;
}

}  // namespace kr
