// Limits and refusals of the mechanisms, as tables: message lengths at the
// edge of each padding, salt lengths, key handles, mechanism parameters,
// the usage bit against the key family, and which mechanisms refuse to
// work in parts.
#include <functional>
#include <map>

#include "crypto_harness.h"
#include "pkcs11/vendor_functions.h"

namespace kr::p11_it {
namespace {

// Uses CryptoTest's session, token and helpers unchanged.
class P11Boundaries : public CryptoTest {};

// PKCS#1 v1.5 needs at least 11 bytes of padding, so a k-byte modulus carries at most k − 11
// bytes: 117 for k = 128, 245 for k = 256 and 118 for k = 129.
TEST_F(P11Boundaries, Pkcs1v15CarriesAtMostKMinus11Bytes) {
    for (const rsa_key* k : {&shared_rsa(1024), &shared_rsa(2048), &rfc_example_key(7)}) {
        const rsa_key& key = *k;
        const std::size_t size = key.parts.n.size();
        SCOPED_TRACE(testing::Message() << "k = " << size);
        const key_pair pair = import(key.parts);
        mechanism m(CKM_RSA_PKCS);

        // The longest message must survive encryption under the token and decryption by OpenSSL.
        // The signature must also equal OpenSSL's, since v1.5 signing is deterministic.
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
        // Encryption answers the size query with OK and k even for data that is too long; the
        // length is only judged on the call that writes.
        CK_ULONG length = 0;
        EXPECT_EQ(p11->C_Encrypt(session, too_long.data(), too_long.size(), nullptr, &length),
                  CKR_OK);
        EXPECT_EQ(length, size);
        bytes out(length);
        EXPECT_EQ(p11->C_Encrypt(session, too_long.data(), too_long.size(), out.data(), &length),
                  CKR_DATA_LEN_RANGE);
        // ...signing refuses already the query.
        ASSERT_EQ(p11->C_SignInit(session, m.get(), pair.priv), CKR_OK);
        // Signing checks the data length already on the size query.
        EXPECT_EQ(p11->C_Sign(session, too_long.data(), too_long.size(), nullptr, &length),
                  CKR_DATA_LEN_RANGE);
        // An over-long message is refused by length before the signature is looked at.
        EXPECT_EQ(verify(m, pair.pub, too_long, signature.out), CKR_DATA_LEN_RANGE);
    }
}

// OAEP overhead is 2·hLen + 2: 42 for SHA-1, 66 for SHA-256, 98 for SHA-384 and 130 for SHA-512.
// At 1024 bits with SHA-512 this exceeds k = 128, so that case takes the branch below.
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
            // The longest message is k − overhead, e.g. 256 − 66 = 190 bytes for 2048 bits with
            // SHA-256; one byte more is refused.
            const bytes longest = pattern(size - overhead, 5);
            const result ciphertext = encrypt(m, pair.pub, longest);
            ASSERT_EQ(ciphertext.rv, CKR_OK);
            EXPECT_EQ(ossl_decrypt(key.pkey.get(), reference, ciphertext.out).message, longest);
            EXPECT_EQ(encrypt(m, pair.pub, pattern(size - overhead + 1)).rv, CKR_DATA_LEN_RANGE);

