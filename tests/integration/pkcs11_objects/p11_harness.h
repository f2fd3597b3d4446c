/*
 * ModuleTest brings up the module and a logged-in read-write session before each test, and
 * finalises the module after it. attrs owns templates whose CK_ATTRIBUTE entries point into its
 * own storage. The key helpers turn OpenSSL or Crypto++ key material into byte strings, and the
 * import templates place those into attrs. A test takes a cached key from shared_rsa or shared_ec,
 * builds a template and passes it to create. It then checks the result through read, read_ulong
 * and find, which all use the p11 function list and the fixture's session.
 */
#pragma once
// The module as an application sees it: the function list from
// C_GetFunctionList, a factory-fresh emulated token that each test
// initialises, gives a user PIN and logs in to, and keys made by OpenSSL
// and imported with C_CreateObject. Shared by the object and mechanism
// programs (header only).
#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkcs11_types.h"
#include "inprocess_token.h"
#include "key_openssl_handles.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace kr::p11_it {

namespace ossl = kremu::ossl;
using bytes = std::vector<std::uint8_t>;

// SetUp uses the SO PIN to initialise the token and set the user PIN, then logs the fixture's
// session in with the user PIN.
inline constexpr std::string_view so_pin = "so-pin-1234";
inline constexpr std::string_view user_pin = "user-pin-5678";

// Throwing rather than asserting lets helpers that return values, such as key generation or OID
// encoding, stop a test from any depth.
inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test set-up failed: ") + what);
}

inline bytes bytes_of(std::string_view text) { return bytes(text.begin(), text.end()); }

inline CK_UTF8CHAR_PTR utf8(std::string_view text) {
    // The const is cast away because PKCS#11 PIN parameters take a non-const pointer.
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// ---------------------------------------------------------------------------
// Attribute templates that own their values.

// A CK_ULONG attribute value as the module reads it.
inline bytes ulong_bytes(CK_ULONG value) {
    // The bytes are in host order and sizeof(CK_ULONG) long, the same as the memory a CK_ULONG*
    // points at.
    bytes raw(sizeof value);
    std::memcpy(raw.data(), &value, sizeof value);
    return raw;
}

// Keeps a CK_ATTRIBUTE array next to the bytes its entries point to, and data() and size() pass
// that array to the PKCS#11 calls. Each adder returns *this, so calls chain.
class attrs {
public:
    attrs() = default;
    // Entries point into values_: a copy would point into the original.
    attrs(const attrs&) = delete;
    attrs& operator=(const attrs&) = delete;
    // A move takes over the deque's element storage, so the pointers already in list_ stay valid.
    attrs(attrs&&) = default;
    attrs& operator=(attrs&&) = default;

    attrs& add(CK_ATTRIBUTE_TYPE type, bytes value) {
        values_.push_back(std::move(value));
        bytes& stored = values_.back();
        // An empty value becomes pValue nullptr with length 0, which is how an empty label is
        // sent.
        list_.push_back(
            {type, stored.empty() ? nullptr : stored.data(), static_cast<CK_ULONG>(stored.size())});
        return *this;
    }
    attrs& text(CK_ATTRIBUTE_TYPE type, std::string_view value) {
        return add(type, bytes_of(value));
    }
    attrs& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return add(type, ulong_bytes(value)); }
    attrs& flag(CK_ATTRIBUTE_TYPE type, bool on) {
        return add(type, bytes{static_cast<std::uint8_t>(on ? CK_TRUE : CK_FALSE)});
    }
    // An entry exactly as given: for lengths that do not fit the value.
    attrs& raw(CK_ATTRIBUTE attribute) {
        // values_ does not back this entry, so whatever pValue points at must outlive every use of
        // data().
        list_.push_back(attribute);
        return *this;
    }

    // The pointer is non-const because the PKCS#11 calls take CK_ATTRIBUTE_PTR. A later add or raw
    // may reallocate list_ and leave it dangling.
    CK_ATTRIBUTE_PTR data() { return list_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(list_.size()); }

private:
    std::deque<bytes> values_;  // stable addresses while entries are added
    std::vector<CK_ATTRIBUTE> list_;
};

// ---------------------------------------------------------------------------
// Keys from OpenSSL.

struct rsa_parts {
    bytes n, e, d, p, q, dp, dq, qinv;
};

struct rsa_key {
    rsa_parts parts;
    ossl::pkey pkey;
};

