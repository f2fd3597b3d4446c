#pragma once
// CKM_RSA_X_509 and CKM_ECDSA signing: every byte fed is collected and the
// token signs them unchanged.
#include "common/byte_buffer.h"
#include "context_base.h"
#include "token_signature.h"

namespace kr {

class token_link;

class raw_signer_context final : public signer_context {
public:
    // max_data_length 0 accepts any length, in one C_Sign or in parts;
    // otherwise the parts together are held to it as well.
    raw_signer_context(token_link* link, std::uint32_t key_id, std::uint64_t signature_length,
                       std::uint64_t max_data_length, signature_form form);

    bool supports_multi_part() const override { return true; }
    bool accepts_data_length(std::size_t length) const override;
    // CKR_DATA_LEN_RANGE, with nothing kept, when the total would pass the limit.
    CK_RV update(const std::uint8_t* data, std::size_t length) override;
    // CKR_DATA_LEN_RANGE without a token command when no data was fed.
    CK_RV sign() override;
    std::size_t signature_length() const override { return signature_length_; }
    std::size_t produced_length() const override { return signature_.size(); }
    void copy_signature(std::uint8_t* out) const override;

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t signature_length_;
    std::uint64_t max_data_length_;
    signature_form form_;
    byte_buffer data_;
    byte_buffer signature_;
};

}  // namespace kr
