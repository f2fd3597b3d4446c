/*
 * A cursor over a byte span for reading the object wire format. Each read checks the bytes left
 * before it advances, and on failure it returns false with both the position and the output
 * unchanged. That lets callers chain reads with || and stop at the first failure. Multi-byte
 * fields are little-endian.
 */
#include "object_wire.h"

#include "byte_order.h"

namespace kremu {

bool object_wire_reader::u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    // The output is written only after the length check passes.
    out = bytes_[pos_++];
    return true;
}

bool object_wire_reader::u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    out = load_le16(bytes_, pos_);
    pos_ += 2;
    return true;
}

bool object_wire_reader::u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = load_le32(bytes_, pos_);
    pos_ += 4;
    return true;
}

bool object_wire_reader::bytes(std::size_t count, std::span<const std::uint8_t>& out) {
    if (remaining() < count) return false;
    // The result views the reader's own buffer, so it is valid only while that buffer lives.
    out = bytes_.subspan(pos_, count);
    pos_ += count;
    return true;
}

std::span<const std::uint8_t> object_wire_reader::rest() {
    auto out = bytes_.subspan(pos_);
    // The cursor moves to the end, so at_end holds after rest.
    pos_ = bytes_.size();
    return out;
}

}  // namespace kremu