struct ec_key {
    std::string curve;  // "P-256", "P-384", "P-521"
    bytes params;       // DER OBJECT IDENTIFIER of the curve
    bytes point;        // uncompressed point 04 || X || Y
    bytes value;        // private scalar, field-sized
    std::size_t half;   // bytes of r and of s in a raw signature
    ossl::pkey pkey;
};

inline bytes bn_bytes(const BIGNUM* bn) {
    // The bytes are in minimal big-endian form: a zero BIGNUM gives an empty vector, and no result
    // has leading zero bytes.
    bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// Reads one named big-number parameter. If it is missing, require throws with the parameter name
// as the message.
inline bytes bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    require(EVP_PKEY_get_bn_param(key, name, &raw) > 0, name);
    ossl::bignum bn(raw);
    return bn_bytes(bn.get());
}

inline ossl::pkey rsa_pkey_from(const rsa_parts& parts) {
    ossl::param_bld bld(OSSL_PARAM_BLD_new());
    const std::pair<const char*, const bytes*> values[] = {
        {OSSL_PKEY_PARAM_RSA_N, &parts.n},
        {OSSL_PKEY_PARAM_RSA_E, &parts.e},
        {OSSL_PKEY_PARAM_RSA_D, &parts.d},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, &parts.p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &parts.q},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, &parts.dp},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &parts.dq},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &parts.qinv}};
    // keep holds the BIGNUMs until OSSL_PARAM_BLD_to_param has encoded them, because the builder
    // records pointers to them.
    std::vector<ossl::bignum> keep;
    for (const auto& [name, value] : values) {
        keep.emplace_back(BN_bin2bn(value->data(), static_cast<int>(value->size()), nullptr));
        require(OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()), name);
    }
    ossl::params params(OSSL_PARAM_BLD_to_param(bld.get()));
    // EVP_PKEY_KEYPAIR takes public and private parts together, so all eight values are used.
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    require(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
                EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) > 0,
            "RSA key from its parts");
    return ossl::pkey(key);
}

// A key given by n, e and d alone (NIST vector files): the CRT parts follow.
inline rsa_key rsa_key_from(const bytes& n, const bytes& e, const bytes& d) {
    // Crypto++'s Initialize with n, e and d recovers the primes, and the CRT exponents and
    // coefficient are read from those.
    const auto integer = [](const bytes& b) { return CryptoPP::Integer(b.data(), b.size()); };
    CryptoPP::InvertibleRSAFunction f;
    f.Initialize(integer(n), integer(e), integer(d));
    const auto encode = [](const CryptoPP::Integer& v) {
        bytes out(v.MinEncodedSize());
        v.Encode(out.data(), out.size());
        return out;
    };
    rsa_parts parts{n,
                    e,
                    d,
                    encode(f.GetPrime1()),
                    encode(f.GetPrime2()),
                    encode(f.GetModPrime1PrivateExponent()),
                    encode(f.GetModPrime2PrivateExponent()),
                    encode(f.GetMultiplicativeInverseOfPrime2ModPrime1())};
    ossl::pkey pkey = rsa_pkey_from(parts);
    return {std::move(parts), std::move(pkey)};
}

inline rsa_key generate_rsa(unsigned bits) {
    ossl::pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    require(pkey != nullptr, "RSA key generation");
    rsa_parts parts{bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N),
                    bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E),
                    bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D),
                    bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
                    bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
                    bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
                    bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
                    bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
    return {std::move(parts), std::move(pkey)};
}

// One key per size for the whole program: key generation is the slow part.
inline const rsa_key& shared_rsa(unsigned bits) {
    // std::map never moves its nodes, so references handed out earlier stay valid when another
    // size is added.
    static std::map<unsigned, rsa_key> keys;
    auto it = keys.find(bits);
    if (it == keys.end()) it = keys.emplace(bits, generate_rsa(bits)).first;
    return it->second;
}

inline bytes curve_oid_der(const std::string& curve) {
    // Any name other than P-256 or P-384 selects P-521.
    const int nid = curve == "P-256"   ? NID_X9_62_prime256v1
                    : curve == "P-384" ? NID_secp384r1
                                       : NID_secp521r1;
    ASN1_OBJECT* oid = OBJ_nid2obj(nid);
    // The first call with nullptr only measures; the second writes the bytes and advances p past
    // them.
    const int length = i2d_ASN1_OBJECT(oid, nullptr);
    require(length > 0, "curve OID");
    bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(oid, &p);
    return out;
}

