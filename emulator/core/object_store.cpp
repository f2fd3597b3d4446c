/*
 * Keeps records in an ordered map keyed by identifier, each with an owner: the creating session's
 * number for session objects, or 0 for token objects. A record is visible to a session only if it
 * passes both rules: private ones need a logged-in user, and session ones need the owning session.
 * New identifiers reuse the lowest freed one before taking next_fresh_, and end_session and load
 * rebuild that free set from the map. save and load serialize only the token objects behind a
 * magic and a version, and load replaces the contents only when the whole image parses.
 */
#include "object_store.h"

#include <algorithm>
#include <array>
#include <utility>

#include "byte_order.h"
#include "object_wire.h"

namespace kremu {
namespace {

// load refuses any image whose first bytes or version differ from these.
constexpr std::array<std::uint8_t, 4> save_magic{'K', 'R', 'O', 'S'};
constexpr std::uint8_t save_version = 1;

}  // namespace

std::unique_ptr<object_space> make_object_store() { return std::make_unique<object_store>(); }

// Null when the state holds no object space or one of another type.
object_store* object_store::of(token_state& state) {
    return dynamic_cast<object_store*>(state.objects.get());
}

// In-use and freed identifiers together fill 0 up to next_fresh_, and a fresh one is taken only
// when none are freed. next_fresh_ then equals the object count, which stays below capacity, so
// identifiers never exceed 0xFFFF.
object_store::object_store(std::size_t capacity) : capacity_(std::min(capacity, max_objects)) {}

bool object_store::visible(const stored_object& object, const session_view& who) {
    // The private-object rule applies first and also covers token objects.
    if (object.record.has(record_flag::private_object) && !who.user_logged_in()) return false;
    // Owner 0 marks a token object, which any session sees.
    return object.owner == 0 || (who.bound() && object.owner == who.number());
}

std::optional<std::uint32_t> object_store::add(object_record record, const session_view& creator) {
    if (objects_.size() >= capacity_) return std::nullopt;
    std::uint32_t id = next_fresh_;
    if (!freed_.empty()) {
        id = *freed_.begin();
        freed_.erase(freed_.begin());
    } else {
        ++next_fresh_;
    }
    const bool session_object = record.has(record_flag::session);
    // Session objects carry the creator's number so that end_session and visible can match them.
    objects_.emplace(id, stored_object{std::move(record), session_object ? creator.number() : 0});
    return id;
}

const object_record* object_store::find(std::uint32_t id, const session_view& who) const {
    const auto it = objects_.find(id);
    if (it == objects_.end() || !visible(it->second, who)) return nullptr;
    return &it->second.record;
}

object_record* object_store::find(std::uint32_t id, const session_view& who) {
    // The non-const overload reuses the const lookup; the const_cast is sound because *this is not
    // const here.
    const auto* record = std::as_const(*this).find(id, who);
    return const_cast<object_record*>(record);
}

bool object_store::erase(std::uint32_t id) {
    // An unknown identifier is left alone and not added to the free set.
    if (objects_.erase(id) == 0) return false;
    freed_.insert(id);
    return true;
}

std::vector<std::uint32_t> object_store::list(const session_view& who) const {
    std::vector<std::uint32_t> ids;
    // Map order yields the identifiers in ascending order.
    for (const auto& [id, object] : objects_)
        if (visible(object, who)) ids.push_back(id);
    return ids;
}

void object_store::erase_all() {
    objects_.clear();
    freed_.clear();
    // After a full clear, identifiers start again from 0.
    next_fresh_ = 0;
}

void object_store::end_session(std::uint32_t session_number) {
    // Owner 0 marks token objects, so ending "session 0" would wipe them all.
    if (session_number == 0) return;
    std::erase_if(objects_,
                  [&](const auto& entry) { return entry.second.owner == session_number; });
    // The removed identifiers can lie anywhere, so the free set is rebuilt from scratch.
    rebuild_free_ids();
}

// For example, identifiers {0, 2, 5} give freed {1, 3, 4} and next_fresh_ 6.
void object_store::rebuild_free_ids() {
    freed_.clear();
    next_fresh_ = objects_.empty() ? 0 : objects_.rbegin()->first + 1;
    std::uint32_t expected = 0;
    for (const auto& [id, object] : objects_) {
        for (; expected < id; ++expected) freed_.insert(expected);
        expected = id + 1;
    }
}

// Layout: magic, version, object count (32 bits), then per token object its
// identifier (32 bits), kind, record flags (16 bits), item count and items
// as on the wire.
std::vector<std::uint8_t> object_store::save() const {
    std::vector<std::uint8_t> out(save_magic.begin(), save_magic.end());
    out.push_back(save_version);
    std::vector<std::uint8_t> body;
    std::uint32_t count = 0;
    for (const auto& [id, object] : objects_) {
        // Session objects are not saved, since they end with their session.
        if (object.owner != 0) continue;
        const auto& record = object.record;
        append_le32(body, id);
        body.push_back(record.kind);
        append_le16(body, record.flags);
        // The one-byte count holds because create, modify and load each keep a record at 255 items
        // or fewer.
        body.push_back(static_cast<std::uint8_t>(record.items.size()));
        for (const auto& item : record.items) write_object_item(body, item, false);
        ++count;
    }
    // The count is known only after the loop, which is why the body is built in its own buffer.
    append_le32(out, count);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool object_store::load(std::span<const std::uint8_t> bytes) {
    object_wire_reader in(bytes);
    std::span<const std::uint8_t> magic;
    std::uint8_t version = 0;
    std::uint32_t count = 0;
    // An image with more objects than the capacity is refused before anything is parsed.
    if (!in.bytes(save_magic.size(), magic) || !std::ranges::equal(magic, save_magic) ||
        !in.u8(version) || version != save_version || !in.u32(count) || count > capacity_)
        return false;

    std::map<std::uint32_t, stored_object> loaded;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t id = 0;
        object_record record;
        std::uint8_t item_count = 0;
        // Identifiers must rise strictly and stay below max_objects, which rejects duplicates and
        // unsorted images.
        if (!in.u32(id) || id >= max_objects || (!loaded.empty() && id <= loaded.rbegin()->first) ||
            !in.u8(record.kind) || !in.u16(record.flags) || !in.u8(item_count))
            return false;
        // Saved objects are token objects only, so a session flag or an unknown bit means a bad
        // image.
        if ((record.flags & ~record_flag::all) != 0 || record.has(record_flag::session))
            return false;
        for (std::uint8_t j = 0; j < item_count; ++j) {
            object_item item;
            std::uint16_t length = 0;
            std::span<const std::uint8_t> value;
            // As in parse_object_items, the hidden length is refused.
            if (!in.u8(item.tag) || !in.u16(length) || length == hidden_item_length ||
                !in.bytes(length, value))
                return false;
            item.value.assign(value.begin(), value.end());
            record.items.push_back(std::move(item));
        }
        // Every loaded object becomes a token object with owner 0.
        loaded.emplace(id, stored_object{std::move(record), 0});
    }
    if (!in.at_end()) return false;
    // The store changes only here, after the whole image parsed; any earlier refusal leaves it as
    // it was.
    objects_ = std::move(loaded);
    rebuild_free_ids();
    return true;
}

}  // namespace kremu
