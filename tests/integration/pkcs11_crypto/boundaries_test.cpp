// Limits and refusals of the mechanisms, as tables: message lengths at the
// edge of each padding, salt lengths, key handles, mechanism parameters,
// the usage bit against the key family, and which mechanisms refuse to
// work in parts.
#include <functional>
#include <map>

#include "crypto_harness.h"

namespace kr::p11_it {
namespace {

class P11Boundaries : public CryptoTest {};

TEST_F(P11Boundaries, Pkcs1v15CarriesAtMostKMinus11Bytes) {
    for (const rsa_key* k : {&shared_rsa(1024), &shared_rsa(2048), &rfc_example_key(7)}) {
        const rsa_key& key = *k;
        const std::size_t size = key.parts.n.size();
        SCOPED_TRACE(testing::Message() << "k = " << size);
        const key_pair pair = import(key.parts);
        mechanism m(CKM_RSA_PKCS);

        const bytes longest = pattern(size - 11);
        const result ciphertext = encrypt(m, pair.pub, longest);
        ASSERT_EQ(ciphertext.rv, CKR_OK);
        EXPECT_EQ(ossl_decrypt(key.pkey.get(), pkcs1(), ciphertext.out).message, longest);
        const result signature = sign(m, pair.priv, longest);
        EXPECT_EQ(signature.out, ossl_sign(key.pkey.get(), pkcs1(), longest));
        EXPECT_EQ(verify(m, pair.pub, longest, signature.out), CKR_OK);

        bytes too_long = pattern(size - 10);
        // Encryption answers a size query with k whatever the message...
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), pair.pub), CKR_OK);
        CK_ULONG length = 0;
        EXPECT_EQ(p11->C_Encrypt(session, too_long.data(), too_long.size(), nullptr, &length),
                  CKR_OK);
        EXPECT_EQ(length, size);
        bytes out(length);
        EXPECT_EQ(p11->C_Encrypt(session, too_long.data(), too_long.size(), out.data(), &length),
                  CKR_DATA_LEN_RANGE);
        // ...signing refuses already the query.
        ASSERT_EQ(p11->C_SignInit(session, m.get(), pair.priv), CKR_OK);
        EXPECT_EQ(p11->C_Sign(session, too_long.data(), too_long.size(), nullptr, &length),
                  CKR_DATA_LEN_RANGE);
        EXPECT_EQ(verify(m, pair.pub, too_long, signature.out), CKR_DATA_LEN_RANGE);
    }
}

