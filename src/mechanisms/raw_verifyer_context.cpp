/*
 * Verifies CKM_RSA_X_509 and CKM_ECDSA signatures. update appends every part to data_, and verify
 * hands all collected bytes, unchanged, with the signature to the token.
 */
#include "raw_verifyer_context.h"

#include "token_signature.h"

namespace kr {

raw_verifyer_context::raw_verifyer_context(token_link* link, std::uint32_t key_id,
                                           std::uint64_t signature_length,
                                           std::uint64_t max_data_length)
    : link_(link),
      key_id_(key_id),
      signature_length_(signature_length),
      max_data_length_(max_data_length) {}

bool raw_verifyer_context::accepts_data_length(std::size_t length) const {
    // A max_data_length_ of 0 means no limit.
    return max_data_length_ == 0 || length <= max_data_length_;
}

bool raw_verifyer_context::accepts_signature_length(std::size_t length) const {
    return length == signature_length_;
}

CK_RV raw_verifyer_context::update(const std::uint8_t* data, std::size_t length) {
    // Empty parts succeed before the null check, so a null pointer with length zero is accepted.
    if (length == 0) return CKR_OK;
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    // Parts are held to the one-shot limit in total (written so it cannot wrap).
    if (max_data_length_ != 0 && length > max_data_length_ - data_.size())
        return CKR_DATA_LEN_RANGE;
    // Reached only within the limit. For example, with limit 32 and 20 bytes held, a 13-byte part
    // is refused (13 > 12), while a 12-byte part lands here.
    data_.insert(data_.end(), data, data + length);
    return CKR_OK;
}

CK_RV raw_verifyer_context::verify(const std::uint8_t* signature, std::size_t length) {
    if (data_.empty()) return CKR_DATA_LEN_RANGE;
    return verify_on_token(link_, key_id_, data_.data(), data_.size(), signature, length);
}

}  // namespace kr
