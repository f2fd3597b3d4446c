/*
 * Runs signing, verification, encryption, decryption and digests through the module's function
 * list, and produces or checks the same results with OpenSSL's libcrypto, so each side is checked
 * against the other. mechanism builds a CK_MECHANISM whose parameter block lives inside the
 * object. rsa_padding describes the matching OpenSSL setup, and apply() turns it into EVP_PKEY_CTX
 * settings. ecdsa_der and ecdsa_raw convert between the token's r || s signatures and OpenSSL's
 * DER form. CryptoTest wraps each PKCS#11 operation as init, length query, then call on `session`,
 * while a second session opened in SetUp holds the login and the test's objects.
 */
#pragma once
// Mechanisms through the function list, and OpenSSL's libcrypto as the
// reference the module's results are checked against (and the other way).
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <string>

#include "integration/pkcs11_objects/p11_harness.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr::p11_it {

inline constexpr CK_MECHANISM_TYPE sha224_mechanism = 0x255;  // not in the mechanism table

// A CK_MECHANISM with its parameter block and label kept alongside.
class mechanism {
public:
    // Parameterless by default: m_ is value-initialized, so pParameter stays null and
    // ulParameterLen zero unless the kind is pss or oaep and get() is called.
    explicit mechanism(CK_MECHANISM_TYPE type) { m_.mechanism = type; }

    // Takes any PSS type, either the plain one that signs a given hash or a hashing variant; the
    // salt length is passed through unchecked.
    static mechanism pss(CK_MECHANISM_TYPE type, CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf,
                         CK_ULONG salt_length) {
        mechanism m(type);
        m.pss_ = {hash, mgf, salt_length};
        m.kind_ = parameters::pss;
        return m;
    }
    // The label source is always CKZ_DATA_SPECIFIED; the label bytes are held in label_ and linked
    // in only by get(), so the pointer stays null until then.
    static mechanism oaep(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf, bytes label = {}) {
        mechanism m(CKM_RSA_PKCS_OAEP);
        m.oaep_ = {hash, mgf, CKZ_DATA_SPECIFIED, nullptr, 0};
        m.label_ = std::move(label);
        m.kind_ = parameters::oaep;
        return m;
    }

    // Gives mutable access so a test can change a field, such as the salt length, after
    // construction; get() keeps the changed values because it only sets the pointers.
    CK_RSA_PKCS_PSS_PARAMS& pss_params() { return pss_; }
    CK_RSA_PKCS_OAEP_PARAMS& oaep_params() { return oaep_; }

    // Points the mechanism at its own parameters: call after any copy.
    CK_MECHANISM* get() {
        if (kind_ == parameters::pss) {
            m_.pParameter = &pss_;
            m_.ulParameterLen = sizeof pss_;
        } else if (kind_ == parameters::oaep) {
            // An empty label gives a null pointer with length 0 rather than the data() of an empty
            // vector.
            oaep_.pSourceData = label_.empty() ? nullptr : label_.data();
            oaep_.ulSourceDataLen = label_.size();
            m_.pParameter = &oaep_;
            m_.ulParameterLen = sizeof oaep_;
        }
        return &m_;
    }
    CK_MECHANISM_TYPE type() const { return m_.mechanism; }

private:
    // none is kept for plain mechanisms, whose get() returns m_ unchanged.
    enum class parameters { none, pss, oaep };
    CK_MECHANISM m_{};
    parameters kind_ = parameters::none;
    CK_RSA_PKCS_PSS_PARAMS pss_{};
    CK_RSA_PKCS_OAEP_PARAMS oaep_{};
    bytes label_;
};

// rv starts at CKR_GENERAL_ERROR so a result the wrappers never fill does not read as success; out
// is empty unless the last call returned CKR_OK.
struct result {
    CK_RV rv = CKR_GENERAL_ERROR;
    bytes out;
};

// --- OpenSSL references --------------------------------------------------

