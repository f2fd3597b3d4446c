// RSA-PSS signing and verification contexts through a fake token, for
// modulus sizes 2048, 2049 (= 1 mod 8) and 2050; signatures also checked
// against Crypto++'s own RSASSA-PSS.
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "context_harness.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using namespace test;

// Four keys sit at ids 0-3, which the driver sees as handles 1-4. 2049 bits is 1 mod 8, so that
// key's k is 257 while its EM is only 256 bytes.
class pss : public ::testing::Test {
protected:
    void SetUp() override {
        token.add_rsa_key(0, rsa_key_of_bits(2048), all_usage);  // handle 1
        token.add_rsa_key(1, rsa_key_of_bits(2049), all_usage);  // handle 2
        token.add_rsa_key(2, rsa_key_of_bits(2050), all_usage);  // handle 3
        token.add_rsa_key(3, rsa_key_of_bits(1024), all_usage);  // handle 4
    }

    // A failed start is reported through EXPECT, and the record is returned either way.
    record_ptr begin(init_entry entry, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                     CK_RSA_PKCS_PSS_PARAMS params) {
        record_ptr r = start(token, entry, type, key, nullptr, &params, sizeof params);
        EXPECT_TRUE(r);
        return r;
    }
    // Only the given command gets reply. Every other command, including later key-information
    // reads, gets the built-in answer until intercept is cleared.
    void answer(std::uint8_t code, token_reply reply) {
        token.intercept = [code, reply](const token_request& r) -> std::optional<token_reply> {
            if (r.command == code) return reply;
            return std::nullopt;
        };
    }

    fake_token token;
};

const byte_buffer message = bytes_of("message to be signed");

TEST_F(pss, sign_then_verify_across_modulus_sizes_and_salt_lengths) {
    struct row {
        CK_OBJECT_HANDLE key;
        std::size_t mod_bits;
        CK_ULONG s_len;
    };
    // emLen - hLen - 2 with SHA-256: 256 - 34 = 222 for 2048 and 2049 bits, 223 for 2050.
    const row rows[] = {{1, 2048, 0},  {1, 2048, 20},  {1, 2048, 222}, {2, 2049, 0},
                        {2, 2049, 32}, {2, 2049, 222}, {3, 2050, 0},   {3, 2050, 223}};
    for (const auto& r : rows) {
        const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, r.s_len};
        auto sign = begin(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, r.key, params);
        auto& signer = context_of<signer_context>(sign);
        // k is ceil(modBits / 8): 256 for 2048 bits, and 257 for both 2049 and 2050.
        const std::size_t k = (r.mod_bits + 7) / 8;
        EXPECT_EQ(signer.signature_length(), k);
        const signed_result s = sign_with(signer, &message);
        ASSERT_EQ(s.rv, CKR_OK) << r.mod_bits << "/" << r.s_len;
        EXPECT_EQ(s.signature.size(), k);
        // The EM is read back from the recorded sign request. (modBits + 6) / 8 equals emLen =
        // ceil((modBits - 1) / 8): 2054 / 8 = 256, 2055 / 8 = 256 and 2056 / 8 = 257. 0xBC is the
        // PSS trailer byte.
        const byte_buffer em = token.last(command::sign).data();
        EXPECT_EQ(em.size(), (r.mod_bits + 6) / 8);  // emLen: k - 1 when modBits = 1 mod 8
        EXPECT_EQ(em.back(), 0xBC);

        // Each signature is verified with the same key and parameters, through the public-key
        // operation.
        auto verify = begin(driver_verify_init, CKM_SHA256_RSA_PKCS_PSS, r.key, params);
        EXPECT_EQ(verify_with(context_of<verifier_context>(verify), &message, s.signature), CKR_OK)
            << r.mod_bits << "/" << r.s_len;
    }
}

TEST_F(pss, salt_and_leftmost_bits) {
    const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    auto s2048 = begin(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, params);
    ASSERT_EQ(sign_with(context_of<signer_context>(s2048), &message).rv, CKR_OK);
    // The random request asks for exactly the salt length.
    EXPECT_EQ(token.last(command::random).random_count(), 32u);
    // 2048 bits give emBits 2047, so 8 * 256 - 2047 = 1 leftmost bit, the 0x80 bit, must be zero.
    EXPECT_EQ(token.last(command::sign).data()[0] & 0x80, 0);

    auto s2050 = begin(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 3, params);
    ASSERT_EQ(sign_with(context_of<signer_context>(s2050), &message).rv, CKR_OK);
    // 2050 bits give emBits 2049 and emLen 257, so 8 * 257 - 2049 = 7 leftmost bits must be zero,
    // leaving only the 0x01 bit.
    EXPECT_EQ(token.last(command::sign).data()[0] & 0xFE, 0);
}

