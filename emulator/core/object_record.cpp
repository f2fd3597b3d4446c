/*
 * Answers questions about a stored record, such as its first item of a tag, its key type and which
 * items are secret. It also converts items to and from their wire form: tag, 16-bit little-endian
 * length, value. create and modify parse items here, and read and save write them here. The hidden
 * length is only ever written, never accepted.
 */
#include "object_record.h"

#include "byte_order.h"
#include "object_wire.h"

namespace kremu {

// A linear scan that returns the first match; records can hold duplicate tags, since parsing does
// not reject them.
const object_item* object_record::find(std::uint8_t tag) const {
    for (const auto& item : items)
        if (item.tag == tag) return &item;
    return nullptr;
}

std::uint8_t object_record::key_type() const {
    const auto* item = find(item_tag::key_type);
    // A missing item, or one not exactly one byte long, yields 0, which no key kind uses.
    return item && item->value.size() == 1 ? item->value[0] : 0;
}

bool object_record::is_secret(const object_item& item) const {
    // Only private keys hide anything. The secret tags are 18 to 23 (private exponent through
    // coefficient) and the value tag, which holds the EC private value.
    if (kind != object_kind::private_key) return false;
    if (item.tag >= item_tag::private_exponent && item.tag <= item_tag::coefficient) return true;
    return item.tag == item_tag::value;
}

std::optional<std::vector<object_item>> parse_object_items(std::span<const std::uint8_t> bytes,
                                                           std::size_t count) {
    object_wire_reader in(bytes);
    std::vector<object_item> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        object_item item;
        std::uint16_t length = 0;
        std::span<const std::uint8_t> value;
        // The hidden length is refused so that a hidden item read back cannot be sent in again as
        // a real value.
        if (!in.u8(item.tag) || !in.u16(length) || length == hidden_item_length ||
            !in.bytes(length, value))
            return std::nullopt;
        item.value.assign(value.begin(), value.end());
        items.push_back(std::move(item));
    }
    // Surplus bytes after the last item make the whole list invalid.
    if (!in.at_end()) return std::nullopt;
    return items;
}

void write_object_item(std::vector<std::uint8_t>& out, const object_item& item, bool hidden) {
    out.push_back(item.tag);
    // A hidden item carries no value bytes; only the reserved length marks it.
    if (hidden) {
        append_le16(out, hidden_item_length);
        return;
    }
    append_le16(out, static_cast<std::uint16_t>(item.value.size()));
    out.insert(out.end(), item.value.begin(), item.value.end());
}

}  // namespace kremu
