/*
 * Writes and checks the 8-byte frame header: bytes 0 to 3 hold the magic, 4 the sequence byte, 5
 * the code or status byte, and 6 and 7 the payload length.
 */
#include "frame_header.h"

#include <algorithm>

#include "wire_format.h"

namespace kr {

void write_frame_header(std::uint8_t* header, std::uint8_t sequence_byte, std::uint8_t code_byte,
                        std::uint16_t payload_length)
{
    std::copy(frame_magic.begin(), frame_magic.end(), header);
    header[4] = sequence_byte;
    header[5] = code_byte;
    put_u16le(header + 6, payload_length);
}

bool read_frame_header(const std::uint8_t* header, reply_header& out)
{
    // A wrong magic returns before anything is written to out.
    if (!std::equal(frame_magic.begin(), frame_magic.end(), header))
        return false;
    out.sequence_byte = header[4];
    out.status_byte = header[5];
    out.payload_length = get_u16le(header + 6);
    return true;
}

}  // namespace kr
