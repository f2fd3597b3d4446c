// Inputs and token replies that a careless implementation gets wrong, one
// test each: they also run in the sanitizer build, where an overrun or a
// read of freed memory fails them even when the result looks right.
#include <functional>
#include <memory>

#include "crypto_harness.h"

namespace kr::p11_it {
namespace {

// An output buffer of `capacity` bytes followed by guard bytes that no call
// may touch.
class guarded_buffer {
public:
    // The whole buffer, capacity included, starts as 0xC3, so output bytes that were never written
    // keep that value too.
    explicit guarded_buffer(std::size_t capacity)
        : capacity_(capacity), bytes_(capacity + guard, fill) {}
    CK_BYTE_PTR data() { return bytes_.data(); }
    CK_ULONG capacity() const { return capacity_; }
    bool guard_intact() const {
        // True when each of the 32 bytes after capacity still holds fill; writes inside the
        // capacity are not checked.
        return std::all_of(bytes_.begin() + static_cast<long>(capacity_), bytes_.end(),
                           [](std::uint8_t b) { return b == fill; });
    }
    // length comes from the module and must not exceed capacity plus the guard, or the copy runs
    // past the vector.
    bytes contents(CK_ULONG length) const {
        return bytes(bytes_.begin(), bytes_.begin() + static_cast<long>(length));
    }

private:
    static constexpr std::size_t guard = 32;
    static constexpr std::uint8_t fill = 0xC3;
    std::size_t capacity_;
    bytes bytes_;
};

class P11Faults : public CryptoTest {
protected:
    // Queues a long_reply rule for the given command number on the emulated device; the test below
    // relies on it making the token answer one byte more than that command allows.
    void spoil_next_reply(std::uint8_t command) {
        kremu::reply_fault_rule rule;
        rule.kind = kremu::reply_fault::long_reply;
        rule.command = command;
        token.device().faults().replies.push_back(rule);
    }
};

TEST_F(P11Faults, Pkcs1v15DecryptionAcceptsOnlyTypeTwoBlocks) {
    // A 1024-bit key, so k, the modulus length in bytes, is 128.
    const rsa_key& key = shared_rsa(1024);
    const key_pair pair = import(key.parts);
    const std::size_t k = 128;
    // EM = 00 || type || padding || separator || message, k bytes in all.
    const auto block = [&](std::uint8_t type, std::size_t padding, std::uint8_t fill) {
        bytes em{0x00, type};
        em.insert(em.end(), padding, fill);
        em.push_back(0x00);
        const bytes message = pattern(k - em.size(), 0x31);
        em.insert(em.end(), message.begin(), message.end());
        return em;
    };
    // Raw RSA with no padding lets OpenSSL encrypt any k-byte block below the modulus, so
    // malformed encodings reach the module's decryption.
    const auto encrypted = [&](const bytes& em) {
        return ossl_encrypt(key.pkey.get(), no_padding(), em);
    };
    // Ciphertexts 0 and 1 decrypt to themselves under RSA (0^d = 0, 1^d = 1). They give an
    // all-zero block and one ending in 01, neither of type 02.
    bytes one(k, 0x00);
    one.back() = 0x01;
    // 00 02 followed by 126 bytes of 0x5A: the type is right, but no zero byte ends the padding.
    bytes no_separator{0x00, 0x02};
    no_separator.resize(k, 0x5A);
    struct block_case {
        const char* name;
        bytes ciphertext;
        CK_RV expected;
    };
    // Only the last case is valid. An encryption block needs type 02 and at least eight nonzero
    // padding bytes, so seven fail and eight pass.
    const block_case cases[] = {
        {"ciphertext 0", bytes(k, 0x00), CKR_ENCRYPTED_DATA_INVALID},
        {"ciphertext 1", one, CKR_ENCRYPTED_DATA_INVALID},
        {"type 01 block", encrypted(block(0x01, 100, 0xFF)), CKR_ENCRYPTED_DATA_INVALID},
        {"type 01 block, eight bytes FF", encrypted(block(0x01, 8, 0xFF)),
         CKR_ENCRYPTED_DATA_INVALID},
        {"type 00 block", encrypted(block(0x00, 20, 0x00)), CKR_ENCRYPTED_DATA_INVALID},
        {"type 03 block", encrypted(block(0x03, 20, 0x5A)), CKR_ENCRYPTED_DATA_INVALID},
        {"type 02, seven padding bytes", encrypted(block(0x02, 7, 0x5A)),
         CKR_ENCRYPTED_DATA_INVALID},
        {"type 02, no separator", encrypted(no_separator), CKR_ENCRYPTED_DATA_INVALID},
        {"type 02, eight padding bytes", encrypted(block(0x02, 8, 0x5A)), CKR_OK},
    };
    mechanism m(CKM_RSA_PKCS);
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes ciphertext = c.ciphertext;
        // Room for exactly k - 11 = 117 bytes, the longest message; any write past it hits the
        // guard.
        guarded_buffer out(k - 11);
        CK_ULONG length = out.capacity();
        // Init runs on every pass because a one-shot C_Decrypt that does not return
        // CKR_BUFFER_TOO_SMALL ends the operation, whether it succeeds or fails.
        ASSERT_EQ(p11->C_DecryptInit(session, m.get(), pair.priv), CKR_OK);
        EXPECT_EQ(
            p11->C_Decrypt(session, ciphertext.data(), ciphertext.size(), out.data(), &length),
            c.expected);
        EXPECT_TRUE(out.guard_intact());
        if (c.expected == CKR_OK) {
            EXPECT_EQ(out.contents(length), pattern(k - 11, 0x31));
        }
    }
}

TEST_F(P11Faults, OverlongTokenReplyNeverRunsPastTheCallersBuffer) {
    // The token answers one byte more than the command allows. Whatever
    // the module makes of that, it writes nothing past the capacity given.
    const rsa_key& rsa = shared_rsa(1024);
    const key_pair rsa_keys = import(rsa.parts);
    const ec_key& ec = shared_ec("P-256");
    const key_pair ec_keys = import(ec);
    constexpr std::uint8_t random_cmd = 15, sign_cmd = 24, public_cmd = 26, private_cmd = 27;
    const bytes digest = ossl_digest(EVP_sha256(), bytes_of("message"));
    // The leading zero keeps the 128-byte block below 2^1016, while a 1024-bit modulus is at least
    // 2^1023, so raw RSA accepts it.
    bytes block = pattern(128, 0x10);
    block[0] = 0x00;
    // Encrypted by OpenSSL so the decryption cases have valid input; the 32-byte digest is within
    // OAEP's SHA-1 limit of 128 - 2·20 - 2 = 86 bytes.
    const bytes oaep_ciphertext =
        ossl_encrypt(rsa.pkey.get(), oaep_padding(EVP_sha1(), EVP_sha1()), digest);
    const bytes pkcs_ciphertext = ossl_encrypt(rsa.pkey.get(), pkcs1(), digest);

    struct reply_case {
        const char* name;
        std::uint8_t command;
        CK_ULONG capacity;
        std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)> run;
    };
    // The returned closure owns copies of m and data and is mutable, so m.get() points the
    // mechanism at the copy's own parameters on each run.
    const auto one_shot_sign = [&](mechanism m, CK_OBJECT_HANDLE key, bytes data) {
        return [=, this](CK_BYTE_PTR out, CK_ULONG_PTR length) mutable {
            EXPECT_EQ(p11->C_SignInit(session, m.get(), key), CKR_OK);
            return p11->C_Sign(session, data.data(), data.size(), out, length);
        };
    };
    const auto encrypt_with = [&](mechanism m, bytes data) {
        return [=, this](CK_BYTE_PTR out, CK_ULONG_PTR length) mutable {
            EXPECT_EQ(p11->C_EncryptInit(session, m.get(), rsa_keys.pub), CKR_OK);
            return p11->C_Encrypt(session, data.data(), data.size(), out, length);
        };
    };
    const auto decrypt_with = [&](mechanism m, bytes data) {
        return [=, this](CK_BYTE_PTR out, CK_ULONG_PTR length) mutable {
            EXPECT_EQ(p11->C_DecryptInit(session, m.get(), rsa_keys.priv), CKR_OK);
            return p11->C_Decrypt(session, data.data(), data.size(), out, length);
        };
    };
    // capacity is the exact output length of each case: 64 for a P-256 r || s, 128 for a 1024-bit
    // RSA block, 117 for the longest PKCS#1 v1.5 plaintext and 32 for random bytes.
    const reply_case cases[] = {
        {"ECDSA signature", sign_cmd, 64,
         one_shot_sign(mechanism(CKM_ECDSA), ec_keys.priv, digest)},
        {"ECDSA signature in parts", sign_cmd, 64,
         [&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
             mechanism m(CKM_ECDSA_SHA256);
             EXPECT_EQ(p11->C_SignInit(session, m.get(), ec_keys.priv), CKR_OK);
             bytes part = bytes_of("message");
             EXPECT_EQ(p11->C_SignUpdate(session, part.data(), part.size()), CKR_OK);
             return p11->C_SignFinal(session, out, length);
         }},
        {"RSA PKCS#1 v1.5 signature", sign_cmd, 128,
         one_shot_sign(mechanism(CKM_SHA256_RSA_PKCS), rsa_keys.priv, digest)},
        {"raw RSA signature", sign_cmd, 128,
         one_shot_sign(mechanism(CKM_RSA_X_509), rsa_keys.priv, block)},
        {"PSS signature", sign_cmd, 128,
         one_shot_sign(mechanism::pss(CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20),
                       rsa_keys.priv, digest)},
        {"PSS salt", random_cmd, 128,
         one_shot_sign(mechanism::pss(CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20),
                       rsa_keys.priv, digest)},
        {"raw RSA encryption", public_cmd, 128, encrypt_with(mechanism(CKM_RSA_X_509), block)},
        {"PKCS#1 v1.5 encryption", public_cmd, 128, encrypt_with(mechanism(CKM_RSA_PKCS), digest)},
        {"OAEP encryption", public_cmd, 128,
         encrypt_with(mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA1), digest)},
        {"OAEP seed", random_cmd, 128,
         encrypt_with(mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA1), digest)},
        {"raw RSA decryption", private_cmd, 128,
         decrypt_with(mechanism(CKM_RSA_X_509), pkcs_ciphertext)},
        {"PKCS#1 v1.5 decryption", private_cmd, 117,
         decrypt_with(mechanism(CKM_RSA_PKCS), pkcs_ciphertext)},
        {"OAEP decryption", private_cmd, 128,
         decrypt_with(mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA1), oaep_ciphertext)},
        {"random bytes", random_cmd, 32,
         [&](CK_BYTE_PTR out, CK_ULONG_PTR length) {
             // Here *length carries the number of bytes to draw, since C_GenerateRandom has no
             // length out-parameter.
             return p11->C_GenerateRandom(session, out, *length);
         }},
    };
    for (const reply_case& c : cases) {
        SCOPED_TRACE(c.name);
        guarded_buffer out(c.capacity);
        CK_ULONG length = out.capacity();
        spoil_next_reply(c.command);
        // Only failure is required; which error the module returns for the long reply is left
        // open.
        EXPECT_NE(c.run(out.data(), &length), CKR_OK);
        EXPECT_TRUE(out.guard_intact());
        // Ends any operation the failed call left active before the same case runs again without a
        // fault.
        renew_session();
        // The token itself is fine afterwards.
        guarded_buffer again(c.capacity);
        length = again.capacity();
        // A success here shows that the token and module recovered and that the closure can run a
        // second time.
        EXPECT_EQ(c.run(again.data(), &length), CKR_OK);
        EXPECT_TRUE(again.guard_intact());
    }
}