inline const EVP_MD* md_of_hash(CK_MECHANISM_TYPE hash) {
    // Maps a PKCS#11 digest mechanism to the OpenSSL digest; any type outside these four gives
    // nullptr.
    switch (hash) {
        case CKM_SHA_1: return EVP_sha1();
        case CKM_SHA256: return EVP_sha256();
        case CKM_SHA384: return EVP_sha384();
        case CKM_SHA512: return EVP_sha512();
        default: return nullptr;
    }
}

inline const EVP_MD* md_of_mgf(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
        case CKG_MGF1_SHA1: return EVP_sha1();
        case CKG_MGF1_SHA256: return EVP_sha256();
        case CKG_MGF1_SHA384: return EVP_sha384();
        case CKG_MGF1_SHA512: return EVP_sha512();
        default: return nullptr;
    }
}

// Unlike md_of_hash there is no failure value: every hash other than SHA-1, SHA-256 and SHA-384
// maps to MGF1 with SHA-512.
inline CK_RSA_PKCS_MGF_TYPE mgf_of_hash(CK_MECHANISM_TYPE hash) {
    switch (hash) {
        case CKM_SHA_1: return CKG_MGF1_SHA1;
        case CKM_SHA256: return CKG_MGF1_SHA256;
        case CKM_SHA384: return CKG_MGF1_SHA384;
        default: return CKG_MGF1_SHA512;
    }
}

// Digest output length in bytes, for example 32 for CKM_SHA256 and 20 for CKM_SHA_1.
inline std::size_t hash_length(CK_MECHANISM_TYPE hash) {
    return static_cast<std::size_t>(EVP_MD_get_size(md_of_hash(hash)));
}

// The buffer is sized from md before hashing; length is not used to trim it because EVP_Digest
// writes exactly the digest size.
inline bytes ossl_digest(const EVP_MD* md, const bytes& data) {
    bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    require(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) == 1, "digest");
    return out;
}

// How OpenSSL is to pad an RSA operation.
struct rsa_padding {
    int padding = RSA_PKCS1_PADDING;
    const EVP_MD* md = nullptr;    // signature or OAEP hash; none: the input is signed as given
    const EVP_MD* mgf1 = nullptr;  // PSS and OAEP
    int salt_length = 0;           // PSS
    bytes label;                   // OAEP
};

// With md set, OpenSSL expects tbs to be a digest of that length and wraps it in a DigestInfo
// before padding; without md, tbs is padded as given.
inline rsa_padding pkcs1(const EVP_MD* md = nullptr) {
    return {RSA_PKCS1_PADDING, md, nullptr, 0, {}};
}
inline rsa_padding no_padding() { return {RSA_NO_PADDING, nullptr, nullptr, 0, {}}; }
inline rsa_padding pss_padding(const EVP_MD* md, const EVP_MD* mgf1, int salt_length) {
    return {RSA_PKCS1_PSS_PADDING, md, mgf1, salt_length, {}};
}
inline rsa_padding oaep_padding(const EVP_MD* md, const EVP_MD* mgf1, bytes label = {}) {
    return {RSA_PKCS1_OAEP_PADDING, md, mgf1, 0, std::move(label)};
}

// signature decides whether md becomes the signature digest; encryption contexts never get one,
// and OAEP takes its hash through the OAEP branch instead. Every setter is wrapped in require, so
// an unsupported combination fails the test here rather than in the later operation.
inline void apply(EVP_PKEY_CTX* ctx, const rsa_padding& p, bool signature) {
    require(EVP_PKEY_CTX_set_rsa_padding(ctx, p.padding) > 0, "padding");
    if (signature && p.md != nullptr) require(EVP_PKEY_CTX_set_signature_md(ctx, p.md) > 0, "md");
    if (p.padding == RSA_PKCS1_PSS_PADDING) {
        require(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, p.salt_length) > 0, "salt length");
        require(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.mgf1) > 0, "mgf1");
    }
    if (p.padding == RSA_PKCS1_OAEP_PADDING) {
        require(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, p.md) > 0, "oaep md");
        require(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, p.mgf1) > 0, "mgf1");
        if (!p.label.empty()) {
            // The label is duplicated because set0 hands ownership of the buffer to the context,
            // which frees it; passing p.label.data() would leave the context freeing memory the
            // vector owns.
            auto* copy =
                static_cast<unsigned char*>(OPENSSL_memdup(p.label.data(), p.label.size()));
            require(
                EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(p.label.size())) > 0,
                "label");
        }
    }
}

