// ECDSA with the nonce of RFC 6979. The token sees only the digest, so the
// HMAC hash is chosen by the digest length: the hash that made it for the
// usual digests, SHA-256 for any other length.
#include <initializer_list>
#include <span>
#include <vector>

#include <openssl/core_names.h>

#include "ec_key.h"

namespace kremu {
namespace {

// Digests of 20, 28, 48 or 64 bytes select SHA-1, SHA-224, SHA-384 or SHA-512; 32 bytes and every
// other length select SHA-256.
const char* hmac_digest_for(std::size_t digest_len) {
    switch (digest_len) {
    case 20:
        return "SHA1";
    case 28:
        return "SHA224";
    case 48:
        return "SHA384";
    case 64:
        return "SHA512";
    default:
        return "SHA256";
    }
}

// Holds the fetched HMAC algorithm and the output size of the chosen hash; ok() is false when
// either fetch failed.
class keyed_hmac {
public:
    explicit keyed_hmac(const char* digest) : digest_(digest) {
        mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        ossl::md md(EVP_MD_fetch(nullptr, digest, nullptr));
        // The digest is fetched only to learn its size and is freed when the constructor ends.
        size_ = md ? static_cast<std::size_t>(EVP_MD_get_size(md.get())) : 0;
    }

    bool ok() const { return mac_ != nullptr && size_ != 0; }
    std::size_t size() const { return size_; }

