#pragma once
// DER (X.690) encoder nodes: a primitive value, a constructed value built
// from other encodings, and a SEQUENCE. Every size, byte and count goes
// through the virtual operations, so a subclass overriding one of them
// changes every encoding that depends on it.
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"

namespace kr {

class DER_encoder {
public:
    explicit DER_encoder(std::uint32_t tag);
    virtual ~DER_encoder() = default;
    DER_encoder(const DER_encoder&) = default;
    DER_encoder& operator=(const DER_encoder&) = default;

    virtual void set_class(int class_bits);
    virtual void set_tag(std::uint32_t tag);
    virtual void set_content(const std::uint8_t* bytes, std::size_t length);
    virtual void set_content_from(const byte_buffer& bytes);
    virtual bool is_constructed() const;
    virtual bool is_primitive() const;
    virtual std::size_t encoded_size() const;
    // 0 past the end of the encoding.
    virtual std::uint8_t encoded_byte(std::size_t index) const;
    // false, with nothing written, when capacity < encoded_size().
    virtual bool encode_into(std::uint8_t* buffer, std::size_t capacity) const;
    virtual bool encode(byte_buffer& out) const;
    virtual void refresh_lengths();
    virtual void count_length_octets();
    virtual void count_tag_octets();

protected:
    std::uint8_t class_bits_ = 0;
    std::uint8_t tag_octets_ = 0;     // identifier octets after the first
    std::uint8_t length_octets_ = 1;  // 1 short form, 1 + n long form
    std::uint8_t constructed_ = 0;
    std::uint32_t tag_ = 0;
    byte_buffer content_;
};

class DER_Constructed_encoder : public DER_encoder {
public:
    explicit DER_Constructed_encoder(std::uint32_t tag);

    void append_content(const std::uint8_t* bytes, std::size_t length);
    // Appends the child's complete encoding; the child is not kept.
    void append_child(const DER_encoder& child);
};

class DER_SEQUENCE_encoder : public DER_Constructed_encoder {
public:
    DER_SEQUENCE_encoder();
};

}  // namespace kr
