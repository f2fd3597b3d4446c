/*
 * Integration tests for the driver's digest and signature entry points against an emulated token
 * where the fixture has already logged in as the user. Each test starts an operation record
 * through an init entry and wraps it in record_ptr so destroy_operation runs at scope end. It then
 * drives the length query with a null output, the too-small buffer answer and the real call on
 * that same record. The RSA tests first import a fresh key pair as a private and a public key
 * object, and their handles start the sign and verify operations.
 */
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <memory>

#include "driver/digest_entries.h"
#include "driver/object_create_entries.h"
#include "driver/signature_entries.h"
#include "emulated_token.h"
#include "mechanisms/context_factories.h"
#include "mechanisms/operation_record.h"

namespace kr::driver_it {
namespace {

using record_ptr = std::unique_ptr<operation_record, void (*)(operation_record*)>;

// Gives the shortest unsigned big-endian byte form of n, MinEncodedSize bytes long, which is what
// the key templates take as attribute values.
bytes encoded(const CryptoPP::Integer& n) {
    bytes out(n.MinEncodedSize());
    n.Encode(out.data(), out.size());
    return out;
}

class OperationEntries : public EmulatedToken {
protected:
    // The base SetUp must run first because it brings up the emulated token; every test here then
    // starts with the user logged in.
    void SetUp() override {
        EmulatedToken::SetUp();
        login_user();
    }

    // A fresh 1024-bit RSA key pair stored on the token.
    void create_rsa_pair() {
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::InvertibleRSAFunction key;
        // A 1024-bit modulus gives 1024 / 8 = 128-byte signatures, the length the sign tests
        // expect.
        key.Initialize(rng, 1024, 65537);
        // The order is fixed: modulus, public exponent, private exponent, the two primes, the two
        // CRT exponents, then the CRT coefficient. The template indices below depend on it, and
        // parts_[0] and parts_[1] feed both keys.
        parts_ = {encoded(key.GetModulus()),
                  encoded(key.GetPublicExponent()),
                  encoded(key.GetPrivateExponent()),
                  encoded(key.GetPrime1()),
                  encoded(key.GetPrime2()),
                  encoded(key.GetModPrime1PrivateExponent()),
                  encoded(key.GetModPrime2PrivateExponent()),
                  encoded(key.GetMultiplicativeInverseOfPrime2ModPrime1())};
        // The three leading fields are left default; the key is flagged private and usable for
        // signing.
        rsa_private_key_template priv{{},
                                      {},
                                      {},
                                      view_of(parts_[0]),
                                      view_of(parts_[1]),
                                      view_of(parts_[2]),
                                      view_of(parts_[3]),
                                      view_of(parts_[4]),
                                      view_of(parts_[5]),
                                      view_of(parts_[6]),
                                      view_of(parts_[7]),
                                      object_flag::private_ | object_flag::sign};
        // An ASSERT failure here returns from this helper only; the test goes on with a zero
        // handle, though the failure is recorded.
        ASSERT_EQ(driver_create_rsa_private_key(link, &priv, &private_key), CKR_OK);
        // The public key takes only the modulus and public exponent and is flagged for verifying.
        rsa_public_key_template pub{
            {}, {}, {}, view_of(parts_[0]), view_of(parts_[1]), object_flag::verify};
        ASSERT_EQ(driver_create_rsa_public_key(link, &pub, &public_key), CKR_OK);
    }

    // Runs a sign or verify init entry for a mechanism with no parameters and returns the record
    // owned by record_ptr. A failed init is only an EXPECT failure, so callers check the returned
    // pointer for null before using it.
    record_ptr start(CK_RV (*init)(token_link*, CK_MECHANISM*, CK_OBJECT_HANDLE,
                                   operation_record**),
                     CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        operation_record* record = nullptr;
        EXPECT_EQ(init(link, &mechanism, key, &record), CKR_OK);
        return record_ptr(record, destroy_operation);
    }