inline ec_key generate_ec(const std::string& curve) {
    ossl::pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
    require(pkey != nullptr, "EC key generation");
    std::size_t length = 0;
    require(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0,
                                            &length) > 0,
            "EC point");
    bytes point(length);
    require(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &length) > 0,
            "EC point");
    // An uncompressed point is 04, then X, then Y, so each coordinate is (length - 1) / 2 bytes:
    // 97 bytes for P-384 give 48, and 133 for P-521 give 66.
    const std::size_t half = (point.size() - 1) / 2;
    bytes value = bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    // bn_param drops leading zeros from the scalar, and this puts them back. For example, a
    // 47-byte P-384 scalar gets one 0x00 to reach 48.
    value.insert(value.begin(), half - value.size(), 0x00);
    return {curve, curve_oid_der(curve), std::move(point), std::move(value), half, std::move(pkey)};
}

inline const ec_key& shared_ec(const std::string& curve) {
    static std::map<std::string, ec_key> keys;
    auto it = keys.find(curve);
    if (it == keys.end()) it = keys.emplace(curve, generate_ec(curve)).first;
    return it->second;
}

// DER OCTET STRING around bytes, as CKA_EC_POINT carries the point.
inline bytes der_octet_string(const bytes& content) {
    // Tag 0x04 is followed by a DER length: short form below 128, 0x81 plus one byte below 256,
    // otherwise 0x82 plus two bytes. A 97-byte P-384 point gets 04 61, and a 133-byte P-521 point
    // gets 04 81 85.
    bytes out{0x04};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Import templates. Usage flags as the tests need them; label and id for searching.
inline attrs rsa_private_template(const rsa_parts& k, bool sign = true, bool decrypt = true) {
    attrs t;
    // With CKA_TOKEN false, each import is a session object that ends with the session that made
    // it.
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).flag(CKA_TOKEN, false);
    t.flag(CKA_SIGN, sign).flag(CKA_DECRYPT, decrypt);
    t.add(CKA_MODULUS, k.n).add(CKA_PUBLIC_EXPONENT, k.e).add(CKA_PRIVATE_EXPONENT, k.d);
    t.add(CKA_PRIME_1, k.p).add(CKA_PRIME_2, k.q).add(CKA_EXPONENT_1, k.dp);
    t.add(CKA_EXPONENT_2, k.dq).add(CKA_COEFFICIENT, k.qinv);
    return t;
}

inline attrs rsa_public_template(const rsa_parts& k, bool verify = true, bool encrypt = true) {
    attrs t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).flag(CKA_TOKEN, false);
    t.flag(CKA_VERIFY, verify).flag(CKA_ENCRYPT, encrypt);
    t.add(CKA_MODULUS, k.n).add(CKA_PUBLIC_EXPONENT, k.e);
    return t;
}

inline attrs ec_private_template(const ec_key& k, bool sign = true) {
    attrs t;
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).flag(CKA_TOKEN, false);
    t.flag(CKA_SIGN, sign).add(CKA_EC_PARAMS, k.params).add(CKA_VALUE, k.value);
    return t;
}

inline attrs ec_public_template(const ec_key& k, bool verify = true) {
    attrs t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).flag(CKA_TOKEN, false);
    t.flag(CKA_VERIFY, verify)
        .add(CKA_EC_PARAMS, k.params)
        .add(CKA_EC_POINT, der_octet_string(k.point));
    return t;
}

struct key_pair {
    CK_OBJECT_HANDLE priv = 0;
    CK_OBJECT_HANDLE pub = 0;
};

// ---------------------------------------------------------------------------
// The fixture: module initialised, token initialised with an SO PIN, user PIN
// set by the SO, one read-write session logged in as the user.

class ModuleTest : public ::testing::Test {
protected:
    static kremu::token_options factory_token() { return {}; }

    // The order follows PKCS#11 rules. The token is initialised before any session opens. Only a
    // logged-in SO may set the user PIN. The SO logs out before the same session logs in as the
    // user. Exactly one slot with a token must exist.
    void SetUp() override {
        ASSERT_EQ(C_GetFunctionList(&p11), CKR_OK);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 0;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);