template <class H>
bool cryptopp_accepts(const rsa_key_pair& pair, const byte_buffer& data, const byte_buffer& sig) {
    CryptoPP::RSA::PublicKey key;
    key.Initialize(pair.n, pair.e);
    typename CryptoPP::RSASS<CryptoPP::PSS, H>::Verifier verifier(key);
    return verifier.VerifyMessage(data.data(), data.size(), sig.data(), sig.size());
}

template <class H>
byte_buffer cryptopp_signature(const rsa_key_pair& pair, const byte_buffer& data) {
    // The signer draws its salt from the pool, so its signatures differ from run to run. The
    // output is trimmed to the length SignMessage reports.
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    // Initialize(n, e, d) lets Crypto++ rebuild the private key from the cached pair.
    key.Initialize(pair.n, pair.e, pair.d);
    typename CryptoPP::RSASS<CryptoPP::PSS, H>::Signer signer(key);
    byte_buffer out(signer.MaxSignatureLength());
    out.resize(signer.SignMessage(rng, data.data(), data.size(), out.data()));
    return out;
}

// Crypto++ uses MGF1 over the same hash and a salt of hLen bytes.
TEST_F(pss, interoperates_with_an_independent_implementation) {
    for (CK_OBJECT_HANDLE key : {1, 2, 3}) {
        // Handles 1-3 are ids 0-2, covering 2048, 2049 and 2050 bits.
        const rsa_key_pair& pair = *token.keys[static_cast<std::uint32_t>(key - 1)].rsa;
        // Salts of 20 and 64 bytes equal the hash lengths, and MGF1 uses the same hash as the
        // message.
        const CK_RSA_PKCS_PSS_PARAMS sha1{CKM_SHA_1, CKG_MGF1_SHA1, 20};
        const CK_RSA_PKCS_PSS_PARAMS sha512{CKM_SHA512, CKG_MGF1_SHA512, 64};

        // The driver's signature is checked by Crypto++, and a Crypto++ signature is checked by
        // the driver's verifier.
        auto sign = begin(driver_sign_init, CKM_SHA1_RSA_PKCS_PSS, key, sha1);
        const signed_result ours = sign_with(context_of<signer_context>(sign), &message);
        ASSERT_EQ(ours.rv, CKR_OK);
        EXPECT_TRUE(cryptopp_accepts<CryptoPP::SHA1>(pair, message, ours.signature)) << pair.bits();

        auto verify = begin(driver_verify_init, CKM_SHA512_RSA_PKCS_PSS, key, sha512);
        EXPECT_EQ(verify_with(context_of<verifier_context>(verify), &message,
                              cryptopp_signature<CryptoPP::SHA512>(pair, message)),
                  CKR_OK)
            << pair.bits();
    }
}

// A signature made with salt 32 and MGF1-SHA256 must fail as an invalid signature, not as a
// parameter error. The rows verify it with salt 20, with MGF1-SHA1, and with a salt length too
// large for any modulus.
TEST_F(pss, other_salt_length_or_mgf_hash_is_invalid) {
    const CK_RSA_PKCS_PSS_PARAMS made{CKM_SHA256, CKG_MGF1_SHA256, 32};
    auto sign = begin(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, made);
    const signed_result s = sign_with(context_of<signer_context>(sign), &message);
    ASSERT_EQ(s.rv, CKR_OK);
    for (const CK_RSA_PKCS_PSS_PARAMS params :
         {CK_RSA_PKCS_PSS_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, 20},
          CK_RSA_PKCS_PSS_PARAMS{CKM_SHA256, CKG_MGF1_SHA1, 32},
          CK_RSA_PKCS_PSS_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, ~0UL}}) {
        auto verify = begin(driver_verify_init, CKM_SHA256_RSA_PKCS_PSS, 1, params);
        EXPECT_EQ(verify_with(context_of<verifier_context>(verify), &message, s.signature),
                  CKR_SIGNATURE_INVALID);
    }
}

