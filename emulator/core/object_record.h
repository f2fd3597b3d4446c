#pragma once
// An object as the token stores it: the kind byte, the record flag word and
// the tagged items, kept exactly as the host sent them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kremu {

namespace object_kind {
inline constexpr std::uint8_t certificate = 1;
inline constexpr std::uint8_t public_key = 2;
inline constexpr std::uint8_t private_key = 3;
}  // namespace object_kind

namespace record_flag {
inline constexpr std::uint16_t session = 0x1;
inline constexpr std::uint16_t private_object = 0x2;
inline constexpr std::uint16_t modifiable = 0x4;
inline constexpr std::uint16_t destroyable = 0x10;
inline constexpr std::uint16_t sensitive = 0x20;
inline constexpr std::uint16_t sign = 0x40;
inline constexpr std::uint16_t verify = 0x80;
inline constexpr std::uint16_t encrypt = 0x100;
inline constexpr std::uint16_t decrypt = 0x200;
// Every bit the host may put in a record; 0x8 and bits above 0x200 are not ours.
inline constexpr std::uint16_t all = 0x3F7;
}  // namespace record_flag

namespace item_tag {
inline constexpr std::uint8_t label = 0;
inline constexpr std::uint8_t value = 1;  // certificate DER, or EC private value
inline constexpr std::uint8_t id = 2;
inline constexpr std::uint8_t key_type = 3;
inline constexpr std::uint8_t subject = 4;
inline constexpr std::uint8_t issuer = 5;
inline constexpr std::uint8_t serial_number = 6;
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

namespace key_kind {
inline constexpr std::uint8_t rsa = 1;
inline constexpr std::uint8_t ec = 2;
}  // namespace key_kind

// A wire value length that no request may carry: on read it marks a hidden item.
inline constexpr std::uint16_t hidden_item_length = 0xFFFF;

struct object_item {
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> value;

    bool operator==(const object_item&) const = default;
};

struct object_record {
    std::uint8_t kind = 0;
    std::uint16_t flags = 0;
    std::vector<object_item> items;

    bool operator==(const object_record&) const = default;

    bool has(std::uint16_t flag) const { return (flags & flag) == flag; }
    // The first item with the tag, as every reader of a record takes it.
    const object_item* find(std::uint8_t tag) const;
    // The key-type item when it is exactly one byte; 0 otherwise.
    std::uint8_t key_type() const;
    // True for items a sensitive record withholds: private key material.
    bool is_secret(const object_item& item) const;
};

// Reads `count` items {tag, 16-bit length, value} that must fill `bytes`
// exactly. Refuses a truncated item, surplus bytes and the hidden length.
std::optional<std::vector<object_item>> parse_object_items(std::span<const std::uint8_t> bytes,
                                                           std::size_t count);

// Writes the item header and value, or the hidden length without a value.
void write_object_item(std::vector<std::uint8_t>& out, const object_item& item, bool hidden);

}  // namespace kremu
