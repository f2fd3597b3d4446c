#pragma once
// CKM_RSA_PKCS verification: the token checks the signature against the
// type-1 block built on the host.
#include "common/byte_buffer.h"
#include "context_base.h"

namespace kr {

class token_link;

class PKCS1_v15_verifyer_context final : public verifier_context {
public:
    PKCS1_v15_verifyer_context(token_link* link, std::uint32_t key_id, std::uint64_t k);

    bool supports_multi_part() const override { return false; }
    bool accepts_data_length(std::size_t length) const override;
    bool accepts_signature_length(std::size_t length) const override { return length == k_; }
    CK_RV update(const std::uint8_t* data, std::size_t length) override;
    // CKR_DATA_LEN_RANGE without a token command when no data was fed.
    CK_RV verify(const std::uint8_t* signature, std::size_t length) override;

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
    byte_buffer block_;
    bool has_data_ = false;  // an update has written the block
};

}  // namespace kr