// emLen < hLen + sLen + 2 fails before any token command, however large sLen.
TEST_F(pss, salt_too_long_for_the_modulus) {
    struct row {
        CK_ULONG s_len;
        CK_RV rv;
    };
    // SHA-512 and a 1024-bit key: emLen 128, at most 62 salt bytes.
    const row rows[] = {{62, CKR_OK},
                        {63, CKR_FUNCTION_FAILED},
                        {64, CKR_FUNCTION_FAILED},
                        {~0UL, CKR_FUNCTION_FAILED},
                        {~0UL - 60, CKR_FUNCTION_FAILED}};
    // Adding hLen 64 plus 2 to ~0UL or to ~0UL - 60 in CK_ULONG arithmetic gives 65 or 5, both
    // below emLen 128. These rows still expect failure.
    for (const auto& r : rows) {
        auto sign = begin(driver_sign_init, CKM_SHA512_RSA_PKCS_PSS, 4,
                          {CKM_SHA512, CKG_MGF1_SHA512, r.s_len});
        // Taken after begin, so a failing row must send nothing at all, not even a random request.
        const std::size_t before = token.requests.size();
        EXPECT_EQ(sign_with(context_of<signer_context>(sign), &message).rv, r.rv) << r.s_len;
        if (r.rv != CKR_OK) {
            EXPECT_EQ(token.requests.size(), before) << r.s_len;
        }
    }
}

// With salt 0 the EM depends only on the message hash, so two signings give the same EM and no
// random bytes are needed. Pairing SHA-384 with MGF1-SHA1 also shows the two hashes may differ.
TEST_F(pss, empty_salt_is_deterministic_and_asks_no_random) {
    const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA384, CKG_MGF1_SHA1, 0};
    byte_buffer first;
    for (int i = 0; i < 2; ++i) {
        auto sign = begin(driver_sign_init, CKM_SHA384_RSA_PKCS_PSS, 1, params);
        ASSERT_EQ(sign_with(context_of<signer_context>(sign), &message).rv, CKR_OK);
        if (i == 0) first = token.last(command::sign).data();
    }
    EXPECT_EQ(token.last(command::sign).data(), first);
    EXPECT_EQ(token.count(command::random), 0u);
}

// Salt 0 keeps the EM deterministic, so splitting the message at byte 7 must yield the same EM as
// signing it whole.
TEST_F(pss, parts_sign_like_one_piece) {
    const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA384, CKG_MGF1_SHA384, 0};
    auto whole = begin(driver_sign_init, CKM_SHA384_RSA_PKCS_PSS, 1, params);
    ASSERT_EQ(sign_with(context_of<signer_context>(whole), &message).rv, CKR_OK);
    const byte_buffer one_piece = token.last(command::sign).data();
    auto parts = begin(driver_sign_init, CKM_SHA384_RSA_PKCS_PSS, 1, params);
    auto& signer = context_of<signer_context>(parts);
    signer.update(message.data(), 7);
    signer.update(message.data() + 7, message.size() - 7);
    ASSERT_EQ(sign_with(signer, nullptr).rv, CKR_OK);
    EXPECT_EQ(token.last(command::sign).data(), one_piece);
}

