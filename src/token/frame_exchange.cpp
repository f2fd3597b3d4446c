#include "frame_exchange.h"

#include "token_link.h"

namespace kr {

namespace {

// Reads exactly length payload bytes into reply. Anything less leaves the
// rest of the reply in the pipe, so the link is broken.
bool read_payload(token_link& link, std::uint16_t length, byte_buffer& reply)
{
    reply.assign(length, 0);
    if (length == 0)
        return true;
    std::uint32_t received = 0;
    if (link.device->bulk_read(0, reply.data(), length, &received) && received == length)
        return true;
    link.mark_broken();
    return false;
}

}  // namespace

command_status send_request(token_link& link, std::uint8_t code_byte, std::size_t payload_length)
{
    if (!link.device)
        return command_result::transfer_failed;
    ++link.sequence;
    write_frame_header(link.tx_buffer.data(), static_cast<std::uint8_t>(link.sequence), code_byte,
                       static_cast<std::uint16_t>(payload_length));
    const auto frame_length = static_cast<std::uint32_t>(frame_header_size + payload_length);
    if (!link.device->bulk_write(0, link.tx_buffer.data(), frame_length)) {
        // The device cannot say how much of the frame went out; the token may
        // hold a partial request, so nothing more may follow on this link.
        link.mark_broken();
        return command_result::transfer_failed;
    }
    return command_result::ok;
}

command_status receive_reply(token_link& link, reply_header& header, byte_buffer& reply)
{
    std::uint8_t raw[frame_header_size] = {};
    std::uint32_t received = 0;
    // Without a whole header carrying the magic there is no telling where the
    // next reply starts.
    if (!link.device->bulk_read(0, raw, frame_header_size, &received) ||
        received < frame_header_size) {
        link.mark_broken();
        return command_result::transfer_failed;
    }
    if (!read_frame_header(raw, header)) {
        link.mark_broken();
        return command_result::malformed_reply;
    }
    // The payload is read even when the reply belongs to another request, so
    // that the next command finds its own reply first.
    if (!read_payload(link, header.payload_length, reply))
        return command_result::transfer_failed;
    if (header.sequence_byte != static_cast<std::uint8_t>(link.sequence)) {
        reply.clear();
        return command_result::malformed_reply;
    }
    return command_result::ok;
}

}  // namespace kr
