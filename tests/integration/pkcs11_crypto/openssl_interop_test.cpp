// Interoperation with OpenSSL's libcrypto in both directions: what the
// token signs or encrypts through the module, OpenSSL verifies or
// decrypts, and what OpenSSL makes the token accepts.
#include <set>

#include "crypto_harness.h"

namespace kr::p11_it {
namespace {

// No members of its own; each test uses CryptoTest's session, key import and the OpenSSL helpers.
class P11Interop : public CryptoTest {};

TEST_F(P11Interop, OaepWithEveryHashAndMaskPairingAndLabels) {
    const rsa_key& key = shared_rsa(2048);
    const key_pair pair = import(key.parts);
    struct oaep_case {
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        bytes label;
    };
    // Cases mix equal and unequal OAEP and MGF1 hashes and cover labels that are empty, one zero
    // byte, one character and 300 bytes long.
    const oaep_case cases[] = {
        {CKM_SHA_1, CKG_MGF1_SHA1, {}},
        {CKM_SHA_1, CKG_MGF1_SHA512, bytes_of("label")},
        {CKM_SHA256, CKG_MGF1_SHA256, {}},
        {CKM_SHA256, CKG_MGF1_SHA1, bytes_of("a label of some length")},
        {CKM_SHA384, CKG_MGF1_SHA512, pattern(300)},
        {CKM_SHA384, CKG_MGF1_SHA384, {0x00}},
        {CKM_SHA512, CKG_MGF1_SHA256, bytes_of("x")},
        {CKM_SHA512, CKG_MGF1_SHA512, {}},
    };
    for (const oaep_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hash 0x" << std::hex << c.hash << ", mgf " << c.mgf
                                        << ", label of " << std::dec << c.label.size() << " bytes");
        // OpenSSL padding with the same hash, MGF1 hash and label, used in both directions.
        const rsa_padding reference = oaep_padding(md_of_hash(c.hash), md_of_mgf(c.mgf), c.label);
        // For a 2048-bit key k is 256, and OAEP holds at most k - 2hLen - 2 bytes: 214 with SHA-1,
        // 190 with SHA-256, 126 with SHA-512.
        const std::size_t longest = 256 - 2 * hash_length(c.hash) - 2;
        // Empty, one byte and the longest message the padding allows.
        for (const bytes& message : {bytes{}, pattern(1), pattern(longest, 9)}) {
            auto m = mechanism::oaep(c.hash, c.mgf, c.label);
            const result token_made = encrypt(m, pair.pub, message);
            ASSERT_EQ(token_made.rv, CKR_OK);
            // Every OAEP ciphertext is k bytes, 256 here.
            ASSERT_EQ(token_made.out.size(), 256u);
            const decrypted by_openssl = ossl_decrypt(key.pkey.get(), reference, token_made.out);
            EXPECT_TRUE(by_openssl.ok);
            EXPECT_EQ(by_openssl.message, message);

            // The other direction: OpenSSL encrypts, the token decrypts.
            const result plain =
                decrypt(m, pair.priv, ossl_encrypt(key.pkey.get(), reference, message));
            EXPECT_EQ(plain.rv, CKR_OK);
            EXPECT_EQ(plain.out, message);
        }
        // Another label, or the other hash for the mask, is a decryption error.
        auto other_label = mechanism::oaep(c.hash, c.mgf, concat(c.label, {0x01}));
        const bytes ciphertext = ossl_encrypt(key.pkey.get(), reference, pattern(10));
        // Label and mask mismatches must both return CKR_FUNCTION_FAILED.
        EXPECT_EQ(decrypt(other_label, pair.priv, ciphertext).rv, CKR_FUNCTION_FAILED);
        // Picks SHA-256 when the case uses SHA-1, else SHA-1, so the mask hash always differs from
        // the case's.
        auto other_mask = mechanism::oaep(
            c.hash, c.mgf == CKG_MGF1_SHA1 ? CKG_MGF1_SHA256 : CKG_MGF1_SHA1, c.label);
        EXPECT_EQ(decrypt(other_mask, pair.priv, ciphertext).rv, CKR_FUNCTION_FAILED);
    }
    // A fresh seed every time.
    auto m = mechanism::oaep(CKM_SHA256, CKG_MGF1_SHA256);
    // No seed is scripted here, so two encryptions of one message must differ.
    EXPECT_NE(encrypt(m, pair.pub, pattern(20)).out, encrypt(m, pair.pub, pattern(20)).out);
}

TEST_F(P11Interop, PssWithExplicitSaltLengthsAndMixedMasks) {
    // An odd modulus length (emLen = k - 1 when modBits = 1 mod 8) next to
    // a whole-byte one.
    for (const rsa_key* k : {&shared_rsa(2048), &rfc_example_key(1)}) {
        const rsa_key& key = *k;
        const int bits = EVP_PKEY_get_bits(key.pkey.get());
        const key_pair pair = import(key.parts);
        const std::size_t mod_bits = static_cast<std::size_t>(EVP_PKEY_get_bits(key.pkey.get()));
        // emLen is ceil((modBits - 1) / 8): 2048 bits give 2054 / 8 = 256 = k, while a 1025-bit
        // modulus gives 1031 / 8 = 128, one less than its k of 129.
        const std::size_t em_len = (mod_bits - 1 + 7) / 8;
        struct pss_case {
            CK_MECHANISM_TYPE mechanism;
            CK_MECHANISM_TYPE hash;
            CK_RSA_PKCS_MGF_TYPE mgf;
            long salt;  // -1: the largest that fits
        };
        const pss_case cases[] = {
            {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 20},
            {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32},
            {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA1, 0},
            {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA512, 48},
            {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA256, -1},
            {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA512, 7},
            {CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA384, 20},
            {CKM_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, -1},
            {CKM_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA384, 0},
            {CKM_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA1, 40},
        };
        for (const pss_case& c : cases) {
            const std::size_t h_len = hash_length(c.hash);
            // The largest salt is emLen - hLen - 2: with the 2048-bit key it is 256 - 64 - 2 = 190
            // for SHA-512 and 256 - 20 - 2 = 234 for SHA-1.
            const std::size_t salt =
                c.salt < 0 ? em_len - h_len - 2 : static_cast<std::size_t>(c.salt);
            SCOPED_TRACE(testing::Message() << bits << "-bit key, mechanism 0x" << std::hex
                                            << c.mechanism << ", hash 0x" << c.hash << ", mgf "
                                            << c.mgf << std::dec << ", salt " << salt);
            // The message pattern is seeded with the salt length, so the cases sign different
            // messages.
            const bytes message = pattern(333, static_cast<std::uint8_t>(salt));
            const bytes digest = ossl_digest(md_of_hash(c.hash), message);
            // CKM_RSA_PKCS_PSS takes the digest computed here, the hashing mechanisms take the
            // message; OpenSSL always works on the digest.
            const bytes data = c.mechanism == CKM_RSA_PKCS_PSS ? digest : message;
            const rsa_padding reference =
                pss_padding(md_of_hash(c.hash), md_of_mgf(c.mgf), static_cast<int>(salt));
            auto m = mechanism::pss(c.mechanism, c.hash, c.mgf, salt);

            const result token_made = sign(m, pair.priv, data);
            ASSERT_EQ(token_made.rv, CKR_OK);
            // The PSS signature is k bytes even when emLen is k - 1.
            EXPECT_EQ(token_made.out.size(), key.parts.n.size());
            EXPECT_TRUE(ossl_verify(key.pkey.get(), reference, digest, token_made.out));

            // The reverse direction: OpenSSL signs, the token verifies.
            const bytes openssl_made = ossl_sign(key.pkey.get(), reference, digest);
            EXPECT_EQ(verify(m, pair.pub, data, openssl_made), CKR_OK);
            // The salt length is the configured one, never derived.
            auto other_salt = mechanism::pss(c.mechanism, c.hash, c.mgf, salt == 0 ? 1 : salt - 1);
            EXPECT_EQ(verify(other_salt, pair.pub, data, openssl_made), CKR_SIGNATURE_INVALID);
            // The mask becomes SHA-1 when the case uses SHA-512, else SHA-512, so it always
            // differs from the case's.
            auto other_mask =
                mechanism::pss(c.mechanism, c.hash,
                               c.mgf == CKG_MGF1_SHA512 ? CKG_MGF1_SHA1 : CKG_MGF1_SHA512, salt);
            EXPECT_EQ(verify(other_mask, pair.pub, data, openssl_made), CKR_SIGNATURE_INVALID);
        }
    }
}

TEST_F(P11Interop, EcdsaOnThreeCurvesBothWays) {
    struct ecdsa_case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;  // none: the application hashes, here with SHA-256 and SHA-512
    };
    // CKM_ECDSA receives a digest made by the application; the other mechanisms receive the
    // message.
    const ecdsa_case cases[] = {{CKM_ECDSA, nullptr},
                                {CKM_ECDSA_SHA1, EVP_sha1()},
                                {CKM_ECDSA_SHA256, EVP_sha256()},
                                {CKM_ECDSA_SHA384, EVP_sha384()},
                                {CKM_ECDSA_SHA512, EVP_sha512()}};
    for (const std::string curve : {"P-256", "P-384", "P-521"}) {
        const ec_key& key = shared_ec(curve);
        const key_pair pair = import(key);
        for (const ecdsa_case& c : cases) {
            for (const EVP_MD* application_md : {EVP_sha256(), EVP_sha512()}) {
                // Hashing mechanisms do not use application_md, so they run once; only CKM_ECDSA
                // gets both a SHA-256 and a SHA-512 digest.
                if (c.md != nullptr && application_md != EVP_sha256()) continue;
                SCOPED_TRACE(testing::Message()
                             << curve << ", mechanism 0x" << std::hex << c.mechanism);
                // The message pattern is seeded with the mechanism number, so each mechanism signs
                // different data.
                const bytes message = pattern(500, static_cast<std::uint8_t>(c.mechanism));
                const bytes digest = ossl_digest(c.md ? c.md : application_md, message);
                // CKM_ECDSA signs the digest, the hashing mechanisms the message; OpenSSL always
                // gets the digest.
                const bytes data = c.mechanism == CKM_ECDSA ? digest : message;
                mechanism m(c.mechanism);

                const result token_made = sign(m, pair.priv, data);
                ASSERT_EQ(token_made.rv, CKR_OK);
                // The token's signature is two fields of key.half bytes each.
                ASSERT_EQ(token_made.out.size(), 2 * key.half);
                // The token's signature goes through ecdsa_der before OpenSSL checks it, and
                // OpenSSL's goes through ecdsa_raw with key.half before the token checks it.
                EXPECT_TRUE(ossl_ecdsa_verify(key.pkey.get(), digest, ecdsa_der(token_made.out)));

                const bytes openssl_made =
                    ecdsa_raw(ossl_ecdsa_sign(key.pkey.get(), digest), key.half);
                EXPECT_EQ(verify(m, pair.pub, data, openssl_made), CKR_OK);
                bytes forged = openssl_made;
                // Byte 1 lies in the first half, so the signature keeps its length but must no
                // longer verify.
                forged[1] ^= 0x01;
                EXPECT_EQ(verify(m, pair.pub, data, forged), CKR_SIGNATURE_INVALID);
                // A signature of another length is refused before the token sees it.
                forged.pop_back();
                EXPECT_EQ(verify(m, pair.pub, data, forged), CKR_SIGNATURE_LEN_RANGE);
            }
        }
    }
}