        CK_UTF8CHAR label[32];
        // PKCS#11 token labels are 32 bytes, padded with spaces, and have no NUL.
        std::memset(label, ' ', sizeof label);
        std::memcpy(label, "pkcs11 tests", 12);
        ASSERT_EQ(p11->C_InitToken(slot, utf8(so_pin), so_pin.size(), label), CKR_OK);
        session = open_session();
        ASSERT_EQ(p11->C_Login(session, CKU_SO, utf8(so_pin), so_pin.size()), CKR_OK);
        ASSERT_EQ(p11->C_InitPIN(session, utf8(user_pin), user_pin.size()), CKR_OK);
        ASSERT_EQ(p11->C_Logout(session), CKR_OK);
        login();
    }

    void TearDown() override {
        // If C_GetFunctionList failed, p11 stays null and there is nothing to finalise.
        if (p11 != nullptr) {
            EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        }
    }

    CK_SESSION_HANDLE open_session(bool read_write = true) {
        CK_SESSION_HANDLE handle = 0;
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
        // EXPECT is used because ASSERT cannot appear in a function that returns a value. On
        // failure the handle stays 0.
        EXPECT_EQ(p11->C_OpenSession(slot, flags, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }

    void login() {
        ASSERT_EQ(p11->C_Login(session, CKU_USER, utf8(user_pin), user_pin.size()), CKR_OK);
    }

    CK_OBJECT_HANDLE create(attrs& t, CK_RV expected = CKR_OK) {
        CK_OBJECT_HANDLE handle = 0;
        // Objects go to object_session when a test set one, otherwise to the logged-in fixture
        // session.
        const CK_SESSION_HANDLE maker = object_session != 0 ? object_session : session;
        EXPECT_EQ(p11->C_CreateObject(maker, t.data(), t.size(), &handle), expected);
        // Returns 0 whenever creation fails, including expected failures.
        return handle;
    }
    // A named rvalue reference is an lvalue, so this picks the overload above. The temporary lives
    // until create returns.
    CK_OBJECT_HANDLE create(attrs&& t, CK_RV expected = CKR_OK) { return create(t, expected); }

    key_pair import(const rsa_parts& k) {
        return {create(rsa_private_template(k)), create(rsa_public_template(k))};
    }
    key_pair import(const ec_key& k) {
        return {create(ec_private_template(k)), create(ec_public_template(k))};
    }

    // One attribute read whole: length query, then the value.
    CK_RV read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bytes& value) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        const CK_RV rv = p11->C_GetAttributeValue(session, object, &query, 1);
        if (rv != CKR_OK) return rv;
        // Filling with 0xEE makes any byte the module leaves unwritten stand out in a comparison.
        value.assign(query.ulValueLen, 0xEE);
        CK_ATTRIBUTE fetch{type, value.empty() ? nullptr : value.data(), query.ulValueLen};
        const CK_RV again = p11->C_GetAttributeValue(session, object, &fetch, 1);
        // Trims to the length the second call reports; the length from the first call is only an
        // upper bound.
        value.resize(fetch.ulValueLen);
        return again;
    }

    bytes read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        bytes value;
        EXPECT_EQ(read(object, type, value), CKR_OK) << "attribute 0x" << std::hex << type;
        return value;
    }

    CK_ULONG read_ulong(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ULONG value = 0;
        CK_ATTRIBUTE a{type, &value, sizeof value};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
        return value;
    }

    std::vector<CK_OBJECT_HANDLE> find(attrs&& t, CK_SESSION_HANDLE in = 0) { return find(t, in); }
    std::vector<CK_OBJECT_HANDLE> find(attrs& t, CK_SESSION_HANDLE in = 0) {
        const CK_SESSION_HANDLE s = in != 0 ? in : session;
        std::vector<CK_OBJECT_HANDLE> found;
        // An empty template is sent as nullptr with count 0, which matches every object the
        // session can see.
        EXPECT_EQ(p11->C_FindObjectsInit(s, t.size() ? t.data() : nullptr, t.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[3];
        // n starts at 1 only to enter the loop. Batches of three are fetched until a call returns
        // none; five objects come back as 3, then 2, then 0.
        for (CK_ULONG n = 1; n != 0;) {
            EXPECT_EQ(p11->C_FindObjects(s, batch, 3, &n), CKR_OK);
            found.insert(found.end(), batch, batch + n);
        }
        EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
        return found;
    }

    // The token is built with the fixture, before SetUp calls into the module.
    kremu::inprocess_token token{factory_token()};
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    // The session that create() uses when not 0: session objects live as
    // long as the session that made them.
    CK_SESSION_HANDLE object_session = 0;
};

}  // namespace kr::p11_it
