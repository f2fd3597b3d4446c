#pragma once
// An EC key on P-192, P-224, P-256, P-384 or P-521 rebuilt from a stored
// record, with ECDSA over a digest the host computed. Signatures are r || s,
// each of the width of the curve order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "key_openssl_handles.h"
#include "object_record.h"

namespace kremu {

enum class ecdsa_nonce {
    random,         // OpenSSL's own nonce
    deterministic,  // RFC 6979, for known-answer tests
};

class ec_key {
public:
    // Needs the curve parameters (a named-curve OID); with_private the private
    // value, otherwise the public point (of a public record) or the private
    // value (of a private record, the point is then derived from it).
    static std::optional<ec_key> from_record(const object_record& record, bool with_private);

    // The width of r || s in bytes: 48, 56, 64, 96 or 132.
    std::size_t signature_bytes() const { return 2 * order_bytes_; }

    // The digest is taken as SEC1 says: its leftmost bits, as many as the
    // order has. Nullopt when the key holds no private value.
    std::optional<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> digest,
                                                  ecdsa_nonce nonce) const;
    bool verify(std::span<const std::uint8_t> digest,
                std::span<const std::uint8_t> signature) const;

private:
    ec_key(int nid, ossl::pkey key, ossl::bignum priv, std::size_t order_bytes)
        : nid_(nid), key_(std::move(key)), priv_(std::move(priv)), order_bytes_(order_bytes) {}

    std::optional<std::vector<std::uint8_t>> sign_deterministic(
        std::span<const std::uint8_t> digest) const;

    int nid_;
    ossl::pkey key_;
    ossl::bignum priv_;  // null for a public key
    std::size_t order_bytes_;
};

}  // namespace kremu