// CKM_RSA_PKCS_PSS takes the hash as its data; without it nothing is signed.
TEST_F(pss, plain_pss_needs_the_hash_as_data) {
    const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    // With no data given, sign and verify fail with CKR_DATA_LEN_RANGE before any sign or
    // public-key request.
    auto no_data = begin(driver_sign_init, CKM_RSA_PKCS_PSS, 1, params);
    const std::size_t before = token.requests.size();
    EXPECT_EQ(context_of<signer_context>(no_data).sign(), CKR_DATA_LEN_RANGE);
    auto no_data_verify = begin(driver_verify_init, CKM_RSA_PKCS_PSS, 1, params);
    EXPECT_EQ(
        verify_with(context_of<verifier_context>(no_data_verify), nullptr, byte_buffer(256, 1)),
        CKR_DATA_LEN_RANGE);
    EXPECT_EQ(token.requests.size(), before + 2);  // the two key-information reads only

    auto sign = begin(driver_sign_init, CKM_RSA_PKCS_PSS, 1, params);
    auto& signer = context_of<signer_context>(sign);
    const byte_buffer wrong(31, 1);
    // 31 bytes is not the 32-byte SHA-256 length.
    EXPECT_EQ(signer.update(wrong.data(), wrong.size()), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(signer.sign(), CKR_DATA_LEN_RANGE);  // a refused update stores nothing

    // The 32-byte digest is accepted. Since salt 32 equals hLen, Crypto++ can also check the
    // result against the message itself.
    byte_buffer m_hash(32);
    CryptoPP::SHA256().CalculateDigest(m_hash.data(), message.data(), message.size());
    const signed_result s = sign_with(signer, &m_hash);
    ASSERT_EQ(s.rv, CKR_OK);
    // The same as the hashing mechanism over the message.
    auto verify = begin(driver_verify_init, CKM_SHA256_RSA_PKCS_PSS, 1, params);
    EXPECT_EQ(verify_with(context_of<verifier_context>(verify), &message, s.signature), CKR_OK);
    EXPECT_TRUE(cryptopp_accepts<CryptoPP::SHA256>(rsa_key_of_bits(2048), message, s.signature));
}

// Each row overrides one command after the start. A refused random answer, or a 31-byte one for a
// 32-byte salt, stops before signing. A refused sign maps to CKR_USER_NOT_LOGGED_IN. A 257-byte
// result for a 256-byte modulus is a device error. No row may leave output behind.
TEST_F(pss, salt_and_sign_command_failures) {
    const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    struct row {
        std::uint8_t command;
        token_reply reply;
        CK_RV rv;
        bool signs;
    };
    const row rows[] = {
        {command::random, {device_status::not_logged_in, {}}, CKR_FUNCTION_FAILED, false},
        {command::random, {0, byte_buffer(31, 1)}, CKR_FUNCTION_FAILED, false},
        {command::sign, {device_status::not_logged_in, {}}, CKR_USER_NOT_LOGGED_IN, true},
        {command::sign, {0, byte_buffer(257, 1)}, CKR_DEVICE_ERROR, true},
    };
    for (const auto& r : rows) {
        auto sign = begin(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, params);
        answer(r.command, r.reply);
        const std::size_t signed_before = token.count(command::sign);
        EXPECT_EQ(sign_with(context_of<signer_context>(sign), &message).rv, r.rv);
        // signs tells whether the sign request must have been sent.
        EXPECT_EQ(token.count(command::sign), signed_before + (r.signs ? 1 : 0));
        EXPECT_EQ(context_of<signer_context>(sign).produced_length(), 0u);
        // Cleared so that the next row's start sees the built-in answers.
        token.intercept = nullptr;
    }
}

// The 2049-bit key makes the EM one byte shorter than the public-key result, so the leading byte
// of that result is what gets tested.
TEST_F(pss, verification_of_the_token_result) {
    const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    auto sign = begin(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 2, params);  // 2049 bits
    const signed_result s = sign_with(context_of<signer_context>(sign), &message);
    ASSERT_EQ(s.rv, CKR_OK);
    ASSERT_EQ(s.signature.size(), 257u);
    const byte_buffer em = token.last(command::sign).data();  // 256 bytes

    // Only the public-key operation is replaced. No value lets the fake compute the real 257-byte
    // result.
    auto with_result = [&](std::optional<token_reply> reply) {
        auto verify = begin(driver_verify_init, CKM_SHA256_RSA_PKCS_PSS, 2, params);
        token.intercept = [reply](const token_request& r) -> std::optional<token_reply> {
            if (r.command == command::public_key_operation) return reply;
            return std::nullopt;
        };
        const CK_RV rv = verify_with(context_of<verifier_context>(verify), &message, s.signature);
        token.intercept = nullptr;
        return rv;
    };
    // leading_zero is the normal 257-byte result, and leading_one has a nonzero byte above the EM.
    // bad_trailer ends in 0xBD instead of 0xBC, and too_long adds a second zero to make 258 bytes.
    byte_buffer leading_zero = {0x00}, leading_one = {0x01};
    leading_zero.insert(leading_zero.end(), em.begin(), em.end());
    leading_one.insert(leading_one.end(), em.begin(), em.end());
    byte_buffer bad_trailer = leading_zero;
    bad_trailer.back() = 0xBD;
    byte_buffer too_long = leading_zero;
    too_long.insert(too_long.begin(), 0x00);

    EXPECT_EQ(with_result(std::nullopt), CKR_OK);
    EXPECT_EQ(with_result(token_reply{0, leading_zero}), CKR_OK);
    EXPECT_EQ(with_result(token_reply{0, em}), CKR_OK);  // the token dropped the leading zero
    EXPECT_EQ(with_result(token_reply{0, leading_one}), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(with_result(token_reply{0, bad_trailer}), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(with_result(token_reply{0, too_long}), CKR_SIGNATURE_INVALID);
    // Any failure of the public-key operation is one fixed code.
    EXPECT_EQ(with_result(token_reply{device_status::key_invalid, {}}), CKR_FUNCTION_FAILED);
}

// A 2048-bit key accepts only 256-byte signatures. A 255-byte signature is refused before any
// public-key operation.
TEST_F(pss, verification_refuses_a_signature_of_the_wrong_length_without_the_token) {
    const CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    auto verify = begin(driver_verify_init, CKM_SHA256_RSA_PKCS_PSS, 1, params);
    auto& verifier = context_of<verifier_context>(verify);
    EXPECT_TRUE(verifier.accepts_signature_length(256));
    EXPECT_FALSE(verifier.accepts_signature_length(255));
    EXPECT_EQ(verify_with(verifier, &message, byte_buffer(255, 1)), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(token.count(command::public_key_operation), 0u);
}

}  // namespace
}  // namespace kr