TEST_F(P11Interop, RawRsaBothWays) {
    const rsa_key& key = shared_rsa(2048);
    const key_pair pair = import(key.parts);
    // CKM_RSA_X_509 applies no padding, so every result is deterministic and must match OpenSSL's
    // no-padding operation exactly.
    mechanism m(CKM_RSA_X_509);
    bytes block = pattern(256, 3);
    block[0] = 0x5A;  // below n, whose top bit is set

    const result ciphertext = encrypt(m, pair.pub, block);
    ASSERT_EQ(ciphertext.rv, CKR_OK);
    // The same ciphertext as OpenSSL's raw public-key operation on the same block.
    EXPECT_EQ(ciphertext.out, ossl_encrypt(key.pkey.get(), no_padding(), block));
    const result plain = decrypt(m, pair.priv, ossl_encrypt(key.pkey.get(), no_padding(), block));
    EXPECT_EQ(plain.rv, CKR_OK);
    EXPECT_EQ(plain.out, block);

    const result signature = sign(m, pair.priv, block);
    ASSERT_EQ(signature.rv, CKR_OK);
    EXPECT_EQ(signature.out, ossl_sign(key.pkey.get(), no_padding(), block));
    EXPECT_EQ(verify(m, pair.pub, block, signature.out), CKR_OK);
    // The block with its first byte zeroed is a different number, so the signature must fail for
    // it.
    EXPECT_EQ(
        verify(m, pair.pub, concat({0x00}, bytes(block.begin() + 1, block.end())), signature.out),
        CKR_SIGNATURE_INVALID);

    // Shorter input is a smaller number, not padded by the host: the result
    // is the operation on the zero-extended block, k bytes long.
    const bytes short_input{0x01, 0x02, 0x03};
    // 253 zero bytes then 01 02 03: the block the token must treat the 3-byte input as.
    bytes extended(256, 0x00);
    std::copy(short_input.begin(), short_input.end(), extended.end() - 3);
    EXPECT_EQ(encrypt(m, pair.pub, short_input).out,
              ossl_encrypt(key.pkey.get(), no_padding(), extended));
    EXPECT_EQ(sign(m, pair.priv, short_input).out,
              ossl_sign(key.pkey.get(), no_padding(), extended));
    // A value not below n is refused by the token.
    EXPECT_NE(encrypt(m, pair.pub, bytes(256, 0xFF)).rv, CKR_OK);
}

