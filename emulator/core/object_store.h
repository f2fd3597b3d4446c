#pragma once
// The token's objects under their identifiers 0..0xFFFF. Session objects
// belong to the device session that created them and go with it; private
// objects exist for user-logged-in sessions only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "object_record.h"
#include "token_context.h"

namespace kremu {

class object_store final : public object_space {
public:
    static constexpr std::size_t max_objects = 0x10000;

    explicit object_store(std::size_t capacity = max_objects);

    // The lowest free identifier, or nullopt when the store is full. A
    // session object is tagged with the creating session's number.
    std::optional<std::uint32_t> add(object_record record, const session_view& creator);

    // Null when there is no such object or the session may not see it.
    const object_record* find(std::uint32_t id, const session_view& who) const;
    object_record* find(std::uint32_t id, const session_view& who);

    bool erase(std::uint32_t id);

    // The identifiers the session can see, in ascending order.
    std::vector<std::uint32_t> list(const session_view& who) const;

    std::size_t size() const { return objects_.size(); }

    // object_space
    void erase_all() override;
    void end_session(std::uint32_t session_number) override;
    std::vector<std::uint8_t> save() const override;
    bool load(std::span<const std::uint8_t> bytes) override;

    // The store that make_object_store() put into the token state; null if
    // the state holds none.
    static object_store* of(token_state& state);

private:
    struct stored_object {
        object_record record;
        std::uint32_t owner = 0;  // session number of a session object, else 0
    };

    static bool visible(const stored_object& object, const session_view& who);
    void rebuild_free_ids();

    std::size_t capacity_;
    std::map<std::uint32_t, stored_object> objects_;
    // Identifiers below next_fresh_ that are free again; the lowest free
    // identifier is the first of these, or next_fresh_.
    std::set<std::uint32_t> freed_;
    std::uint32_t next_fresh_ = 0;
};

}  // namespace kremu
