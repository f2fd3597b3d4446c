/*
 * Signs a single part of data with CKM_RSA_PKCS. Each update rebuilds the k-byte type-1 block
 * around its data, and sign hands that block and the key to the token. The token's signature is
 * kept for copy_signature.
 */
#include "pkcs1_v15_signer_context.h"

#include <algorithm>

#include "pkcs1_block.h"
#include "token_signature.h"

namespace kr {

PKCS1_v15_signer_context::PKCS1_v15_signer_context(token_link* link, std::uint32_t key_id,
                                                   std::uint64_t k)
    : link_(link), key_id_(key_id), k_(k), block_(k, 0x00) {
    // Fails for k below 11; the block then stays zero and sign sends it as is.
    build_pkcs1_type1_block(block_.data(), block_.size(), nullptr, 0);
}

bool PKCS1_v15_signer_context::accepts_data_length(std::size_t length) const {
    return pkcs1_fits(k_, length);
}

CK_RV PKCS1_v15_signer_context::update(const std::uint8_t* data, std::size_t length) {
    return rewrite_type1_block(block_, data, length);
}

CK_RV PKCS1_v15_signer_context::sign() {
    // The k_ passed with the block is the signature length expected back; produced_length stays 0
    // until this succeeds.
    return sign_on_token(link_, key_id_, block_.data(), block_.size(), k_, signature_form::rsa,
                         signature_);
}

void PKCS1_v15_signer_context::copy_signature(std::uint8_t* out) const {
    std::copy(signature_.begin(), signature_.end(), out);
}

}  // namespace kr
