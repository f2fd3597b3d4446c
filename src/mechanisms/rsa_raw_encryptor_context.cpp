/*
 * Encrypts raw RSA on the token with its public-key command. The reply goes through
 * deliver_rsa_result, which writes k bytes to the caller's buffer. Failing token statuses are
 * turned into a CK_RV by the shared status table.
 */
#include "rsa_raw_encryptor_context.h"

#include "rsa_output.h"
#include "status_table.h"
#include "token/token_link.h"

namespace kr {

RSA_raw_encryptor_context::RSA_raw_encryptor_context(token_link* link, std::uint32_t key_id,
                                                     std::uint64_t k)
    : link_(link), key_id_(key_id), k_(k) {}

// The output is always k bytes, whatever the input length.
std::size_t RSA_raw_encryptor_context::output_length(std::size_t) const { return k_; }

CK_RV RSA_raw_encryptor_context::encrypt(const std::uint8_t* in, std::size_t in_length,
                                         std::uint8_t* out, std::size_t out_capacity,
                                         std::size_t* out_length) {
    // Length is checked before the pointers, so empty or oversized input gives CKR_DATA_LEN_RANGE
    // even when the pointers are NULL.
    if (in_length == 0 || in_length > k_) return CKR_DATA_LEN_RANGE;
    if (out == nullptr || out_length == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
    if (out_capacity < k_) return CKR_BUFFER_TOO_SMALL;
    byte_buffer reply;
    const command_status status =
        link_->public_key_operation(link_->session_id, key_id_, in, in_length, reply);
    // A failed command is mapped to its CK_RV, for example status 22 to CKR_KEY_HANDLE_INVALID.
    if (status != command_result::ok) return status_to_rv(status);
    return deliver_rsa_result(reply, k_, out, out_length);
}

}  // namespace kr
