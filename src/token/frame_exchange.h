#pragma once
// The two halves of one frame exchange, shared by token_link::transact and
// the key agreement, which judges the reply by its own rules.
#include <cstddef>
#include <cstdint>

#include "command_status.h"
#include "common/byte_buffer.h"
#include "frame_header.h"

namespace kr {

class token_link;

// Numbers the request and sends header and payload (already at byte 8 of the
// transmit buffer, of at most 65535 bytes) in one bulk write. A failed write
// breaks the link.
command_status send_request(token_link& link, std::uint8_t code_byte, std::size_t payload_length);

// Reads the reply header and then the whole announced payload into reply, as
// it came; checks magic and sequence byte. A reply to another request is read
// whole and dropped (reply left empty). A failed or short read, or a wrong
// magic, breaks the link.
command_status receive_reply(token_link& link, reply_header& header, byte_buffer& reply);

}  // namespace kr
