// save_state / load_state: the whole persistent token survives, sessions
// and channel keys do not, and bytes of any other origin are refused.
#include <gtest/gtest.h>

#include "object_store.h"
#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

// A ready profile with the fixed eight-byte serial 1 to 8, which the first test expects to read
// back from the restored token.
token_options ready_token() {
    token_options options;
    options.profile = token_profile::ready("so-pin-1", "user-1", "saved token");
    options.profile.serial = {1, 2, 3, 4, 5, 6, 7, 8};
    return options;
}

// Three refused logins (status 15), one with user byte 1 and two with user byte 2, happen before
// the record and the state are captured, so the comparison after loading covers the state they
// leave and not only the profile's initial one.
TEST(token_state_file, round_trip_keeps_pins_counters_label_serial_and_data) {
    token_device original{ready_token()};
    test_host host{original};
    host.start();
    const bytes session = host.open_session();
    EXPECT_EQ(host.login(session, 1, "wrong"), 15);
    EXPECT_EQ(host.login(session, 2, "wrong"), 15);
    EXPECT_EQ(host.login(session, 2, "wrong"), 15);
    const bytes record = host.status_record();
    const bytes saved = original.save_state();

    token_device restored;
    ASSERT_TRUE(restored.load_state(saved));
    // Saving the restored token must give back identical bytes, so load_state drops or rewrites no
    // field that save_state writes.
    EXPECT_EQ(restored.save_state(), saved);
    test_host other{restored};
    other.start();
    EXPECT_EQ(other.status_record(), record);
    // Command 3 with argument 6 answers with the serial set in ready_token.
    EXPECT_EQ(other.exchange(3, le32(6))->payload, (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    const bytes again = other.open_session();
    // The profile's user PIN is still accepted on the restored token.
    EXPECT_EQ(other.login(again, 1, "user-1"), 0);
}

// Both objects are added through one view of a logged-in user session; only the one without the
// session flag may come back from the saved state.
TEST(token_state_file, token_objects_are_part_of_the_state_and_session_objects_are_not) {
    token_device original{ready_token()};
    device_session session;
    session.number = 1;
    session.login = login_state::user;
    const session_view view{&session};
    object_store& store = *object_store::of(original.state());
    object_record token_object{object_kind::certificate, record_flag::modifiable, {{item_tag::label, {'a'}}}};
    object_record session_object = token_object;
    session_object.flags |= record_flag::session;
    // kept is the handle of the token object, used below to look it up in the loaded store.
    const auto kept = store.add(token_object, view);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(store.add(session_object, view));

    token_device copy;
    ASSERT_TRUE(copy.load_state(original.save_state()));
    const object_store& loaded = *object_store::of(copy.state());
    // Exactly one object, because the session-flagged one is not in the saved bytes.
    EXPECT_EQ(loaded.size(), 1u);
    ASSERT_NE(loaded.find(*kept, view), nullptr);
    EXPECT_EQ(*loaded.find(*kept, view), token_object);
}

// device is reused: start() and an open session give it live runtime state, and loading its own
// earlier bytes must clear the sessions, take the channel down and set link_state back to 1.
TEST(token_state_file, loading_powers_the_token_up_afresh) {
    token_device device{ready_token()};
    const bytes saved = device.save_state();
    test_host host{device};
    host.start();
    (void)host.open_session();
    ASSERT_TRUE(device.load_state(saved));
    EXPECT_TRUE(device.state().sessions.empty());
    EXPECT_FALSE(device.state().channel.up());
    EXPECT_EQ(device.state().link_state, 1u);
}

// Each damaged variant must fail to load, and target's saved bytes must still equal those taken
// before any attempt, so a refused load leaves no partial change.
TEST(token_state_file, refuses_foreign_or_damaged_bytes_and_changes_nothing) {
    token_device device{ready_token()};
    const bytes saved = device.save_state();
    token_device target;
    const bytes before = target.save_state();

    // Damage by length: empty input, the last byte dropped, and one zero byte appended.
    std::vector<bytes> damaged{{}, bytes(saved.begin(), saved.end() - 1), concat({saved, {0}})};
    // Damage by content: one byte inverted, at offset 0, 7 or 8.
    for (const std::size_t at : {0, 7, 8}) {
        bytes b = saved;
        b[at] ^= 0xFF;
        damaged.push_back(b);
    }
    bytes tries_above_limit = saved;
    // 8 + 1 + 32 + 8 + 1 + 8 + 2 is offset 60; writing 11 there keeps the length and changes only
    // the count that the trailing comment names.
    tries_above_limit[8 + 1 + 32 + 8 + 1 + 8 + 2] = 11;  // SO tries left > limit
    damaged.push_back(tries_above_limit);
    for (const auto& b : damaged) {
        EXPECT_FALSE(target.load_state(b));
        EXPECT_EQ(target.save_state(), before);
    }
}

// Loading replaces the whole state rather than merging: a ready token that loads a fresh token's
// bytes ends uninitialised and without an SO PIN.
TEST(token_state_file, a_fresh_token_round_trips_too) {
    token_device fresh;
    token_device copy{ready_token()};
    ASSERT_TRUE(copy.load_state(fresh.save_state()));
    EXPECT_FALSE(copy.state().initialised);
    EXPECT_FALSE(copy.state().so_pin.set);
}

}  // namespace
}  // namespace kremu::test