            // Decryption wants exactly k bytes in and room for k bytes out.
            bytes valid = ossl_encrypt(key.pkey.get(), reference, pattern(3));
            // Input one byte short of k is reported as invalid data, while one byte over k is
            // reported as a length error.
            bytes shorter(valid.begin() + 1, valid.end());
            EXPECT_EQ(decrypt(m, pair.priv, shorter).rv, CKR_ENCRYPTED_DATA_INVALID);
            EXPECT_EQ(decrypt(m, pair.priv, concat(valid, {0x00})).rv,
                      CKR_ENCRYPTED_DATA_LEN_RANGE);
            ASSERT_EQ(p11->C_DecryptInit(session, m.get(), pair.priv), CKR_OK);
            // The output buffer must hold k bytes even though the plaintext is 3 bytes. The
            // refused call reports k, and a retry with a k-byte buffer succeeds, setting length to
            // the true plaintext size.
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

// PSS needs salt + hLen + 2 ≤ emLen, where emLen is ⌈(modBits − 1)/8⌉. For 1024 bits with SHA-512
// the salt is at most 128 − 64 − 2 = 62; for 1031 bits with SHA-1 it is 129 − 20 − 2 = 107. The
// two huge salts make the sum wrap: ~0 − 30 + 32 + 2 becomes 3.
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
    // Imports each key once and reuses its pair for every case that names it.
    std::map<const rsa_key*, key_pair> pairs;
    for (const salt_case& c : cases) {
        SCOPED_TRACE(testing::Message() << EVP_PKEY_get_bits(c.key->pkey.get()) << " bits, hash 0x"
                                        << std::hex << c.hash << ", salt " << std::dec << c.salt);
        if (!pairs.count(c.key)) pairs[c.key] = import(c.key->parts);
        const key_pair pair = pairs[c.key];
        const bytes message = bytes_of("salted");
        const bytes digest = ossl_digest(md_of_hash(c.hash), message);
        auto m = mechanism::pss(CKM_RSA_PKCS_PSS, c.hash, mgf_of_hash(c.hash), c.salt);
        // A recognisable 16-byte marker is queued as the next random bytes, so a refused case can
        // show that no salt was drawn.
        const bytes marker = pattern(16, 0xA0);
        script_random(marker);
        // CKM_RSA_PKCS_PSS signs a precomputed digest, so the digest rather than the message goes
        // in.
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
            // A valid signature with salt 0 is refused with SIGNATURE_INVALID, not an init error,
            // so verification starts with the oversized salt and then rejects the signature.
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
    // A created and then destroyed key gives a handle number that once held a key.
    const CK_OBJECT_HANDLE gone = create(rsa_private_template(shared_rsa(1024).parts));
    ASSERT_EQ(p11->C_DestroyObject(session, gone), CKR_OK);
    struct handle_case {
        const char* name;
        CK_OBJECT_HANDLE handle;
        CK_RV expected;
    };
    // Handle 0, 65537, the top bit and all ones lie outside the handles used for objects. 65536 is
    // in range but empty. The certificate exists but is not a key, and is refused the same way.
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
    // Both inits use handles that would also be refused, so MECHANISM_INVALID shows the mechanism
    // is checked before the handle.
    EXPECT_EQ(p11->C_SignInit(session, oaep.get(), 0), CKR_MECHANISM_INVALID);
    mechanism hashing(CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(p11->C_EncryptInit(session, hashing.get(), 65537), CKR_MECHANISM_INVALID);
    // A refused init leaves no operation behind.
    mechanism sha(CKM_SHA256);
    // DigestInit succeeding shows that none of the refused inits left an operation active;
    // SignInit is then refused because the digest operation is.
    EXPECT_EQ(p11->C_DigestInit(session, sha.get()), CKR_OK);
    EXPECT_EQ(p11->C_SignInit(session, m.get(), rsa.priv), CKR_OPERATION_ACTIVE);
}

// A hash-specific PSS mechanism accepts only its own hash as hashAlg. SHA-224, a zero hash, a
// non-hash mechanism, MGF1 with SHA-224 and a zero MGF are refused. The generic mechanism takes
// any of the four hashes, and the MGF1 hash may differ from the signing hash.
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
        // After a successful init the session is renewed so that the next init does not meet the
        // operation this one started.
        if (c.expected == CKR_OK) renew_session();
        EXPECT_EQ(p11->C_VerifyInit(session, m.get(), rsa.pub), c.expected);
        if (c.expected == CKR_OK) renew_session();
    }
    auto pss = mechanism::pss(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20);
    // A copy of the valid mechanism is spoilt in place: first a parameter length of 16, shorter
    // than the PSS parameter block, then a null pointer with the right length.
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
             // A label length of 4 with no label pointer is refused before anything is read from
             // it.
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
        // The base is OAEP with a SHA-1 hash, MGF1 with SHA-256 and a five-byte label, which is
        // valid on its own, so each refusal comes from the single spoilt field.
        auto m = mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA256, bytes_of("label"));
        CK_MECHANISM spoilt = *m.get();
        c.spoil(spoilt, m.oaep_params());
        EXPECT_EQ(p11->C_EncryptInit(session, &spoilt, rsa.pub), c.expected);
        if (c.expected == CKR_OK) renew_session();
        EXPECT_EQ(p11->C_DecryptInit(session, &spoilt, rsa.priv), c.expected);
        if (c.expected == CKR_OK) renew_session();
    }
}

// A key whose usage flag forbids the operation gets KEY_FUNCTION_NOT_PERMITTED even when the
// mechanism belongs to the other key family. Only a key that allows the operation reaches the
// family check and gets MECHANISM_INVALID.
TEST_F(P11Boundaries, UsageBitIsCheckedBeforeTheKeyFamily) {
    const rsa_parts& rsa = shared_rsa(1024).parts;
    const ec_key& ec = shared_ec("P-256");
    const CK_OBJECT_HANDLE rsa_no_usage = create(rsa_private_template(rsa, false, false));
    const CK_OBJECT_HANDLE rsa_public_no_usage = create(rsa_public_template(rsa, false, false));
    const CK_OBJECT_HANDLE ec_no_sign = create(ec_private_template(ec, false));
    const CK_OBJECT_HANDLE ec_signing = create(ec_private_template(ec, true));
    attrs encrypting_ec = ec_public_template(ec, true);
    // An EC public key that allows encryption, so the CKM_RSA_X_509 case below is refused by
    // family, not by usage.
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
    // rv starts as CKR_GENERAL_ERROR, so a case whose operation matches no branch fails its check.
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

// For these single-part mechanisms every update or final call fails and ends the operation, which
// is why each check re-initialises first. The ASSERT on each init also shows that the failure
// before it left no operation active.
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
        // A zero-length part is refused as DATA_LEN_RANGE, while a part with data gets
        // FUNCTION_FAILED; both end the operation.
        EXPECT_EQ(p11->C_EncryptUpdate(session, part.data(), 0, out.data(), &length),
                  CKR_DATA_LEN_RANGE);
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), pair.pub), CKR_OK);  // that error ended it
        EXPECT_EQ(p11->C_EncryptUpdate(session, part.data(), part.size(), out.data(), &length),
                  CKR_FUNCTION_FAILED);
        EXPECT_EQ(p11->C_Encrypt(session, part.data(), part.size(), out.data(), &length),
                  CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), pair.pub), CKR_OK);
        // A null length pointer is refused as bad arguments, and the successful init that follows
        // shows that this too ended the operation.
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
    // The same holds for signing and verifying: the refused update ends the operation, so the
    // final call finds none.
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

