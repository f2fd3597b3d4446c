#pragma once
// Bounds-checked reading of object and key command payloads: every accessor
// reports whether the field was there, so a short request is refused, never
// read past.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kremu {

class object_wire_reader {
public:
    explicit object_wire_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool u8(std::uint8_t& out);
    bool u16(std::uint16_t& out);
    bool u32(std::uint32_t& out);
    bool bytes(std::size_t count, std::span<const std::uint8_t>& out);
    std::span<const std::uint8_t> rest();

    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool at_end() const { return pos_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace kremu
