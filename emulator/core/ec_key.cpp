/*
 * Rebuilds an EC key from a stored object record and runs ECDSA with it through OpenSSL's EVP
 * interface. from_record matches the record's curve parameters against a fixed table of five named
 * curves. It then takes either the private scalar, deriving the public point from it, or the
 * stored public point, and assembles an EVP_PKEY through an OSSL_PARAM builder. sign with a random
 * nonce lets OpenSSL produce a DER signature and re-encodes it as fixed-width r || s; the
 * deterministic nonce is handled by sign_deterministic. verify does the reverse, turning r || s
 * back into DER before calling EVP_PKEY_verify.
 */
#include "ec_key.h"

#include <algorithm>
#include <array>

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

namespace kremu {
namespace {

// Ties together the three identities of a curve: the NID that builds the EC_GROUP, the group name
// handed to the key builder, and the exact bytes that ec_params must hold.
struct named_curve {
    int nid;
    const char* name;
    std::span<const std::uint8_t> oid_der;
};

constexpr std::array<std::uint8_t, 10> p192_oid{0x06, 0x08, 0x2A, 0x86, 0x48,
                                                0xCE, 0x3D, 0x03, 0x01, 0x01};
constexpr std::array<std::uint8_t, 7> p224_oid{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21};
constexpr std::array<std::uint8_t, 10> p256_oid{0x06, 0x08, 0x2A, 0x86, 0x48,
                                                0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 7> p384_oid{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<std::uint8_t, 7> p521_oid{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

const std::array<named_curve, 5> curves{{
    {NID_X9_62_prime192v1, "P-192", p192_oid},
    {NID_secp224r1, "P-224", p224_oid},
    {NID_X9_62_prime256v1, "P-256", p256_oid},
    {NID_secp384r1, "P-384", p384_oid},
    {NID_secp521r1, "P-521", p521_oid},
}};

// The curve the parameters name; only the DER OID form of the five curves.
const named_curve* find_curve(const object_record& record) {
    const auto* params = record.find(item_tag::ec_params);
    if (!params) return nullptr;
    // The comparison is byte for byte, length included, so explicit curve parameters or trailing
    // bytes after the OID match no curve.
    for (const auto& curve : curves)
        if (std::ranges::equal(params->value, curve.oid_der)) return &curve;
    return nullptr;
}

ossl::bignum private_value(const object_record& record, const EC_GROUP* group) {
    const auto* item = record.find(item_tag::value);
    // An empty value is refused before conversion, since BN_bin2bn would turn it into zero.
    if (!item || item->value.empty()) return nullptr;
    ossl::bignum d(BN_bin2bn(item->value.data(), static_cast<int>(item->value.size()), nullptr));
    // d must lie in 1..order-1. A value of zero, or one at or above the order, is refused rather
    // than reduced, so on P-256 a value equal to the order gives null.
    if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0)
        return nullptr;
    return d;
}

std::vector<std::uint8_t> encode_point(const EC_GROUP* group, const EC_POINT* point) {
    ossl::bn_ctx ctx(BN_CTX_new());
    // The first call, with no buffer, only reports the length needed; in uncompressed form that is
    // 1 + 2 * field bytes, for example 65 on P-256.
    const auto len =
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    std::vector<std::uint8_t> out(len);
    // A zero length or a second call that writes a different count yields an empty vector, which
    // every caller treats as failure.
    if (len == 0 || EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                                       out.size(), ctx.get()) != len)
        return {};
    return out;
}

// The public point d·G of a private value.
std::vector<std::uint8_t> derive_point(const EC_GROUP* group, const BIGNUM* d) {
    ossl::ec_point point(EC_POINT_new(group));
    ossl::bn_ctx ctx(BN_CTX_new());
    // The scalar goes in the generator slot with no second point, so the result is d·G.
    if (!point || !ctx || !EC_POINT_mul(group, point.get(), d, nullptr, nullptr, ctx.get()))
        return {};
    return encode_point(group, point.get());
}

// The stored point, checked to lie on the curve and not to be the infinity.
std::vector<std::uint8_t> stored_point(const object_record& record, const EC_GROUP* group) {
    const auto* item = record.find(item_tag::ec_point);
    if (!item || item->value.empty()) return {};
    ossl::ec_point point(EC_POINT_new(group));
    ossl::bn_ctx ctx(BN_CTX_new());
    // oct2point rejects bytes that do not form a point on this curve; infinity is refused
    // separately.
    if (!point || !ctx ||
        !EC_POINT_oct2point(group, point.get(), item->value.data(), item->value.size(),
                            ctx.get()) ||
        EC_POINT_is_at_infinity(group, point.get()))
        return {};
    // Re-encoding normalises the point, so a compressed stored point still reaches the key builder
    // uncompressed.
    return encode_point(group, point.get());
}

// The private value is pushed only when d is non-null, and the fromdata selection below follows
// the same choice, giving a key pair or a public-only key.
ossl::pkey build_pkey(const named_curve& curve, const BIGNUM* d,
                      const std::vector<std::uint8_t>& point) {
    ossl::param_bld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()) ||
        (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d)))
        return nullptr;
    ossl::params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0)
        return nullptr;
    return ossl::pkey(raw);
}

