// Identifier allocation, visibility, session ownership and the saved form of
// the object store.
#include <gtest/gtest.h>

#include "object_store.h"

namespace kremu::test {
namespace {

using bytes = std::vector<std::uint8_t>;

// Builds a certificate record whose only differences are the flags and a one-byte label item; the
// shared three-byte value item keeps records otherwise equal, and the label lets the saved-state
// tests tell objects apart after a reload.
object_record record(std::uint16_t flags, std::uint8_t label = 0) {
    return {object_kind::certificate,
            flags,
            {{item_tag::label, {label}}, {item_tag::value, {1, 2, 3}}}};
}

class object_store_rules : public ::testing::Test {
protected:
    // Users 7 and 8 are both logged in as user but are different sessions, and 9 is the security
    // officer; guest_session keeps its default state, which the visibility test treats as nobody
    // logged in.
    object_store_rules() {
        user_session.number = 7;
        user_session.login = login_state::user;
        other_session.number = 8;
        other_session.login = login_state::user;
        so_session.number = 9;
        so_session.login = login_state::security_officer;
    }

    device_session user_session, other_session, so_session, guest_session;
    // The views are declared after the sessions, so members are built in that order and each view
    // takes the address of a session that already exists.
    session_view user{&user_session}, other{&other_session}, so{&so_session}, guest{&guest_session};
    object_store store;
};

// After adds 0..3, erasing 2 and then 1 leaves gaps; a second erase of 1 reports false. New adds
// fill the lowest free identifier first: 1, then 2, then 4, because 0 and 3 are still taken.
TEST_F(object_store_rules, identifiers_start_at_zero_and_reuse_the_lowest_free_one) {
    for (std::uint32_t expected = 0; expected < 4; ++expected)
        EXPECT_EQ(store.add(record(0), user), expected);
    EXPECT_TRUE(store.erase(2));
    EXPECT_TRUE(store.erase(1));
    EXPECT_FALSE(store.erase(1));
    EXPECT_EQ(store.add(record(0), user), 1u);
    EXPECT_EQ(store.add(record(0), user), 2u);
    EXPECT_EQ(store.add(record(0), user), 4u);
}

// With capacity 3 the identifiers are 0, 1 and 2, and a fourth add yields an empty optional;
// freeing 1 lets the next add take 1 again.
TEST_F(object_store_rules, full_store_refuses_and_takes_again_after_an_erase) {
    object_store small(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(small.add(record(0), user));
    EXPECT_FALSE(small.add(record(0), user));
    small.erase(1);
    EXPECT_EQ(small.add(record(0), user), 1u);
}

// Identifiers start at 0 and each add takes the next one, so the last of max_objects adds being
// 0xFFFF means the store holds identifiers 0 through 0xFFFF, and one more add is refused.
TEST_F(object_store_rules, identifiers_end_at_0xffff) {
    std::optional<std::uint32_t> last;
    for (std::size_t i = 0; i < object_store::max_objects; ++i) last = store.add(record(0), user);
    EXPECT_EQ(last, 0xFFFFu);
    EXPECT_FALSE(store.add(record(0), user));
}

// A private object is visible only to the session logged in as user; the guest with no login and
// even the security officer see only the public one, in find and in list alike.
TEST_F(object_store_rules, private_objects_exist_for_the_logged_in_user_only) {
    const auto pub = *store.add(record(0), user);
    const auto priv = *store.add(record(record_flag::private_object), user);
    EXPECT_NE(store.find(priv, user), nullptr);
    EXPECT_EQ(store.list(user), (std::vector<std::uint32_t>{pub, priv}));
    for (const auto* who : {&guest, &so}) {
        EXPECT_EQ(store.find(priv, *who), nullptr);
        EXPECT_NE(store.find(pub, *who), nullptr);
        EXPECT_EQ(store.list(*who), std::vector<std::uint32_t>{pub});
    }
}

// A session object is tied to the number of the session that created it: session 8 sees the token
// object and its own, not session 7's. end_session(7) drops only 7's session objects, and
// identifier 1 becomes free for reuse.
TEST_F(object_store_rules, session_objects_belong_to_their_session_and_go_with_it) {
    const auto token_object = *store.add(record(0), user);
    const auto mine = *store.add(record(record_flag::session), user);
    const auto theirs = *store.add(record(record_flag::session), other);
    EXPECT_NE(store.find(mine, user), nullptr);
    EXPECT_EQ(store.find(mine, other), nullptr);
    EXPECT_EQ(store.list(other), (std::vector<std::uint32_t>{token_object, theirs}));

    store.end_session(user_session.number);
    EXPECT_EQ(store.find(mine, user), nullptr);
    EXPECT_NE(store.find(theirs, other), nullptr);
    EXPECT_NE(store.find(token_object, user), nullptr);
    EXPECT_EQ(store.add(record(0), user), mine);  // its identifier is free again
}

// Objects a=0, b=1 (session), c=2 (private, sensitive), d=3 (erased). The saved form keeps only
// token objects under their identifiers: 0 and 2. The loaded store then reuses the gaps in order,
// 1 and then 3. find runs as user because object 2 is private.
TEST_F(object_store_rules, saved_state_holds_token_objects_under_their_identifiers) {
    store.add(record(0, 'a'), user);
    store.add(record(record_flag::session, 'b'), user);
    store.add(record(record_flag::private_object | record_flag::sensitive, 'c'), user);
    store.add(record(0, 'd'), user);
    store.erase(3);

    object_store loaded;
    ASSERT_TRUE(loaded.load(store.save()));
    EXPECT_EQ(loaded.list(user), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(*loaded.find(2, user), *store.find(2, user));
    EXPECT_EQ(loaded.add(record(0), user), 1u);
    EXPECT_EQ(loaded.add(record(0), user), 3u);
}

// Each damaged input must be refused, and target must save exactly the bytes it saved before, so a
// failed load never changes the store. The damage covers every prefix, one extra byte, a changed
// first byte, a changed version byte and a session flag in a stored object.
TEST_F(object_store_rules, damaged_state_is_refused_without_change) {
    store.add(record(0, 'a'), user);
    store.add(record(record_flag::private_object, 'b'), user);
    const auto saved = store.save();

    object_store target;
    target.add(record(0, 'z'), user);
    const auto before = target.save();
    std::vector<bytes> damaged;
    for (std::size_t len = 0; len < saved.size(); ++len)
        damaged.emplace_back(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(len));
    auto longer = saved;
    longer.push_back(0);
    damaged.push_back(longer);
    auto wrong_magic = saved;
    wrong_magic[0] ^= 1;
    damaged.push_back(wrong_magic);
    auto wrong_version = saved;
    wrong_version[4] = 2;
    damaged.push_back(wrong_version);
    auto session_flag = saved;
    // A saved state holds token objects only, so a stored record with the session flag has to be
    // refused.
    session_flag[5 + 4 + 4 + 1] |= record_flag::session;  // flags of the first object
    damaged.push_back(session_flag);

    for (const auto& bytes : damaged) {
        EXPECT_FALSE(target.load(bytes)) << bytes.size();
        EXPECT_EQ(target.save(), before);
    }
}

// erase_all removes token and session objects alike and resets allocation, so the next identifier
// is 0 again.
TEST_F(object_store_rules, erase_all_empties_and_restarts_identifiers) {
    store.add(record(0), user);
    store.add(record(record_flag::session), user);
    store.erase_all();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.add(record(0), user), 0u);
}

}  // namespace
}  // namespace kremu::test
