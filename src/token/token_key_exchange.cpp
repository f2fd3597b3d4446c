/*
 * Sets up the encrypted channel through an ECDH key exchange with the token. Each attempt sends a
 * fresh public key in the clear and derives keys from the token's reply. Only a rejected token
 * point leads to another attempt; any transfer, status or length error ends the exchange at once.
 */
#include <cstring>

#include "common/padded_text.h"
#include "frame_exchange.h"
#include "token_link.h"

namespace kr {

namespace {

constexpr std::uint8_t key_exchange_command = 4;
constexpr int key_exchange_attempts = 10;

// Wipes the ephemeral private key however the exchange ends.
struct private_key_wiper {
    byte_buffer& key;
    ~private_key_wiper() { zero_fill(key.data(), key.size()); }
};

}  // namespace

command_status token_link::agree_keys()
{
    // Dropped first, so a failed exchange leaves the link with no channel and exchange then sends
    // in the clear.
    keys.reset();
    secure = 0;
    auto new_keys = std::make_unique<session_keys>();

    byte_buffer private_key;
    byte_buffer public_key;
    // Declared after private_key, so it is destroyed first and wipes the key while the key still
    // exists.
    const private_key_wiper wiper{private_key};
    byte_buffer reply;

    // At most 10 attempts, each with a new key pair.
    for (int attempt = 0; attempt < key_exchange_attempts; ++attempt) {
        generate_ephemeral_key_pair(private_key, public_key);
        std::uint8_t* request = payload_buffer(key_exchange_request_size);
        build_key_exchange_request(public_key, request);
        last_device_status = 0;
        if (link_broken != 0)
            return command_result::transfer_failed;

        // The key exchange always travels in the clear.
        if (auto status = send_request(*this, key_exchange_command, key_exchange_request_size);
            status != command_result::ok)
            return status;
        reply_header header{};
        if (auto status = receive_reply(*this, header, reply); status != command_result::ok)
            return status;
        last_device_status = header.device_status();
        if (header.device_status() != 0)
            return map_device_status(header.device_status());
        if (reply.empty())
            return command_result::length_error;
        if (header.encrypted())
            return command_result::malformed_reply;
        if (reply.size() != key_exchange_reply_size)
            return command_result::length_error;

        // The request still sits in the transmit buffer: nothing has grown it.
        if (derive_session_keys(private_key.data(), tx_buffer.data() + frame_header_size,
                                reply.data(), *new_keys)) {
            // The new keys take effect only after a derivation has succeeded.
            keys = std::move(new_keys);
            secure = 1;
            return command_result::ok;
        }
    }
    return command_result::malformed_reply;
}

}  // namespace kr
