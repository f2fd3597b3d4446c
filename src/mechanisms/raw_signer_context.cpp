#include "raw_signer_context.h"

#include <algorithm>

namespace kr {

raw_signer_context::raw_signer_context(token_link* link, std::uint32_t key_id,
                                       std::uint64_t signature_length,
                                       std::uint64_t max_data_length, signature_form form)
    : link_(link),
      key_id_(key_id),
      signature_length_(signature_length),
      max_data_length_(max_data_length),
      form_(form) {}

bool raw_signer_context::accepts_data_length(std::size_t length) const {
    return max_data_length_ == 0 || length <= max_data_length_;
}

CK_RV raw_signer_context::update(const std::uint8_t* data, std::size_t length) {
    if (length == 0) return CKR_OK;
    if (data == nullptr) return CKR_ARGUMENTS_BAD;
    // Parts are held to the one-shot limit in total (written so it cannot wrap).
    if (max_data_length_ != 0 && length > max_data_length_ - data_.size())
        return CKR_DATA_LEN_RANGE;
    data_.insert(data_.end(), data, data + length);
    return CKR_OK;
}

CK_RV raw_signer_context::sign() {
    // Nothing fed is nothing to sign, as for an empty C_Sign.
    if (data_.empty()) return CKR_DATA_LEN_RANGE;
    return sign_on_token(link_, key_id_, data_.data(), data_.size(), signature_length_, form_,
                         signature_);
}

void raw_signer_context::copy_signature(std::uint8_t* out) const {
    std::copy(signature_.begin(), signature_.end(), out);
}

}  // namespace kr
