// The token's RSA operations against OpenSSL's own, for keys OpenSSL made.
#include <gtest/gtest.h>

#include <map>

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "key_records.h"
#include "rsa_key.h"

namespace kremu::test {
namespace {

// All four usage bits are set, so no operation below can be refused for usage.
constexpr std::uint16_t all_usage =
    record_flag::sign | record_flag::verify | record_flag::encrypt | record_flag::decrypt;

// Keeps one OpenSSL key per bit size in a function-local static map for the whole run. The key is
// generated only on the first request for that size; the map keeps ownership, and the raw pointer
// stays valid because map nodes do not move.
EVP_PKEY* shared_rsa(int bits) {
    static std::map<int, ossl::pkey> keys;
    auto& key = keys[bits];
    if (!key) key = generate_rsa(bits);
    return key.get();
}

// A k-byte modulus has a nonzero top byte, so n ≥ 256^(k-1). Zeroing the first byte makes the
// block < 256^(k-1), which is below any such n.
bytes random_block_below(std::size_t k) {
    bytes block(k);
    RAND_bytes(block.data(), static_cast<int>(k));
    block[0] = 0;  // below any k-byte modulus
    return block;
}

// A k-byte block whose value is small: the result of the inverse operation
// on it must come back with leading zero bytes.
bytes small_value(std::size_t k) {
    // For k = 128 this is 126 zero bytes followed by 01 02, the value 258.
    bytes block(k, 0);
    block[k - 2] = 0x01;
    block[k - 1] = 0x02;
    return block;
}

// Big-endian increment: it walks from the last byte and stops at the first byte that does not wrap
// to zero. If all bytes wrap, for example {FF, FF} becoming {00, 00}, a leading 1 is inserted,
// giving {01, 00, 00}.
bytes plus_one(bytes value) {
    for (auto it = value.rbegin(); it != value.rend(); ++it)
        if (++*it != 0) return value;
    value.insert(value.begin(), 1);
    return value;
}

// The parameter is a bit size, and k rounds up to whole bytes, so 2049 bits give k = 257. Both
// keys are rebuilt from fresh records on every call.
class rsa_sizes : public ::testing::TestWithParam<int> {
protected:
    EVP_PKEY* pkey() const { return shared_rsa(GetParam()); }
    std::size_t k() const { return static_cast<std::size_t>((GetParam() + 7) / 8); }
    rsa_key private_key() const {
        return *rsa_key::from_record(rsa_private_record(pkey(), all_usage), true);
    }
    rsa_key public_key() const {
        return *rsa_key::from_record(rsa_public_record(pkey(), all_usage), false);
    }
};

// Raw RSA against OpenSSL's raw operations in both directions; the last check runs the token's own
// public result back through its private operation and expects the original block.
TEST_P(rsa_sizes, private_and_public_operations_match_openssl) {
    const auto block = random_block_below(k());
    const auto signed_block = private_key().private_operation(block);
    ASSERT_TRUE(signed_block);
    EXPECT_EQ(*signed_block, openssl_rsa_private(pkey(), block));

    const auto encrypted = public_key().public_operation(block);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(*encrypted, openssl_rsa_public(pkey(), block));
    EXPECT_EQ(*private_key().private_operation(*encrypted), block);
}

// The value 258 raised to e or d by OpenSSL and taken back by the token has to return as the full
// k-byte block, leading zeros included, not as its two significant bytes.
TEST_P(rsa_sizes, results_keep_k_bytes_with_leading_zeros) {
    const auto small = small_value(k());
    const auto from_private = private_key().private_operation(openssl_rsa_public(pkey(), small));
    ASSERT_TRUE(from_private);
    EXPECT_EQ(*from_private, small);

    const auto from_public = public_key().public_operation(openssl_rsa_private(pkey(), small));
    ASSERT_TRUE(from_public);
    EXPECT_EQ(*from_public, small);
}

// Input shorter than k is read as a big-endian number, so {01, 02} gives the same result as the
// k-byte small_value. Empty input is zero, and zero to any power is zero, so the result is k zero
// bytes.
TEST_P(rsa_sizes, short_input_is_read_as_a_number) {
    const bytes short_input{0x01, 0x02};
    EXPECT_EQ(private_key().private_operation(short_input),
              private_key().private_operation(small_value(k())));
    EXPECT_EQ(public_key().public_operation(bytes{}), bytes(k(), 0));
}

// Each input has a value ≥ n: n itself, n behind a zero byte, n + 1, all 0xFF bytes, and the
// k+1-byte 256^k. n − 1 is accepted; because n is odd, decrementing its last byte cannot borrow.
TEST_P(rsa_sizes, inputs_not_below_the_modulus_are_refused) {
    const auto n = bn_param(pkey(), OSSL_PKEY_PARAM_RSA_N);
    bytes n_with_zero = n;
    n_with_zero.insert(n_with_zero.begin(), 0);
    bytes longer(k() + 1, 0);
    longer[0] = 1;
    bytes n_minus_one = n;
    n_minus_one.back() -= 1;  // n is odd

    for (const auto& input : {n, n_with_zero, plus_one(n), bytes(k(), 0xFF), longer}) {
        EXPECT_FALSE(private_key().private_operation(input));
        EXPECT_FALSE(public_key().public_operation(input));
    }
    EXPECT_TRUE(private_key().private_operation(n_minus_one));
}

// The third argument asks for a record without the CRT items, and the private result must match
// the key that has them.
TEST_P(rsa_sizes, key_without_crt_items_gives_the_same_results) {
    const auto plain = rsa_key::from_record(rsa_private_record(pkey(), all_usage, false), true);
    ASSERT_TRUE(plain);
    const auto block = random_block_below(k());
    EXPECT_EQ(plain->private_operation(block), private_key().private_operation(block));
}

// The block the host builds for RSASSA-PKCS1-v1_5 with SHA-256.
bytes pkcs1_sha256_block(std::size_t k, const bytes& message) {
    // The prefix and the 32-byte digest make T. The block is 00 01, then 0xFF bytes, then 00, then
    // T, filling k bytes. For k = 128, T has 51 bytes, the resize adds 74 0xFF bytes to reach 76,
    // and the zero byte and T bring it to 128.
    const bytes prefix = from_hex("3031300d060960864801650304020105000420");
    bytes t = prefix;
    const auto digest = sha("SHA256", message);
    t.insert(t.end(), digest.begin(), digest.end());
    bytes block{0x00, 0x01};
    block.resize(k - t.size() - 1, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), t.begin(), t.end());
    return block;
}

// OpenSSL's PKCS#1 v1.5 signature over the SHA-256 digest. The first sign call only sets len, and
// the second fills sig. EXPECT is used rather than ASSERT because the function returns a value.
bytes openssl_pkcs1_sha256_signature(EVP_PKEY* key, const bytes& message) {
    const auto digest = sha("SHA256", message);
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t len = 0;
    EXPECT_GT(EVP_PKEY_sign_init(ctx.get()), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
    EXPECT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 0);
    EXPECT_GT(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 0);
    bytes sig(len);
    EXPECT_GT(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 0);
    sig.resize(len);
    return sig;
}

// PKCS#1 v1.5 signatures are deterministic, so the raw private operation on the host-built block
// must equal OpenSSL's signature byte for byte. verify rejects a changed block, a changed
// signature, a signature one byte short, and n as the signature.
TEST_P(rsa_sizes, pkcs1_block_signature_equals_openssl_and_verifies) {
    const bytes message{'a', 'b', 'c'};
    const auto block = pkcs1_sha256_block(k(), message);
    const auto expected = openssl_pkcs1_sha256_signature(pkey(), message);
    const auto signature = private_key().private_operation(block);
    ASSERT_TRUE(signature);
    EXPECT_EQ(*signature, expected);

    EXPECT_TRUE(public_key().verify(block, expected));
    auto other_block = block;
    other_block.back() ^= 1;
    EXPECT_FALSE(public_key().verify(other_block, expected));
    auto other_signature = expected;
    other_signature[k() / 2] ^= 1;
    EXPECT_FALSE(public_key().verify(block, other_signature));
    EXPECT_FALSE(public_key().verify(block, bytes(expected.begin() + 1, expected.end())));
    EXPECT_FALSE(public_key().verify(block, bn_param(pkey(), OSSL_PKEY_PARAM_RSA_N)));
}

// Raw verify compares values, so the three data bytes and the same bytes left-padded with zeros to
// k both verify, while a changed last byte fails.
TEST_P(rsa_sizes, raw_verify_compares_numbers) {
    const bytes data{0x12, 0x34, 0x56};
    const auto signature = private_key().private_operation(data);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(public_key().verify(data, *signature));
    bytes padded(k() - data.size(), 0);
    padded.insert(padded.end(), data.begin(), data.end());
    EXPECT_TRUE(public_key().verify(padded, *signature));
    EXPECT_FALSE(public_key().verify(bytes{0x12, 0x34, 0x57}, *signature));
}

// EVP_PKEY_get_bits confirms that OpenSSL made exactly the requested size, including 2049, and
// modulus_bytes must be k, e.g. 257 for 2049 bits.
TEST_P(rsa_sizes, modulus_length_is_k) {
    EXPECT_EQ(EVP_PKEY_get_bits(pkey()), GetParam());
    EXPECT_EQ(public_key().modulus_bytes(), k());
}

// 2049 bits gives a modulus whose top byte holds a single bit, so k is not bits/8.
INSTANTIATE_TEST_SUITE_P(bits, rsa_sizes, ::testing::Values(1024, 2049, 4096));

TEST(rsa_key_material, modulus_with_a_sign_byte_counts_significant_bytes) {
    auto record = rsa_public_record(shared_rsa(1024), record_flag::verify);
    // Item 4 of the public record is checked to be the modulus before it gets a leading zero byte.
    auto& modulus = record.items[4].value;
    ASSERT_EQ(record.items[4].tag, item_tag::modulus);
    modulus.insert(modulus.begin(), 0);
    const auto key = rsa_key::from_record(record, false);
    ASSERT_TRUE(key);
    // A zero sign byte in front of the 1024-bit modulus is not counted: the length stays 128, not
    // 129.
    EXPECT_EQ(key->modulus_bytes(), 128u);
}

// Each case overwrites one item of a full private record and must make from_record fail. Modulus
// lengths of 127 and 513 bytes are refused, while the 128- and 512-byte moduli of the 1024- and
// 4096-bit keys above are accepted.
TEST(rsa_key_material, unusable_records_are_refused) {
    const auto* key = shared_rsa(1024);
    struct change {
        const char* what;
        std::uint8_t tag;
        bytes value;
        bool with_private;
    };
    const std::vector<change> cases{
        {"modulus of 513 bytes", item_tag::modulus, bytes(513, 0xFF), false},
        {"modulus of 127 bytes", item_tag::modulus, bytes(127, 0xFF), false},
        {"empty modulus", item_tag::modulus, {}, false},
        {"zero modulus", item_tag::modulus, bytes(128, 0), false},
        {"exponent 1", item_tag::public_exponent, {0x01}, false},
        {"even exponent", item_tag::public_exponent, {0x01, 0x00, 0x00}, false},
        {"empty private exponent", item_tag::private_exponent, {}, true},
        {"private exponent above n", item_tag::private_exponent, bytes(129, 0xFF), true},
    };
    for (const auto& c : cases) {
        auto record = rsa_private_record(key, record_flag::sign);
        for (auto& item : record.items)
            if (item.tag == c.tag) item.value = c.value;
        EXPECT_FALSE(rsa_key::from_record(record, c.with_private)) << c.what;
    }
    // A public record has no private exponent, so it is refused when a private key is requested
    // and accepted as a public key.
    auto without_d = rsa_public_record(key, record_flag::sign);
    EXPECT_FALSE(rsa_key::from_record(without_d, true));
    EXPECT_TRUE(rsa_key::from_record(without_d, false));
}

}  // namespace
}  // namespace kremu::test