TEST_F(P11Boundaries, OaepCarriesAtMostKMinusTwoHashesMinus2Bytes) {
    for (const unsigned bits : {1024u, 2048u}) {
        const rsa_key& key = shared_rsa(bits);
        const key_pair pair = import(key.parts);
        const std::size_t size = bits / 8;
        for (const CK_MECHANISM_TYPE hash : {CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, hash 0x" << std::hex << hash);
            auto m = mechanism::oaep(hash, mgf_of_hash(hash));
            const rsa_padding reference = oaep_padding(md_of_hash(hash), md_of_hash(hash));
            const std::size_t overhead = 2 * hash_length(hash) + 2;
            if (size < overhead) {
                // No block fits: the init still works and the size query
                // answers k, but nothing can be encrypted or decrypted.
                EXPECT_EQ(encrypt(m, pair.pub, {}).rv, CKR_FUNCTION_FAILED);
                EXPECT_EQ(decrypt(m, pair.priv, pattern(size, 0)).rv, CKR_FUNCTION_FAILED);
                continue;
            }
            const bytes longest = pattern(size - overhead, 5);
            const result ciphertext = encrypt(m, pair.pub, longest);
            ASSERT_EQ(ciphertext.rv, CKR_OK);
            EXPECT_EQ(ossl_decrypt(key.pkey.get(), reference, ciphertext.out).message, longest);
            EXPECT_EQ(encrypt(m, pair.pub, pattern(size - overhead + 1)).rv, CKR_DATA_LEN_RANGE);

            // Decryption wants exactly k bytes in and room for k bytes out.
            bytes valid = ossl_encrypt(key.pkey.get(), reference, pattern(3));
            bytes shorter(valid.begin() + 1, valid.end());
            EXPECT_EQ(decrypt(m, pair.priv, shorter).rv, CKR_ENCRYPTED_DATA_INVALID);
            EXPECT_EQ(decrypt(m, pair.priv, concat(valid, {0x00})).rv,
                      CKR_ENCRYPTED_DATA_LEN_RANGE);
            ASSERT_EQ(p11->C_DecryptInit(session, m.get(), pair.priv), CKR_OK);
            bytes out(size - 1);
            CK_ULONG length = out.size();
            EXPECT_EQ(p11->C_Decrypt(session, valid.data(), valid.size(), out.data(), &length),
                      CKR_BUFFER_TOO_SMALL);
            EXPECT_EQ(length, size);
            out.resize(length);
            EXPECT_EQ(p11->C_Decrypt(session, valid.data(), valid.size(), out.data(), &length),
                      CKR_OK);
            EXPECT_EQ(bytes(out.begin(), out.begin() + length), pattern(3));
        }
    }
}

TEST_F(P11Boundaries, PssSaltMustLeaveRoomForHashAndTwoBytes) {
    struct salt_case {
        const rsa_key* key;
        CK_MECHANISM_TYPE hash;
        CK_ULONG salt;
        bool fits;
    };
    const rsa_key& k1024 = rfc_example_key(0);  // emLen 128
    const rsa_key& k1025 = rfc_example_key(1);  // emLen 128 = k - 1
    const rsa_key& k1031 = rfc_example_key(7);  // emLen 129 = k
    const rsa_key& k2048 = shared_rsa(2048);    // emLen 256
    const salt_case cases[] = {
        {&k1024, CKM_SHA512, 62, true},
        {&k1024, CKM_SHA512, 63, false},
        {&k1025, CKM_SHA512, 62, true},
        {&k1025, CKM_SHA512, 63, false},
        {&k1031, CKM_SHA_1, 107, true},
        {&k1031, CKM_SHA_1, 108, false},
        {&k2048, CKM_SHA256, 222, true},
        {&k2048, CKM_SHA256, 223, false},
        {&k2048, CKM_SHA384, 206, true},
        {&k2048, CKM_SHA384, 207, false},
        {&k2048, CKM_SHA256, ~CK_ULONG{0}, false},
        {&k2048, CKM_SHA256, ~CK_ULONG{0} - 30, false},
    };
    std::map<const rsa_key*, key_pair> pairs;
    for (const salt_case& c : cases) {
        SCOPED_TRACE(testing::Message() << EVP_PKEY_get_bits(c.key->pkey.get()) << " bits, hash 0x"
                                        << std::hex << c.hash << ", salt " << std::dec << c.salt);
        if (!pairs.count(c.key)) pairs[c.key] = import(c.key->parts);
        const key_pair pair = pairs[c.key];
        const bytes message = bytes_of("salted");
        const bytes digest = ossl_digest(md_of_hash(c.hash), message);
        auto m = mechanism::pss(CKM_RSA_PKCS_PSS, c.hash, mgf_of_hash(c.hash), c.salt);
        const bytes marker = pattern(16, 0xA0);
        script_random(marker);
        const result signature = sign(m, pair.priv, digest);
        if (c.fits) {
            ASSERT_EQ(signature.rv, CKR_OK);
            EXPECT_TRUE(ossl_verify(
                c.key->pkey.get(),
                pss_padding(md_of_hash(c.hash), md_of_hash(c.hash), static_cast<int>(c.salt)),
                digest, signature.out));
            EXPECT_EQ(verify(m, pair.pub, digest, signature.out), CKR_OK);
        } else {
            EXPECT_EQ(signature.rv, CKR_FUNCTION_FAILED);
            // Refused before any salt was asked of the token.
            EXPECT_EQ(next_random(marker.size()), marker);
            const bytes other = ossl_sign(
                c.key->pkey.get(), pss_padding(md_of_hash(c.hash), md_of_hash(c.hash), 0), digest);
            EXPECT_EQ(verify(m, pair.pub, digest, other), CKR_SIGNATURE_INVALID);
        }
    }
}

TEST_F(P11Boundaries, KeyHandlesOutsideTheTokenRange) {
    const key_pair rsa = import(shared_rsa(1024).parts);
    const CK_OBJECT_HANDLE certificate = create(attrs{}
                                                    .ulong(CKA_CLASS, CKO_CERTIFICATE)
                                                    .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                                    .add(CKA_VALUE, {0x30, 0x00}));
    const CK_OBJECT_HANDLE gone = create(rsa_private_template(shared_rsa(1024).parts));
    ASSERT_EQ(p11->C_DestroyObject(session, gone), CKR_OK);
    struct handle_case {
        const char* name;
        CK_OBJECT_HANDLE handle;
        CK_RV expected;
    };
    const handle_case cases[] = {
        {"handle 0", 0, CKR_KEY_HANDLE_INVALID},
        {"handle 65537", 65537, CKR_KEY_HANDLE_INVALID},
        {"the hardware-feature handle", 0x80000000, CKR_KEY_HANDLE_INVALID},
        {"handle 2^64 - 1", ~CK_OBJECT_HANDLE{0}, CKR_KEY_HANDLE_INVALID},
        {"handle 65536, no object", 65536, CKR_KEY_HANDLE_INVALID},
        {"a destroyed key", gone, CKR_KEY_HANDLE_INVALID},
        {"a certificate", certificate, CKR_KEY_HANDLE_INVALID},
    };
    mechanism m(CKM_RSA_PKCS);
    for (const handle_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p11->C_EncryptInit(session, m.get(), c.handle), c.expected);
        EXPECT_EQ(p11->C_DecryptInit(session, m.get(), c.handle), c.expected);
        EXPECT_EQ(p11->C_SignInit(session, m.get(), c.handle), c.expected);
        EXPECT_EQ(p11->C_VerifyInit(session, m.get(), c.handle), c.expected);
    }
    // The mechanism is judged before the handle.
    auto oaep = mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA1);
    EXPECT_EQ(p11->C_SignInit(session, oaep.get(), 0), CKR_MECHANISM_INVALID);
    mechanism hashing(CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(p11->C_EncryptInit(session, hashing.get(), 65537), CKR_MECHANISM_INVALID);
    // A refused init leaves no operation behind.
    mechanism sha(CKM_SHA256);
    EXPECT_EQ(p11->C_DigestInit(session, sha.get()), CKR_OK);
    EXPECT_EQ(p11->C_SignInit(session, m.get(), rsa.priv), CKR_OPERATION_ACTIVE);
}

