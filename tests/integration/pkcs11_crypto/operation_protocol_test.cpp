// The calling protocol around the mechanisms: length queries that feed
// nothing to the operation, input in parts, and which calls end an
// operation.
#include <functional>

#include "crypto_harness.h"

namespace kr::p11_it {
namespace {

class P11Protocol : public CryptoTest {};

// Asks for the output length with a NULL buffer and with one byte too few,
// then lets the call run; both answers must leave the operation as it was.
// `call` is the PKCS#11 call with its input already bound.
bytes query_then_run(const std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>& call,
                     CK_ULONG expected_bound) {
    // 12345 is a sentinel that no bound used here equals, so if the module never writes the length
    // the next check fails rather than passing by chance.
    CK_ULONG length = 12345;
    // A NULL buffer asks only for the size: the module must answer CKR_OK with the bound, and the
    // operation must still be running for the calls that follow.
    EXPECT_EQ(call(nullptr, &length), CKR_OK);
    EXPECT_EQ(length, expected_bound);
    // The buffer is 8 bytes larger than the bound and filled with 0xEE, so any byte written during
    // the failing call shows up at out[0].
    bytes out(expected_bound + 8, 0xEE);
    // One byte short, e.g. 255 for a 256-byte RSA signature: the call must fail with
    // CKR_BUFFER_TOO_SMALL, report the full bound again and keep the operation alive.
    length = expected_bound - 1;
    EXPECT_EQ(call(out.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, expected_bound);
    EXPECT_EQ(out[0], 0xEE);  // nothing written
    // A second NULL query, this time with the length set to 0, proves that the too-small answer
    // did not end the operation and that the incoming length is ignored on a query.
    length = 0;
    EXPECT_EQ(call(nullptr, &length), CKR_OK);
    // Given exactly the bound, the call produces its real result. That result can be shorter, e.g.
    // 5 bytes of a 245-byte bound for PKCS#1 decryption, so only <= is checked and the vector is
    // trimmed to the returned length.
    length = expected_bound;
    EXPECT_EQ(call(out.data(), &length), CKR_OK);
    EXPECT_LE(length, expected_bound);
    out.resize(length);
    // That call ended the operation.
    CK_ULONG again = expected_bound;
    // A separate buffer keeps the returned result untouched while the same bound call is tried
    // once more and must be refused.
    bytes spare(expected_bound);
    EXPECT_EQ(call(spare.data(), &again), CKR_OPERATION_NOT_INITIALIZED);
    return out;
}

// Each block starts one operation on the shared session and hands it to query_then_run. The helper
// asserts that the operation ended, so the next block's Init cannot meet CKR_OPERATION_ACTIVE.
TEST_F(P11Protocol, LengthQueriesFeedNothingToTheOperation) {
    // A 2048-bit modulus gives k = 256 bytes, which is the bound for every RSA signature,
    // ciphertext and raw block below.
    const rsa_key& rsa = shared_rsa(2048);
    const key_pair rsa_keys = import(rsa.parts);
    const ec_key& ec = shared_ec("P-384");
    const key_pair ec_keys = import(ec);
    bytes message = pattern(300);
    // SHA-256 of the 300-byte message is the reference for the PKCS#1 signature. It is also the
    // input of the PSS case, which signs a digest directly.
    const bytes digest256 = ossl_digest(EVP_sha256(), message);

    {
        SCOPED_TRACE("C_Sign, SHA-256 PKCS#1 v1.5");
        mechanism m(CKM_SHA256_RSA_PKCS);
        ASSERT_EQ(p11->C_SignInit(session, m.get(), rsa_keys.priv), CKR_OK);
        const bytes signature = query_then_run(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                return p11->C_Sign(session, message.data(), message.size(), out, len);
            },
            256);
        // PKCS#1 v1.5 signing is deterministic, so the module's signature must equal OpenSSL's
        // byte for byte.
        EXPECT_EQ(signature, ossl_sign(rsa.pkey.get(), pkcs1(EVP_sha256()), digest256));
    }
    {
        SCOPED_TRACE("C_SignFinal, ECDSA with SHA-384 in two parts");
        mechanism m(CKM_ECDSA_SHA384);
        ASSERT_EQ(p11->C_SignInit(session, m.get(), ec_keys.priv), CKR_OK);
        // 100 + 200 bytes feed the whole 300-byte message in two updates before the final call.
        ASSERT_EQ(p11->C_SignUpdate(session, message.data(), 100), CKR_OK);
        ASSERT_EQ(p11->C_SignUpdate(session, message.data() + 100, 200), CKR_OK);
        const bytes signature = query_then_run(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR len) { return p11->C_SignFinal(session, out, len); },
            96);
        EXPECT_TRUE(ossl_ecdsa_verify(ec.pkey.get(), ossl_digest(EVP_sha384(), message),
                                      ecdsa_der(signature)));
    }
    {
        SCOPED_TRACE("C_Sign, PSS without salt over a digest");
        // Salt length 0 makes PSS deterministic. That lets the result be compared with OpenSSL's,
        // and CKM_RSA_PKCS_PSS takes the 32-byte digest as its input.
        auto m = mechanism::pss(CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 0);
        ASSERT_EQ(p11->C_SignInit(session, m.get(), rsa_keys.priv), CKR_OK);
        bytes data = digest256;
        const bytes signature = query_then_run(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                return p11->C_Sign(session, data.data(), data.size(), out, len);
            },
            256);
        EXPECT_EQ(signature,
                  ossl_sign(rsa.pkey.get(), pss_padding(EVP_sha256(), EVP_sha256(), 0), digest256));
    }
    {
        SCOPED_TRACE("C_Encrypt, OAEP");
        // OAEP with SHA-384, MGF1 over SHA-1 and the label "query". OpenSSL must decrypt with
        // exactly the same three choices.
        auto m = mechanism::oaep(CKM_SHA384, CKG_MGF1_SHA1, bytes_of("query"));
        ASSERT_EQ(p11->C_EncryptInit(session, m.get(), rsa_keys.pub), CKR_OK);
        const bytes ciphertext = query_then_run(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                // 40 bytes are well under the OAEP limit of 256 − 2·48 − 2 = 158 bytes for this
                // key and hash. The bound is still the full 256-byte ciphertext.
                return p11->C_Encrypt(session, message.data(), 40, out, len);
            },
            256);
        EXPECT_EQ(
            ossl_decrypt(rsa.pkey.get(), oaep_padding(EVP_sha384(), EVP_sha1(), bytes_of("query")),
                         ciphertext)
                .message,
            bytes(message.begin(), message.begin() + 40));
    }
    {
        SCOPED_TRACE("C_Decrypt, PKCS#1 v1.5: the bound is k - 11, the result the message");
        mechanism m(CKM_RSA_PKCS);
        // The ciphertext comes from OpenSSL with PKCS#1 v1.5 padding, so only the module's
        // decryption side is under test.
        bytes ciphertext = ossl_encrypt(rsa.pkey.get(), pkcs1(), bytes_of("five!"));
        ASSERT_EQ(p11->C_DecryptInit(session, m.get(), rsa_keys.priv), CKR_OK);
        const bytes plain = query_then_run(
            [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                return p11->C_Decrypt(session, ciphertext.data(), ciphertext.size(), out, len);
            },
            245);
        EXPECT_EQ(plain, bytes_of("five!"));
    }
    {
        SCOPED_TRACE("C_Decrypt, raw RSA");
        mechanism m(CKM_RSA_X_509);
        bytes block = pattern(256, 0x11);
        // A 2048-bit modulus has its top bit set, so a block beginning with 0x01 is smaller than
        // the modulus. Raw RSA then returns all 256 bytes, exactly the bound.
        block[0] = 0x01;
        bytes ciphertext = ossl_encrypt(rsa.pkey.get(), no_padding(), block);
        ASSERT_EQ(p11->C_DecryptInit(session, m.get(), rsa_keys.priv), CKR_OK);
        EXPECT_EQ(query_then_run(
                      [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                          return p11->C_Decrypt(session, ciphertext.data(), ciphertext.size(), out,
                                                len);
                      },
                      256),
                  block);
    }
    {
        SCOPED_TRACE("C_Digest, SHA-384");
        mechanism m(CKM_SHA384);
        ASSERT_EQ(p11->C_DigestInit(session, m.get()), CKR_OK);
        EXPECT_EQ(query_then_run(
                      [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
                          return p11->C_Digest(session, message.data(), message.size(), out, len);
                      },
                      48),
                  ossl_digest(EVP_sha384(), message));
    }
    {
        SCOPED_TRACE("C_DigestFinal, SHA-512 in parts");
        mechanism m(CKM_SHA512);
        ASSERT_EQ(p11->C_DigestInit(session, m.get()), CKR_OK);
        // A 1-byte part and then 299 more cover the 300-byte message, so the smallest possible
        // first update is exercised.
        ASSERT_EQ(p11->C_DigestUpdate(session, message.data(), 1), CKR_OK);
        ASSERT_EQ(p11->C_DigestUpdate(session, message.data() + 1, 299), CKR_OK);
        EXPECT_EQ(
            query_then_run([&](CK_BYTE_PTR out,
                               CK_ULONG_PTR len) { return p11->C_DigestFinal(session, out, len); },
                           64),
            ossl_digest(EVP_sha512(), message));
    }
}

