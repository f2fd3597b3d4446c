// ECDSA on the five curves: the token's signatures checked by OpenSSL, and
// OpenSSL's signatures checked by the token.
#include <gtest/gtest.h>

#include <map>

#include "ec_key.h"
#include "key_records.h"

namespace kremu::test {
namespace {

// width is the byte length of r and of s, for example 66 for P-521, because 521 bits round up to
// 66 bytes.
struct curve_case {
    std::string name;
    std::size_t width;  // bytes of r and of s
};

// Prints the curve name whenever googletest shows a parameter.
void PrintTo(const curve_case& c, std::ostream* os) { *os << c.name; }

// One key per curve is generated on first use and kept in a static map for the rest of the run, so
// all tests on a curve share it; keys[curve] creates an empty entry that the null check then
// fills.
EVP_PKEY* shared_ec(const std::string& curve) {
    static std::map<std::string, ossl::pkey> keys;
    auto& key = keys[curve];
    if (!key) key = generate_ec(curve);
    return key.get();
}

class ec_curves : public ::testing::TestWithParam<curve_case> {
protected:
    EVP_PKEY* pkey() const { return shared_ec(GetParam().name); }
    std::size_t width() const { return GetParam().width; }
    // Both helpers rebuild the key from a fresh record on each call and dereference the result, so
    // they rely on from_record succeeding for these records.
    ec_key private_key() const {
        return *ec_key::from_record(ec_private_record(pkey(), GetParam().name, record_flag::sign),
                                    true);
    }
    ec_key public_key() const {
        return *ec_key::from_record(ec_public_record(pkey(), GetParam().name, record_flag::verify),
                                    false);
    }
};

const std::vector<std::string> hashes{"SHA1", "SHA256", "SHA384", "SHA512"};

// Four hashes times two nonce modes. Each signature is r then s at fixed width, 2 * width bytes
// (132 for P-521), and is checked both by OpenSSL and by the token's public key.
TEST_P(ec_curves, signatures_have_fixed_width_and_verify_with_openssl) {
    EXPECT_EQ(private_key().signature_bytes(), 2 * width());
    for (const auto& hash : hashes) {
        const auto digest = sha(hash, {'a', 'b', 'c'});
        for (auto nonce : {ecdsa_nonce::random, ecdsa_nonce::deterministic}) {
            const auto signature = private_key().sign(digest, nonce);
            ASSERT_TRUE(signature) << hash;
            EXPECT_EQ(signature->size(), 2 * width());
            EXPECT_TRUE(openssl_ecdsa_verify(pkey(), digest, *signature)) << hash;
            EXPECT_TRUE(public_key().verify(digest, *signature)) << hash;
        }
    }
}

// SEC1: only the leftmost bits of the digest, as many as the order has, count.
TEST_P(ec_curves, digest_longer_than_the_order_is_truncated) {
    const auto digest = sha("SHA512", {'x'});
    const auto signature = private_key().sign(digest, ecdsa_nonce::random);
    ASSERT_TRUE(signature);
    // SHA-512 gives 512 bits. For P-192 to P-384 the order is shorter, so only the leftmost width
    // bytes count, and those bytes alone verify the same signature. P-521's 66 bytes are 528 bits,
    // so nothing is cut and this block is skipped.
    if (width() * 8 < digest.size() * 8) {
        const bytes leftmost(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(width()));
        EXPECT_TRUE(openssl_ecdsa_verify(pkey(), leftmost, *signature));
        EXPECT_TRUE(public_key().verify(leftmost, *signature));
    }
    auto changed_tail = digest;
    changed_tail.back() ^= 1;
    // Changing the last digest byte matters only when that byte is kept: verification still passes
    // on the four shorter curves and fails on P-521.
    EXPECT_EQ(public_key().verify(changed_tail, *signature), width() * 8 < 512);
}

TEST_P(ec_curves, token_checks_openssl_signatures) {
    const auto digest = sha("SHA256", {'m'});
    // The signature is laid out as r then s, width bytes each, as the indices below assume.
    const auto signature = openssl_ecdsa_sign(pkey(), digest, width());
    EXPECT_TRUE(public_key().verify(digest, signature));
    // A private-key record verifies as well.
    EXPECT_TRUE(private_key().verify(digest, signature));

    // Each altered case must fail: a flipped bit in the second byte of s, a different digest, one
    // byte missing, r set to zero, and all bytes 0xFF, which puts r and s above the order.
    auto flipped = signature;
    flipped[width() + 1] ^= 0x10;
    EXPECT_FALSE(public_key().verify(digest, flipped));
    EXPECT_FALSE(public_key().verify(sha("SHA256", {'n'}), signature));
    EXPECT_FALSE(public_key().verify(digest, bytes(signature.begin(), signature.end() - 1)));
    auto zero_r = signature;
    std::fill(zero_r.begin(), zero_r.begin() + static_cast<std::ptrdiff_t>(width()), 0);
    EXPECT_FALSE(public_key().verify(digest, zero_r));
    EXPECT_FALSE(public_key().verify(digest, bytes(2 * width(), 0xFF)));
}

TEST_P(ec_curves, deterministic_signatures_repeat_and_differ_per_digest) {
    const auto a = sha("SHA256", {'a'});
    const auto b = sha("SHA256", {'b'});
    // Deterministic nonces give the same signature for the same digest and a different one for
    // another digest, while random nonces give two different signatures for the same digest.
    EXPECT_EQ(private_key().sign(a, ecdsa_nonce::deterministic),
              private_key().sign(a, ecdsa_nonce::deterministic));
    EXPECT_NE(private_key().sign(a, ecdsa_nonce::deterministic),
              private_key().sign(b, ecdsa_nonce::deterministic));
    EXPECT_NE(private_key().sign(a, ecdsa_nonce::random),
              private_key().sign(a, ecdsa_nonce::random));
}

TEST_P(ec_curves, empty_digest_signs_as_zero) {
    // An empty digest is taken as the value zero, and OpenSSL accepts the resulting signature for
    // an empty digest.
    const auto signature = private_key().sign({}, ecdsa_nonce::random);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(openssl_ecdsa_verify(pkey(), {}, *signature));
}

TEST_P(ec_curves, public_key_cannot_sign) {
    // Without a private value, sign returns no signature.
    EXPECT_FALSE(public_key().sign(sha("SHA256", {}), ecdsa_nonce::random));
}

INSTANTIATE_TEST_SUITE_P(curves, ec_curves,
                         ::testing::Values(curve_case{"P-192", 24}, curve_case{"P-224", 28},
                                           curve_case{"P-256", 32}, curve_case{"P-384", 48},
                                           curve_case{"P-521", 66}));

// RFC 6979 A.2.3 to A.2.5: P-192, P-224 and P-256, SHA-256, messages
// "sample" and "test".
TEST(ec_deterministic, rfc6979_sha256_vectors) {
    // Each vector is the message together with the expected r and s in hex.
    struct vector {
        std::string message, r, s;
    };
    struct curve_vectors {
        std::string curve, x;
        std::vector<vector> vectors;
    };
    const std::vector<curve_vectors> cases{
        {"P-192",
         "6FAB034934E4C0FC9AE67F5B5659A9D7D1FEFD187EE09FD4",
         {{"sample", "4B0B8CE98A92866A2820E20AA6B75B56382E0F9BFD5ECB55",
           "CCDB006926EA9565CBADC840829D8C384E06DE1F1E381B85"},
          {"test", "3A718BD8B4926C3B52EE6BBE67EF79B18CB6EB62B1AD97AE",
           "5662E6848A4A19B1F1AE2F72ACD4B8BBE50F1EAC65D9124F"}}},
        {"P-224",
         "F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1",
         {{"sample", "61AA3DA010E8E8406C656BC477A7A7189895E7E840CDFE8FF42307BA",
           "BC814050DAB5D23770879494F9E0A680DC1AF7161991BDE692B10101"},
          {"test", "AD04DDE87B84747A243A631EA47A1BA6D1FAA059149AD2440DE6FBA6",
           "178D49B1AE90E3D8B629BE3DB5683915F4E8C99FDF6E666CF37ADCFD"}}},
        {"P-256",
         "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
         {{"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
           "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
          {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
           "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"}}},
    };
    for (const auto& c : cases) {
        // The record holds only the key type, the curve parameters and the private value x; no
        // public point is supplied.
        object_record record{object_kind::private_key,
                             record_flag::sign,
                             {{item_tag::key_type, {key_kind::ec}},
                              {item_tag::ec_params, ec_params_der(c.curve)},
                              {item_tag::value, from_hex(c.x)}}};
        const auto key = ec_key::from_record(record, true);
        ASSERT_TRUE(key) << c.curve;
        for (const auto& v : c.vectors) {
            // The SHA-256 digest of the message text is signed, and the result must equal the hex
            // r followed by s.
            const auto digest = sha("SHA256", bytes(v.message.begin(), v.message.end()));
            const auto signature = key->sign(digest, ecdsa_nonce::deterministic);
            ASSERT_TRUE(signature) << c.curve << " " << v.message;
            EXPECT_EQ(*signature, from_hex(v.r + v.s)) << c.curve << " " << v.message;
        }
    }
}

TEST(ec_key_material, unusable_records_are_refused) {
    const auto* key = shared_ec("P-256");
    // order is the P-256 group order, so a private value equal to it is out of range, and so is
    // zero.
    auto order = from_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    struct change {
        const char* what;
        bool private_record;
        std::uint8_t tag;
        bytes value;
    };
    // Flipping the last bit of Y takes the point off the curve; dropping its last byte as well
    // gives a point of the wrong length.
    auto bad_point = ec_public_point(key);
    bad_point.back() ^= 1;
    // Each case replaces one item of an otherwise valid record, public or private as marked. The
    // single zero byte is the SEC1 encoding of the point at infinity.
    const std::vector<change> cases{
        {"secp256k1 parameters", false, item_tag::ec_params, from_hex("06052B8104000A")},
        {"prime192v2 parameters", false, item_tag::ec_params, from_hex("06082A8648CE3D030102")},
        {"curve name as text", false, item_tag::ec_params, from_hex("130a7072696d6532353676")},
        {"empty parameters", true, item_tag::ec_params, {}},
        {"point off the curve", false, item_tag::ec_point, bad_point},
        {"point at infinity", false, item_tag::ec_point, {0x00}},
        {"truncated point", false, item_tag::ec_point,
         bytes(bad_point.begin(), bad_point.end() - 1)},
        {"private value zero", true, item_tag::value, bytes(32, 0)},
        {"private value of the order", true, item_tag::value, order},
    };
    for (const auto& c : cases) {
        auto record = c.private_record ? ec_private_record(key, "P-256", record_flag::sign)
                                       : ec_public_record(key, "P-256", record_flag::verify);
        // Only the item whose tag matches is replaced, so each refusal comes from that one item.
        for (auto& item : record.items)
            if (item.tag == c.tag) item.value = c.value;
        EXPECT_FALSE(ec_key::from_record(record, c.private_record)) << c.what;
    }
    // A public record, asked for as a private key, is refused as well.
    EXPECT_FALSE(ec_key::from_record(ec_public_record(key, "P-256", record_flag::verify), true));
}

}  // namespace
}  // namespace kremu::test