TEST_F(P11Interop, Pkcs1v15EncryptionBothWays) {
    for (const unsigned bits : {1024u, 2048u}) {
        const rsa_key& key = shared_rsa(bits);
        const key_pair pair = import(key.parts);
        // k is the modulus length in bytes: 128 for 1024 bits, 256 for 2048.
        const std::size_t k = key.parts.n.size();
        mechanism m(CKM_RSA_PKCS);
        // PKCS#1 v1.5 encryption needs 11 bytes of overhead, so k - 11 is the longest message: 117
        // bytes at 1024 bits and 245 at 2048.
        for (const bytes& message : {bytes{}, pattern(1), pattern(k - 11, 4)}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, message of " << message.size());
            const result token_made = encrypt(m, pair.pub, message);
            ASSERT_EQ(token_made.rv, CKR_OK);
            // OpenSSL decrypts what the token encrypted, then the token decrypts what OpenSSL
            // encrypted.
            const decrypted by_openssl = ossl_decrypt(key.pkey.get(), pkcs1(), token_made.out);
            EXPECT_TRUE(by_openssl.ok);
            EXPECT_EQ(by_openssl.message, message);
            const result plain =
                decrypt(m, pair.priv, ossl_encrypt(key.pkey.get(), pkcs1(), message));
            EXPECT_EQ(plain.rv, CKR_OK);
            EXPECT_EQ(plain.out, message);
        }
        // Random non-zero padding: two encryptions of one message differ.
        EXPECT_NE(encrypt(m, pair.pub, pattern(5)).out, encrypt(m, pair.pub, pattern(5)).out);
    }
}