TEST_F(P11Protocol, InputInPartsSignsAndVerifiesLikeOneShot) {
    const rsa_key& rsa = shared_rsa(2048);
    const key_pair rsa_keys = import(rsa.parts);
    const ec_key& ec = shared_ec("P-256");
    const key_pair ec_keys = import(ec);
    const bytes message = pattern(1500, 0x21);
    // The 1500 bytes are split 1 + 1000 + 499, giving a single-byte first update and one larger
    // than any hash block.
    const std::vector<bytes> parts = {bytes(message.begin(), message.begin() + 1),
                                      bytes(message.begin() + 1, message.begin() + 1001),
                                      bytes(message.begin() + 1001, message.end())};

    struct hashing_case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
        bool deterministic;  // the same signature from parts and from one call
        bool ec;
    };
    const hashing_case cases[] = {
        {CKM_SHA1_RSA_PKCS, EVP_sha1(), true, false},
        {CKM_SHA256_RSA_PKCS, EVP_sha256(), true, false},
        {CKM_SHA384_RSA_PKCS, EVP_sha384(), true, false},
        {CKM_SHA512_RSA_PKCS, EVP_sha512(), true, false},
        {CKM_SHA1_RSA_PKCS_PSS, EVP_sha1(), true, false},
        {CKM_SHA256_RSA_PKCS_PSS, EVP_sha256(), true, false},
        {CKM_SHA384_RSA_PKCS_PSS, EVP_sha384(), true, false},
        {CKM_SHA512_RSA_PKCS_PSS, EVP_sha512(), true, false},
        {CKM_ECDSA_SHA1, EVP_sha1(), false, true},
        {CKM_ECDSA_SHA256, EVP_sha256(), false, true},
        {CKM_ECDSA_SHA384, EVP_sha384(), false, true},
        {CKM_ECDSA_SHA512, EVP_sha512(), false, true},
    };
    // Per mechanism: sign in parts and at once, check against OpenSSL, cross-verify both ways,
    // reject a message with a part missing, and handle the empty message.
    for (const hashing_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << c.mechanism);
        // The PKCS#11 values of SHA-256, SHA-384 and SHA-512 with RSA-PSS are consecutive, so the
        // range test picks exactly those three. SHA-1 sits elsewhere and is tested on its own.
        const bool pss =
            c.mechanism == CKM_SHA1_RSA_PKCS_PSS ||
            (c.mechanism >= CKM_SHA256_RSA_PKCS_PSS && c.mechanism <= CKM_SHA512_RSA_PKCS_PSS);
        // The PSS parameters need the digest as a CKM_ value; it is derived from the OpenSSL
        // digest's NID, with SHA-512 as the remaining case.
        const CK_MECHANISM_TYPE hash = EVP_MD_get_type(c.md) == NID_sha1     ? CKM_SHA_1
                                       : EVP_MD_get_type(c.md) == NID_sha256 ? CKM_SHA256
                                       : EVP_MD_get_type(c.md) == NID_sha384 ? CKM_SHA384
                                                                             : CKM_SHA512;
        // PSS without salt, so that signatures can be compared.
        mechanism m =
            pss ? mechanism::pss(c.mechanism, hash, mgf_of_hash(hash), 0) : mechanism(c.mechanism);
        const key_pair& keys = c.ec ? ec_keys : rsa_keys;
        const bytes digest = ossl_digest(c.md, message);

        const result in_parts = sign_parts(m, keys.priv, parts);
        ASSERT_EQ(in_parts.rv, CKR_OK);
        const result at_once = sign(m, keys.priv, message);
        ASSERT_EQ(at_once.rv, CKR_OK);
        // Only the RSA cases compare bytes between parts and one call; ECDSA gives a different
        // valid signature each time.
        if (c.deterministic) {
            EXPECT_EQ(in_parts.out, at_once.out);
        }
        if (c.ec) {
            EXPECT_TRUE(ossl_ecdsa_verify(ec.pkey.get(), digest, ecdsa_der(in_parts.out)));
        } else {
            EXPECT_TRUE(ossl_verify(rsa.pkey.get(), pss ? pss_padding(c.md, c.md, 0) : pkcs1(c.md),
                                    digest, in_parts.out));
        }
        // Verifying in the same three parts accepts the one-call signature, and a single-part
        // verify accepts the parts signature.
        EXPECT_EQ(verify_parts(m, keys.pub, parts, at_once.out), CKR_OK);
        EXPECT_EQ(verify_parts(m, keys.pub, {message}, in_parts.out), CKR_OK);
        // Parts 0 and 2 alone form a 500-byte message without the middle 1000 bytes, so
        // verification must report CKR_SIGNATURE_INVALID, not an error.
        EXPECT_EQ(verify_parts(m, keys.pub, {parts[0], parts[2]}, in_parts.out),
                  CKR_SIGNATURE_INVALID);

        // No part at all: the signature of the empty message.
        const result empty = sign_parts(m, keys.priv, {});
        ASSERT_EQ(empty.rv, CKR_OK);
        // The reference is the digest of zero bytes, which is what signing with no update at all
        // must cover.
        const bytes empty_digest = ossl_digest(c.md, {});
        if (c.ec) {
            EXPECT_TRUE(ossl_ecdsa_verify(ec.pkey.get(), empty_digest, ecdsa_der(empty.out)));
        } else {
            EXPECT_TRUE(ossl_verify(rsa.pkey.get(), pss ? pss_padding(c.md, c.md, 0) : pkcs1(c.md),
                                    empty_digest, empty.out));
        }
        EXPECT_EQ(verify_parts(m, keys.pub, {}, empty.out), CKR_OK);
    }

    // The raw mechanisms collect their parts and hand them over whole.
    const bytes digest = ossl_digest(EVP_sha256(), message);
    mechanism ecdsa(CKM_ECDSA);
    // CKM_ECDSA signs the 32-byte SHA-256 digest handed over in 5 + 27 byte parts. The result must
    // verify as a signature over that digest.
    const result raw_ec = sign_parts(
        ecdsa, ec_keys.priv,
        {bytes(digest.begin(), digest.begin() + 5), bytes(digest.begin() + 5, digest.end())});
    ASSERT_EQ(raw_ec.rv, CKR_OK);
    EXPECT_TRUE(ossl_ecdsa_verify(ec.pkey.get(), digest, ecdsa_der(raw_ec.out)));
    EXPECT_EQ(verify_parts(ecdsa, ec_keys.pub, {digest}, raw_ec.out), CKR_OK);
    mechanism x509(CKM_RSA_X_509);
    bytes block = pattern(256, 0x33);
    // 0x2B as the first byte keeps the 256-byte block below the 2048-bit modulus. Raw RSA is
    // deterministic, so OpenSSL's unpadded signature must match exactly.
    block[0] = 0x2B;
    const result raw_rsa = sign_parts(
        x509, rsa_keys.priv,
        {bytes(block.begin(), block.begin() + 100), bytes(block.begin() + 100, block.end())});
    EXPECT_EQ(raw_rsa.out, ossl_sign(rsa.pkey.get(), no_padding(), block));
    // Verification uses a different split, 7 + 249, from the signing, so the split itself cannot
    // matter.
    EXPECT_EQ(verify_parts(
                  x509, rsa_keys.pub,
                  {bytes(block.begin(), block.begin() + 7), bytes(block.begin() + 7, block.end())},
                  raw_rsa.out),
              CKR_OK);

    // Digests in parts.
    mechanism sha(CKM_SHA256);
    ASSERT_EQ(p11->C_DigestInit(session, sha.get()), CKR_OK);
    for (bytes part : parts)
        ASSERT_EQ(p11->C_DigestUpdate(session, part.data(), part.size()), CKR_OK);
    bytes out(32);
    CK_ULONG length = out.size();
    // 32 bytes is the exact SHA-256 size. The result must equal the digest computed by OpenSSL
    // over the whole message.
    ASSERT_EQ(p11->C_DigestFinal(session, out.data(), &length), CKR_OK);
    EXPECT_EQ(out, digest);
}