    std::vector<bytes> parts_;
    // Both handles stay 0 until create_rsa_pair has created the keys.
    CK_OBJECT_HANDLE private_key = 0;
    CK_OBJECT_HANDLE public_key = 0;
};

TEST_F(OperationEntries, DigestOfAKnownMessage) {
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    operation_record* raw = nullptr;
    ASSERT_EQ(driver_digest_init(link, &mechanism, &raw), CKR_OK);
    record_ptr op(raw, destroy_operation);
    CK_BYTE abc[] = {'a', 'b', 'c'};
    CK_ULONG length = 0;
    // A null output buffer asks only for the length, which is 32 bytes for SHA-256.
    ASSERT_EQ(driver_digest(link, op.get(), abc, 3, nullptr, &length), CKR_OK);
    ASSERT_EQ(length, 32u);
    bytes digest(31);
    length = 31;
    // One byte short gets CKR_BUFFER_TOO_SMALL. The same record is then used for the real call, so
    // that answer must leave the operation running.
    ASSERT_EQ(driver_digest(link, op.get(), abc, 3, digest.data(), &length), CKR_BUFFER_TOO_SMALL);
    digest.resize(32);
    // length is passed on as the previous call left it, not reset to 32.
    ASSERT_EQ(driver_digest(link, op.get(), abc, 3, digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest[0], 0xBA);  // SHA-256("abc") = ba7816bf...
    EXPECT_EQ(digest[31], 0xAD);
}

TEST_F(OperationEntries, SignAndVerifyThroughTheToken) {
    create_rsa_pair();
    bytes message(100, 0x3E);

    record_ptr signer = start(driver_sign_init, CKM_SHA256_RSA_PKCS, private_key);
    ASSERT_NE(signer, nullptr);
    CK_ULONG length = 0;
    ASSERT_EQ(driver_sign(link, signer.get(), message.data(), message.size(), nullptr, &length),
              CKR_OK);
    // 128 bytes is the size of one signature under the 1024-bit key.
    ASSERT_EQ(length, 128u);
    // With 127 bytes the entry must refuse and still report the 128 it needs.
    bytes signature(127);
    length = 127;
    ASSERT_EQ(
        driver_sign(link, signer.get(), message.data(), message.size(), signature.data(), &length),
        CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    signature.resize(128);
    // The length answers fed nothing: this signs the message once.
    ASSERT_EQ(
        driver_sign(link, signer.get(), message.data(), message.size(), signature.data(), &length),
        CKR_OK);
    EXPECT_EQ(length, 128u);

    // A separate verify record on the public key checks the signature made with the private one.
    record_ptr verifier = start(driver_verify_init, CKM_SHA256_RSA_PKCS, public_key);
    ASSERT_NE(verifier, nullptr);
    EXPECT_EQ(driver_verify(link, verifier.get(), message.data(), message.size(), signature.data(),
                            signature.size()),
              CKR_OK);

    // Flipping one bit of the signature must turn the result into CKR_SIGNATURE_INVALID; a fresh
    // verify record is started for it.
    signature[5] ^= 0x01;
    record_ptr again = start(driver_verify_init, CKM_SHA256_RSA_PKCS, public_key);
    EXPECT_EQ(driver_verify(link, again.get(), message.data(), message.size(), signature.data(),
                            signature.size()),
              CKR_SIGNATURE_INVALID);
}

TEST_F(OperationEntries, MultiPartSigningMatchesOneShot) {
    create_rsa_pair();
    // The two update calls below, 100 then 200 bytes, cover all 300 bytes, so both records sign
    // the same message.
    bytes message(300, 0x11);
    bytes one_shot(128), in_parts(128);
    CK_ULONG length = 128;
    record_ptr a = start(driver_sign_init, CKM_SHA256_RSA_PKCS, private_key);
    ASSERT_EQ(driver_sign(link, a.get(), message.data(), message.size(), one_shot.data(), &length),
              CKR_OK);
    record_ptr b = start(driver_sign_init, CKM_SHA256_RSA_PKCS, private_key);
    ASSERT_EQ(driver_sign_update(link, b.get(), message.data(), 100), CKR_OK);
    ASSERT_EQ(driver_sign_update(link, b.get(), message.data() + 100, 200), CKR_OK);
    // length is the buffer capacity going in, so it is set back to 128 after the one-shot call.
    length = 128;
    ASSERT_EQ(driver_sign_final(link, b.get(), in_parts.data(), &length), CKR_OK);
    EXPECT_EQ(one_shot, in_parts);  // PKCS#1 v1.5 signatures are deterministic
}

}  // namespace
}  // namespace kr::driver_it
