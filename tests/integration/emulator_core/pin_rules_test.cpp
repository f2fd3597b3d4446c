// PINs, login and the token-rewriting commands as seen on the wire, with
// the status record reporting the outcome.
#include <gtest/gtest.h>

#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

// User types as sent on the wire; the login tests show that 0 and 3 are refused.
constexpr std::uint8_t user = 1;
constexpr std::uint8_t so = 2;

// Status bytes that the tests compare against. Status 11 is used bare, for a session id that is
// not open.
enum status : std::uint8_t {
    ok = 0,
    argument_invalid = 6,
    session_limit = 12,
    not_initialised = 13,
    pin_incorrect = 15,
    user_pin_missing = 16,
    not_logged_in = 17,
    user_type_invalid = 18,
    conflict = 19,
    write_protected = 22,
    pin_locked = 23,
};

// Builds the 32-byte label field: the text, then spaces to the end.
bytes label(std::string_view text) {
    bytes l(32, ' ');
    std::copy(text.begin(), text.end(), l.begin());
    return l;
}

class pins : public ::testing::Test {
protected:
    // TEST_F uses the default argument; derived fixtures pass their own profile. The device is
    // built first, the host is bound to it, and start() runs before any test body.
    explicit pins(token_profile profile = token_profile::ready("so-pin-1", "user-1")) {
        token_options options;
        options.profile = std::move(profile);
        device = std::make_unique<token_device>(options);
        host = std::make_unique<test_host>(*device);
        host->start();
    }
    // Returns 0xFF, a value outside the status enum, when no reply arrives. The caller's
    // comparison then fails in addition to the EXPECT here.
    std::uint8_t status_of(std::uint8_t code, const bytes& payload) {
        const auto reply = host->exchange(code, payload);
        EXPECT_TRUE(reply);
        return reply ? reply->status : 0xFF;
    }
    // The command 13 payload is: session id, then old PIN length and new PIN length as 16-bit
    // little-endian values, then both PINs. For example, "user-1" to "u2" gives lengths 6 and 2.
    std::uint8_t set_pin(const bytes& session, std::string_view old_pin, std::string_view new_pin) {
        return status_of(13, concat({session, le16(static_cast<std::uint16_t>(old_pin.size())),
                                     le16(static_cast<std::uint16_t>(new_pin.size())), to_bytes(old_pin),
                                     to_bytes(new_pin)}));
    }
    // Byte 1 of the status record holds flag bits. As these tests read them: 0x01 initialised,
    // 0x02 user PIN set, 0x04 write protected, 0x08 SO locked, 0x10 SO count low, 0x20 user
    // locked, 0x40 user count low.
    std::uint8_t flags() { return host->status_record().at(1); }

    std::unique_ptr<token_device> device;
    std::unique_ptr<test_host> host;
};

class fresh_token : public pins {
protected:
    // An empty profile: no label, no PINs, nothing initialised.
    fresh_token() : pins(token_profile{}) {}
};

TEST_F(fresh_token, reports_nothing_initialised_and_refuses_logins) {
    const bytes record = host->status_record();
    // Bytes 4 to 35 are the label, which stays all zero until initialisation; bytes 68 to 77 hold
    // fixed text.
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(record[1], 0);
    EXPECT_EQ(bytes(record.begin() + 4, record.begin() + 36), bytes(32, 0));
    EXPECT_EQ(std::string(record.begin() + 68, record.begin() + 78), "KIRVA DADA");
    const bytes session = host->open_session();
    // The SO is refused as not_initialised, while the user is refused for the missing user PIN, so
    // the check differs by user type.
    EXPECT_EQ(host->login(session, so, "anything"), not_initialised);
    EXPECT_EQ(host->login(session, user, "anything"), user_pin_missing);
}

