/*
 * Verifies a single-part CKM_RSA_PKCS signature. update rewrites the type-1 block around its data,
 * and verify sends that block with the signature to the token.
 */
#include "pkcs1_v15_verifyer_context.h"

#include "pkcs1_block.h"
#include "token_signature.h"

namespace kr {

PKCS1_v15_verifyer_context::PKCS1_v15_verifyer_context(token_link* link, std::uint32_t key_id,
                                                       std::uint64_t k)
    : link_(link), key_id_(key_id), k_(k), block_(k, 0x00) {
    build_pkcs1_type1_block(block_.data(), block_.size(), nullptr, 0);
}

bool PKCS1_v15_verifyer_context::accepts_data_length(std::size_t length) const {
    return pkcs1_fits(k_, length);
}

CK_RV PKCS1_v15_verifyer_context::update(const std::uint8_t* data, std::size_t length) {
    const CK_RV rv = rewrite_type1_block(block_, data, length);
    // Only a successful rewrite counts as data, so a failed first update still leaves verify
    // refusing.
    if (rv == CKR_OK) has_data_ = true;
    return rv;
}

CK_RV PKCS1_v15_verifyer_context::verify(const std::uint8_t* signature, std::size_t length) {
    if (!has_data_) return CKR_DATA_LEN_RANGE;
    return verify_on_token(link_, key_id_, block_.data(), block_.size(), signature, length);
}

}  // namespace kr
