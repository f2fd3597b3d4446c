#pragma once
// CKM_RSA_PKCS_OAEP encryption: EME-OAEP on the host with a seed from the
// token's generator; the token applies the public key.
#include <memory>

#include "common/byte_buffer.h"
#include "common/secret_buffer.h"
#include "context_base.h"
#include "hash_traits.h"
#include "mgf1_base.h"
#include "oaep_encoding.h"
#include "rsa_output.h"
#include "status_table.h"
#include "token/token_link.h"

namespace kr {

template <class H>
class RSA_OAEP_encryptor_context final : public encryptor_context {
public:
    // The label is a copy taken at init: the application need not keep its
    // parameter block alive.
    RSA_OAEP_encryptor_context(token_link* link, std::uint32_t key_id, std::uint64_t k,
                               std::unique_ptr<MGF1_base> mgf, byte_buffer label)
        : link_(link),
          key_id_(key_id),
          k_(k),
          mgf_(std::move(mgf)),
          block_(k, 0x00),
          label_(std::move(label)) {}

    std::size_t output_length(std::size_t) const override { return k_; }

    CK_RV encrypt(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out,
                  std::size_t out_capacity, std::size_t* out_length) override {
        constexpr std::size_t h_len = H::DIGESTSIZE;
        if ((in == nullptr && in_length != 0) || out == nullptr || out_length == nullptr)
            return CKR_ARGUMENTS_BAD;
        if (k_ < oaep_minimum_length(h_len)) return CKR_FUNCTION_FAILED;
        if (!oaep_fits(k_, h_len, in_length)) return CKR_DATA_LEN_RANGE;
        if (out_capacity < k_) return CKR_BUFFER_TOO_SMALL;

        std::uint8_t lhash[h_len];
        hash_label(hash_, label_, lhash);
        byte_buffer seed;
        if (link_->generate_random(h_len, seed) != command_result::ok || seed.size() != h_len)
            return CKR_FUNCTION_FAILED;
        eme_oaep_encode(*mgf_, block_.data(), k_, lhash, h_len, in, in_length, seed.data());

        byte_buffer reply;
        const command_status status =
            link_->public_key_operation(link_->session_id, key_id_, block_.data(), k_, reply);
        if (status != command_result::ok) return status_to_rv(status);
        return deliver_rsa_result(reply, k_, out, out_length);
    }

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
    std::unique_ptr<MGF1_base> mgf_;
    secret_buffer block_;  // EM: with the seed it gives the message back
    H hash_;
    byte_buffer label_;
};

}  // namespace kr
