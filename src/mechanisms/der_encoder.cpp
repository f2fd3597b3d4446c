/*
 * Produces the DER identifier, length and content octets of a node from its tag, class,
 * constructed flag and stored content. The counts of extra tag octets and length octets are
 * cached, and every setter and append recomputes them through the virtual count functions.
 * encoded_byte computes any single byte of the encoding on demand, and encode_into and encode loop
 * over it. Constructed nodes grow their content by appending raw bytes or a child's complete
 * encoding.
 */
#include "der_encoder.h"

#include <algorithm>

namespace kr {

namespace {

constexpr std::uint32_t universal_sequence_tag = 16;
constexpr std::uint8_t constructed_bit = 0x20;
constexpr std::uint8_t high_tag_marker = 0x1F;

// Tags up to 30 fit in the first octet. Larger tags need base-128 groups: 200 needs two (0x81
// 0x48). At most five groups are used, which covers 32 bits.
std::uint8_t tag_octets_for(std::uint32_t tag) {
    if (tag <= 30) return 0;
    std::uint8_t n = 1;
    while (n < 5 && (static_cast<std::uint64_t>(tag) >> (7 * n)) != 0) ++n;
    return n;
}

// Short form below 128. Otherwise one count octet precedes the minimal big-endian length, so 300
// gives 3 octets (0x82 0x01 0x2C).
std::uint8_t length_octets_for(std::size_t length) {
    if (length < 128) return 1;
    std::uint8_t n = 1;
    while (n < sizeof(std::size_t) && (length >> (8 * n)) != 0) ++n;
    return static_cast<std::uint8_t>(1 + n);
}

}  // namespace

DER_encoder::DER_encoder(std::uint32_t tag) : tag_(tag) {
    count_tag_octets();
    count_length_octets();
}

void DER_encoder::set_class(int class_bits) { class_bits_ = static_cast<std::uint8_t>(class_bits); }

void DER_encoder::set_tag(std::uint32_t tag) {
    tag_ = tag;
    count_tag_octets();
}

void DER_encoder::set_content(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0)
        content_.clear();
    else
        content_.assign(bytes, bytes + length);
    count_length_octets();
}

void DER_encoder::set_content_from(const byte_buffer& bytes) {
    // Skipping self-assignment keeps a call with the node's own content from copying onto itself.
    if (&bytes != &content_) content_ = bytes;
    count_length_octets();
}

bool DER_encoder::is_constructed() const { return constructed_ != 0; }

bool DER_encoder::is_primitive() const { return !is_constructed(); }

std::size_t DER_encoder::encoded_size() const {
    return 1 + tag_octets_ + length_octets_ + content_.size();
}

std::uint8_t DER_encoder::encoded_byte(std::size_t index) const {
    const std::size_t t = tag_octets_;
    const std::size_t c = length_octets_;
    if (index == 0) {
        std::uint8_t id = class_bits_;
        if (is_constructed()) id |= constructed_bit;
        // The tag number sits in the low five bits only when it fits; otherwise those bits hold
        // the 0x1F marker and the number follows.
        id |= t == 0 ? static_cast<std::uint8_t>(tag_) : high_tag_marker;
        return id;
    }
    if (index <= t) {
        const std::size_t shift = 7 * (t - index);
        auto octet = static_cast<std::uint8_t>((static_cast<std::uint64_t>(tag_) >> shift) & 0x7F);
        // Groups are emitted most significant first, and every group but the last carries the
        // continuation bit.
        return index < t ? static_cast<std::uint8_t>(octet | 0x80) : octet;
    }
    index -= 1 + t;
    if (index < c) {
        const std::size_t length = content_.size();
        if (c == 1) return static_cast<std::uint8_t>(length);
        // In long form the first length octet is 0x80 plus the number of length bytes that follow.
        if (index == 0) return static_cast<std::uint8_t>(0x80 | (c - 1));
        return static_cast<std::uint8_t>(length >> (8 * (c - 1 - index)));
    }
    index -= c;
    return index < content_.size() ? content_[index] : 0;
}

bool DER_encoder::encode_into(std::uint8_t* buffer, std::size_t capacity) const {
    const std::size_t size = encoded_size();
    if (buffer == nullptr || capacity < size) return false;
    for (std::size_t i = 0; i < size; ++i) buffer[i] = encoded_byte(i);
    return true;
}

bool DER_encoder::encode(byte_buffer& out) const {
    out.resize(encoded_size());
    return out.empty() || encode_into(out.data(), out.size());
}

void DER_encoder::refresh_lengths() { count_length_octets(); }

void DER_encoder::count_length_octets() { length_octets_ = length_octets_for(content_.size()); }

void DER_encoder::count_tag_octets() { tag_octets_ = tag_octets_for(tag_); }

DER_Constructed_encoder::DER_Constructed_encoder(std::uint32_t tag) : DER_encoder(tag) {
    constructed_ = 1;
}

// Lengths are recounted after every append, since the content size decides between short and long
// form.
void DER_Constructed_encoder::append_content(const std::uint8_t* bytes, std::size_t length) {
    if (length != 0) content_.insert(content_.end(), bytes, bytes + length);
    refresh_lengths();
}

void DER_Constructed_encoder::append_child(const DER_encoder& child) {
    // Through a copy, so that a node may append itself.
    byte_buffer encoding(child.encoded_size());
    child.encode_into(encoding.data(), encoding.size());
    content_.insert(content_.end(), encoding.begin(), encoding.end());
    refresh_lengths();
}

DER_SEQUENCE_encoder::DER_SEQUENCE_encoder() : DER_Constructed_encoder(universal_sequence_tag) {}

}  // namespace kr
