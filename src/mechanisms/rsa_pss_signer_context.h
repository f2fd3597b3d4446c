#pragma once
// The five RSA-PSS signing mechanisms: mHash from the data (or the data as
// mHash for CKM_RSA_PKCS_PSS), EMSA-PSS on the host with a salt from the
// token's generator, and the token's private-key operation on EM.
#include <algorithm>
#include <memory>

#include "common/byte_buffer.h"
#include "context_base.h"
#include "emsa_pss.h"
#include "mgf1_base.h"
#include "pss_message_hash.h"
#include "token/token_link.h"
#include "token_signature.h"

namespace kr {

template <class H>
class RSA_PSS_signer_context : public signer_context {
public:
    static constexpr std::size_t h_len = pss_message_hash<H>::h_len;

    // hash_input 1: the context hashes the data; 0: the data is mHash.
    RSA_PSS_signer_context(token_link* link, std::uint32_t key_id, std::uint64_t mod_bits,
                           std::uint64_t s_len, std::uint8_t hash_input,
                           std::unique_ptr<MGF1_base> mgf)
        : link_(link),
          key_id_(key_id),
          mod_bits_(mod_bits),
          s_len_(s_len),
          message_(hash_input),
          mgf_(std::move(mgf)) {}

    bool supports_multi_part() const override { return message_.multi_part(); }

    bool accepts_data_length(std::size_t length) const override {
        return message_.accepts_length(length);
    }

    CK_RV update(const std::uint8_t* data, std::size_t length) override {
        return message_.update(data, length);
    }

    CK_RV sign() override {
        const std::uint8_t* m_hash = message_.finish();
        if (m_hash == nullptr) return CKR_DATA_LEN_RANGE;
        byte_buffer em;
        if (!emsa_pss_encode(em, mod_bits_ - 1, m_hash)) return CKR_FUNCTION_FAILED;
        return sign_on_token(link_, key_id_, em.data(), em.size(), signature_length(),
                             signature_form::rsa, signature_);
    }

    std::size_t signature_length() const override { return (mod_bits_ + 7) / 8; }
    std::size_t produced_length() const override { return signature_.size(); }

    void copy_signature(std::uint8_t* out) const override {
        std::copy(signature_.begin(), signature_.end(), out);
    }

    // EM for an em_bits-bit message; the salt is drawn from the token only
    // once the lengths are known to fit.
    virtual bool emsa_pss_encode(byte_buffer& em, std::size_t em_bits, const std::uint8_t* m_hash) {
        if (!pss_fits(pss_encoded_length(em_bits), h_len, s_len_)) return false;
        byte_buffer salt;
        if (s_len_ != 0 &&
            (link_->generate_random(s_len_, salt) != command_result::ok || salt.size() != s_len_))
            return false;
        return emsa_pss_encode_with_salt(message_.hash(), *mgf_, em, em_bits, m_hash, salt.data(), s_len_);
    }

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t mod_bits_;
    std::uint64_t s_len_;
    pss_message_hash<H> message_;
    byte_buffer signature_;
    std::unique_ptr<MGF1_base> mgf_;
};

}  // namespace kr