TEST_F(fresh_token, initialisation_takes_the_pin_as_so_pin_and_stores_the_label) {
    // Command 6 takes the 32-byte label and then the PIN. A 3-byte PIN and a 257-byte PIN are both
    // refused, while 4 bytes is accepted.
    EXPECT_EQ(status_of(6, concat({label("lab"), to_bytes("123")})), argument_invalid);
    EXPECT_EQ(status_of(6, concat({label("lab"), bytes(257, '1')})), argument_invalid);
    ASSERT_EQ(status_of(6, concat({label("my token"), to_bytes("1234")})), ok);
    const bytes record = host->status_record();
    // The flags are only 0x01: initialisation sets the SO PIN but no user PIN.
    EXPECT_EQ(record[1], 0x01);
    EXPECT_EQ(bytes(record.begin() + 4, record.begin() + 36), label("my token"));
    const bytes session = host->open_session();
    EXPECT_EQ(host->login(session, so, "1234"), ok);
}

TEST_F(fresh_token, initialisation_with_data_keeps_the_data_for_query_18) {
    // Command 7 adds lengths: PIN length 4 and data length 3 as 16-bit little-endian values, then
    // the PIN and the data. Query 18 returns the data unchanged.
    ASSERT_EQ(status_of(7, concat({label("d"), le16(4), le16(3), to_bytes("1234"), bytes{7, 8, 9}})), ok);
    EXPECT_EQ(host->exchange(3, le32(18))->payload, (bytes{7, 8, 9}));
    EXPECT_EQ(flags(), 0x01);
}

TEST_F(fresh_token, factory_reset_needs_no_pin_before_initialisation) {
    // Command 5 with an empty payload, since there is no PIN to check yet.
    EXPECT_EQ(status_of(5, bytes{}), ok);
}

TEST_F(pins, user_pin_retries_count_down_to_a_lock) {
    const bytes session = host->open_session();
    // The user has ten tries. After each of the first nine wrong PINs, bit 0x40 is set and
    // record[105] holds the tries left (10 minus wrong, so 1 after the ninth). record[3] becomes 1
    // only on that last try.
    for (int wrong = 1; wrong <= 9; ++wrong) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(host->login(session, user, "wrong"), pin_incorrect);
        const bytes record = host->status_record();
        EXPECT_EQ(record[1], 0x03 | 0x40);          // count low
        EXPECT_EQ(record[3], wrong == 9 ? 1 : 0);    // final try
        EXPECT_EQ(record[105], 10 - wrong);
    }
    // The tenth wrong PIN still answers pin_incorrect but swaps 0x40 for the lock bit 0x20. From
    // then on even the right PIN gets pin_locked, and the count stays 0.
    EXPECT_EQ(host->login(session, user, "wrong"), pin_incorrect);
    const bytes locked = host->status_record();
    EXPECT_EQ(locked[1], 0x03 | 0x20);
    EXPECT_EQ(locked[3], 0);
    EXPECT_EQ(host->login(session, user, "user-1"), pin_locked);
    EXPECT_EQ(host->login(session, user, "wrong"), pin_locked);
    EXPECT_EQ(host->status_record()[105], 0);
}

TEST_F(pins, the_right_pin_restores_every_try) {
    const bytes session = host->open_session();
    EXPECT_EQ(host->login(session, user, "wrong"), pin_incorrect);
    EXPECT_EQ(host->login(session, user, "wrong"), pin_incorrect);
    // Count low shows after two wrong tries even with eight left. A correct login clears it and
    // restores all ten tries.
    EXPECT_EQ(flags() & 0x40, 0x40);
    EXPECT_EQ(host->login(session, user, "user-1"), ok);
    EXPECT_EQ(flags(), 0x03);
    EXPECT_EQ(host->status_record()[105], 10);
}