    // HMAC under `key` of the concatenated parts.
    std::vector<std::uint8_t> run(
        const std::vector<std::uint8_t>& key,
        std::initializer_list<std::span<const std::uint8_t>> parts) const {
        ossl::mac_ctx ctx(EVP_MAC_CTX_new(mac_.get()));
        // The digest name is set on every init. The const_cast only fits OSSL_PARAM's non-const
        // pointer field; the string is read, not written.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_), 0),
            OSSL_PARAM_construct_end()};
        if (!ctx || !EVP_MAC_init(ctx.get(), key.data(), key.size(), params)) return {};
        for (auto part : parts)
            if (!EVP_MAC_update(ctx.get(), part.data(), part.size())) return {};
        // An empty result signals failure, so callers can tell it apart from a real MAC.
        std::vector<std::uint8_t> out(EVP_MAC_CTX_get_mac_size(ctx.get()));
        std::size_t len = 0;
        if (!EVP_MAC_final(ctx.get(), out.data(), &len, out.size())) return {};
        out.resize(len);
        return out;
    }

private:
    const char* digest_;
    ossl::mac mac_;
    std::size_t size_ = 0;
};

// bits2int: the leftmost qlen bits of the bytes as a number.
ossl::bignum bits_to_int(std::span<const std::uint8_t> bytes, int qlen) {
    // The shift keeps the leftmost qlen bits. A 64-byte digest on P-256 has 512 bits, shifted
    // right by 256; input no longer than qlen bits is not shifted.
    ossl::bignum v(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    const int blen = static_cast<int>(bytes.size()) * 8;
    if (v && blen > qlen && !BN_rshift(v.get(), v.get(), blen - qlen)) return nullptr;
    return v;
}

// Returns empty when the value needs more than len bytes.
std::vector<std::uint8_t> int_to_octets(const BIGNUM* v, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    if (BN_bn2binpad(v, out.data(), static_cast<int>(len)) != static_cast<int>(len)) return {};
    return out;
}

// Borrows pointers that sign_deterministic owns, so it must not outlive that call.
struct signing_math {
    const EC_GROUP* group;
    const BIGNUM* q;
    const BIGNUM* x;
    const BIGNUM* e;
    BN_CTX* ctx;

    // r || s for the nonce k, or empty when r or s comes out zero.
    std::vector<std::uint8_t> sign(const BIGNUM* k, std::size_t width) const {
        ossl::ec_point kg(EC_POINT_new(group));
        ossl::bignum r(BN_new()), s(BN_new()), kinv(BN_new());
        // r is the x-coordinate of k·G reduced mod q; a zero r makes the caller try the next
        // nonce.
        if (!kg || !r || !s || !kinv || !EC_POINT_mul(group, kg.get(), k, nullptr, nullptr, ctx) ||
            !EC_POINT_get_affine_coordinates(group, kg.get(), r.get(), nullptr, ctx) ||
            !BN_nnmod(r.get(), r.get(), q, ctx) || BN_is_zero(r.get()))
            return {};
        // s = k^-1 (e + r x) mod q
        if (!BN_mod_mul(s.get(), r.get(), x, q, ctx) || !BN_mod_add(s.get(), s.get(), e, q, ctx) ||
            !BN_mod_inverse(kinv.get(), k, q, ctx) ||
            !BN_mod_mul(s.get(), s.get(), kinv.get(), q, ctx) || BN_is_zero(s.get()))
            return {};
        auto out = int_to_octets(r.get(), width);
        auto s_bytes = int_to_octets(s.get(), width);
        if (out.empty() || s_bytes.empty()) return {};
        out.insert(out.end(), s_bytes.begin(), s_bytes.end());
        return out;
    }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> ec_key::sign_deterministic(
    std::span<const std::uint8_t> digest) const {
    // The group is rebuilt from nid_ on every call, since the key keeps only the NID and the
    // EVP_PKEY.
    ossl::ec_group group(EC_GROUP_new_by_curve_name(nid_));
    ossl::bn_ctx ctx(BN_CTX_new());
    keyed_hmac hmac(hmac_digest_for(digest.size()));
    if (!group || !ctx || !hmac.ok()) return std::nullopt;
    const BIGNUM* q = EC_GROUP_get0_order(group.get());
    const int qlen = BN_num_bits(q);
    const std::size_t rlen = order_bytes_;

    // bits2octets(h1) = int2octets(bits2int(h1) mod q)
    auto e = bits_to_int(digest, qlen);
    ossl::bignum h_mod(BN_new());
    if (!e || !h_mod || !BN_nnmod(h_mod.get(), e.get(), q, ctx.get())) return std::nullopt;
    const auto x_octets = int_to_octets(priv_.get(), rlen);
    const auto h_octets = int_to_octets(h_mod.get(), rlen);

    if (x_octets.empty() || h_octets.empty()) return std::nullopt;
    // V starts as hlen bytes of 0x01 and K as hlen bytes of 0x00, where hlen is the HMAC output
    // size.
    std::vector<std::uint8_t> v(hmac.size(), 0x01), k(hmac.size(), 0x00);
    const std::uint8_t zero = 0x00, one = 0x01;
    // K is updated twice, once with separator byte 0x00 and once with 0x01, each time mixing in
    // the private key and the hash octets and refreshing V after each update.
    k = hmac.run(k, {v, {&zero, 1}, x_octets, h_octets});
    v = hmac.run(k, {v});
    k = hmac.run(k, {v, {&one, 1}, x_octets, h_octets});
    v = hmac.run(k, {v});

    const signing_math math{group.get(), q, priv_.get(), e.get(), ctx.get()};
    // Up to 64 candidates are tried before giving up with nullopt.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::vector<std::uint8_t> t;
        // V outputs are chained until at least qlen bits exist. P-521 with SHA-256 needs three
        // blocks, 768 bits, cut back to 521 by bits_to_int.
        while (t.size() * 8 < static_cast<std::size_t>(qlen)) {
            v = hmac.run(k, {v});
            if (v.empty()) return std::nullopt;
            t.insert(t.end(), v.begin(), v.end());
        }
        auto nonce = bits_to_int(t, qlen);
        if (!nonce) return std::nullopt;
        // Only a candidate in 1..q-1 is used. If it is out of range, or gives a zero r or s, K and
        // V are stepped below and the loop retries.
        if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), q) < 0) {
            auto sig = math.sign(nonce.get(), rlen);
            if (!sig.empty()) return sig;
        }
        k = hmac.run(k, {v, {&zero, 1}});
        v = hmac.run(k, {v});
    }
    return std::nullopt;
}

}  // namespace kremu