TEST_F(P11Interop, DigestsEqualOpenSsl) {
    const struct {
        CK_MECHANISM_TYPE type;
        const EVP_MD* md;
    } cases[] = {{CKM_SHA_1, EVP_sha1()},
                 {CKM_SHA256, EVP_sha256()},
                 {CKM_SHA384, EVP_sha384()},
                 {CKM_SHA512, EVP_sha512()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << c.type);
        // Empty input, the short "abc", and inputs of 1000 and 70000 bytes, longer than one hash
        // block.
        for (const bytes& message : {bytes{}, bytes_of("abc"), pattern(1000), pattern(70000, 2)}) {
            const result one_shot = digest(c.type, message);
            EXPECT_EQ(one_shot.rv, CKR_OK);
            EXPECT_EQ(one_shot.out, ossl_digest(c.md, message));
        }
    }
    // SHA-224, an RSA mechanism that is no digest, and MD5: each must be refused at C_DigestInit.
    CK_MECHANISM unsupported[] = {
        {sha224_mechanism, nullptr, 0}, {CKM_RSA_PKCS, nullptr, 0}, {CKM_MD5, nullptr, 0}};
    for (CK_MECHANISM& m : unsupported)
        EXPECT_EQ(p11->C_DigestInit(session, &m), CKR_MECHANISM_INVALID);
}

