#pragma once
// A token on the far side of a real token_link: a TkUsbDevice that reads the
// request frames the link writes (in the clear, the secure channel being
// down) and answers them like the token would, with textbook RSA on keys it
// holds. Tests see every request and can replace any answer.
#include <cryptopp/integer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/byte_buffer.h"
#include "token/token_link.h"

namespace kr::test {

namespace command {
inline constexpr std::uint8_t random = 15;
inline constexpr std::uint8_t read_object = 20;
inline constexpr std::uint8_t sign = 24;
inline constexpr std::uint8_t verify = 25;
inline constexpr std::uint8_t public_key_operation = 26;
inline constexpr std::uint8_t private_key_operation = 27;
inline constexpr std::uint8_t key_info = 28;
}  // namespace command

// Device status codes as the token sends them.
namespace device_status {
inline constexpr std::uint8_t bad_data = 6;         // becomes CKR_ARGUMENTS_BAD
inline constexpr std::uint8_t key_invalid = 9;      // CKR_KEY_HANDLE_INVALID
inline constexpr std::uint8_t not_logged_in = 17;   // CKR_USER_NOT_LOGGED_IN
inline constexpr std::uint8_t object_invalid = 21;  // CKR_OBJECT_HANDLE_INVALID
}  // namespace device_status

struct rsa_key_pair {
    CryptoPP::Integer n, e, d;
    std::size_t bits() const { return n.BitCount(); }
    std::size_t bytes() const { return n.ByteCount(); }
};

// A generated key of exactly that many modulus bits, made once per size.
const rsa_key_pair& rsa_key_of_bits(unsigned bits);

struct token_key {
    std::uint16_t flags = 0;  // record_flags
    std::uint8_t type = 0;    // 1 RSA, 2 EC
    std::uint16_t size = 0;   // the key size value of the key information
    const rsa_key_pair* rsa = nullptr;
    // What the read-object command returns as the first item: tag 16 (the
    // modulus) by default.
    std::optional<std::uint8_t> first_item_tag = 16;
    std::optional<byte_buffer> modulus_override;
};

struct token_request {
    std::uint8_t command = 0;
    byte_buffer payload;

    std::uint32_t key_id() const;
    // The bytes after session and key identifier (sign, key operations).
    byte_buffer data() const;
    // The parts of a verify request.
    byte_buffer verify_signature() const;
    byte_buffer verify_data() const;
    std::size_t random_count() const;
};

struct token_reply {
    std::uint8_t device_status = 0;
    byte_buffer payload;
};

class fake_token {
public:
    fake_token();
    fake_token(const fake_token&) = delete;
    fake_token& operator=(const fake_token&) = delete;

    // Adds an RSA key with identifier id (handle id + 1); usage flags given.
    void add_rsa_key(std::uint32_t id, const rsa_key_pair& pair, std::uint16_t flags);
    void add_ec_key(std::uint32_t id, std::uint16_t signature_length, std::uint16_t flags);

    std::size_t count(std::uint8_t command) const;
    const token_request& last(std::uint8_t command) const;

    // What the fake returns as an EC "signature" of data: a deterministic
    // value of the key's signature length.
    static byte_buffer ec_signature(const byte_buffer& data, std::size_t length);

    token_reply answer(const token_request& request);

    token_link link;
    std::map<std::uint32_t, token_key> keys;
    std::vector<token_request> requests;
    // Consulted first; a value replaces the built-in answer.
    std::function<std::optional<token_reply>(const token_request&)> intercept;
    // RSA results go out without their leading zero bytes, as a token that
    // sends the bare integer would.
    bool strip_leading_zeros = false;

private:
    token_reply rsa_operation(const token_request& request, bool private_key);
    token_reply sign(const token_request& request);
    token_reply verify(const token_request& request);
    token_reply key_info(const token_request& request) const;
    token_reply read_object(const token_request& request) const;
    token_reply random(const token_request& request);
    byte_buffer rsa_result(const CryptoPP::Integer& value, std::size_t k) const;

    std::uint8_t random_counter_ = 0;
};

}  // namespace kr::test
