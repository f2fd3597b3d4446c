#pragma once
// The sign and verify commands as every signature context uses them.
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "common/pkcs11_types.h"

namespace kr {

class token_link;

// How a signature from the token is held to the length the context announced.
enum class signature_form {
    rsa,    // an integer below the modulus: left-padded to exactly the announced length
    ecdsa,  // as the token made it, at most the announced length
};

// Has the token sign the bytes and stores the reply in signature. A reply
// longer than announced_length is refused with CKR_DEVICE_ERROR and the
// signature left empty, so that no caller can copy past the buffer it sized
// from the announced length.
CK_RV sign_on_token(token_link* link, std::uint32_t key_id, const std::uint8_t* data,
                    std::size_t length, std::size_t announced_length, signature_form form,
                    byte_buffer& signature);

// Has the token check the signature over the bytes: CKR_OK when it accepts
// it, CKR_SIGNATURE_INVALID when it rejects it.
CK_RV verify_on_token(token_link* link, std::uint32_t key_id, const std::uint8_t* data,
                      std::size_t length, const std::uint8_t* signature,
                      std::size_t signature_length);

}  // namespace kr