// Signs tbs (the digest when md is set, the bytes to pad otherwise).
inline bytes ossl_sign(EVP_PKEY* key, const rsa_padding& p, const bytes& tbs) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(ctx && EVP_PKEY_sign_init(ctx.get()) > 0, "sign init");
    apply(ctx.get(), p, true);
    // The first EVP_PKEY_sign with a null output only reports the maximum size; out is trimmed
    // afterwards to what was written.
    std::size_t length = 0;
    require(EVP_PKEY_sign(ctx.get(), nullptr, &length, tbs.data(), tbs.size()) > 0, "sign size");
    bytes out(length);
    require(EVP_PKEY_sign(ctx.get(), out.data(), &length, tbs.data(), tbs.size()) > 0, "sign");
    out.resize(length);
    return out;
}

inline bool ossl_verify(EVP_PKEY* key, const rsa_padding& p, const bytes& tbs,
                        const bytes& signature) {
    // Returns false for any result other than 1, so both a mismatch and an OpenSSL error count as
    // a failed verification.
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(ctx && EVP_PKEY_verify_init(ctx.get()) > 0, "verify init");
    apply(ctx.get(), p, true);
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) ==
           1;
}

inline bytes ossl_encrypt(EVP_PKEY* key, const rsa_padding& p, const bytes& message) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(ctx && EVP_PKEY_encrypt_init(ctx.get()) > 0, "encrypt init");
    apply(ctx.get(), p, false);
    std::size_t length = 0;
    require(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, message.data(), message.size()) > 0,
            "size");
    bytes out(length);
    require(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, message.data(), message.size()) > 0,
            "encrypt");
    out.resize(length);
    return out;
}

// Empty optional-like: ok false when OpenSSL refuses the ciphertext.
struct decrypted {
    bool ok = false;
    bytes message;
};

inline decrypted ossl_decrypt(EVP_PKEY* key, const rsa_padding& p, const bytes& ciphertext) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0, "decrypt init");
    apply(ctx.get(), p, false);
    // The size query must succeed, but the real decryption may refuse the ciphertext. In that case
    // ok is false and message is empty, not a test failure, so tests can expect OpenSSL to reject
    // padding.
    std::size_t length = 0;
    require(EVP_PKEY_decrypt(ctx.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) > 0,
            "size");
    bytes out(length);
    decrypted d;
    d.ok =
        EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) > 0;
    out.resize(d.ok ? length : 0);
    d.message = std::move(out);
    return d;
}

// r || s of the token <-> DER ECDSA-Sig-Value of OpenSSL.
inline bytes ecdsa_der(const bytes& raw) {
    // r and s have equal width, so an n-byte input splits at n/2: a 64-byte P-256 signature gives
    // two 32-byte integers. BN_bin2bn drops leading zeros, and the DER form is built from the
    // integer values.
    const std::size_t half = raw.size() / 2;
    ossl::ecdsa_sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
    // On success ECDSA_SIG_set0 takes ownership of r and s, so they are freed with sig.
    require(ECDSA_SIG_set0(sig.get(), r, s) == 1, "ECDSA_SIG");
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    require(length > 0, "DER");
    ossl::bytes owned(der);
    return bytes(der, der + length);
}

// half is the width of one integer (32 for P-256). BN_bn2binpad left-pads each value with zeros to
// that width and fails if a value needs more bytes, which require turns into a test failure.
inline bytes ecdsa_raw(const bytes& der, std::size_t half) {
    const unsigned char* p = der.data();
    ossl::ecdsa_sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    require(sig != nullptr, "DER signature");
    bytes out(2 * half);
    require(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), static_cast<int>(half)) > 0 &&
                BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + half,
                             static_cast<int>(half)) > 0,
            "r || s");
    return out;
}

