#pragma once
// CKM_RSA_X_509 and CKM_ECDSA verification: the token checks the signature
// over the collected bytes.
#include "common/byte_buffer.h"
#include "context_base.h"

namespace kr {

class token_link;

class raw_verifyer_context final : public verifier_context {
public:
    raw_verifyer_context(token_link* link, std::uint32_t key_id, std::uint64_t signature_length,
                         std::uint64_t max_data_length);

    bool supports_multi_part() const override { return true; }
    bool accepts_data_length(std::size_t length) const override;
    bool accepts_signature_length(std::size_t length) const override;
    // CKR_DATA_LEN_RANGE, with nothing kept, when the total would pass the limit.
    CK_RV update(const std::uint8_t* data, std::size_t length) override;
    // CKR_DATA_LEN_RANGE without a token command when no data was fed.
    CK_RV verify(const std::uint8_t* signature, std::size_t length) override;

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t signature_length_;
    std::uint64_t max_data_length_;
    byte_buffer data_;
};

}  // namespace kr