TEST_F(P11Boundaries, PssAndOaepParameters) {
    const key_pair rsa = import(shared_rsa(2048).parts);
    struct pss_case {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        CK_RV expected;
    };
    const pss_case pss_cases[] = {
        {"SHA-256 mechanism, SHA-1 hash", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA256,
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-1 mechanism, SHA-256 hash", CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA1,
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-512 mechanism, SHA-384 hash", CKM_SHA512_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA512,
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-384 mechanism, SHA-512 hash", CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA384,
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-224 hash", CKM_RSA_PKCS_PSS, sha224_mechanism, CKG_MGF1_SHA256,
         CKR_MECHANISM_PARAM_INVALID},
        {"no hash at all", CKM_RSA_PKCS_PSS, 0, CKG_MGF1_SHA256, CKR_MECHANISM_PARAM_INVALID},
        {"hash a signature mechanism", CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS, CKG_MGF1_SHA256,
         CKR_MECHANISM_PARAM_INVALID},
        {"MGF1 with SHA-224", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA224,
         CKR_MECHANISM_PARAM_INVALID},
        {"no MGF", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, 0, CKR_MECHANISM_PARAM_INVALID},
        {"generic PSS takes any of the four hashes", CKM_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA1,
         CKR_OK},
        {"the mechanism's own hash with another MGF1 hash", CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512,
         CKG_MGF1_SHA1, CKR_OK},
    };
    for (const pss_case& c : pss_cases) {
        SCOPED_TRACE(c.name);
        auto m = mechanism::pss(c.mechanism, c.hash, c.mgf, 20);
        EXPECT_EQ(p11->C_SignInit(session, m.get(), rsa.priv), c.expected);
        if (c.expected == CKR_OK) renew_session();
        EXPECT_EQ(p11->C_VerifyInit(session, m.get(), rsa.pub), c.expected);
        if (c.expected == CKR_OK) renew_session();
    }
    auto pss = mechanism::pss(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20);
    CK_MECHANISM short_block = *pss.get();
    short_block.ulParameterLen = 16;
    EXPECT_EQ(p11->C_SignInit(session, &short_block, rsa.priv), CKR_MECHANISM_PARAM_INVALID);
    short_block.pParameter = nullptr;
    short_block.ulParameterLen = sizeof(CK_RSA_PKCS_PSS_PARAMS);
    EXPECT_EQ(p11->C_VerifyInit(session, &short_block, rsa.pub), CKR_MECHANISM_PARAM_INVALID);

    struct oaep_case {
        const char* name;
        std::function<void(CK_MECHANISM&, CK_RSA_PKCS_OAEP_PARAMS&)> spoil;
        CK_RV expected;
    };
    const oaep_case oaep_cases[] = {
        {"no parameters", [](CK_MECHANISM& m, auto&) { m.pParameter = nullptr; },
         CKR_MECHANISM_PARAM_INVALID},
        {"parameter block too short", [](CK_MECHANISM& m, auto&) { m.ulParameterLen = 32; },
         CKR_MECHANISM_PARAM_INVALID},
        {"source not data-specified", [](auto&, CK_RSA_PKCS_OAEP_PARAMS& p) { p.source = 0; },
         CKR_MECHANISM_PARAM_INVALID},
        {"MGF1 with SHA-224", [](auto&, CK_RSA_PKCS_OAEP_PARAMS& p) { p.mgf = CKG_MGF1_SHA224; },
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-224 hash", [](auto&, CK_RSA_PKCS_OAEP_PARAMS& p) { p.hashAlg = sha224_mechanism; },
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-1 with a label of 2^60 bytes",
         [](auto&, CK_RSA_PKCS_OAEP_PARAMS& p) { p.ulSourceDataLen = CK_ULONG{1} << 60; },
         CKR_MECHANISM_PARAM_INVALID},
        {"a label length without a label",
         [](auto&, CK_RSA_PKCS_OAEP_PARAMS& p) {
             p.pSourceData = nullptr;
             p.ulSourceDataLen = 4;
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-512 hash with MGF1 SHA-1",
         [](auto&, CK_RSA_PKCS_OAEP_PARAMS& p) {
             p.hashAlg = CKM_SHA512;
             p.mgf = CKG_MGF1_SHA1;
         },
         CKR_OK},
    };
    for (const oaep_case& c : oaep_cases) {
        SCOPED_TRACE(c.name);
        auto m = mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA256, bytes_of("label"));
        CK_MECHANISM spoilt = *m.get();
        c.spoil(spoilt, m.oaep_params());
        EXPECT_EQ(p11->C_EncryptInit(session, &spoilt, rsa.pub), c.expected);
        if (c.expected == CKR_OK) renew_session();
        EXPECT_EQ(p11->C_DecryptInit(session, &spoilt, rsa.priv), c.expected);
        if (c.expected == CKR_OK) renew_session();
    }
}

