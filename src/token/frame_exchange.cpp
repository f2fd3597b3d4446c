#include "frame_exchange.h"

#include "token_link.h"

namespace kr {

command_status send_request(token_link& link, std::uint8_t code_byte, std::size_t payload_length)
{
    if (!link.device)
        return command_result::transfer_failed;
    ++link.sequence;
    write_frame_header(link.tx_buffer.data(), static_cast<std::uint8_t>(link.sequence), code_byte,
                       static_cast<std::uint16_t>(payload_length));
    const auto frame_length = static_cast<std::uint32_t>(frame_header_size + payload_length);
    if (!link.device->bulk_write(0, link.tx_buffer.data(), frame_length))
        return command_result::transfer_failed;
    return command_result::ok;
}

command_status receive_reply(token_link& link, reply_header& header, byte_buffer& reply)
{
    std::uint8_t raw[frame_header_size] = {};
    std::uint32_t received = 0;
    if (!link.device->bulk_read(0, raw, frame_header_size, &received)) {
        link.link_broken = 1;
        return command_result::transfer_failed;
    }
    if (received < frame_header_size)
        return command_result::transfer_failed;
    if (!read_frame_header(raw, header) ||
        header.sequence_byte != static_cast<std::uint8_t>(link.sequence))
        return command_result::malformed_reply;

    reply.assign(header.payload_length, 0);
    if (header.payload_length != 0) {
        received = 0;
        if (!link.device->bulk_read(0, reply.data(), header.payload_length, &received) ||
            received != header.payload_length) {
            link.link_broken = 1;
            return command_result::transfer_failed;
        }
    }
    return command_result::ok;
}

}  // namespace kr
