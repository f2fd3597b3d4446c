/*
 * Reads and writes the 8-byte frame header. It checks the magic, decodes a request header from
 * fixed offsets, and builds a whole reply frame, header followed by payload, in a single buffer.
 */
#include "frame.h"

#include <algorithm>

#include "byte_order.h"

namespace kremu {

bool has_frame_magic(std::span<const std::uint8_t> frame) {
    return frame.size() >= frame_magic.size() &&
           std::equal(frame_magic.begin(), frame_magic.end(), frame.begin());
}

request_header read_request_header(std::span<const std::uint8_t> frame) {
    // No bounds are checked here. Byte 5 packs the code in its low six bits with the link-sync and
    // encryption bits above, and bytes 6 and 7 hold the little-endian length.
    const std::uint8_t flags = frame[5];
    return {
        .sequence = frame[4],
        .code = static_cast<std::uint8_t>(flags & frame_code_mask),
        .link_sync = (flags & frame_link_sync) != 0,
        .encrypted = (flags & frame_encrypted) != 0,
        .length = load_le16(frame, 6),
    };
}

std::vector<std::uint8_t> build_reply_frame(std::uint8_t sequence, device_status status,
                                            bool encrypted, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame(frame_magic.begin(), frame_magic.end());
    frame.push_back(sequence);
    // The status is masked to six bits, and a reply never sets the link-sync bit.
    frame.push_back(static_cast<std::uint8_t>((static_cast<std::uint8_t>(status) & frame_code_mask) |
                                              (encrypted ? frame_encrypted : 0)));
    // The length field is cut to 16 bits, so the payload must stay within max_payload_size.
    append_le16(frame, static_cast<std::uint16_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace kremu