TEST_F(pins, so_pin_retries_lock_the_so_and_factory_reset_recovers) {
    const bytes session = host->open_session();
    for (int wrong = 1; wrong <= 10; ++wrong) EXPECT_EQ(host->login(session, so, "x"), pin_incorrect);
    EXPECT_EQ(flags(), 0x03 | 0x08);
    EXPECT_EQ(host->login(session, so, "so-pin-1"), pin_locked);
    // Command 9 closes the session, which the factory reset requires; the rewriting test shows the
    // conflict otherwise.
    EXPECT_EQ(status_of(9, session), ok);
    // A locked SO PIN is what the factory reset exists for: no PIN needed.
    EXPECT_EQ(status_of(5, bytes{}), ok);
    EXPECT_EQ(flags(), 0x00);
}

TEST_F(pins, so_count_low_and_final_try_are_reported) {
    const bytes session = host->open_session();
    for (int wrong = 1; wrong <= 9; ++wrong) EXPECT_EQ(host->login(session, so, "x"), pin_incorrect);
    const bytes record = host->status_record();
    // After nine wrong SO PINs: bit 0x10 is set, record[2] is the SO final-try byte, and
    // record[104] shows one try left.
    EXPECT_EQ(record[1], 0x03 | 0x10);
    EXPECT_EQ(record[2], 1);
    EXPECT_EQ(record[104], 1);
}

TEST_F(pins, login_rules) {
    const bytes session = host->open_session();
    EXPECT_EQ(host->login(session, 0, "user-1"), user_type_invalid);
    EXPECT_EQ(host->login(session, 3, "user-1"), user_type_invalid);
    EXPECT_EQ(host->login(session, user, "user-1"), ok);
    // A second login on the same session conflicts whatever the user type. Command 11 logs out,
    // and a second logout finds no one logged in.
    EXPECT_EQ(host->login(session, user, "user-1"), conflict);
    EXPECT_EQ(host->login(session, so, "so-pin-1"), conflict);
    EXPECT_EQ(status_of(11, session), ok);
    EXPECT_EQ(status_of(11, session), not_logged_in);
    EXPECT_EQ(host->login(session, so, "so-pin-1"), ok);
}

TEST_F(pins, login_belongs_to_one_device_session) {
    const bytes first = host->open_session();
    const bytes second = host->open_session();
    EXPECT_EQ(host->login(first, user, "user-1"), ok);
    EXPECT_EQ(status_of(11, second), not_logged_in);
    EXPECT_EQ(status_of(9, first), ok);
    // Closing the session removes its login along with it, and the id then gets status 11.
    EXPECT_EQ(status_of(11, first), 11);  // gone with its login
}

TEST_F(pins, only_the_so_initialises_the_user_pin) {
    const bytes session = host->open_session();
    // Command 12 needs the SO logged in: both no login and a user login get not_logged_in. A
    // 3-byte PIN is refused here just as at initialisation.
    EXPECT_EQ(status_of(12, concat({session, to_bytes("new-user")})), not_logged_in);
    EXPECT_EQ(host->login(session, user, "user-1"), ok);
    EXPECT_EQ(status_of(12, concat({session, to_bytes("new-user")})), not_logged_in);
    EXPECT_EQ(status_of(11, session), ok);
    EXPECT_EQ(host->login(session, so, "so-pin-1"), ok);
    EXPECT_EQ(status_of(12, concat({session, to_bytes("abc")})), argument_invalid);
    EXPECT_EQ(status_of(12, concat({session, to_bytes("new-user")})), ok);
    EXPECT_EQ(status_of(11, session), ok);
    EXPECT_EQ(host->login(session, user, "user-1"), pin_incorrect);
    EXPECT_EQ(host->login(session, user, "new-user"), ok);
}

