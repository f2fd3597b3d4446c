/*
 * Turns item lists into the token's request layout and checks the token's replies against their
 * fixed layouts. Callers size a request with items_wire_size, then fill it with write_items;
 * add_item collects the non-owning items from PKCS#11 attributes. Each parser reads little-endian
 * fields through wire_format and returns false rather than read past the reply, so callers act on
 * the output only after true.
 */
#include "object_record.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "wire_format.h"

namespace kr {

namespace {

// Record header: kind, 16-bit flags, item count.
constexpr std::size_t record_header_size = 4;
// Command 17 reply: kind, flags and a 16-bit value; any bytes after these go to trailing.
constexpr std::size_t object_info_min_size = 6;
constexpr std::size_t key_info_size = 6;
constexpr std::size_t list_count_size = 4;
constexpr std::size_t object_id_size = 4;

}  // namespace

// The item keeps the attribute's own value pointer, so the template must outlive every use of
// items.
CK_RV attribute_change_set::add_item(const CK_ATTRIBUTE* attribute, std::uint8_t tag) {
    if (attribute->ulValueLen == 0) {
        items.push_back({tag, 0, nullptr});
        return CKR_OK;
    }
    if (attribute->pValue == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    items.push_back({tag, static_cast<std::size_t>(attribute->ulValueLen),
                     static_cast<const std::uint8_t*>(attribute->pValue)});
    return CKR_OK;
}

std::size_t items_wire_size(std::span<const object_item_view> items) {
    constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::size_t total = 0;
    for (const object_item_view& item : items) {
        // Tested as a subtraction so the sum never wraps; once a length exceeds what is left below
        // SIZE_MAX the result pins there. E.g. items of 5 and 0 bytes give 3+5 + 3+0 = 11.
        if (item.length > limit - item_header_size - total) return limit;
        total += item_header_size + item.length;
    }
    return total;
}

bool write_items(std::span<const object_item_view> items, std::uint8_t* out) {
    for (const object_item_view& item : items) {
        // Tested before this item is written, so earlier items are already in out when false comes
        // back.
        if (item.length != 0 && item.data == nullptr) return false;
        out[0] = item.tag;
        // Only the low 16 bits of the length are written, which is why every length must fit 16
        // bits.
        put_u16le(out + 1, static_cast<std::uint16_t>(item.length));
        out += item_header_size;
        if (item.length != 0) {
            std::copy(item.data, item.data + item.length, out);
            out += item.length;
        }
    }
    return true;
}

bool parse_object_record(std::span<const std::uint8_t> reply, object_record& out) {
    out.items.clear();
    if (reply.size() < record_header_size) return false;
    out.kind = reply[0];
    out.flags = get_u16le(&reply[1]);
    // The count is a single byte, so at most 255 items can be announced, matching
    // max_record_items.
    const std::size_t announced = reply[3];
    const std::size_t end = reply.size();
    // With no items, the reply is valid only when it is exactly the 4-byte header.
    if (announced == 0) return end == record_header_size;
    // Exactly the announced items, and every byte belongs to the header or an
    // item: a record that ends early would read as items with empty values.
    std::size_t pos = record_header_size;
    std::size_t parsed = 0;
    while (parsed < announced) {
        if (end - pos < item_header_size) return false;
        const std::uint8_t tag = reply[pos];
        const std::uint16_t length = get_u16le(&reply[pos + 1]);
        pos += item_header_size;
        object_item item{tag, false, {}};
        // 0xFFFF marks a withheld value: no value bytes follow, so pos stays put and data stays
        // empty.
        if (length == hidden_item_length) {
            item.hidden = true;
        } else if (length != 0) {
            // E.g. a 10-byte reply with one item of length 4: after the 4-byte header and the
            // 3-byte item header, 3 bytes remain, so 4 > 3 fails.
            if (length > end - pos) return false;
            item.data.assign(reply.begin() + static_cast<std::ptrdiff_t>(pos),
                             reply.begin() + static_cast<std::ptrdiff_t>(pos + length));
            pos += length;
        }
        out.items.push_back(std::move(item));
        ++parsed;
    }
    // Bytes left over after the last announced item make the reply invalid.
    return pos == end;
}

bool parse_object_info(std::span<const std::uint8_t> reply, object_info& out) {
    if (reply.size() < object_info_min_size) return false;
    out.kind = reply[0];
    out.flags = get_u16le(&reply[1]);
    out.aux_value = get_u16le(&reply[3]);
    out.trailing.assign(reply.begin() + object_info_min_size, reply.end());
    return true;
}

bool parse_key_info(std::span<const std::uint8_t> reply, key_info& out) {
    if (reply.size() != key_info_size) return false;
    out.lead_byte = reply[0];
    out.flags = get_u16le(&reply[1]);
    out.key_type = reply[3];
    out.key_size = get_u16le(&reply[4]);
    return true;
}

bool parse_object_list(std::span<const std::uint8_t> reply, std::vector<std::uint32_t>& out) {
    if (reply.size() < list_count_size) return false;
    const std::uint32_t count = get_u32le(reply.data());
    // Compare by division so a count near 2^32 cannot wrap into a small size.
    const std::size_t body = reply.size() - list_count_size;
    // E.g. a 12-byte reply has an 8-byte body, so count must be 2; a count of 0x80000000 with that
    // body fails the quotient test without ever multiplying count by 4.
    if (body % object_id_size != 0 || body / object_id_size != count) return false;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = get_u32le(&reply[list_count_size + i * object_id_size]);
    return true;
}

}  // namespace kr