TEST_F(P11Faults, PssWithoutAMessageHashSignsNothing) {
    // CKM_RSA_PKCS_PSS takes the hash as its data and refuses updates, so a
    // final call straight after the init has no hash to sign or check.
    const key_pair keys = import(shared_rsa(1024).parts);
    auto m = mechanism::pss(CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20);
    const bytes marker = pattern(20, 0x90);
    // Twenty scripted bytes, matching m's salt length, are queued as the next random output; a
    // salt drawn by the module would consume them.
    script_random(marker);
    guarded_buffer signature(128);
    // length 0 with a null buffer is only a size query, which does not end the operation; it
    // reports k = 128.
    CK_ULONG length = 0;
    ASSERT_EQ(p11->C_SignInit(session, m.get(), keys.priv), CKR_OK);
    EXPECT_EQ(p11->C_SignFinal(session, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    // With an output buffer given, the failing call ends the operation, so the verify below starts
    // fresh.
    EXPECT_NE(p11->C_SignFinal(session, signature.data(), &length), CKR_OK);
    EXPECT_TRUE(signature.guard_intact());
    EXPECT_EQ(next_random(marker.size()), marker);  // no salt was drawn, nothing was signed

    // A valid PSS signature over 32 zero bytes. Verifying it with no hash given must still fail,
    // so a missing hash is not treated as zeros.
    const bytes zero_hash_signature = ossl_sign(
        shared_rsa(1024).pkey.get(), pss_padding(EVP_sha256(), EVP_sha256(), 20), bytes(32, 0x00));
    bytes candidate = zero_hash_signature;
    ASSERT_EQ(p11->C_VerifyInit(session, m.get(), keys.pub), CKR_OK);
    EXPECT_NE(p11->C_VerifyFinal(session, candidate.data(), candidate.size()), CKR_OK);
    // A hash of the wrong length is refused as data, not taken in part.
    ASSERT_EQ(p11->C_SignInit(session, m.get(), keys.priv), CKR_OK);
    // 31 bytes, one short of a SHA-256 hash.
    bytes short_hash(31, 0x00);
    length = 128;
    EXPECT_EQ(p11->C_Sign(session, short_hash.data(), short_hash.size(), signature.data(), &length),
              CKR_DATA_LEN_RANGE);
    // And the hashing variants need no data to have one: the empty message's.
    auto hashing = mechanism::pss(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20);
    // With no parts, the hashing variant signs SHA-256 of the empty message, which OpenSSL checks
    // against ossl_digest of empty input.
    const result empty = sign_parts(hashing, keys.priv, {});
    ASSERT_EQ(empty.rv, CKR_OK);
    EXPECT_TRUE(ossl_verify(shared_rsa(1024).pkey.get(),
                            pss_padding(EVP_sha256(), EVP_sha256(), 20),
                            ossl_digest(EVP_sha256(), {}), empty.out));
}

TEST_F(P11Faults, OaepLabelIsNotReadAfterTheInit) {
    // PKCS#11 does not make the application keep the parameter block after
    // the init call: free the label (and scribble on it first) right away.
    const rsa_key& key = shared_rsa(2048);
    // A 2048-bit key, so ciphertexts are 256 bytes.
    const key_pair keys = import(key.parts);
    const bytes label = bytes_of("a label the application frees");
    const bytes message = bytes_of("labelled message");

    const auto init_with_freed_label =
        [&](CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE),
            CK_OBJECT_HANDLE handle) {
            // The label and the parameter block live on the heap, so freeing them after init turns
            // any later read into a use-after-free the sanitizer reports. Zeroing them first means
            // that, without the sanitizer, a late read uses the wrong label, which the OpenSSL
            // checks catch.
            auto owned = std::make_unique<CK_BYTE[]>(label.size());
            std::copy(label.begin(), label.end(), owned.get());
            auto params = std::make_unique<CK_RSA_PKCS_OAEP_PARAMS>(CK_RSA_PKCS_OAEP_PARAMS{
                CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, owned.get(), label.size()});
            CK_MECHANISM m{CKM_RSA_PKCS_OAEP, params.get(), sizeof(CK_RSA_PKCS_OAEP_PARAMS)};
            // init is the function-list entry, C_EncryptInit or C_DecryptInit, called on
            // `session`.
            const CK_RV rv = init(session, &m, handle);
            std::fill(owned.get(), owned.get() + label.size(), 0x00);
            owned.reset();
            params->ulSourceDataLen = 0;
            params.reset();
            return rv;
        };

    ASSERT_EQ(init_with_freed_label(p11->C_EncryptInit, keys.pub), CKR_OK);
    bytes ciphertext(256);
    CK_ULONG length = ciphertext.size();
    bytes input = message;
    ASSERT_EQ(p11->C_Encrypt(session, input.data(), input.size(), ciphertext.data(), &length),
              CKR_OK);
    // OpenSSL decrypts with the real label, so success shows the module kept its own copy of the
    // label's contents at init.
    const decrypted by_openssl =
        ossl_decrypt(key.pkey.get(), oaep_padding(EVP_sha256(), EVP_sha256(), label), ciphertext);
    EXPECT_TRUE(by_openssl.ok);
    EXPECT_EQ(by_openssl.message, message);

    // On the decryption side, OpenSSL encrypts under the label and the module must decrypt with
    // the copy it took at init.
    ASSERT_EQ(init_with_freed_label(p11->C_DecryptInit, keys.priv), CKR_OK);
    bytes from_openssl =
        ossl_encrypt(key.pkey.get(), oaep_padding(EVP_sha256(), EVP_sha256(), label), message);
    bytes plain(256);
    length = plain.size();
    ASSERT_EQ(
        p11->C_Decrypt(session, from_openssl.data(), from_openssl.size(), plain.data(), &length),
        CKR_OK);
    EXPECT_EQ(bytes(plain.begin(), plain.begin() + static_cast<long>(length)), message);
}

TEST_F(P11Faults, DataLengthNearTwoToTheSixtyFourIsRefused) {
    // ulDataLen = 2^64 - 5 with a small real buffer: a length test written
    // as "length + overhead <= k" wraps and lets it through.
    const CK_ULONG huge = ~CK_ULONG{0} - 4;
    const key_pair rsa = import(shared_rsa(1024).parts);
    const key_pair ec = import(shared_ec("P-256"));
    // The only real input is these 64 bytes, shared by reference with every closure, so any read
    // past 64 bytes runs off the buffer.
    bytes data(64, 0x42);
    struct huge_case {
        const char* name;
        std::function<CK_RV()> run;
        CK_RV expected;
    };
    const auto sign_with = [&](mechanism m, CK_OBJECT_HANDLE key) {
        // m is copied into the mutable closure so that get() can point it at its own parameters.
        return [=, this, &data]() mutable {
            EXPECT_EQ(p11->C_SignInit(session, m.get(), key), CKR_OK);
            bytes out(256);
            CK_ULONG length = out.size();
            return p11->C_Sign(session, data.data(), huge, out.data(), &length);
        };
    };
    const auto sign_update_with = [&](mechanism m, CK_OBJECT_HANDLE key) {
        return [=, this, &data]() mutable {
            EXPECT_EQ(p11->C_SignInit(session, m.get(), key), CKR_OK);
            return p11->C_SignUpdate(session, data.data(), huge);
        };
    };
    const auto verify_with = [&](mechanism m, CK_OBJECT_HANDLE key) {
        return [=, this, &data]() mutable {
            EXPECT_EQ(p11->C_VerifyInit(session, m.get(), key), CKR_OK);
            bytes signature(128, 0x01);
            return p11->C_Verify(session, data.data(), huge, signature.data(), signature.size());
        };
    };
    const auto verify_final_with = [&](mechanism m, CK_OBJECT_HANDLE key) {
        return [=, this, &data]() mutable {
            EXPECT_EQ(p11->C_VerifyInit(session, m.get(), key), CKR_OK);
            // The data buffer is passed as the signature, with the huge length.
            return p11->C_VerifyFinal(session, data.data(), huge);
        };
    };
    const auto encrypt_with = [&](mechanism m) {
        return [=, this, &data]() mutable {
            EXPECT_EQ(p11->C_EncryptInit(session, m.get(), rsa.pub), CKR_OK);
            bytes out(256);
            CK_ULONG length = out.size();
            return p11->C_Encrypt(session, data.data(), huge, out.data(), &length);
        };
    };
    const auto decrypt_with = [&](mechanism m) {
        return [=, this, &data]() mutable {
            EXPECT_EQ(p11->C_DecryptInit(session, m.get(), rsa.priv), CKR_OK);
            bytes out(256);
            CK_ULONG length = out.size();
            return p11->C_Decrypt(session, data.data(), huge, out.data(), &length);
        };
    };
    const auto digest_with = [&](CK_MECHANISM_TYPE type, bool in_parts) {
        return [=, this, &data]() {
            CK_MECHANISM m{type, nullptr, 0};
            EXPECT_EQ(p11->C_DigestInit(session, &m), CKR_OK);
            // in_parts selects C_DigestUpdate; otherwise a one-shot C_Digest with a 64-byte output
            // runs.
            if (in_parts) return p11->C_DigestUpdate(session, data.data(), huge);
            bytes out(64);
            CK_ULONG length = out.size();
            return p11->C_Digest(session, data.data(), huge, out.data(), &length);
        };
    };
    // These are copied into each closure through the by-value parameter, so the constants
    // themselves are never modified.
    const auto pss = mechanism::pss(CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 20);
    const auto oaep = mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA1);
    // Expected codes differ by operation: length checks on input give CKR_DATA_LEN_RANGE,
    // decryption gives CKR_ENCRYPTED_DATA_LEN_RANGE, and the digests and the ECDSA final give
    // CKR_ARGUMENTS_BAD.
    const huge_case cases[] = {
        {"C_Sign, PKCS#1 v1.5", sign_with(mechanism(CKM_RSA_PKCS), rsa.priv), CKR_DATA_LEN_RANGE},
        {"C_Sign, raw RSA", sign_with(mechanism(CKM_RSA_X_509), rsa.priv), CKR_DATA_LEN_RANGE},
        {"C_Sign, PSS over a hash", sign_with(pss, rsa.priv), CKR_DATA_LEN_RANGE},
        {"C_Sign, raw ECDSA", sign_with(mechanism(CKM_ECDSA), ec.priv), CKR_DATA_LEN_RANGE},
        {"C_Sign, SHA-256 PKCS#1 v1.5", sign_with(mechanism(CKM_SHA256_RSA_PKCS), rsa.priv),
         CKR_DATA_LEN_RANGE},
        {"C_Sign, ECDSA with SHA-384", sign_with(mechanism(CKM_ECDSA_SHA384), ec.priv),
         CKR_DATA_LEN_RANGE},
        {"C_SignUpdate, raw ECDSA", sign_update_with(mechanism(CKM_ECDSA), ec.priv),
         CKR_DATA_LEN_RANGE},
        {"C_SignUpdate, raw RSA", sign_update_with(mechanism(CKM_RSA_X_509), rsa.priv),
         CKR_DATA_LEN_RANGE},
        {"C_SignUpdate, SHA-1 PSS",
         sign_update_with(mechanism::pss(CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 0),
                          rsa.priv),
         CKR_DATA_LEN_RANGE},
        {"C_Verify, PKCS#1 v1.5", verify_with(mechanism(CKM_RSA_PKCS), rsa.pub),
         CKR_DATA_LEN_RANGE},
        {"C_Verify, raw RSA", verify_with(mechanism(CKM_RSA_X_509), rsa.pub), CKR_DATA_LEN_RANGE},
        {"C_Verify, PSS over a hash", verify_with(pss, rsa.pub), CKR_DATA_LEN_RANGE},
        // C_VerifyFinal hands the signature on unmeasured: the verify command
        // refuses it as a bad argument before reading it, PSS checks k itself.
        // PKCS#1 v1.5 without data is refused before the signature is looked at.
        {"C_VerifyFinal, PKCS#1 v1.5 signature length",
         verify_final_with(mechanism(CKM_RSA_PKCS), rsa.pub), CKR_DATA_LEN_RANGE},
        {"C_VerifyFinal, PSS signature length", verify_final_with(pss, rsa.pub),
         CKR_DATA_LEN_RANGE},
        {"C_VerifyFinal, ECDSA signature length",
         verify_final_with(mechanism(CKM_ECDSA_SHA256), ec.pub), CKR_ARGUMENTS_BAD},
        {"C_Encrypt, PKCS#1 v1.5", encrypt_with(mechanism(CKM_RSA_PKCS)), CKR_DATA_LEN_RANGE},
        {"C_Encrypt, raw RSA", encrypt_with(mechanism(CKM_RSA_X_509)), CKR_DATA_LEN_RANGE},
        {"C_Encrypt, OAEP", encrypt_with(oaep), CKR_DATA_LEN_RANGE},
        {"C_Decrypt, PKCS#1 v1.5", decrypt_with(mechanism(CKM_RSA_PKCS)),
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"C_Decrypt, raw RSA", decrypt_with(mechanism(CKM_RSA_X_509)),
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"C_Decrypt, OAEP", decrypt_with(oaep), CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"C_Digest", digest_with(CKM_SHA256, false), CKR_ARGUMENTS_BAD},
        {"C_DigestUpdate", digest_with(CKM_SHA512, true), CKR_ARGUMENTS_BAD},
    };
    for (const huge_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
        // A new session after each case drops whatever operation the refused call left active, so
        // the next init starts clean.
        renew_session();
    }
}

}  // namespace
}  // namespace kr::p11_it