TEST_F(P11Boundaries, UsageBitIsCheckedBeforeTheKeyFamily) {
    const rsa_parts& rsa = shared_rsa(1024).parts;
    const ec_key& ec = shared_ec("P-256");
    const CK_OBJECT_HANDLE rsa_no_usage = create(rsa_private_template(rsa, false, false));
    const CK_OBJECT_HANDLE rsa_public_no_usage = create(rsa_public_template(rsa, false, false));
    const CK_OBJECT_HANDLE ec_no_sign = create(ec_private_template(ec, false));
    const CK_OBJECT_HANDLE ec_signing = create(ec_private_template(ec, true));
    attrs encrypting_ec = ec_public_template(ec, true);
    const CK_OBJECT_HANDLE ec_encrypt = create(std::move(encrypting_ec.flag(CKA_ENCRYPT, true)));
    const CK_OBJECT_HANDLE ec_public_no_usage = create(ec_public_template(ec, false));
    const key_pair rsa_pair = import(rsa);

    enum op { encrypt_op, decrypt_op, sign_op, verify_op };
    struct usage_case {
        const char* name;
        op operation;
        CK_MECHANISM_TYPE mechanism;
        CK_OBJECT_HANDLE key;
        CK_RV expected;
    };
    const usage_case cases[] = {
        {"RSA mechanism, EC key without sign", sign_op, CKM_SHA256_RSA_PKCS, ec_no_sign,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"RSA mechanism, EC key with sign", sign_op, CKM_SHA256_RSA_PKCS, ec_signing,
         CKR_MECHANISM_INVALID},
        {"ECDSA, RSA key without sign", sign_op, CKM_ECDSA, rsa_no_usage,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"ECDSA, RSA key with sign", sign_op, CKM_ECDSA, rsa_pair.priv, CKR_MECHANISM_INVALID},
        {"ECDSA verify, RSA key without verify", verify_op, CKM_ECDSA_SHA256, rsa_public_no_usage,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"ECDSA verify, RSA key with verify", verify_op, CKM_ECDSA_SHA256, rsa_pair.pub,
         CKR_MECHANISM_INVALID},
        {"RSA verify, EC key without verify", verify_op, CKM_RSA_PKCS, ec_public_no_usage,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"encryption, EC key without encrypt", encrypt_op, CKM_RSA_PKCS, ec_public_no_usage,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"encryption, EC key with encrypt", encrypt_op, CKM_RSA_X_509, ec_encrypt,
         CKR_MECHANISM_INVALID},
        {"decryption, RSA key without decrypt", decrypt_op, CKM_RSA_PKCS, rsa_no_usage,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"decryption with a public key", decrypt_op, CKM_RSA_PKCS, rsa_pair.pub,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"signing with a public key", sign_op, CKM_RSA_PKCS, rsa_pair.pub,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.name);
        mechanism m(c.mechanism);
        CK_RV rv = CKR_GENERAL_ERROR;
        switch (c.operation) {
            case encrypt_op: rv = p11->C_EncryptInit(session, m.get(), c.key); break;
            case decrypt_op: rv = p11->C_DecryptInit(session, m.get(), c.key); break;
            case sign_op: rv = p11->C_SignInit(session, m.get(), c.key); break;
            case verify_op: rv = p11->C_VerifyInit(session, m.get(), c.key); break;
        }
        EXPECT_EQ(rv, c.expected);
    }
}

