/*
 * Frames one command. Callers fill the payload area that payload_buffer returns, then exchange or
 * transact encrypts it in place when needed, sends it, receives the reply and decrypts that too.
 * transact reads the payload straight from tx_buffer, so it must be written first.
 */
#include "frame_exchange.h"
#include "token_link.h"

namespace kr {

std::uint8_t* token_link::payload_buffer(std::size_t length)
{
    if (length > max_payload_length)
        return nullptr;
    // The buffer only grows, and because of the constructor's reserve this resize never
    // reallocates.
    if (tx_buffer.size() < frame_header_size + length)
        tx_buffer.resize(frame_header_size + length, 0);
    return tx_buffer.data() + frame_header_size;
}

command_status token_link::transact(std::uint32_t command, bool encrypt,
                                    std::size_t payload_length, byte_buffer& reply)
{
    // Cleared first so that an early return leaves no stale status behind.
    last_device_status = 0;
    // The header carries 16 bits of length; a longer payload cannot be framed.
    if (payload_length > max_payload_length)
        return command_result::too_long;
    // The payload must already have been placed through payload_buffer with at least this length.
    if (tx_buffer.size() < frame_header_size + payload_length)
        return command_result::length_error;
    if (encrypt && (secure != 1 || !keys))
        return command_result::channel_down;
    if (link_broken != 0)
        return command_result::transfer_failed;

    std::uint8_t code_byte = static_cast<std::uint8_t>(command & frame_code_mask);
    if (encrypt) {
        code_byte |= frame_encrypted_flag;
        if (payload_length != 0) {
            std::uint8_t* payload = tx_buffer.data() + frame_header_size;
            // Done in place, so the plaintext in tx_buffer is replaced by ciphertext.
            ctr_encrypt(*keys, payload, payload, payload_length);
        }
    }
    if (auto status = send_request(*this, code_byte, payload_length); status != command_result::ok)
        return status;

    reply_header header{};
    if (auto status = receive_reply(*this, header, reply); status != command_result::ok)
        return status;
    last_device_status = header.device_status();
    if (header.device_status() != 0)
        return map_device_status(header.device_status());
    // An empty reply needs no decryption even when it is flagged as encrypted.
    if (!reply.empty() && header.encrypted()) {
        if (!keys)
            return command_result::malformed_reply;
        ctr_decrypt(*keys, reply.data(), reply.data(), reply.size());
    }
    return command_result::ok;
}

command_status token_link::exchange(std::uint32_t command, std::size_t payload_length,
                                    byte_buffer& reply)
{
    // Encrypts whenever secure is non-zero; transact then demands secure == 1 and keys.
    return transact(command, secure != 0, payload_length, reply);
}

}  // namespace kr