TEST_F(P11Protocol, WhichResultsEndAnOperation) {
    // A 1024-bit key gives 128-byte signatures, hence the 128-byte buffer and length.
    const key_pair keys = import(shared_rsa(1024).parts);
    mechanism m(CKM_SHA256_RSA_PKCS);
    bytes data = pattern(20);
    bytes signature(128);
    CK_ULONG length = signature.size();

    // A failing update ends it.
    ASSERT_EQ(p11->C_SignInit(session, m.get(), keys.priv), CKR_OK);
    // A zero-length update with a valid pointer fails with CKR_DATA_LEN_RANGE. The following Final
    // shows that the failure also ended the sign operation.
    EXPECT_EQ(p11->C_SignUpdate(session, data.data(), 0), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(p11->C_SignFinal(session, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    mechanism sha(CKM_SHA_1);
    ASSERT_EQ(p11->C_DigestInit(session, sha.get()), CKR_OK);
    // A NULL pointer to update fails with CKR_ARGUMENTS_BAD and likewise leaves no digest
    // operation to finish.
    EXPECT_EQ(p11->C_DigestUpdate(session, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_DigestFinal(session, signature.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);

    // A verification ends whatever its verdict.
    ASSERT_EQ(p11->C_VerifyInit(session, m.get(), keys.pub), CKR_OK);
    // The signature buffer is still all zeros, so verification gives CKR_SIGNATURE_INVALID. The
    // repeated call then shows that verdict ended the operation.
    EXPECT_EQ(p11->C_Verify(session, data.data(), data.size(), signature.data(), 128),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(p11->C_Verify(session, data.data(), data.size(), signature.data(), 128),
              CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_VerifyInit(session, m.get(), keys.pub), CKR_OK);
    // 127 bytes is the wrong size for a 128-byte modulus. The length error ends the operation too,
    // as the refused VerifyFinal shows.
    EXPECT_EQ(p11->C_Verify(session, data.data(), data.size(), signature.data(), 127),
              CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(p11->C_VerifyFinal(session, signature.data(), 128), CKR_OPERATION_NOT_INITIALIZED);

    // A call of another kind is refused and the running operation goes on.
    ASSERT_EQ(p11->C_SignInit(session, m.get(), keys.priv), CKR_OK);
    ASSERT_EQ(p11->C_SignUpdate(session, data.data(), 10), CKR_OK);
    // Both a digest Init and a one-shot Digest are refused with CKR_OPERATION_ACTIVE while signing
    // is open.
    EXPECT_EQ(p11->C_DigestInit(session, sha.get()), CKR_OPERATION_ACTIVE);
    bytes digest(20);
    CK_ULONG digest_length = digest.size();
    EXPECT_EQ(p11->C_Digest(session, data.data(), data.size(), digest.data(), &digest_length),
              CKR_OPERATION_ACTIVE);
    // The remaining 10 bytes complete the 20-byte data, so the finished signature must verify over
    // the whole buffer. That proves the refused calls lost nothing.
    ASSERT_EQ(p11->C_SignUpdate(session, data.data() + 10, 10), CKR_OK);
    length = signature.size();
    ASSERT_EQ(p11->C_SignFinal(session, signature.data(), &length), CKR_OK);
    EXPECT_EQ(verify(m, keys.pub, data, signature), CKR_OK);
    // Random bytes need no operation and leave one alone.
    ASSERT_EQ(p11->C_SignInit(session, m.get(), keys.priv), CKR_OK);
    EXPECT_EQ(next_random(8).size(), 8u);
    length = signature.size();
    // The sign operation started before the random request must still complete as one call.
    EXPECT_EQ(p11->C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
}

}  // namespace
}  // namespace kr::p11_it