// Raw RSA in parts is held to k bytes in total; a refused part sends
// nothing and, like any failed update, ends the operation.
TEST_F(P11Boundaries, RawRsaPartsAreHeldToTheModulusLength) {
    const rsa_key& key = shared_rsa(2048);
    const key_pair pair = import(key.parts);
    mechanism m(CKM_RSA_X_509);
    struct parts_case {
        const char* name;
        std::vector<std::size_t> parts;
        bool fits;
    };
    const parts_case cases[] = {
        {"128 + 128 bytes", {128, 128}, true},
        {"1 + 255 bytes", {1, 255}, true},
        {"200 + 200 bytes", {200, 200}, false},
        {"256 + 1 bytes", {256, 1}, false},
        {"100 + 100 + 57 bytes", {100, 100, 57}, false},
    };
    for (const parts_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> parts;
        bytes whole;
        for (std::size_t n : c.parts) {
            // Each part is filled from a different start value, so the concatenated whole depends
            // on the order of the parts.
            parts.push_back(pattern(n, static_cast<std::uint8_t>(parts.size() + 1)));
            whole = concat(whole, parts.back());
        }
        if (c.fits) {
            const result signature = sign_parts(m, pair.priv, parts);
            ASSERT_EQ(signature.rv, CKR_OK);
            // Raw RSA over the concatenated parts must equal OpenSSL's unpadded private operation
            // on the whole.
            EXPECT_EQ(signature.out, ossl_sign(key.pkey.get(), no_padding(), whole));
            EXPECT_EQ(verify_parts(m, pair.pub, parts, signature.out), CKR_OK);
            continue;
        }
        for (const bool signing : {true, false}) {
            SCOPED_TRACE(signing ? "sign" : "verify");
            ASSERT_EQ(signing ? p11->C_SignInit(session, m.get(), pair.priv)
                              : p11->C_VerifyInit(session, m.get(), pair.pub),
                      CKR_OK);
            // Every part except the last is accepted, because the running total is still within k.
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                ASSERT_EQ(signing ? p11->C_SignUpdate(session, parts[i].data(), parts[i].size())
                                  : p11->C_VerifyUpdate(session, parts[i].data(), parts[i].size()),
                          CKR_OK);
            }
            bytes& last = parts.back();
            // The transfer counter of the emulated device must not move across the refused part:
            // the check is done on the host.
            const std::uint64_t before = token.device().transfer_count();
            EXPECT_EQ(signing ? p11->C_SignUpdate(session, last.data(), last.size())
                              : p11->C_VerifyUpdate(session, last.data(), last.size()),
                      CKR_DATA_LEN_RANGE);
            EXPECT_EQ(token.device().transfer_count(), before);
            bytes out(256);
            CK_ULONG length = out.size();
            // The refused part ended the operation, so the final call has nothing to finish.
            EXPECT_EQ(signing ? p11->C_SignFinal(session, out.data(), &length)
                              : p11->C_VerifyFinal(session, out.data(), out.size()),
                      CKR_OPERATION_NOT_INITIALIZED);
        }
    }
}