// BN_bn2binpad left-pads with zeros and returns -1 when the number is wider than width, so a
// 31-byte r on P-256 is written as one zero byte followed by 31 bytes.
bool put_fixed(const BIGNUM* bn, std::uint8_t* out, std::size_t width) {
    return BN_bn2binpad(bn, out, static_cast<int>(width)) == static_cast<int>(width);
}

}  // namespace

std::optional<ec_key> ec_key::from_record(const object_record& record, bool with_private) {
    const auto* curve = find_curve(record);
    if (!curve) return std::nullopt;
    ossl::ec_group group(EC_GROUP_new_by_curve_name(curve->nid));
    if (!group) return std::nullopt;

    ossl::bignum d;
    std::vector<std::uint8_t> point;
    // For a private record the stored ec_point item is never read; the public point always comes
    // from d.
    if (record.kind == object_kind::private_key) {
        d = private_value(record, group.get());
        if (!d) return std::nullopt;
        point = derive_point(group.get(), d.get());
    } else {
        // A public record cannot supply a private value, so asking for one fails outright.
        if (with_private) return std::nullopt;
        point = stored_point(record, group.get());
    }
    if (point.empty()) return std::nullopt;
    // A private record loaded without with_private becomes a public-only key built from the
    // derived point; sign on it returns nullopt.
    if (!with_private) d.reset();

    auto key = build_pkey(*curve, d.get(), point);
    if (!key) return std::nullopt;
    // The order widths of the five curves are 24, 28, 32, 48 and 66 bytes; P-521's order has 521
    // bits and so needs 66.
    const auto order_bytes =
        static_cast<std::size_t>(BN_num_bytes(EC_GROUP_get0_order(group.get())));
    return ec_key(curve->nid, std::move(key), std::move(d), order_bytes);
}

std::optional<std::vector<std::uint8_t>> ec_key::sign(std::span<const std::uint8_t> digest,
                                                      ecdsa_nonce nonce) const {
    if (!priv_) return std::nullopt;
    if (nonce == ecdsa_nonce::deterministic) return sign_deterministic(digest);

    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t der_len = 0;
    // The first EVP_PKEY_sign only sizes the buffer; the second writes the DER and shrinks der_len
    // to the real length.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest.data(), digest.size()) <= 0)
        return std::nullopt;
    std::vector<std::uint8_t> der(der_len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest.data(), digest.size()) <= 0)
        return std::nullopt;

    const unsigned char* p = der.data();
    // r and s are read back out of the DER so that each can be written at the fixed width.
    ossl::ecdsa_sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) return std::nullopt;
    std::vector<std::uint8_t> out(signature_bytes());
    if (!put_fixed(ECDSA_SIG_get0_r(sig.get()), out.data(), order_bytes_) ||
        !put_fixed(ECDSA_SIG_get0_s(sig.get()), out.data() + order_bytes_, order_bytes_))
        return std::nullopt;
    return out;
}

bool ec_key::verify(std::span<const std::uint8_t> digest,
                    std::span<const std::uint8_t> signature) const {
    // The length check guarantees both halves hold exactly order_bytes_, so P-384 takes exactly 96
    // bytes.
    if (signature.size() != signature_bytes()) return false;
    const auto w = static_cast<int>(order_bytes_);
    ossl::bignum r(BN_bin2bn(signature.data(), w, nullptr));
    ossl::bignum s(BN_bin2bn(signature.data() + w, w, nullptr));
    ossl::ecdsa_sig sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership only on success. The handles are therefore released
    // afterwards; on failure they still free r and s.
    if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return false;
    r.release();
    s.release();

    unsigned char* der = nullptr;
    // With *der null, i2d allocates the buffer itself, and der_owner returns it with OPENSSL_free.
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_len <= 0) return false;
    ossl::bytes der_owner(der);
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    // Only a result of 1 counts as valid; both 0 (mismatch) and a negative value (error) give
    // false.
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest.data(),
                           digest.size()) == 1;
}

}  // namespace kremu