TEST_F(P11Boundaries, SinglePartMechanismsRefuseParts) {
    const rsa_key& key = shared_rsa(1024);
    const key_pair pair = import(key.parts);
    bytes part = pattern(10);
    bytes out(256);
    CK_ULONG length = out.size();

    const mechanism ciphers[] = {mechanism(CKM_RSA_X_509), mechanism(CKM_RSA_PKCS),
                                 mechanism::oaep(CKM_SHA256, CKG_MGF1_SHA256)};
    for (mechanism m : ciphers) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << m.type());
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), pair.pub), CKR_OK);
        EXPECT_EQ(p11->C_EncryptUpdate(session, part.data(), 0, out.data(), &length),
                  CKR_DATA_LEN_RANGE);
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), pair.pub), CKR_OK);  // that error ended it
        EXPECT_EQ(p11->C_EncryptUpdate(session, part.data(), part.size(), out.data(), &length),
                  CKR_FUNCTION_FAILED);
        EXPECT_EQ(p11->C_Encrypt(session, part.data(), part.size(), out.data(), &length),
                  CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), pair.pub), CKR_OK);
        EXPECT_EQ(p11->C_EncryptFinal(session, out.data(), nullptr), CKR_ARGUMENTS_BAD);
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), pair.pub), CKR_OK);
        EXPECT_EQ(p11->C_EncryptFinal(session, out.data(), &length), CKR_FUNCTION_FAILED);
        ASSERT_EQ(p11->C_DecryptInit(session, m.get(), pair.priv), CKR_OK);
        EXPECT_EQ(p11->C_DecryptUpdate(session, part.data(), part.size(), out.data(), &length),
                  CKR_FUNCTION_FAILED);
        EXPECT_EQ(p11->C_Decrypt(session, part.data(), part.size(), out.data(), &length),
                  CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(p11->C_DecryptInit(session, m.get(), pair.priv), CKR_OK);
        EXPECT_EQ(p11->C_DecryptFinal(session, out.data(), &length), CKR_FUNCTION_FAILED);
    }

    const mechanism signers[] = {mechanism(CKM_RSA_PKCS),
                                 mechanism::pss(CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32)};
    bytes digest = ossl_digest(EVP_sha256(), part);
    for (mechanism m : signers) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << m.type());
        ASSERT_EQ(p11->C_SignInit(session, m.get(), pair.priv), CKR_OK);
        EXPECT_EQ(p11->C_SignUpdate(session, digest.data(), digest.size()), CKR_FUNCTION_FAILED);
        EXPECT_EQ(p11->C_SignFinal(session, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(p11->C_VerifyInit(session, m.get(), pair.pub), CKR_OK);
        EXPECT_EQ(p11->C_VerifyUpdate(session, digest.data(), digest.size()), CKR_FUNCTION_FAILED);
        EXPECT_EQ(p11->C_VerifyFinal(session, out.data(), 128), CKR_OPERATION_NOT_INITIALIZED);
    }
}

}  // namespace
}  // namespace kr::p11_it
