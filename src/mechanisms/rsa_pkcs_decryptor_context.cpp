/*
 * Decrypts CKM_RSA_PKCS ciphertext. The token applies the private key, the k-byte result goes into
 * a secret_buffer, and the host decodes the type-2 block to find the message.
 */
#include "rsa_pkcs_decryptor_context.h"

#include <cstring>

#include "pkcs1_block.h"
#include "rsa_output.h"

namespace kr {

RSA_pkcs_decryptor_context::RSA_pkcs_decryptor_context(token_link* link, std::uint32_t key_id,
                                                       std::uint64_t k)
    : link_(link), key_id_(key_id), k_(k) {}

std::size_t RSA_pkcs_decryptor_context::output_length(std::size_t input_length) const {
    // Gives an upper bound on the plaintext; it is 0 when the input exceeds k_ or the modulus
    // leaves no room beyond the padding.
    if (input_length > k_ || k_ <= pkcs1_overhead) return 0;
    return k_ - pkcs1_overhead;
}

CK_RV RSA_pkcs_decryptor_context::decrypt(const std::uint8_t* in, std::size_t in_length,
                                          std::uint8_t* out, std::size_t out_capacity,
                                          std::size_t* out_length) {
    if (out == nullptr || out_length == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    secret_buffer em;
    if (const CK_RV rv = private_key_result(link_, key_id_, in, in_length, k_, em); rv != CKR_OK)
        return rv;

    std::size_t offset = 0;
    std::size_t length = 0;
    const bool good = decode_pkcs1_type2_block(em.data(), em.size(), &offset, &length);
    // One verdict for every kind of bad block.
    CK_RV rv = CKR_ENCRYPTED_DATA_INVALID;
    if (good) {
        // Buffer size is judged against the actual message length, and only after the block has
        // decoded well.
        rv = length > out_capacity ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        if (rv == CKR_OK) {
            if (length != 0) std::memcpy(out, em.data() + offset, length);
            *out_length = length;
        }
    }
    return rv;
}

}  // namespace kr
