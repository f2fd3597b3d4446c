#pragma once
// CKM_RSA_PKCS encryption: the type-2 block is built on the host with
// padding from a host generator; the token applies the public key.
#include "common/secret_buffer.h"
#include "context_base.h"

namespace kr {

class token_link;

class RSA_pkcs_encryptor_context final : public encryptor_context {
public:
    RSA_pkcs_encryptor_context(token_link* link, std::uint32_t key_id, std::uint64_t k);

    std::size_t output_length(std::size_t input_length) const override;
    CK_RV encrypt(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out,
                  std::size_t out_capacity, std::size_t* out_length) override;

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
    secret_buffer block_;  // the last encoded block, k bytes: it carries the message
};

}  // namespace kr