// C_SignFinal and C_VerifyFinal without any data: the mechanisms that sign
// the data itself refuse as C_Sign refuses empty data, and send nothing; the
// hash-then-sign mechanisms sign the empty message.
TEST_F(P11Boundaries, FinishingWithoutDataSignsOnlyWhatIsHashed) {
    const rsa_key& rsa = shared_rsa(2048);
    const key_pair rsa_pair = import(rsa.parts);
    const key_pair ec_pair = import(shared_ec("P-256"));
    struct final_case {
        mechanism m;
        bool ec;
        bool signs_empty_message;
    };
    final_case cases[] = {
        {mechanism(CKM_RSA_X_509), false, false},
        {mechanism(CKM_RSA_PKCS), false, false},
        {mechanism(CKM_ECDSA), true, false},
        {mechanism(CKM_SHA256_RSA_PKCS), false, true},
        {mechanism(CKM_ECDSA_SHA256), true, true},
        {mechanism::pss(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32), false, true},
    };
    for (final_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << c.m.type());
        const key_pair& pair = c.ec ? ec_pair : rsa_pair;
        if (c.signs_empty_message) {
            const result signature = sign_parts(c.m, pair.priv, {});
            ASSERT_EQ(signature.rv, CKR_OK);
            EXPECT_EQ(verify_parts(c.m, pair.pub, {}, signature.out), CKR_OK);
            EXPECT_EQ(verify(c.m, pair.pub, bytes_of("x"), signature.out), CKR_SIGNATURE_INVALID);
            continue;
        }
        // Counting device transfers from here shows that the size query and both refusals stay on
        // the host.
        ASSERT_EQ(p11->C_SignInit(session, c.m.get(), pair.priv), CKR_OK);
        const std::uint64_t before = token.device().transfer_count();
        // The size query is a length answer and keeps the operation...
        CK_ULONG length = 0;
        EXPECT_EQ(p11->C_SignFinal(session, nullptr, &length), CKR_OK);
        // The buffer takes the size that the query reported, so the refusal below is about the
        // empty data, not about room.
        bytes out(length);
        // ...the signing call is refused, which ends it.
        EXPECT_EQ(p11->C_SignFinal(session, out.data(), &length), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(p11->C_SignFinal(session, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(token.device().transfer_count(), before);
        ASSERT_EQ(p11->C_VerifyInit(session, c.m.get(), pair.pub), CKR_OK);
        const std::uint64_t verify_before = token.device().transfer_count();
        // Verification with no data is refused at once and ends the operation, as signing did.
        EXPECT_EQ(p11->C_VerifyFinal(session, out.data(), out.size()), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(p11->C_VerifyFinal(session, out.data(), out.size()),
                  CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(token.device().transfer_count(), verify_before);
        // With data the mechanism works as before.
        const result signature = sign(c.m, pair.priv, pattern(20));
        ASSERT_EQ(signature.rv, CKR_OK);
        EXPECT_EQ(verify(c.m, pair.pub, pattern(20), signature.out), CKR_OK);
    }
}

// Every CK_ULONG length and count of the function list and of the vendor
// functions, at 2^63 and at 2^64 - 1, with a small real buffer behind it.
// A length or count that describes input is refused before anything is
// read past the buffer or sent to the token; a capacity or a maximum only
// bounds what is written, which is what the call needs.
TEST_F(P11Boundaries, ImpossibleLengthsAndCountsAreRefused) {
    // Each row runs at two impossible values of one length or count. Input lengths must be refused
    // before reading past the small buffers here, and rows marked unsent must not reach the token.
    const key_pair rsa = import(shared_rsa(2048).parts);
    const key_pair ec = import(shared_ec("P-256"));
    bytes small = pattern(64);
    bytes out(512);
    // 256 bytes for the ciphertext row, so only the capacity varies there.
    bytes ciphertext = pattern(256, 1);  // below any 2048-bit modulus
    CK_UTF8CHAR pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    CK_UTF8CHAR label[32];
    // The token label for C_InitToken is a 32-byte field padded with spaces, not a terminated
    // string.
    std::memset(label, ' ', sizeof label);
    CK_ATTRIBUTE one_attribute[1] = {{CKA_LABEL, nullptr, 0}};
    CK_OBJECT_HANDLE handles[8] = {};
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG length = 0;

    // Starting an operation, and the login states some calls need.
    const auto start_with = [&](CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR,
                                              CK_OBJECT_HANDLE),
                                mechanism m, CK_OBJECT_HANDLE key) {
        // The returned step copies init, the mechanism and the key, so it can be stored in a row
        // and run later; it is mutable so the copied mechanism can be used through m.get().
        return [=, this]() mutable { ASSERT_EQ(init(session, m.get(), key), CKR_OK); };
    };
    const auto sign_init = [&](CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        return start_with(p11->C_SignInit, mechanism(type), key);
    };
    const auto verify_init = [&](CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        return start_with(p11->C_VerifyInit, mechanism(type), key);
    };
    // encrypt_init uses PKCS#1 v1.5 with the public key, and decrypt_init uses raw RSA with the
    // private key.
    const auto encrypt_init = start_with(p11->C_EncryptInit, mechanism(CKM_RSA_PKCS), rsa.pub);
    const auto decrypt_init = start_with(p11->C_DecryptInit, mechanism(CKM_RSA_X_509), rsa.priv);
    const auto digest_init = [&] {
        CK_MECHANISM m{CKM_SHA256, nullptr, 0};
        ASSERT_EQ(p11->C_DigestInit(session, &m), CKR_OK);
    };
    // The keeper session is read-write, so the security officer can log in
    // beside it and the test's session objects stay.
    const auto as_so = [&] {
        // The user is logged out first, because the security officer can only log in while no one
        // is.
        ASSERT_EQ(p11->C_Logout(session), CKR_OK);
        ASSERT_EQ(p11->C_Login(session, CKU_SO, utf8(so_pin), so_pin.size()), CKR_OK);
    };
    const auto as_user_again = [&] {
        ASSERT_EQ(p11->C_Logout(session), CKR_OK);
        login();
    };
    const auto logged_out = [&] { ASSERT_EQ(p11->C_Logout(session), CKR_OK); };
    // C_InitToken and C_FactoryResetToken need the token without sessions. reopen then opens
    // session and keeper again, points object_session at keeper and logs in, so later rows find
    // the same set-up.
    const auto no_sessions = [&] { ASSERT_EQ(p11->C_CloseAllSessions(slot), CKR_OK); };
    const auto reopen = [&] {
        session = open_session();
        keeper = open_session();
        object_session = keeper;
        login();
    };
    // The label points at the 64-byte buffer, but its declared length is v. The pair is returned
    // by value, so pParameter still points at the lambda's own params, which no longer exist;
    // callers repoint it at their copy, as the two OAEP rows do.
    const auto oaep_with_label_length = [&](CK_ULONG v) {
        auto m = mechanism::oaep(CKM_SHA256, CKG_MGF1_SHA256);
        CK_MECHANISM spoilt = *m.get();
        CK_RSA_PKCS_OAEP_PARAMS params = m.oaep_params();
        params.pSourceData = small.data();
        params.ulSourceDataLen = v;
        spoilt.pParameter = &params;
        return std::pair{spoilt, params};
    };

    using step = std::function<void()>;
    // unsent rows require the device transfer count to stay the same; may_send rows are allowed to
    // talk to the token.
    enum token_use { unsent, may_send };
    struct sweep_row {
        const char* name;
        step setup;
        std::function<CK_RV(CK_ULONG)> call;
        CK_RV expected;
        token_use sending;
        step teardown;
    };
    const step none = [] {};
    const sweep_row rows[] = {
        // Slots and tokens.
        {"C_GetSlotList count", none,
         [&](CK_ULONG v) {
             // For C_GetSlotList the count is a capacity: four real slots suffice for the one slot
             // returned, and length is set to 1.
             CK_SLOT_ID slots[4];
             length = v;
             const CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &length);
             EXPECT_EQ(length, 1u);
             return rv;
         },
         CKR_OK, may_send, none},
        {"C_GetMechanismList count", none,
         [&](CK_ULONG v) {
             // The 32-entry list has room for the 21 mechanisms reported.
             CK_MECHANISM_TYPE list[32];
             length = v;
             const CK_RV rv = p11->C_GetMechanismList(slot, list, &length);
             EXPECT_EQ(length, 21u);
             return rv;
         },
         CKR_OK, may_send, none},
        // PINs.
        {"C_InitPIN PIN length", as_so,
         [&](CK_ULONG v) { return p11->C_InitPIN(session, pin, v); }, CKR_PIN_LEN_RANGE, unsent,
         as_user_again},
        {"C_SetPIN old PIN length", none,
         [&](CK_ULONG v) { return p11->C_SetPIN(session, pin, v, pin, 8); }, CKR_PIN_LEN_RANGE,
         unsent, none},
        {"C_SetPIN new PIN length", none,
         [&](CK_ULONG v) { return p11->C_SetPIN(session, pin, 8, pin, v); }, CKR_PIN_LEN_RANGE,
         unsent, none},
        {"C_Login PIN length", logged_out,
         [&](CK_ULONG v) { return p11->C_Login(session, CKU_USER, pin, v); }, CKR_GENERAL_ERROR,
         unsent, [&] { login(); }},
        // Operation state.
        {"C_GetOperationState capacity", none,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_GetOperationState(session, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_SetOperationState length", none,
         [&](CK_ULONG v) { return p11->C_SetOperationState(session, out.data(), v, 0, 0); },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        // Objects.
        {"C_CreateObject count", none,
         [&](CK_ULONG v) { return p11->C_CreateObject(session, one_attribute, v, &handle); },
         CKR_ARGUMENTS_BAD, unsent, none},
        {"C_CopyObject count", none,
         [&](CK_ULONG v) { return p11->C_CopyObject(session, rsa.pub, one_attribute, v, &handle); },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_GetAttributeValue count", none,
         [&](CK_ULONG v) { return p11->C_GetAttributeValue(session, rsa.pub, one_attribute, v); },
         CKR_ARGUMENTS_BAD, unsent, none},
        {"C_SetAttributeValue count", none,
         [&](CK_ULONG v) { return p11->C_SetAttributeValue(session, rsa.pub, one_attribute, v); },
         CKR_ARGUMENTS_BAD, unsent, none},
        {"C_FindObjectsInit count", none,
         [&](CK_ULONG v) { return p11->C_FindObjectsInit(session, one_attribute, v); },
         CKR_ARGUMENTS_BAD, unsent, none},
        {"C_FindObjects maximum",
         [&] {
             // Exactly one EC public key exists, the imported one. The maximum only bounds how
             // many handles are written, so an impossible maximum still returns that single
             // handle.
             CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
             CK_KEY_TYPE type = CKK_EC;
             CK_ATTRIBUTE search[2] = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_KEY_TYPE, &type, sizeof type}};
             ASSERT_EQ(p11->C_FindObjectsInit(session, search, 2), CKR_OK);
         },
         [&](CK_ULONG v) {
             const CK_RV rv = p11->C_FindObjects(session, handles, v, &length);
             EXPECT_EQ(length, 1u);
             EXPECT_EQ(handles[0], ec.pub);
             return rv;
         },
         CKR_OK, may_send, [&] { EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK); }},
        // Encryption.
        {"C_EncryptInit OAEP label length", none,
         [&](CK_ULONG v) {
             // OAEP label length at init: refused as a parameter error, and marked may_send.
             auto [m, params] = oaep_with_label_length(v);
             m.pParameter = &params;
             return p11->C_EncryptInit(session, &m, rsa.pub);
         },
         CKR_MECHANISM_PARAM_INVALID, may_send, none},
        {"C_Encrypt data length", encrypt_init,
         [&](CK_ULONG v) {
             // An input length past the 64-byte buffer is refused as DATA_LEN_RANGE, and nothing
             // is sent.
             length = out.size();
             return p11->C_Encrypt(session, small.data(), v, out.data(), &length);
         },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_Encrypt capacity", encrypt_init,
         [&](CK_ULONG v) {
             // An impossible capacity only bounds the write, so encrypting 10 bytes succeeds and
             // length is set to k = 256.
             length = v;
             const CK_RV rv = p11->C_Encrypt(session, small.data(), 10, out.data(), &length);
             EXPECT_EQ(length, 256u);
             return rv;
         },
         CKR_OK, may_send, none},
        {"C_EncryptUpdate part length", encrypt_init,
         [&](CK_ULONG v) {
             // Update on single-part PKCS#1 fails, whatever the length, without sending anything.
             length = out.size();
             return p11->C_EncryptUpdate(session, small.data(), v, out.data(), &length);
         },
         CKR_FUNCTION_FAILED, unsent, none},
        {"C_EncryptUpdate capacity", encrypt_init,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_EncryptUpdate(session, small.data(), 10, out.data(), &length);
         },
         CKR_FUNCTION_FAILED, unsent, none},
        {"C_EncryptFinal capacity", encrypt_init,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_EncryptFinal(session, out.data(), &length);
         },
         CKR_FUNCTION_FAILED, unsent, none},
        // Decryption.
        {"C_DecryptInit OAEP label length", none,
         [&](CK_ULONG v) {
             auto [m, params] = oaep_with_label_length(v);
             m.pParameter = &params;
             return p11->C_DecryptInit(session, &m, rsa.priv);
         },
         CKR_MECHANISM_PARAM_INVALID, may_send, none},
        {"C_Decrypt data length", decrypt_init,
         [&](CK_ULONG v) {
             length = out.size();
             // For decryption an impossible input length is reported as ENCRYPTED_DATA_LEN_RANGE.
             return p11->C_Decrypt(session, small.data(), v, out.data(), &length);
         },
         CKR_ENCRYPTED_DATA_LEN_RANGE, unsent, none},
        {"C_Decrypt capacity", decrypt_init,
         [&](CK_ULONG v) {
             length = v;
             // The 256-byte ciphertext fits the 2048-bit key, so raw decryption succeeds and
             // writes k = 256 bytes into the 512-byte buffer.
             const CK_RV rv = p11->C_Decrypt(session, ciphertext.data(), ciphertext.size(),
                                             out.data(), &length);
             EXPECT_EQ(length, 256u);
             return rv;
         },
         CKR_OK, may_send, none},
        {"C_DecryptUpdate part length", decrypt_init,
         [&](CK_ULONG v) {
             length = out.size();
             return p11->C_DecryptUpdate(session, small.data(), v, out.data(), &length);
         },
         CKR_FUNCTION_FAILED, unsent, none},
        {"C_DecryptUpdate capacity", decrypt_init,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_DecryptUpdate(session, small.data(), 10, out.data(), &length);
         },
         CKR_FUNCTION_FAILED, unsent, none},
        {"C_DecryptFinal capacity", decrypt_init,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_DecryptFinal(session, out.data(), &length);
         },
         CKR_FUNCTION_FAILED, unsent, none},
        // Digests.
        {"C_Digest data length", digest_init,
         [&](CK_ULONG v) {
             // A digest input length past the buffer is refused as bad arguments.
             length = out.size();
             return p11->C_Digest(session, small.data(), v, out.data(), &length);
         },
         CKR_ARGUMENTS_BAD, unsent, none},
        {"C_Digest capacity", digest_init,
         [&](CK_ULONG v) {
             length = v;
             // SHA-256 gives 32 bytes, and these rows are marked unsent, so digests never reach
             // the token.
             const CK_RV rv = p11->C_Digest(session, small.data(), 10, out.data(), &length);
             EXPECT_EQ(length, 32u);
             return rv;
         },
         CKR_OK, unsent, none},
        {"C_DigestUpdate part length", digest_init,
         [&](CK_ULONG v) { return p11->C_DigestUpdate(session, small.data(), v); },
         CKR_ARGUMENTS_BAD, unsent, none},
        {"C_DigestFinal capacity", digest_init,
         [&](CK_ULONG v) {
             length = v;
             const CK_RV rv = p11->C_DigestFinal(session, out.data(), &length);
             EXPECT_EQ(length, 32u);
             return rv;
         },
         CKR_OK, unsent, none},
        // Signatures.
        {"C_Sign data length, raw RSA", sign_init(CKM_RSA_X_509, rsa.priv),
         [&](CK_ULONG v) {
             // Raw RSA and raw ECDSA both refuse an impossible data length before signing, as
             // DATA_LEN_RANGE.
             length = out.size();
             return p11->C_Sign(session, small.data(), v, out.data(), &length);
         },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_Sign data length, raw ECDSA", sign_init(CKM_ECDSA, ec.priv),
         [&](CK_ULONG v) {
             length = out.size();
             return p11->C_Sign(session, small.data(), v, out.data(), &length);
         },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_Sign capacity", sign_init(CKM_RSA_PKCS, rsa.priv),
         [&](CK_ULONG v) {
             length = v;
             // PKCS#1 v1.5 signing of 10 bytes succeeds and writes 256 bytes.
             const CK_RV rv = p11->C_Sign(session, small.data(), 10, out.data(), &length);
             EXPECT_EQ(length, 256u);
             return rv;
         },
         CKR_OK, may_send, none},
        {"C_SignUpdate part length, raw RSA", sign_init(CKM_RSA_X_509, rsa.priv),
         [&](CK_ULONG v) { return p11->C_SignUpdate(session, small.data(), v); },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_SignUpdate part length, SHA-256 with RSA", sign_init(CKM_SHA256_RSA_PKCS, rsa.priv),
         [&](CK_ULONG v) { return p11->C_SignUpdate(session, small.data(), v); },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_SignFinal capacity", sign_init(CKM_SHA256_RSA_PKCS, rsa.priv),
         [&](CK_ULONG v) {
             length = v;
             // With no update before it, the final signs the empty SHA-256 message, which gives a
             // 256-byte signature.
             const CK_RV rv = p11->C_SignFinal(session, out.data(), &length);
             EXPECT_EQ(length, 256u);
             return rv;
         },
         CKR_OK, may_send, none},
        {"C_SignRecover data length", none,
         [&](CK_ULONG v) {
             length = out.size();
             return p11->C_SignRecover(session, small.data(), v, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_SignRecover capacity", none,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_SignRecover(session, small.data(), 10, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        // Verification.
        {"C_Verify data length", verify_init(CKM_RSA_PKCS, rsa.pub),
         [&](CK_ULONG v) { return p11->C_Verify(session, small.data(), v, out.data(), 256); },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_Verify signature length", verify_init(CKM_RSA_PKCS, rsa.pub),
         [&](CK_ULONG v) { return p11->C_Verify(session, small.data(), 10, out.data(), v); },
         CKR_SIGNATURE_LEN_RANGE, unsent, none},
        {"C_VerifyUpdate part length, raw RSA", verify_init(CKM_RSA_X_509, rsa.pub),
         [&](CK_ULONG v) { return p11->C_VerifyUpdate(session, small.data(), v); },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_VerifyUpdate part length, ECDSA with SHA-256", verify_init(CKM_ECDSA_SHA256, ec.pub),
         [&](CK_ULONG v) { return p11->C_VerifyUpdate(session, small.data(), v); },
         CKR_DATA_LEN_RANGE, unsent, none},
        {"C_VerifyFinal signature length",
         [&] {
             // The step built by verify_init is called at once, and then 10 bytes are fed in, so
             // the final call has data and only its signature length is wrong.
             verify_init(CKM_RSA_X_509, rsa.pub)();
             ASSERT_EQ(p11->C_VerifyUpdate(session, small.data(), 10), CKR_OK);
         },
         [&](CK_ULONG v) { return p11->C_VerifyFinal(session, out.data(), v); },
         CKR_ARGUMENTS_BAD, unsent, none},
        {"C_VerifyRecover signature length", none,
         [&](CK_ULONG v) {
             length = out.size();
             // Unsupported functions answer CKR_FUNCTION_NOT_SUPPORTED for any length and send
             // nothing.
             return p11->C_VerifyRecover(session, out.data(), v, small.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_VerifyRecover capacity", none,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_VerifyRecover(session, out.data(), 256, small.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        // The dual-function updates.
        {"C_DigestEncryptUpdate part length", none,
         [&](CK_ULONG v) {
             length = out.size();
             return p11->C_DigestEncryptUpdate(session, small.data(), v, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_DigestEncryptUpdate capacity", none,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_DigestEncryptUpdate(session, small.data(), 10, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_DecryptDigestUpdate part length", none,
         [&](CK_ULONG v) {
             length = out.size();
             return p11->C_DecryptDigestUpdate(session, small.data(), v, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_DecryptDigestUpdate capacity", none,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_DecryptDigestUpdate(session, small.data(), 10, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_SignEncryptUpdate part length", none,
         [&](CK_ULONG v) {
             length = out.size();
             return p11->C_SignEncryptUpdate(session, small.data(), v, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_SignEncryptUpdate capacity", none,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_SignEncryptUpdate(session, small.data(), 10, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_DecryptVerifyUpdate part length", none,
         [&](CK_ULONG v) {
             length = out.size();
             return p11->C_DecryptVerifyUpdate(session, small.data(), v, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_DecryptVerifyUpdate capacity", none,
         [&](CK_ULONG v) {
             length = v;
             return p11->C_DecryptVerifyUpdate(session, small.data(), 10, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        // Key management.
        {"C_GenerateKey count", none,
         [&](CK_ULONG v) {
             // The key-management functions, which need no setup, all refuse as not supported.
             mechanism m(CKM_RSA_PKCS);
             return p11->C_GenerateKey(session, m.get(), one_attribute, v, &handle);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_GenerateKeyPair public count", none,
         [&](CK_ULONG v) {
             mechanism m(CKM_RSA_PKCS);
             return p11->C_GenerateKeyPair(session, m.get(), one_attribute, v, one_attribute, 1,
                                           &handle, &handle);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_GenerateKeyPair private count", none,
         [&](CK_ULONG v) {
             mechanism m(CKM_RSA_PKCS);
             return p11->C_GenerateKeyPair(session, m.get(), one_attribute, 1, one_attribute, v,
                                           &handle, &handle);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_WrapKey capacity", none,
         [&](CK_ULONG v) {
             mechanism m(CKM_RSA_PKCS);
             length = v;
             return p11->C_WrapKey(session, m.get(), rsa.pub, rsa.priv, out.data(), &length);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_UnwrapKey wrapped length", none,
         [&](CK_ULONG v) {
             mechanism m(CKM_RSA_PKCS);
             return p11->C_UnwrapKey(session, m.get(), rsa.priv, small.data(), v, one_attribute,
                                     1, &handle);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_UnwrapKey count", none,
         [&](CK_ULONG v) {
             mechanism m(CKM_RSA_PKCS);
             return p11->C_UnwrapKey(session, m.get(), rsa.priv, small.data(), 10, one_attribute,
                                     v, &handle);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        {"C_DeriveKey count", none,
         [&](CK_ULONG v) {
             mechanism m(CKM_ECDSA);
             return p11->C_DeriveKey(session, m.get(), ec.priv, one_attribute, v, &handle);
         },
         CKR_FUNCTION_NOT_SUPPORTED, unsent, none},
        // Random bytes.
        {"C_SeedRandom seed length", none,
         [&](CK_ULONG v) { return p11->C_SeedRandom(session, small.data(), v); },
         CKR_RANDOM_SEED_NOT_SUPPORTED, unsent, none},
        {"C_GenerateRandom length", none,
         [&](CK_ULONG v) {
             // An impossible length is refused, and the 64-byte canary must come back unchanged,
             // so not one byte was written.
             bytes canary(64, 0xC5);
             const CK_RV rv = p11->C_GenerateRandom(session, canary.data(), v);
             EXPECT_EQ(canary, bytes(64, 0xC5));  // nothing written
             return rv;
         },
         CKR_ARGUMENTS_BAD, unsent, none},
        // The vendor functions.
        {"C_VendorQuery capacity", none,
         [&](CK_ULONG v) {
             length = v;
             // The capacity only bounds the write, so the query still returns its 108 bytes; this
             // row may talk to the token.
             const CK_RV rv = C_VendorQuery(slot, 16, out.data(), &length);
             EXPECT_EQ(length, 108u);
             return rv;
         },
         CKR_OK, may_send, none},
        {"C_VendorRequest data length", none,
         [&](CK_ULONG v) { return C_VendorRequest(slot, 3, small.data(), v); }, CKR_ARGUMENTS_BAD,
         unsent, none},
        // Last: these two need the token without sessions.
        {"C_InitToken PIN length", no_sessions,
         [&](CK_ULONG v) { return p11->C_InitToken(slot, pin, v, label); }, CKR_PIN_LEN_RANGE,
         unsent, reopen},
        {"C_FactoryResetToken PIN length", no_sessions,
         [&](CK_ULONG v) { return C_FactoryResetToken(slot, pin, v); }, CKR_GENERAL_ERROR, unsent,
         reopen},
    };
    // Each row is tried at 2^63 and at 2^64 − 1. Setup runs before the transfer count is taken, so
    // only the call itself is measured.
    for (const sweep_row& row : rows) {
        for (const CK_ULONG v : {CK_ULONG{1} << 63, ~CK_ULONG{0}}) {
            SCOPED_TRACE(testing::Message() << row.name << " = " << std::hex << v);
            row.setup();
            const std::uint64_t before = token.device().transfer_count();
            EXPECT_EQ(row.call(v), row.expected);
            if (row.sending == unsent) {
                EXPECT_EQ(token.device().transfer_count(), before);
            }
            row.teardown();
            // The session is renewed after each value, so no operation left active by a row
            // reaches the next one.
            renew_session();
        }
    }
}

}  // namespace
}  // namespace kr::p11_it
