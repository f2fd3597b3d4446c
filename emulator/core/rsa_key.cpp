/*
 * Rebuilds an OpenSSL RSA key from a stored object record and runs the token's unpadded operations
 * on it. from_record validates the modulus, the exponents and the optional CRT values, then
 * assembles them through an OSSL_PARAM builder into an EVP_PKEY. public_operation and
 * private_operation first turn the input into a k-byte block below n with block_below_modulus.
 * run_raw then performs a no-padding encrypt or decrypt and right-aligns the result to k bytes.
 * verify is built on the public operation.
 */
#include "rsa_key.h"

#include <algorithm>
#include <array>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

namespace kremu {
namespace {

// BN_bin2bn reads the bytes as a big-endian number; an empty span gives zero.
ossl::bignum to_bignum(std::span<const std::uint8_t> bytes) {
    return ossl::bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The item as a positive number; nullopt when absent or zero.
std::optional<ossl::bignum> positive_item(const object_record& record, std::uint8_t tag) {
    const auto* item = record.find(tag);
    if (!item) return std::nullopt;
    auto bn = to_bignum(item->value);
    if (!bn || BN_is_zero(bn.get())) return std::nullopt;
    return bn;
}

// Pairs an OpenSSL parameter name with the record tag that holds its value.
struct crt_part {
    const char* name;
    std::uint8_t tag;
};

constexpr std::array<crt_part, 5> crt_parts{{
    {OSSL_PKEY_PARAM_RSA_FACTOR1, item_tag::prime_1},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, item_tag::prime_2},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, item_tag::exponent_1},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, item_tag::exponent_2},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, item_tag::coefficient},
}};

// Adds the CRT values when the record carries all of them; a key with only
// some of them is used through its private exponent alone.
bool push_crt_parts(OSSL_PARAM_BLD* bld, const object_record& record,
                    std::vector<ossl::bignum>& keep) {
    // All five values are collected before any is pushed, so a single missing one leaves the
    // builder with no partial CRT data. The result is false only when a push fails.
    std::vector<ossl::bignum> values;
    for (const auto& part : crt_parts) {
        auto bn = positive_item(record, part.tag);
        if (!bn) return true;
        values.push_back(std::move(*bn));
    }
    for (std::size_t i = 0; i < crt_parts.size(); ++i) {
        if (!OSSL_PARAM_BLD_push_BN(bld, crt_parts[i].name, values[i].get())) return false;
        // keep holds each pushed number alive until build_pkey has converted the builder into
        // parameters.
        keep.push_back(std::move(values[i]));
    }
    return true;
}

// with_private selects a full key pair from the data, otherwise only the public part; any failure
// yields an empty pkey.
ossl::pkey build_pkey(OSSL_PARAM_BLD* bld, bool with_private) {
    ossl::params params(OSSL_PARAM_BLD_to_param(bld));
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0)
        return nullptr;
    return ossl::pkey(raw);
}

using raw_init = int (*)(EVP_PKEY_CTX*);
using raw_step = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One unpadded RSA operation through the EVP layer on a k-byte block.
std::optional<std::vector<std::uint8_t>> run_raw(EVP_PKEY* key, raw_init init, raw_step step,
                                                 const std::vector<std::uint8_t>& block) {
    // With RSA_NO_PADDING, encrypt computes m^e mod n and decrypt computes c^d mod n on the block
    // exactly as given.
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
        return std::nullopt;
    std::vector<std::uint8_t> out(block.size());
    std::size_t out_len = out.size();
    if (step(ctx.get(), out.data(), &out_len, block.data(), block.size()) <= 0) return std::nullopt;
    // The result is a number below n: bring it to exactly k bytes.
    if (out_len > block.size()) return std::nullopt;
    // Right-aligns the result. With k = 256 and a 255-byte result, the rotate moves those 255
    // bytes to the end and the fill zeroes the single byte in front.
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_len), out.end());
    std::fill(out.begin(), out.end() - static_cast<std::ptrdiff_t>(out_len), 0);
    return out;
}

std::span<const std::uint8_t> without_leading_zeros(std::span<const std::uint8_t> bytes) {
    // An empty or all-zero input yields an empty span.
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    return bytes.subspan(static_cast<std::size_t>(first - bytes.begin()));
}

}  // namespace

std::optional<rsa_key> rsa_key::from_record(const object_record& record, bool with_private) {
    auto n = positive_item(record, item_tag::modulus);
    auto e = positive_item(record, item_tag::public_exponent);
    if (!n || !e) return std::nullopt;
    // k counts the significant bytes of n, so a 2048-bit modulus gives 256. The exponent must then
    // be odd, above 1 and below n.
    const auto k = static_cast<std::size_t>(BN_num_bytes(n->get()));
    if (k < min_modulus_bytes || k > max_modulus_bytes) return std::nullopt;
    if (!BN_is_odd(e->get()) || BN_is_one(e->get()) || BN_cmp(e->get(), n->get()) >= 0)
        return std::nullopt;

    // n and e live in their optionals until the function returns; d is moved into keep once it has
    // been pushed.
    ossl::param_bld bld(OSSL_PARAM_BLD_new());
    std::vector<ossl::bignum> keep;
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e->get()))
        return std::nullopt;
    if (with_private) {
        // The private exponent must also be below n. A record with CRT items but no d is refused
        // here.
        auto d = positive_item(record, item_tag::private_exponent);
        if (!d || BN_cmp(d->get(), n->get()) >= 0 ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d->get()) ||
            !push_crt_parts(bld.get(), record, keep))
            return std::nullopt;
        keep.push_back(std::move(*d));
    }
    auto key = build_pkey(bld.get(), with_private);
    if (!key) return std::nullopt;
    return rsa_key(std::move(key), std::move(*n), k);
}

std::optional<std::vector<std::uint8_t>> rsa_key::block_below_modulus(
    std::span<const std::uint8_t> in) const {
    // Leading zeros are dropped first, so a 300-byte input that begins with 44 zero bytes still
    // fits a 256-byte modulus; an empty input becomes the all-zero block.
    const auto digits = without_leading_zeros(in);
    if (digits.size() > k_) return std::nullopt;
    std::vector<std::uint8_t> block(k_, 0);
    std::copy(digits.begin(), digits.end(),
              block.end() - static_cast<std::ptrdiff_t>(digits.size()));
    auto value = to_bignum(block);
    // Fitting in k bytes is not enough: a k-byte value can still be n or larger, and that is
    // refused here.
    if (!value || BN_cmp(value.get(), n_.get()) >= 0) return std::nullopt;
    return block;
}

std::optional<std::vector<std::uint8_t>> rsa_key::public_operation(
    std::span<const std::uint8_t> in) const {
    auto block = block_below_modulus(in);
    if (!block) return std::nullopt;
    return run_raw(key_.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, *block);
}

std::optional<std::vector<std::uint8_t>> rsa_key::private_operation(
    std::span<const std::uint8_t> in) const {
    auto block = block_below_modulus(in);
    if (!block) return std::nullopt;
    return run_raw(key_.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, *block);
}

bool rsa_key::verify(std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> signature) const {
    // A shorter signature is refused even when its value would fit, unlike input to the raw
    // operations.
    if (signature.size() != k_) return false;
    auto recovered = public_operation(signature);
    if (!recovered) return false;
    // Both sides are compared without leading zeros, so data 01 02 matches a recovered block that
    // is zero up to its final bytes 01 02.
    const auto expected = without_leading_zeros(data);
    const auto got = without_leading_zeros(*recovered);
    return std::equal(expected.begin(), expected.end(), got.begin(), got.end());
}

}  // namespace kremu
