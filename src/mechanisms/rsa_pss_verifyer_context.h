/*
 * Verifies RSA-PSS signatures for one hash type H. Data reaches a pss_message_hash through update,
 * or all at once. verify then has the token apply the public key to the signature and checks the
 * recovered EM on the host. The token supplies only the raw RSA result; the hash, the MGF and the
 * salt length are all applied here.
 */
#pragma once
// The five RSA-PSS verification mechanisms: the token applies the public
// key to the signature and the host checks the resulting EM (EMSA-PSS).
#include <memory>

#include "common/byte_buffer.h"
#include "context_base.h"
#include "emsa_pss.h"
#include "mgf1_base.h"
#include "pss_message_hash.h"
#include "rsa_output.h"
#include "token/token_link.h"

namespace kr {

template <class H>
class RSA_PSS_verifyer_context : public verifier_context {
public:
    static constexpr std::size_t h_len = pss_message_hash<H>::h_len;

    RSA_PSS_verifyer_context(token_link* link, std::uint32_t key_id, std::uint64_t mod_bits,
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

    // Only signatures of exactly k bytes are accepted; verify repeats this check itself.
    bool accepts_signature_length(std::size_t length) const override { return length == k(); }

    CK_RV update(const std::uint8_t* data, std::size_t length) override {
        return message_.update(data, length);
    }

    CK_RV verify(const std::uint8_t* signature, std::size_t length) override {
        // The length is checked before the pointer, so a wrong length is reported as
        // CKR_DATA_LEN_RANGE even when the signature is NULL.
        if (length != k()) return CKR_DATA_LEN_RANGE;
        if (signature == nullptr) return CKR_ARGUMENTS_BAD;
        const std::uint8_t* m_hash = message_.finish();
        // A NULL mHash from finish is reported as a data length error, not as a bad signature.
        if (m_hash == nullptr) return CKR_DATA_LEN_RANGE;

        byte_buffer r;
        if (link_->public_key_operation(link_->session_id, key_id_, signature, length, r) !=
            command_result::ok)
            return CKR_FUNCTION_FAILED;
        // The result is an integer below the modulus: as an octet string of k bytes.
        if (!pad_to_modulus_length(r, k())) return CKR_SIGNATURE_INVALID;
        // EMSA-PSS works with emBits = modBits - 1. So with 2049 modulus bits, k is 257 but EM is
        // only 256 bytes.
        const std::size_t em_bits = mod_bits_ - 1;
        const std::size_t em_length = pss_encoded_length(em_bits);
        // When EM is shorter than the k-byte result, the leading byte lies outside EM and must be
        // zero; otherwise the signature is refused.
        if (em_length < r.size() && r[0] != 0) return CKR_SIGNATURE_INVALID;
        const byte_buffer em(r.end() - static_cast<std::ptrdiff_t>(em_length), r.end());
        return emsa_pss_verify(m_hash, em, em_bits) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }

    // Virtual, so that a subclass can replace the EM check while keeping the length checks and the
    // token call in verify.
    virtual bool emsa_pss_verify(const std::uint8_t* m_hash, const byte_buffer& em,
                                 std::size_t em_bits) {
        return emsa_pss_check(message_.hash(), *mgf_, m_hash, em, em_bits, s_len_);
    }

private:
    // The modulus length in bytes, rounded up: 2048 bits give 256 and 2049 bits give 257.
    std::size_t k() const { return (mod_bits_ + 7) / 8; }

    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t mod_bits_;
    std::uint64_t s_len_;
    pss_message_hash<H> message_;
    std::unique_ptr<MGF1_base> mgf_;
};

}  // namespace kr
