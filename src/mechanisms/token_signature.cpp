/*
 * Wraps the token's sign and verify commands. Failing statuses are mapped through the status
 * table, and a produced signature is held to the length the context announced, so callers can copy
 * it into a buffer of that size.
 */
#include "token_signature.h"

#include "rsa_output.h"
#include "status_table.h"
#include "token/token_link.h"

namespace kr {

CK_RV sign_on_token(token_link* link, std::uint32_t key_id, const std::uint8_t* data,
                    std::size_t length, std::size_t announced_length, signature_form form,
                    byte_buffer& signature) {
    const command_status status = link->sign(link->session_id, key_id, data, length, signature);
    if (status != command_result::ok) {
        // On failure the buffer is emptied, so no partial reply is left for a caller to copy.
        signature.clear();
        return status_to_rv(status);
    }
    // An RSA result is padded to exactly the announced length; an ECDSA signature only has to fit
    // within it.
    const bool fits = form == signature_form::rsa
                          ? pad_to_modulus_length(signature, announced_length)
                          : signature.size() <= announced_length;
    if (!fits) {
        signature.clear();
        // A reply that does not fit is reported as a device fault.
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV verify_on_token(token_link* link, std::uint32_t key_id, const std::uint8_t* data,
                      std::size_t length, const std::uint8_t* signature,
                      std::size_t signature_length) {
    // The token's verdict arrives as a status. Status 24 maps to CKR_SIGNATURE_INVALID and any
    // other failure maps to its table entry.
    return status_to_rv(
        link->verify(link->session_id, key_id, data, length, signature, signature_length));
}

}  // namespace kr
