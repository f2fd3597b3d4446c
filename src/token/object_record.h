#pragma once
// The token's object records and key descriptions as they travel over the
// wire (object commands 17, 19, 20, 21 and 28), with their encoders and the
// defensive parsers of the replies.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_buffer.h"
#include "common/pkcs11_types.h"

namespace kr {

// 16-bit flag word stored in a record. Member names below avoid the
// lower-case field macros of the compat PKCS#11 header (value, count, ...).
using record_flags = std::uint16_t;

namespace record_flag {
inline constexpr record_flags session_object = 0x1;
inline constexpr record_flags private_ = 0x2;
inline constexpr record_flags modifiable = 0x4;
inline constexpr record_flags destroyable = 0x10;
inline constexpr record_flags sensitive = 0x20;
inline constexpr record_flags sign = 0x40;
inline constexpr record_flags verify = 0x80;
inline constexpr record_flags encrypt = 0x100;
inline constexpr record_flags decrypt = 0x200;
}  // namespace record_flag

namespace object_kind {
inline constexpr std::uint8_t certificate = 1;
inline constexpr std::uint8_t public_key = 2;
inline constexpr std::uint8_t private_key = 3;
}  // namespace object_kind

// Key type byte of item 3 and of the key information reply.
namespace token_key_type {
inline constexpr std::uint8_t rsa = 1;
inline constexpr std::uint8_t ec = 2;
}  // namespace token_key_type

namespace item_tag {
inline constexpr std::uint8_t label = 0;
inline constexpr std::uint8_t object_value = 1;  // certificate DER or EC private value
inline constexpr std::uint8_t id = 2;
inline constexpr std::uint8_t key_type = 3;
inline constexpr std::uint8_t subject = 4;
inline constexpr std::uint8_t issuer = 5;
inline constexpr std::uint8_t serial = 6;
inline constexpr std::uint8_t modulus = 16;
inline constexpr std::uint8_t public_exponent = 17;
inline constexpr std::uint8_t private_exponent = 18;
inline constexpr std::uint8_t prime_1 = 19;
inline constexpr std::uint8_t prime_2 = 20;
inline constexpr std::uint8_t exponent_1 = 21;
inline constexpr std::uint8_t exponent_2 = 22;
inline constexpr std::uint8_t coefficient = 23;
inline constexpr std::uint8_t ec_params = 24;
inline constexpr std::uint8_t ec_point = 25;
}  // namespace item_tag

// A record carries its item count in one byte.
inline constexpr std::size_t max_record_items = 255;
// Wire length that marks an item whose value the token withholds.
inline constexpr std::uint16_t hidden_item_length = 0xFFFF;
// Tag byte plus 16-bit length in front of every item value.
inline constexpr std::size_t item_header_size = 3;

// One item as read back from the token; owns its value.
struct object_item {
    std::uint8_t tag = 0;
    bool hidden = false;  // the token sent no value (wire length 0xFFFF)
    byte_buffer data;
};

// The token's description of one object, as read back with command 20.
struct object_record {
    std::uint8_t kind = 0;
    record_flags flags = 0;
    std::vector<object_item> items;
};

// One item handed to the create and modify commands; does not own its bytes.
// data may be NULL when length is 0.
struct object_item_view {
    std::uint8_t tag = 0;
    std::size_t length = 0;
    const std::uint8_t* data = nullptr;
};

// What a create entry hands to the create-object command; items are sent in
// this order.
struct object_record_view {
    std::uint8_t kind = 0;
    record_flags flags = 0;
    std::vector<object_item_view> items;
};

// The changes of one C_SetAttributeValue: flag bits to turn on, flag bits to
// turn off, replacement items in template order.
struct attribute_change_set {
    record_flags set_bits = 0;
    record_flags clear_bits = 0;
    std::vector<object_item_view> items;

    // Appends a replacement item pointing into the attribute's value: length 0
    // gives an empty item; a non-zero length without a value pointer gives
    // CKR_TEMPLATE_INCONSISTENT.
    CK_RV add_item(const CK_ATTRIBUTE* attribute, std::uint8_t tag);
};

// Reply of command 17.
struct object_info {
    std::uint8_t kind = 0;
    record_flags flags = 0;
    std::uint16_t aux_value = 0;  // bytes 3-4; no operation reads it
    byte_buffer trailing;         // reply bytes from byte 6 on
};

// Reply of command 28.
struct key_info {
    std::uint8_t lead_byte = 0;  // byte 0; no operation reads it
    record_flags flags = 0;
    std::uint8_t key_type = 0;   // token_key_type
    std::uint16_t key_size = 0;  // RSA modulus bytes, or ECDSA signature bytes
};

// --- wire encoding ---

// Bytes the items take in a request: the sum of 3 + length. Saturates at
// SIZE_MAX instead of wrapping, so an oversized set can never pass a limit test.
std::size_t items_wire_size(std::span<const object_item_view> items);

// Writes the items (tag, 16-bit length, value) to out, which must hold
// items_wire_size(items) bytes; every length must fit 16 bits. An empty item
// is written without looking at its pointer. Returns false, having written a
// prefix only, at the first item with a non-zero length and no value pointer.
bool write_items(std::span<const object_item_view> items, std::uint8_t* out);

// --- reply parsers: false for a reply that breaks the layout, never reading
// past its end ---

// Command 20: exactly the announced items and nothing after them. The item
// sequence is emptied first; on false the record keeps what was parsed so far
// and must be discarded.
bool parse_object_record(std::span<const std::uint8_t> reply, object_record& out);

// Command 17: at least 6 bytes. out is written only on true.
bool parse_object_info(std::span<const std::uint8_t> reply, object_info& out);

// Command 28: exactly 6 bytes. out is written only on true.
bool parse_key_info(std::span<const std::uint8_t> reply, key_info& out);

// Command 16: a 4-byte count n and exactly n 4-byte identifiers. out is
// written only on true.
bool parse_object_list(std::span<const std::uint8_t> reply, std::vector<std::uint32_t>& out);

}  // namespace kr
