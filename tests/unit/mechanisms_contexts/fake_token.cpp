/*
 * Simulates the token at the USB end of a real token_link. The constructor puts a
 * token_side_device into the link; that device checks each written frame, records it in requests
 * and passes it to answer. answer lets intercept replace the reply, then dispatches by command to
 * handlers that look keys up in keys. RSA keys come from a static per-size cache and are held by
 * pointer, so each pair must outlive the token. EC "signatures" are a SHA-256-derived pattern, and
 * random bytes come from a counter.
 */
#include "fake_token.h"

#include <cryptopp/nbtheory.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <optional>
#include <stdexcept>

#include "support/answering_device.h"

namespace kr::test {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The USB side: every request frame goes to the token, whose reply the
// link then reads back.
class token_side_device final : public test_support::answering_device {
public:
    explicit token_side_device(fake_token& token) : token_(token) {}

    // The token reads only well-formed frames in the clear; anything else
    // fails the write, which the tests never expect to see.
    bool bulk_write(std::uint32_t index, const std::uint8_t* data, std::uint32_t length) override {
        // Bytes 6-7, little-endian, must count the bytes after the 8-byte header, e.g. 4 for a
        // 12-byte frame. A set high bit in byte 5 also refuses the frame, before the base class
        // sees it.
        if (length < 8 || le16(data + 6) != length - 8 || (data[5] & 0x80) != 0) return false;
        return answering_device::bulk_write(index, data, length);
    }

protected:
    // The low six bits of byte 5 are the command, and the payload is everything after the header.
    // The request is recorded before it is answered, so intercepted and failed requests still show
    // in count and last.
    std::optional<test_support::token_answer> answer(const byte_buffer& frame) override {
        token_request request{static_cast<std::uint8_t>(frame[5] & 0x3F),
                              byte_buffer(frame.begin() + 8, frame.end())};
        token_.requests.push_back(request);
        token_reply reply = token_.answer(request);
        return test_support::token_answer{reply.device_status, std::move(reply.payload)};
    }

private:
    fake_token& token_;
};

CryptoPP::Integer integer_of(const byte_buffer& bytes) {
    return CryptoPP::Integer(bytes.data(), bytes.size());
}

token_reply ok(byte_buffer payload) { return {0, std::move(payload)}; }
token_reply failure(std::uint8_t status) { return {status, {}}; }

}  // namespace

// The static map keeps each pair at a fixed address, so references and token_key pointers to it
// stay valid, and tests using the same size share one key.
const rsa_key_pair& rsa_key_of_bits(unsigned bits) {
    static std::map<unsigned, rsa_key_pair> cache;
    auto found = cache.find(bits);
    if (found != cache.end()) return found->second;
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    // Generation repeats until the modulus has exactly the requested bit count, such as 2049 for
    // the 1-mod-8 PSS case.
    do key.Initialize(rng, bits);
    while (key.GetModulus().BitCount() != bits);
    return cache[bits] = {key.GetModulus(), key.GetPublicExponent(), key.GetPrivateExponent()};
}

std::uint32_t token_request::key_id() const {
    return static_cast<std::uint32_t>(payload[16] | (payload[17] << 8) | (payload[18] << 16) |
                                      (payload[19] << 24));
}

byte_buffer token_request::data() const { return byte_buffer(payload.begin() + 20, payload.end()); }

// At byte 20 sits a little-endian length L, then L signature bytes, then the data. With L = 256
// the signature spans bytes 22-277 and the data starts at 278.
byte_buffer token_request::verify_signature() const {
    const std::size_t length = le16(payload.data() + 20);
    return byte_buffer(payload.begin() + 22, payload.begin() + 22 + static_cast<long>(length));
}

byte_buffer token_request::verify_data() const {
    const std::size_t length = le16(payload.data() + 20);
    return byte_buffer(payload.begin() + 22 + static_cast<long>(length), payload.end());
}

std::size_t token_request::random_count() const { return le16(payload.data()); }

fake_token::fake_token() { link.device = std::make_unique<token_side_device>(*this); }

// size is the modulus byte count, 256 for 2048 bits and 257 for 2049. An earlier key with the same
// id is replaced.
void fake_token::add_rsa_key(std::uint32_t id, const rsa_key_pair& pair, std::uint16_t flags) {
    token_key key;
    key.flags = flags;
    key.type = 1;
    key.size = static_cast<std::uint16_t>(pair.bytes());
    key.rsa = &pair;
    keys[id] = key;
}

void fake_token::add_ec_key(std::uint32_t id, std::uint16_t signature_length, std::uint16_t flags) {
    token_key key;
    key.flags = flags;
    key.type = 2;
    key.size = signature_length;
    keys[id] = key;
}

std::size_t fake_token::count(std::uint8_t command) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.command == command;
    return n;
}

const token_request& fake_token::last(std::uint8_t command) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->command == command) return *it;
    throw std::logic_error("no such request");
}

// The 32-byte digest repeats cyclically: length 64 gives it twice, and length 40 gives it once
// plus its first 8 bytes. Equal input always gives equal output, which verify relies on.
byte_buffer fake_token::ec_signature(const byte_buffer& data, std::size_t length) {
    byte_buffer digest(32);
    CryptoPP::SHA256().CalculateDigest(digest.data(), data.data(), data.size());
    byte_buffer out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = digest[i % 32];
    return out;
}

