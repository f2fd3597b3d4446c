/*
 * Encrypts with CKM_RSA_PKCS. The message goes into a k-byte type-2 block whose padding comes from
 * a host random pool. The token applies the public key to the block, and the reply is left-padded
 * to k bytes for the caller.
 */
#include "rsa_pkcs_encryptor_context.h"

#include <cryptopp/osrng.h>

#include "pkcs1_block.h"
#include "rsa_output.h"
#include "status_table.h"
#include "token/token_link.h"

namespace kr {

RSA_pkcs_encryptor_context::RSA_pkcs_encryptor_context(token_link* link, std::uint32_t key_id,
                                                       std::uint64_t k)
    : link_(link), key_id_(key_id), k_(k), block_(k, 0x00) {}

std::size_t RSA_pkcs_encryptor_context::output_length(std::size_t) const { return k_; }

CK_RV RSA_pkcs_encryptor_context::encrypt(const std::uint8_t* in, std::size_t in_length,
                                          std::uint8_t* out, std::size_t out_capacity,
                                          std::size_t* out_length) {
    if ((in == nullptr && in_length != 0) || out == nullptr || out_length == nullptr)
        return CKR_ARGUMENTS_BAD;
    // An empty block_ means k_ was 0.
    if (block_.empty() || !pkcs1_fits(k_, in_length)) return CKR_DATA_LEN_RANGE;
    if (out_capacity < k_) return CKR_BUFFER_TOO_SMALL;
    {
        // A fresh pool per encryption, seeded from the operating system.
        CryptoPP::AutoSeededRandomPool pool;
        const nonzero_byte_source next_byte = [&pool] {
            // Draws values from 1 to 255, because type-2 padding bytes must be non-zero.
            return static_cast<std::uint8_t>(pool.GenerateWord32(1, 255));
        };
        build_pkcs1_type2_block(block_.data(), k_, in, in_length, next_byte);
    }
    // The pool's scope has already ended, before the token command.
    byte_buffer reply;
    const command_status status =
        link_->public_key_operation(link_->session_id, key_id_, block_.data(), k_, reply);
    if (status != command_result::ok) return status_to_rv(status);
    return deliver_rsa_result(reply, k_, out, out_length);
}

}  // namespace kr
