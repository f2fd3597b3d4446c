/*
 * Runs the token side of an ECDH key agreement over P-256 and the AES-128-CTR transform that uses
 * its result. exchange checks the 73-byte request, decodes and curve-checks the host point, and
 * generates a fresh token key pair and a 16-byte nonce. It then derives the shared x-coordinate
 * and passes it with other_info through concat_kdf, storing the resulting AES key and the nonce in
 * keys_. transform reads keys_ and encrypts or decrypts one payload with a new cipher context each
 * time.
 */
#include "secure_channel.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kremu {
namespace {

// Deleters let unique_ptr free the OpenSSL objects on every return path.
struct pkey_free {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

// Request layout: tag at 0, 8 bytes at 1, host x at 9 and y at 41, 73 bytes in all. Reply layout:
// tag at 0, 16-byte nonce at 1, bytes 17 to 32 left zero, token x at 33 and y at 65, 97 bytes in
// all.
constexpr std::size_t coordinate_size = 32;
constexpr std::size_t point_size = 1 + 2 * coordinate_size;
constexpr std::uint8_t token_tag = 0x01;
constexpr std::uint8_t expected_host_tag = 0x00;
// Not const because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
char curve_name[] = "prime256v1";

// The host's point, decoded and checked for curve membership.
pkey_ptr peer_key(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    // 0x04 marks the uncompressed form given to OSSL_PKEY_PARAM_PUB_KEY: the prefix plus both
    // coordinates, 65 bytes.
    std::vector<std::uint8_t> point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return nullptr;
    pkey_ptr key{raw};
    pkey_ctx_ptr check{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
    // The public check confirms the point lies on P-256 before it is used for derivation; a
    // failure here becomes argument_invalid in exchange.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

bool public_point(EVP_PKEY* key, std::span<std::uint8_t, point_size> out) {
    std::size_t length = 0;
    // The buffer must come back full: 65 bytes starting with 0x04, the prefix that exchange then
    // drops.
    return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                           &length) == 1 &&
           length == point_size && out[0] == 0x04;
}

bool shared_secret(EVP_PKEY* own, EVP_PKEY* peer, std::vector<std::uint8_t>& z) {
    pkey_ctx_ptr ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr)};
    std::size_t length = 0;
    // The first derive call only reports the secret's length; the second writes it. For P-256 the
    // secret is the 32-byte x-coordinate, and any other length fails.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0)
        return false;
    z.resize(length);
    return EVP_PKEY_derive(ctx.get(), z.data(), &length) > 0 && length == coordinate_size;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(std::span<const std::uint8_t> a,
                                                     std::span<const std::uint8_t> b = {},
                                                     std::span<const std::uint8_t> c = {}) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestUpdate(ctx, c.data(), c.size());
    EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return digest;
}

void append_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
    // The length prefix is a single byte, which covers every field other_info adds (16 bytes at
    // most).
    out.push_back(static_cast<std::uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

// Seven length-prefixed fields taken from both messages (61 bytes).
std::vector<std::uint8_t> other_info(std::span<const std::uint8_t> request,
                                     std::span<const std::uint8_t> reply) {
    static constexpr std::uint8_t fixed[] = {0x09, 0x09, 0x09, 0x09};
    // Hashes the token's 64 coordinate bytes from the reply; only the first 8 bytes of this digest
    // enter the info.
    const auto token_point_hash = sha256(reply.subspan(33, 2 * coordinate_size));
    std::vector<std::uint8_t> info;
    append_field(info, fixed);
    // Field order: the fixed 09 09 09 09, request bytes 1 to 8, the request tag, the first 16
    // bytes of the host x, the token point hash prefix, the nonce, and the reply tag.
    append_field(info, request.subspan(1, 8));
    append_field(info, request.subspan(0, 1));
    append_field(info, request.subspan(9, 16));
    append_field(info, std::span(token_point_hash).first(8));
    append_field(info, reply.subspan(1, 16));
    append_field(info, reply.subspan(0, 1));
    return info;
}

// Single-step concatenation KDF with SHA-256, 64 bytes out.
std::array<std::uint8_t, 64> concat_kdf(std::span<const std::uint8_t> z,
                                        std::span<const std::uint8_t> info) {
    std::array<std::uint8_t, 64> k{};
    for (std::uint8_t block = 1; block <= 2; ++block) {
        // The big-endian 32-bit counter runs 1 then 2, and the digests SHA-256(counter || z ||
        // info) fill bytes 0 to 31 and 32 to 63.
        const std::uint8_t counter[] = {0, 0, 0, block};
        const auto digest = sha256(counter, z, info);
        std::copy(digest.begin(), digest.end(), k.begin() + (block - 1) * digest.size());
    }
    return k;
}

// A reply point that no host accepts: (1, 1) is not on P-256.
void write_invalid_point(std::span<std::uint8_t> reply) {
    // Zeroes both coordinates, then sets the last byte of each, so x at 33 to 64 and y at 65 to 96
    // both read as 1 in big-endian.
    std::fill(reply.begin() + 33, reply.end(), 0);
    reply[33 + coordinate_size - 1] = 1;
    reply[65 + coordinate_size - 1] = 1;
}

}  // namespace

device_reply secure_channel::exchange(std::span<const std::uint8_t> request) {
    if (request.size() != key_exchange_request_size)
        return device_reply::refuse(device_status::length_invalid);
    if (request[0] != expected_host_tag) return device_reply::refuse(device_status::argument_invalid);
    const pkey_ptr host = peer_key(request.subspan(9, coordinate_size),
                                   request.subspan(41, coordinate_size));
    if (!host) return device_reply::refuse(device_status::argument_invalid);

    // A fresh key pair is made for each exchange, so each exchange gets its own shared secret.
    pkey_ptr own{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    std::array<std::uint8_t, point_size> own_point{};
    std::vector<std::uint8_t> reply(key_exchange_reply_size, 0);
    reply[0] = token_tag;
    // device_fault covers failures of key generation, point export and nonce generation alike.
    if (!own || !public_point(own.get(), own_point) || RAND_bytes(reply.data() + 1, 16) != 1)
        return device_reply::refuse(device_status::device_fault);
    // own_point[0] is the 0x04 prefix, so only x and y are copied into the reply.
    std::copy(own_point.begin() + 1, own_point.end(), reply.begin() + 33);

    // The tag and nonce are still real and only the point is replaced. Earlier keys are dropped,
    // so transform fails until a later exchange succeeds.
    if (refused_points > 0) {
        --refused_points;
        keys_.reset();
        write_invalid_point(reply);
        return device_reply::ok(std::move(reply));
    }

    std::vector<std::uint8_t> z;
    if (!shared_secret(own.get(), host.get(), z)) return device_reply::refuse(device_status::device_fault);
    // other_info reads the nonce and the token point from reply, so both must be written before
    // this call.
    auto k = concat_kdf(z, other_info(request, reply));
    keys installed{};
    // The AES key is k[32..47], the first half of the second digest; the rest of k is not used.
    std::copy_n(k.begin() + 32, 16, installed.aes_key.begin());
    std::copy_n(reply.begin() + 1, 16, installed.initial_counter.begin());
    // z and k are wiped before returning; installed keeps only the key and the nonce.
    OPENSSL_cleanse(z.data(), z.size());
    OPENSSL_cleanse(k.data(), k.size());
    // Earlier keys are replaced only after every step has succeeded; a failure before the
    // refused_points branch leaves the earlier keys in force.
    keys_ = installed;
    return device_reply::ok(std::move(reply));
}

bool secure_channel::transform(std::span<std::uint8_t> payload) const {
    if (!keys_) return false;
    // An empty payload succeeds without touching libcrypto.
    if (payload.empty()) return true;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx{EVP_CIPHER_CTX_new()};
    int produced = 0;
    int tail = 0;
    // Input and output share the buffer, which CTR allows. In CTR mode the final call adds no
    // bytes, so produced plus tail must equal the payload length.
    return ctx &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, keys_->aes_key.data(),
                              keys_->initial_counter.data()) == 1 &&
           EVP_EncryptUpdate(ctx.get(), payload.data(), &produced, payload.data(),
                             static_cast<int>(payload.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), payload.data() + produced, &tail) == 1 &&
           static_cast<std::size_t>(produced + tail) == payload.size();
}

}  // namespace kremu