TEST_F(P11Interop, TheMechanismTableIsWhatTheOperationsAccept) {
    CK_ULONG count = 0;
    // The first call passes a null list, which PKCS#11 answers with the count alone.
    ASSERT_EQ(p11->C_GetMechanismList(slot, nullptr, &count), CKR_OK);
    // 21 matches the set below; the set comparison leaves the order free, but a duplicate in the
    // list would shrink the set and fail.
    ASSERT_EQ(count, 21u);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(p11->C_GetMechanismList(slot, list.data(), &count), CKR_OK);
    const std::set<CK_MECHANISM_TYPE> expected = {CKM_SHA_1,
                                                  CKM_SHA256,
                                                  CKM_SHA384,
                                                  CKM_SHA512,
                                                  CKM_RSA_X_509,
                                                  CKM_RSA_PKCS,
                                                  CKM_SHA1_RSA_PKCS,
                                                  CKM_SHA256_RSA_PKCS,
                                                  CKM_SHA384_RSA_PKCS,
                                                  CKM_SHA512_RSA_PKCS,
                                                  CKM_RSA_PKCS_OAEP,
                                                  CKM_RSA_PKCS_PSS,
                                                  CKM_SHA1_RSA_PKCS_PSS,
                                                  CKM_SHA256_RSA_PKCS_PSS,
                                                  CKM_SHA384_RSA_PKCS_PSS,
                                                  CKM_SHA512_RSA_PKCS_PSS,
                                                  CKM_ECDSA,
                                                  CKM_ECDSA_SHA1,
                                                  CKM_ECDSA_SHA256,
                                                  CKM_ECDSA_SHA384,
                                                  CKM_ECDSA_SHA512};
    EXPECT_EQ(std::set<CK_MECHANISM_TYPE>(list.begin(), list.end()), expected);

    // Each mechanism starts exactly the operations its flags announce.
    const key_pair rsa = import(shared_rsa(1024).parts);
    const key_pair ec = import(shared_ec("P-256"));
    for (CK_MECHANISM_TYPE type : list) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(p11->C_GetMechanismInfo(slot, type, &info), CKR_OK);
        // Relies on the standard numbering, in which the ECDSA mechanisms form one range from
        // CKM_ECDSA to CKM_ECDSA_SHA512.
        const bool ecdsa = type >= CKM_ECDSA && type <= CKM_ECDSA_SHA512;
        // OAEP gets SHA-1 with MGF1-SHA1; every PSS mechanism gets its own hash (SHA-1 for
        // CKM_RSA_PKCS_PSS and CKM_SHA1_RSA_PKCS_PSS), MGF1-SHA1 and salt 0; every other mechanism
        // has no parameter.
        mechanism m = type == CKM_RSA_PKCS_OAEP ? mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA1)
                      : (type == CKM_RSA_PKCS_PSS ||
                         (type >= CKM_SHA256_RSA_PKCS_PSS && type <= CKM_SHA512_RSA_PKCS_PSS) ||
                         type == CKM_SHA1_RSA_PKCS_PSS)
                          ? mechanism::pss(type,
                                           type == CKM_SHA256_RSA_PKCS_PSS   ? CKM_SHA256
                                           : type == CKM_SHA384_RSA_PKCS_PSS ? CKM_SHA384
                                           : type == CKM_SHA512_RSA_PKCS_PSS ? CKM_SHA512
                                                                             : CKM_SHA_1,
                                           CKG_MGF1_SHA1, 0)
                          : mechanism(type);
        // ECDSA mechanisms are tried with the P-256 pair, all others with the 1024-bit RSA pair.
        const key_pair& keys = ecdsa ? ec : rsa;
        const auto started = [&](CK_RV rv) {
            if (rv != CKR_OK) return false;
            renew_session();  // so that the next init may start
            return true;
        };
        const CK_RV bad = CKR_MECHANISM_INVALID;
        // An announced flag requires that the init succeeds; an unannounced one requires
        // CKR_MECHANISM_INVALID, not some other refusal.
        const auto expect = [&](CK_FLAGS flag, CK_RV rv) {
            if (info.flags & flag) {
                EXPECT_TRUE(started(rv)) << "flag 0x" << std::hex << flag << " gives 0x" << rv;
            } else {
                EXPECT_EQ(rv, bad) << "flag 0x" << std::hex << flag;
            }
        };
        // Every mechanism is tried for all five operations, so a flag set without support and
        // support without a flag both fail the test.
        expect(CKF_DIGEST, p11->C_DigestInit(session, m.get()));
        expect(CKF_ENCRYPT, p11->C_EncryptInit(session, m.get(), keys.pub));
        expect(CKF_DECRYPT, p11->C_DecryptInit(session, m.get(), keys.priv));
        expect(CKF_SIGN, p11->C_SignInit(session, m.get(), keys.priv));
        expect(CKF_VERIFY, p11->C_VerifyInit(session, m.get(), keys.pub));
    }
}

}  // namespace
}  // namespace kr::p11_it