// An intercept that returns no value falls through to the built-in handling. Commands not listed
// get bad_data.
token_reply fake_token::answer(const token_request& request) {
    if (intercept)
        if (auto replaced = intercept(request)) return *replaced;
    switch (request.command) {
        case command::random: return random(request);
        case command::read_object: return read_object(request);
        case command::sign: return sign(request);
        case command::verify: return verify(request);
        case command::public_key_operation: return rsa_operation(request, false);
        case command::private_key_operation: return rsa_operation(request, true);
        case command::key_info: return key_info(request);
        default: return failure(device_status::bad_data);
    }
}

// Encode left-pads the big-endian value to exactly k bytes. Stripping then drops every leading
// zero, so a 257-byte result starting with 0 goes out as 256 bytes, and a zero value goes out as
// an empty payload.
byte_buffer fake_token::rsa_result(const CryptoPP::Integer& value, std::size_t k) const {
    byte_buffer out(k);
    value.Encode(out.data(), k);
    if (strip_leading_zeros)
        while (!out.empty() && out.front() == 0) out.erase(out.begin());
    return out;
}

// Textbook RSA without padding: the data, read as a big-endian integer, must be below n and is
// raised to d or e modulo n. A key without an RSA pair counts as invalid.
token_reply fake_token::rsa_operation(const token_request& request, bool private_key) {
    const auto found = keys.find(request.key_id());
    if (found == keys.end() || found->second.rsa == nullptr)
        return failure(device_status::key_invalid);
    const rsa_key_pair& pair = *found->second.rsa;
    const CryptoPP::Integer x = integer_of(request.data());
    if (x >= pair.n) return failure(device_status::bad_data);
    const CryptoPP::Integer& exponent = private_key ? pair.d : pair.e;
    return ok(rsa_result(a_exp_b_mod_c(x, exponent, pair.n), pair.bytes()));
}

token_reply fake_token::sign(const token_request& request) {
    const auto found = keys.find(request.key_id());
    if (found == keys.end()) return failure(device_status::key_invalid);
    if (found->second.type == 2) return ok(ec_signature(request.data(), found->second.size));
    return rsa_operation(request, true);
}

// The status is 0 even for a mismatch; the single payload byte, 1 or 0, carries the outcome.
token_reply fake_token::verify(const token_request& request) {
    const auto found = keys.find(request.key_id());
    if (found == keys.end()) return failure(device_status::key_invalid);
    const byte_buffer signature = request.verify_signature();
    const byte_buffer data = request.verify_data();
    bool valid = false;
    if (found->second.type == 2) {
        valid = signature == ec_signature(data, found->second.size);
    } else {
        const rsa_key_pair& pair = *found->second.rsa;
        const CryptoPP::Integer s = integer_of(signature);
        // The comparison is between integers, so data with or without leading zero bytes matches
        // the same value.
        valid = s < pair.n && a_exp_b_mod_c(s, pair.e, pair.n) == integer_of(data);
    }
    return ok(byte_buffer{static_cast<std::uint8_t>(valid ? 1 : 0)});
}

// Six bytes: 0, flags low and high, type, then size low and high. A 2048-bit RSA key gives the
// size bytes 0x00, 0x01.
token_reply fake_token::key_info(const token_request& request) const {
    const auto found = keys.find(request.key_id());
    if (found == keys.end()) return failure(device_status::key_invalid);
    const token_key& key = found->second;
    return ok({0x00, static_cast<std::uint8_t>(key.flags),
               static_cast<std::uint8_t>(key.flags >> 8), key.type,
               static_cast<std::uint8_t>(key.size), static_cast<std::uint8_t>(key.size >> 8)});
}

// An unknown id is object_invalid here rather than key_invalid. The record opens with 3 and the
// two flag bytes, then either 0 and nothing more, or 1 and one item made of tag, little-endian
// length and value.
token_reply fake_token::read_object(const token_request& request) const {
    const auto found = keys.find(request.key_id());
    if (found == keys.end()) return failure(device_status::object_invalid);
    const token_key& key = found->second;
    byte_buffer record{3, static_cast<std::uint8_t>(key.flags),
                       static_cast<std::uint8_t>(key.flags >> 8)};
    if (!key.first_item_tag) {
        record.push_back(0);
        return ok(record);
    }
    byte_buffer value;
    // An override wins over the modulus, and an EC key without one gets an empty value. A 1024-bit
    // key gives tag 16, length bytes 0x80, 0x00, then 128 modulus bytes.
    if (key.modulus_override) {
        value = *key.modulus_override;
    } else if (key.rsa != nullptr) {
        value.resize(key.rsa->bytes());
        key.rsa->n.Encode(value.data(), value.size());
    }
    record.push_back(1);
    record.push_back(*key.first_item_tag);
    record.push_back(static_cast<std::uint8_t>(value.size()));
    record.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    record.insert(record.end(), value.begin(), value.end());
    return ok(record);
}

// The bytes are successive counter values that persist across requests and wrap at 256. Asking for
// 3 and then 2 gives {1, 2, 3} and then {4, 5}.
token_reply fake_token::random(const token_request& request) {
    byte_buffer bytes(request.random_count());
    for (auto& b : bytes) b = ++random_counter_;
    return ok(bytes);
}

}  // namespace kr::test
