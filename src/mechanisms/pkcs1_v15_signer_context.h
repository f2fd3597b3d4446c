#pragma once
// CKM_RSA_PKCS signing: the data is wrapped in a type-1 block on the host
// and the token performs the raw RSA operation on it.
#include "common/byte_buffer.h"
#include "context_base.h"

namespace kr {

class token_link;

class PKCS1_v15_signer_context final : public signer_context {
public:
    // The block starts as that of the empty message.
    PKCS1_v15_signer_context(token_link* link, std::uint32_t key_id, std::uint64_t k);

    bool supports_multi_part() const override { return false; }
    bool accepts_data_length(std::size_t length) const override;
    // Rewrites the whole block: only the data of the last update is signed.
    CK_RV update(const std::uint8_t* data, std::size_t length) override;
    // CKR_DATA_LEN_RANGE without a token command when no data was fed.
    CK_RV sign() override;
    std::size_t signature_length() const override { return k_; }
    std::size_t produced_length() const override { return signature_.size(); }
    void copy_signature(std::uint8_t* out) const override;

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
    byte_buffer block_;
    bool has_data_ = false;  // an update has written the block
    byte_buffer signature_;
};

}  // namespace kr
