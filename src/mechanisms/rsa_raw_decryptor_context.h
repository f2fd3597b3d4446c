#pragma once
// CKM_RSA_X_509 decryption: the token's private-key operation, its result
// returned as a k-byte octet string.
#include "context_base.h"

namespace kr {

class token_link;

class RSA_raw_decryptor_context final : public decryptor_context {
public:
    RSA_raw_decryptor_context(token_link* link, std::uint32_t key_id, std::uint64_t k);

    std::size_t output_length(std::size_t input_length) const override;
    CK_RV decrypt(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out,
                  std::size_t out_capacity, std::size_t* out_length) override;

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
};

}  // namespace kr
