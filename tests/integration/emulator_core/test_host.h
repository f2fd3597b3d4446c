#pragma once
// A host written for the tests alone, straight from the wire protocol with
// OpenSSL: frames, the P-256 key exchange with its KDF, AES-128-CTR. It
// drives a token_device at the USB level, independently of the module's
// transport code and of the emulator's own channel code.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "token_device.h"

namespace kremu::test {

using bytes = std::vector<std::uint8_t>;

bytes to_bytes(std::string_view text);
bytes le16(std::uint16_t v);
bytes le32(std::uint32_t v);
bytes concat(std::initializer_list<bytes> parts);

struct frame_reply {
    std::uint8_t sequence = 0;
    std::uint8_t status = 0;       // low 6 bits of byte 5
    bool encrypted = false;        // bit 7 of byte 5
    bool link_sync = false;        // bit 6 of byte 5
    bytes payload;                 // decrypted when flagged and keys are held
};

class test_host {
public:
    explicit test_host(token_device& device) : device_(device) {}

    // One OUT transfer as libusb makes it: data, then a zero-length packet
    // when zlp is set and the length fills whole packets.
    xfer_status write(std::span<const std::uint8_t> data, bool zlp = true);
    // Everything the token queued for one reply: IN transfers until a short
    // (or zero-length) packet. Empty with ok=false when nothing came.
    std::optional<bytes> read_reply();

    bytes frame(std::uint8_t code, std::span<const std::uint8_t> payload, bool encrypt);
    // Sends a request (encrypted when the keys are held unless told
    // otherwise) and reads and decodes its reply.
    std::optional<frame_reply> exchange(std::uint8_t code, std::span<const std::uint8_t> payload,
                                        std::optional<bool> encrypt = std::nullopt);
    std::optional<frame_reply> decode(const bytes& raw);

    // Class request 0xFF, then both halts cleared: the link is ready again.
    void reset_link();
    // The key exchange; false when the token's point is rejected.
    bool agree_keys();
    bool secure() const { return keys_.has_value(); }
    void forget_keys() { keys_.reset(); }

    // Convenience commands; each fails the test when the token refuses.
    bytes open_session();
    std::uint8_t login(const bytes& session, std::uint8_t user, std::string_view pin);
    bytes status_record();
    // Link reset and key exchange, as a host does on opening the token.
    void start();

    std::uint8_t next_sequence() const { return sequence_; }
    void set_sequence(std::uint8_t s) { sequence_ = s; }
    bytes ctr(std::span<const std::uint8_t> data) const;
    bytes aes_key() const { return keys_ ? bytes(keys_->aes.begin(), keys_->aes.end()) : bytes{}; }
    bytes initial_counter() const {
        return keys_ ? bytes(keys_->counter.begin(), keys_->counter.end()) : bytes{};
    }

private:
    struct keys {
        std::array<std::uint8_t, 16> aes;
        std::array<std::uint8_t, 16> counter;
    };
    token_device& device_;
    std::uint8_t sequence_ = 0;
    std::optional<keys> keys_;
};

}  // namespace kremu::test