// Plain EVP_PKEY_sign on an EC key signs the given bytes as the digest and returns DER, which
// ecdsa_raw converts into the token's form.
inline bytes ossl_ecdsa_sign(EVP_PKEY* key, const bytes& digest) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(ctx && EVP_PKEY_sign_init(ctx.get()) > 0, "sign init");
    std::size_t length = 0;
    require(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) > 0, "size");
    bytes out(length);
    require(EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) > 0,
            "sign");
    out.resize(length);
    return out;
}

inline bool ossl_ecdsa_verify(EVP_PKEY* key, const bytes& digest, const bytes& der) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(ctx && EVP_PKEY_verify_init(ctx.get()) > 0, "verify init");
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

inline bytes concat(const bytes& a, const bytes& b) {
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Deterministic fill: byte i is seed + 7·i modulo 256. For example, seed 1 gives 1, 8, 15, … and
// byte 37 is 4, because 1 + 259 wraps past 255.
inline bytes pattern(std::size_t length, std::uint8_t seed = 1) {
    bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return out;
}

// The keys of the RFC 8017 PSS examples: 1024 to 1031 bits (every length
// modulo 8), 1536 and 2048; index 0 is the 1024-bit key.
inline const rsa_key& rfc_example_key(std::size_t index) {
    // Built on first use and kept for the rest of the process; keys.at throws on an index past the
    // keys read.
    static const std::vector<rsa_key> keys = [] {
        std::vector<rsa_key> out;
        std::vector<bytes> seen;
        kr::test::for_each_example(
            kr::test::read_labelled_hex(kr::test::vectors_root +
                                        "asymmetric/RSA/pkcs-1v2-1d2-vec/pss-vect.txt"),
            "Signature", [&](const kr::test::rsa_key& k, const auto&) {
                // The vector file gives the same key for several examples in a row, so comparing
                // the modulus with the previous one keeps each key once.
                if (!seen.empty() && seen.back() == k.n) return;
                seen.push_back(k.n);
                out.push_back(rsa_key_from(k.n, k.e, k.d));
            });
        return out;
    }();
    return keys.at(index);
}

// --- the fixture ---------------------------------------------------------

class CryptoTest : public ModuleTest {
protected:
    // A second session keeps the token's device session and the login while
    // a test closes and reopens `session`, and makes the test's objects, so
    // that they outlive `session` too.
    void SetUp() override {
        // The base SetUp must run first. keeper is opened afterwards and object_session points at
        // it, so objects the test makes belong to keeper rather than `session`.
        ModuleTest::SetUp();
        keeper = open_session();
        object_session = keeper;
    }

    // Ends whatever operation `session` has by replacing the session.
    void renew_session() {
        // Closing the session also ends any operation left active on it, for example after an
        // error that left it open; the new handle replaces `session` for the rest of the test.
        ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
        session = open_session();
    }

    CK_SESSION_HANDLE keeper = 0;

    // C_Sign after a length query, which must announce at least what comes.
    result sign(mechanism& m, CK_OBJECT_HANDLE key, bytes data) {
        result r;
        if ((r.rv = p11->C_SignInit(session, m.get(), key)) != CKR_OK) return r;
        CK_ULONG length = 0;
        if ((r.rv = p11->C_Sign(session, data.data(), data.size(), nullptr, &length)) != CKR_OK)
            return r;  // a failed one-shot call has ended the operation
        r.out.assign(length, 0);
        r.rv = p11->C_Sign(session, data.data(), data.size(), r.out.data(), &length);
        EXPECT_LE(length, r.out.size());
        r.out.resize(r.rv == CKR_OK ? length : 0);
        return r;
    }

    result sign_parts(mechanism& m, CK_OBJECT_HANDLE key, const std::vector<bytes>& parts) {
        result r;
        if ((r.rv = p11->C_SignInit(session, m.get(), key)) != CKR_OK) return r;
        // Each part is copied because C_SignUpdate takes a non-const pointer; an empty parts list
        // goes straight to C_SignFinal and signs an empty message.
        for (bytes part : parts)
            if ((r.rv = p11->C_SignUpdate(session, part.data(), part.size())) != CKR_OK) return r;
        CK_ULONG length = 0;
        if ((r.rv = p11->C_SignFinal(session, nullptr, &length)) != CKR_OK) return r;
        r.out.assign(length, 0);
        r.rv = p11->C_SignFinal(session, r.out.data(), &length);
        r.out.resize(r.rv == CKR_OK ? length : 0);
        return r;
    }

    CK_RV verify(mechanism& m, CK_OBJECT_HANDLE key, bytes data, bytes signature) {
        // Returns the first non-OK code, so the value alone does not show whether the init or the
        // verification refused.
        if (CK_RV rv = p11->C_VerifyInit(session, m.get(), key); rv != CKR_OK) return rv;
        return p11->C_Verify(session, data.data(), data.size(), signature.data(), signature.size());
    }

    CK_RV verify_parts(mechanism& m, CK_OBJECT_HANDLE key, const std::vector<bytes>& parts,
                       bytes signature) {
        if (CK_RV rv = p11->C_VerifyInit(session, m.get(), key); rv != CKR_OK) return rv;
        for (bytes part : parts)
            if (CK_RV rv = p11->C_VerifyUpdate(session, part.data(), part.size()); rv != CKR_OK)
                return rv;
        return p11->C_VerifyFinal(session, signature.data(), signature.size());
    }

    result encrypt(mechanism& m, CK_OBJECT_HANDLE key, bytes data) {
        result r;
        if ((r.rv = p11->C_EncryptInit(session, m.get(), key)) != CKR_OK) return r;
        CK_ULONG length = 0;
        if ((r.rv = p11->C_Encrypt(session, data.data(), data.size(), nullptr, &length)) != CKR_OK)
            return r;  // a failed one-shot call has ended the operation
        r.out.assign(length, 0);
        // Empty input is passed as a null pointer with length 0.
        r.rv = p11->C_Encrypt(session, data.empty() ? nullptr : data.data(), data.size(),
                              r.out.data(), &length);
        r.out.resize(r.rv == CKR_OK ? length : 0);
        return r;
    }

    result decrypt(mechanism& m, CK_OBJECT_HANDLE key, bytes data) {
        result r;
        if ((r.rv = p11->C_DecryptInit(session, m.get(), key)) != CKR_OK) return r;
        CK_ULONG length = 0;
        if ((r.rv = p11->C_Decrypt(session, data.data(), data.size(), nullptr, &length)) != CKR_OK)
            return r;  // a failed one-shot call has ended the operation
        r.out.assign(length, 0);
        r.rv = p11->C_Decrypt(session, data.data(), data.size(), r.out.data(), &length);
        r.out.resize(r.rv == CKR_OK ? length : 0);
        return r;
    }

    result digest(CK_MECHANISM_TYPE type, bytes data) {
        result r;
        CK_MECHANISM m{type, nullptr, 0};
        if ((r.rv = p11->C_DigestInit(session, &m)) != CKR_OK) return r;
        // Output is fixed at 64 bytes, the size of a SHA-512 digest, so there is no length query;
        // a longer digest would come back as an error with out empty.
        r.out.assign(64, 0);
        CK_ULONG length = r.out.size();
        r.rv = p11->C_Digest(session, data.empty() ? nullptr : data.data(), data.size(),
                             r.out.data(), &length);
        r.out.resize(r.rv == CKR_OK ? length : 0);
        return r;
    }

    // Script the token's next random bytes (OAEP seed, PSS salt).
    void script_random(const bytes& b) { token.device().script_random(b); }

    // The next bytes the token's generator gives: after a scripted seed or
    // salt shows whether it was used.
    bytes next_random(std::size_t n) {
        // Draws through `session` from the same generator a scripted salt or seed would come from;
        // seeing the scripted bytes here after an operation means they were not consumed.
        bytes out(n);
        EXPECT_EQ(p11->C_GenerateRandom(session, out.data(), out.size()), CKR_OK);
        return out;
    }
};

}  // namespace kr::p11_it