TEST_F(pins, set_pin_changes_the_pin_of_whoever_is_logged_in) {
    const bytes session = host->open_session();
    // Nobody logged in: the user PIN.
    EXPECT_EQ(set_pin(session, "wrong", "user-2"), pin_incorrect);
    EXPECT_EQ(host->status_record()[105], 9);
    EXPECT_EQ(set_pin(session, "user-1", "u2"), argument_invalid);
    EXPECT_EQ(host->status_record()[105], 9);  // a malformed new PIN costs no try
    EXPECT_EQ(set_pin(session, "user-1", "user-2"), ok);
    EXPECT_EQ(host->status_record()[105], 10);
    // SO logged in: the SO PIN.
    EXPECT_EQ(host->login(session, so, "so-pin-1"), ok);
    // With the SO logged in, the same command changes the SO PIN instead.
    EXPECT_EQ(set_pin(session, "so-pin-1", "so-pin-2"), ok);
    EXPECT_EQ(status_of(11, session), ok);
    EXPECT_EQ(host->login(session, so, "so-pin-2"), ok);
    EXPECT_EQ(status_of(11, session), ok);
    EXPECT_EQ(host->login(session, user, "user-2"), ok);
}

TEST_F(pins, rewriting_the_token_needs_the_so_pin_and_no_open_session) {
    const bytes session = host->open_session();
    // Initialising (command 6) and factory reset with a PIN (command 5) both conflict while any
    // device session is open.
    EXPECT_EQ(status_of(6, concat({label("x"), to_bytes("so-pin-1")})), conflict);
    EXPECT_EQ(status_of(5, to_bytes("so-pin-1")), conflict);
    EXPECT_EQ(status_of(9, session), ok);

    EXPECT_EQ(status_of(6, concat({label("x"), to_bytes("wrong")})), pin_incorrect);
    EXPECT_EQ(status_of(5, to_bytes("wrong")), pin_incorrect);
    // Both wrong attempts count against the SO tries: 10 minus 2 leaves 8.
    EXPECT_EQ(host->status_record()[104], 8);
    ASSERT_EQ(status_of(6, concat({label("again"), to_bytes("so-pin-1")})), ok);
    const bytes record = host->status_record();
    EXPECT_EQ(record[1], 0x01);  // the user PIN is gone with the old contents
    // Reinitialising restores the SO tries to ten.
    EXPECT_EQ(record[104], 10);
    ASSERT_EQ(status_of(5, to_bytes("so-pin-1")), ok);
    EXPECT_EQ(flags(), 0x00);
}

TEST_F(pins, device_sessions_are_limited_and_ids_do_not_survive_closing) {
    std::vector<bytes> sessions;
    // Eight sessions fill the table. The ninth open is sent as a raw command 8 so that its refusal
    // can be seen.
    for (int i = 0; i < 8; ++i) sessions.push_back(host->open_session());
    EXPECT_EQ(host->exchange(8, bytes{})->status, session_limit);
    EXPECT_EQ(status_of(9, sessions[3]), ok);
    // Closing frees a slot: the closed id then gets status 11, and a new open succeeds.
    EXPECT_EQ(status_of(9, sessions[3]), 11);
    EXPECT_EQ(host->exchange(8, bytes{})->status, ok);
}

class write_protected_token : public pins {
protected:
    // A ready profile with write protection added, which gives flags 0x07.
    static token_profile profile() {
        auto p = token_profile::ready("so-pin-1", "user-1");
        p.write_protected = true;
        return p;
    }
    write_protected_token() : pins(profile()) {}
};

TEST_F(write_protected_token, refuses_every_change_but_allows_login) {
    EXPECT_EQ(flags(), 0x07);
    // Initialisation, factory reset, PIN change and user PIN setup all answer write_protected, yet
    // the SO login still succeeds.
    EXPECT_EQ(status_of(6, concat({label("x"), to_bytes("so-pin-1")})), write_protected);
    EXPECT_EQ(status_of(5, to_bytes("so-pin-1")), write_protected);
    const bytes session = host->open_session();
    EXPECT_EQ(set_pin(session, "user-1", "user-2"), write_protected);
    EXPECT_EQ(host->login(session, so, "so-pin-1"), ok);
    EXPECT_EQ(status_of(12, concat({session, to_bytes("new-user")})), write_protected);
}

}  // namespace
}  // namespace kremu::test
