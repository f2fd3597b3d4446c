#pragma once
// The token's side of the secure channel: the ECDH key exchange on P-256
// (command 4, always in the clear), the concatenation KDF with SHA-256 and
// AES-128-CTR on payloads, the key stream restarting at the token nonce for
// every single payload in both directions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "device_reply.h"

namespace kremu {

inline constexpr std::size_t key_exchange_request_size = 73;
inline constexpr std::size_t key_exchange_reply_size = 97;

class secure_channel {
public:
    bool up() const { return keys_.has_value(); }
    void drop() { keys_.reset(); }

    // Answers one key-exchange request. On success the new keys are in force
    // for the next request; the reply itself travels in the clear. While
    // refused_points is non-zero the token answers with a point off the
    // curve instead (and decrements it), leaving the channel down.
    device_reply exchange(std::span<const std::uint8_t> request);

    // Encrypts or decrypts in place (CTR is its own inverse). False when the
    // channel is down or libcrypto fails.
    bool transform(std::span<std::uint8_t> payload) const;

    std::uint32_t refused_points = 0;

private:
    struct keys {
        std::array<std::uint8_t, 16> aes_key;
        std::array<std::uint8_t, 16> initial_counter;
    };
    std::optional<keys> keys_;
};

}  // namespace kremu
