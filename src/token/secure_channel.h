#pragma once
// Session key agreement (ECDH on P-256, SHA-256 concatenation KDF) and the
// AES-128-CTR payload transform shared with the token.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"

namespace kr {

inline constexpr std::size_t key_exchange_request_size = 73;
inline constexpr std::size_t key_exchange_reply_size = 97;
inline constexpr std::size_t kdf_other_info_size = 61;

// 64-byte key block: [16,32) the AES key, [48,64) the token's nonce, which is
// the initial counter block. The other bytes are derived but unused.
struct session_keys {
    std::array<std::uint8_t, 64> block{};

    session_keys() = default;
    session_keys(const session_keys&) = delete;
    session_keys& operator=(const session_keys&) = delete;
    ~session_keys();
};

// New secp256r1 key pair: private key 32 bytes big-endian, public key the
// 65-byte uncompressed point.
void generate_ephemeral_key_pair(byte_buffer& private_key, byte_buffer& public_key);

// X coordinate (32 bytes) of d*Q; false when the peer point is not on the
// curve. private_key: 32 bytes; peer_point: 65 bytes, 04 || X || Y.
bool ecdh_agree(const std::uint8_t* private_key, const std::uint8_t* peer_point,
                byte_buffer& shared_secret);

// Single-step concatenation KDF with SHA-256 (NIST SP 800-56A).
void concat_kdf(std::uint8_t* output, std::size_t output_length, const std::uint8_t* z,
                std::size_t z_length, const std::uint8_t* other_info, std::size_t info_length);

// The 73-byte request payload for a 65-byte public key.
void build_key_exchange_request(const byte_buffer& public_key, std::uint8_t* request);

// The 61-byte other information from the 73-byte request and 97-byte reply.
void build_kdf_other_info(const std::uint8_t* request, const std::uint8_t* reply,
                          std::uint8_t* other_info);

// False when the token's point is rejected; the key block is then untouched.
bool derive_session_keys(const std::uint8_t* private_key, const std::uint8_t* request,
                         const std::uint8_t* reply, session_keys& keys);

// One transform in both directions; in == out is allowed. Every call starts
// the key stream again at the initial counter block: the token does the same.
void ctr_encrypt(const session_keys& keys, const std::uint8_t* input, std::uint8_t* output,
                 std::size_t length);
void ctr_decrypt(const session_keys& keys, const std::uint8_t* input, std::uint8_t* output,
                 std::size_t length);

}  // namespace kr
