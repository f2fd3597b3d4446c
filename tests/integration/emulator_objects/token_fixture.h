#pragma once
// A token state with an object store and three device sessions, and helpers
// that build command payloads and run the object and key command handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "byte_order.h"
#include "object_record.h"
#include "object_store.h"
#include "token_context.h"

namespace kremu::test {

using bytes = std::vector<std::uint8_t>;

// Command 19 arguments, and the read reply of a record with nothing hidden:
// kind, flags, item count, items.
inline bytes record_payload(const object_record& record) {
    bytes out{record.kind};
    append_le16(out, record.flags);
    out.push_back(static_cast<std::uint8_t>(record.items.size()));
    for (const auto& item : record.items) write_object_item(out, item, false);
    return out;
}

// An object or key identifier followed by the rest of a payload.
inline bytes id_args(std::uint32_t id, const bytes& tail = {}) {
    bytes out;
    append_le32(out, id);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

class token_fixture : public ::testing::Test {
protected:
    token_fixture() {
        state.objects = make_object_store();
        user.number = 1;
        user.login = login_state::user;
        guest.number = 2;
        guest.id[0] = 2;
        so.number = 3;
        so.id[0] = 3;
        so.login = login_state::security_officer;
    }

    object_store& store() { return *object_store::of(state); }

    device_reply run(std::uint8_t code, device_session& session, const bytes& args) {
        session_view view{&session};
        for (auto table : {object_commands(), key_commands()})
            for (const auto& entry : table)
                if (entry.code == code) return entry.handler(state, view, args);
        ADD_FAILURE() << "no handler for command " << int(code);
        return device_reply::refuse(device_status::command_unknown);
    }

    // Stores the record through command 19 and returns its identifier.
    std::uint32_t create(const object_record& record, device_session& session) {
        const auto reply = run(19, session, record_payload(record));
        EXPECT_EQ(reply.status, device_status::ok);
        EXPECT_EQ(reply.payload.size(), 4u);
        return reply.payload.size() == 4 ? load_le32(reply.payload, 0) : 0xFFFFFFFF;
    }

    token_state state;
    device_session user;   // user logged in
    device_session guest;  // nobody logged in
    device_session so;     // security officer logged in
};

}  // namespace kremu::test
