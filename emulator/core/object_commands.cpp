// The object commands 16 to 21: list, information, destroy, create, read and
// modify. Each handler gets the payload after the device session identifier.
#include <algorithm>
#include <array>

#include "byte_order.h"
#include "object_store.h"
#include "object_wire.h"

namespace kremu {
namespace {

// Bounds both a list reply and a record's encoded size after a modify, so any record fits in a
// single read reply.
constexpr std::size_t max_reply = 65535;
// The item count travels as one byte in create, read and save, so 255 is the most a record can
// carry.
constexpr std::size_t max_items = 255;
// A list reply is a 4-byte count and 4 bytes per identifier in one payload.
constexpr std::size_t max_listed = (max_reply - 4) / 4;

// Flag changes a modify may make: protection only ever grows, usage only
// ever shrinks, and an object never changes between session and token.
constexpr std::uint16_t settable_flags =
    record_flag::modifiable | record_flag::destroyable | record_flag::sensitive;
constexpr std::uint16_t clearable_flags = record_flag::modifiable | record_flag::destroyable |
                                          record_flag::sign | record_flag::verify |
                                          record_flag::encrypt | record_flag::decrypt;

// The 4 bytes are kind, two flag bytes and the count; each item adds tag and a 16-bit length. For
// example, items of 10 and 20 bytes give 4 + 13 + 23 = 40.
std::size_t wire_size(const object_record& record) {
    std::size_t size = 4;
    for (const auto& item : record.items) size += 3 + item.value.size();
    return size;
}

// Tags a modify may replace: naming items on every object, the DER and
// issuer data of a certificate; key material never changes.
bool replaceable(std::uint8_t kind, std::uint8_t tag) {
    // These naming tags can be replaced on every kind of object.
    if (tag == item_tag::label || tag == item_tag::id || tag == item_tag::subject) return true;
    // A certificate may also change its DER value, issuer and serial number, but no other tag.
    if (kind == object_kind::certificate)
        return tag == item_tag::value || tag == item_tag::issuer || tag == item_tag::serial_number;
    // Keys allow only the naming tags above; a kind that is neither a certificate nor a key allows
    // any tag.
    return kind != object_kind::public_key && kind != object_kind::private_key;
}

// A session-flagged record never reaches token memory, so write protection blocks only token
// objects.
bool writes_token_memory(const object_record& record) { return !record.has(record_flag::session); }

// Takes no arguments. A visible set too large for one reply is refused with too_large instead of
// being cut short; max_listed is (65535 - 4) / 4 = 16382.
device_reply list_objects(token_state& state, session_view& who,
                          std::span<const std::uint8_t> args) {
    auto* store = object_store::of(state);
    if (!store) return device_reply::refuse(device_status::device_fault);
    if (!args.empty()) return device_reply::refuse(device_status::length_invalid);
    const auto ids = store->list(who);
    if (ids.size() > max_listed) return device_reply::refuse(device_status::too_large);
    std::vector<std::uint8_t> out;
    append_le32(out, static_cast<std::uint32_t>(ids.size()));
    for (auto id : ids) append_le32(out, id);
    return device_reply::ok(std::move(out));
}

// Kind, record flags, item count (16 bits) and key type (0 for other objects).
device_reply object_information(token_state& state, session_view& who,
                                std::span<const std::uint8_t> args) {
    // The reply is always six bytes. The key type is 0 for non-keys and for a key-type item that
    // is not exactly one byte.
    auto* store = object_store::of(state);
    if (!store) return device_reply::refuse(device_status::device_fault);
    if (args.size() != 4) return device_reply::refuse(device_status::length_invalid);
    const auto* record = store->find(load_le32(args, 0), who);
    if (!record) return device_reply::refuse(device_status::object_invalid);
    std::vector<std::uint8_t> out{record->kind};
    append_le16(out, record->flags);
    append_le16(out, static_cast<std::uint16_t>(record->items.size()));
    out.push_back(record->key_type());
    return device_reply::ok(std::move(out));
}

device_reply destroy_object(token_state& state, session_view& who,
                            std::span<const std::uint8_t> args) {
    auto* store = object_store::of(state);
    if (!store) return device_reply::refuse(device_status::device_fault);
    if (args.size() != 4) return device_reply::refuse(device_status::length_invalid);
    const auto id = load_le32(args, 0);
    const auto* record = store->find(id, who);
    if (!record) return device_reply::refuse(device_status::object_invalid);
    // Checks run visibility, then write protection, then the destroyable flag, so an unseen object
    // always reads as object_invalid.
    if (state.write_protected && writes_token_memory(*record))
        return device_reply::refuse(device_status::write_protected);
    if (!record->has(record_flag::destroyable))
        return device_reply::refuse(device_status::operation_failed);
    // The freed identifier becomes the lowest candidate for the next create.
    store->erase(id);
    return device_reply::ok();
}

device_reply create_object(token_state& state, session_view& who,
                           std::span<const std::uint8_t> args) {
    auto* store = object_store::of(state);
    if (!store) return device_reply::refuse(device_status::device_fault);
    object_wire_reader in(args);
    object_record record;
    std::uint8_t count = 0;
    // The header is kind, flags and a one-byte item count; parse_object_items then requires the
    // items to fill the rest exactly.
    if (!in.u8(record.kind) || !in.u16(record.flags) || !in.u8(count))
        return device_reply::refuse(device_status::length_invalid);
    auto items = parse_object_items(in.rest(), count);
    if (!items) return device_reply::refuse(device_status::length_invalid);
    record.items = std::move(*items);

    // Bits outside record_flag::all, such as 0x8 or 0x400, are refused.
    if ((record.flags & ~record_flag::all) != 0)
        return device_reply::refuse(device_status::argument_invalid);
    // A logged-out session could not see a private object afterwards, so it may not create one.
    if (record.has(record_flag::private_object) && !who.user_logged_in())
        return device_reply::refuse(device_status::not_logged_in);
    if (state.write_protected && writes_token_memory(record))
        return device_reply::refuse(device_status::write_protected);
    const auto id = store->add(std::move(record), who);
    // add fails only when the store is at capacity. On success the reply is the new 4-byte
    // identifier.
    if (!id) return device_reply::refuse(device_status::memory_full);
    std::vector<std::uint8_t> out;
    append_le32(out, *id);
    return device_reply::ok(std::move(out));
}

// The whole record for an empty tag list; otherwise the items whose tag is
// listed, in the record's order. Secret items of a sensitive key go hidden.
device_reply read_object(token_state& state, session_view& who,
                         std::span<const std::uint8_t> args) {
    auto* store = object_store::of(state);
    if (!store) return device_reply::refuse(device_status::device_fault);
    object_wire_reader in(args);
    std::uint32_t id = 0;
    std::uint8_t count = 0;
    std::span<const std::uint8_t> tags;
    // The arguments must hold exactly the identifier, the tag count and that many tags. A count of
    // 0 gives an empty tag list, which selects every item.
    if (!in.u32(id) || !in.u8(count) || !in.bytes(count, tags) || !in.at_end())
        return device_reply::refuse(device_status::length_invalid);
    const auto* record = store->find(id, who);
    if (!record) return device_reply::refuse(device_status::object_invalid);

    std::vector<std::uint8_t> body;
    std::uint8_t sent = 0;
    for (const auto& item : record->items) {
        // The loop runs over the record's items, so repeating a tag in the request does not repeat
        // an item.
        if (!tags.empty() && std::ranges::find(tags, item.tag) == tags.end()) continue;
        // Hidden items are still counted and sent, with the hidden length and no value, so the
        // host sees that they exist.
        const bool hidden = record->has(record_flag::sensitive) && record->is_secret(item);
        write_object_item(body, item, hidden);
        ++sent;
    }
    std::vector<std::uint8_t> out{record->kind};
    append_le16(out, record->flags);
    // sent fits in one byte because every path that builds a record keeps it at 255 items or
    // fewer.
    out.push_back(sent);
    out.insert(out.end(), body.begin(), body.end());
    return device_reply::ok(std::move(out));
}

// Each item replaces the first item of its tag, or is appended.
void replace_items(object_record& record, std::vector<object_item> items) {
    for (auto& item : items) {
        auto it = std::ranges::find(record.items, item.tag, &object_item::tag);
        if (it != record.items.end())
            it->value = std::move(item.value);
        else
            record.items.push_back(std::move(item));
    }
}

device_reply modify_object(token_state& state, session_view& who,
                           std::span<const std::uint8_t> args) {
    auto* store = object_store::of(state);
    if (!store) return device_reply::refuse(device_status::device_fault);
    object_wire_reader in(args);
    std::uint32_t id = 0;
    std::uint16_t set = 0, clear = 0;
    std::uint8_t count = 0;
    // The request is parsed in full before the lookup, so a malformed request gives length_invalid
    // even for an unknown identifier.
    if (!in.u32(id) || !in.u16(set) || !in.u16(clear) || !in.u8(count))
        return device_reply::refuse(device_status::length_invalid);
    auto items = parse_object_items(in.rest(), count);
    if (!items) return device_reply::refuse(device_status::length_invalid);

    auto* record = store->find(id, who);
    if (!record) return device_reply::refuse(device_status::object_invalid);
    if (state.write_protected && writes_token_memory(*record))
        return device_reply::refuse(device_status::write_protected);
    if (!record->has(record_flag::modifiable))
        return device_reply::refuse(device_status::operation_failed);
    // Any disallowed bit refuses the whole request, and no change is made.
    if ((set & ~settable_flags) != 0 || (clear & ~clearable_flags) != 0)
        return device_reply::refuse(device_status::argument_invalid);
    // One non-replaceable tag rejects every item, before anything changes.
    for (const auto& item : *items)
        if (!replaceable(record->kind, item.tag))
            return device_reply::refuse(device_status::argument_invalid);

    // The work is done on a copy, so a too_large refusal leaves the stored record untouched.
    object_record changed = *record;
    // Set applies before clear, so a bit in both ends up cleared. For example, flags 0x54 with set
    // 0x20 and clear 0x40 become 0x34. Clearing modifiable is allowed and blocks later modifies.
    changed.flags = static_cast<std::uint16_t>((changed.flags | set) & ~clear);
    replace_items(changed, std::move(*items));
    // These limits keep the record readable in one reply and savable with its one-byte item count.
    if (changed.items.size() > max_items || wire_size(changed) > max_reply)
        return device_reply::refuse(device_status::too_large);
    *record = std::move(changed);
    return device_reply::ok();
}

// All six object commands need the secure channel.
constexpr std::array<command_entry, 6> table{{
    {16, channel_rule::secure_only, true, list_objects},
    {17, channel_rule::secure_only, true, object_information},
    {18, channel_rule::secure_only, true, destroy_object},
    {19, channel_rule::secure_only, true, create_object},
    {20, channel_rule::secure_only, true, read_object},
    {21, channel_rule::secure_only, true, modify_object},
}};

}  // namespace

// Returns a view of the static table, valid for the life of the program.
std::span<const command_entry> object_commands() { return table; }

}  // namespace kremu
