// A login or logout whose reply cannot be trusted: the module brings the
// token to a known state before it answers, so that afterwards the session
// state, the token's own login and what the session can see all agree, and
// the next C_Login and C_Logout work without closing any session. The
// token's clean refusals keep their answers.
#include <string>
#include <vector>

#include "module_on_token.h"

namespace kr::pkcs11_it {
namespace {

constexpr std::uint8_t login_command = 10;
constexpr std::uint8_t logout_command = 11;

kremu::reply_fault_rule spoil(kremu::reply_fault kind, std::uint8_t command,
                              std::uint32_t times = 1) {
    return {.kind = kind, .command = command, .times = times};
}

kremu::reply_fault_rule refuse(kremu::device_status status, std::uint8_t command) {
    return {.kind = kremu::reply_fault::status, .command = command, .status = status};
}

const std::string& pin_of(CK_USER_TYPE who) { return who == CKU_SO ? so_pin : user_pin; }

CK_STATE logged_in_state(CK_USER_TYPE who) {
    return who == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
}

kremu::login_state token_side(CK_USER_TYPE who) {
    return who == CKU_SO ? kremu::login_state::security_officer : kremu::login_state::user;
}

// One read-write session on a ready token that holds one private certificate.
class untrusted_login {
public:
    untrusted_login() {
        ok = module.initialized && module.open(session) == CKR_OK &&
             module.login(session, CKU_USER, user_pin) == CKR_OK &&
             module.create_certificate(session, true) != 0 &&
             module.p11->C_Logout(session) == CKR_OK;
    }

    // The certificate is the token's one object.
    bool private_certificate_visible() { return module.all_objects(session).size() == 1; }

    // Session state, the token's own login and the private object agree on
    // nobody logged in, and a login and logout then work.
    void expect_nobody_logged_in_and_recovered(CK_USER_TYPE who) {
        EXPECT_EQ(module.session_state(session), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(module.token_login(), kremu::login_state::none);
        EXPECT_FALSE(private_certificate_visible());
        ASSERT_EQ(module.login(session, who, pin_of(who)), CKR_OK);
        EXPECT_EQ(module.session_state(session), logged_in_state(who));
        EXPECT_EQ(module.token_login(), token_side(who));
        EXPECT_EQ(private_certificate_visible(), who == CKU_USER);
        EXPECT_EQ(module.p11->C_Logout(session), CKR_OK);
        EXPECT_EQ(module.token_login(), kremu::login_state::none);
    }

    module_on_token module;
    CK_SESSION_HANDLE session = 0;
    bool ok = false;
};

const char* name_of(CK_USER_TYPE who) { return who == CKU_SO ? "SO" : "user"; }

TEST(untrusted_login, a_login_whose_reply_cannot_be_trusted_leaves_the_token_logged_out) {
    // A refusal with a byte too many is still the token's clean refusal:
    // its status says what it did.
    const struct {
        const char* name;
        kremu::reply_fault kind;
        bool right_pin;  // the token carries the login out
        CK_RV expected;
    } cases[] = {
        {"reply under another sequence byte, token logged in", kremu::reply_fault::bad_sequence,
         true, CKR_DEVICE_ERROR},
        {"reply under another sequence byte, PIN refused", kremu::reply_fault::bad_sequence, false,
         CKR_DEVICE_ERROR},
        {"over-long reply, token logged in", kremu::reply_fault::long_reply, true,
         CKR_DEVICE_ERROR},
        {"over-long refusal of the PIN", kremu::reply_fault::long_reply, false, CKR_PIN_INCORRECT},
    };
    for (const CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(who)) + ": " + c.name);
            untrusted_login t;
            ASSERT_TRUE(t.ok);
            t.module.emu().faults().replies = {spoil(c.kind, login_command)};
            EXPECT_EQ(t.module.login(t.session, who, c.right_pin ? pin_of(who) : "wrong-pin"),
                      c.expected);
            t.expect_nobody_logged_in_and_recovered(who);
        }
    }
}

TEST(untrusted_login, a_logout_whose_reply_cannot_be_trusted_is_asked_again_and_fails_closed) {
    const struct {
        const char* name;
        kremu::reply_fault_rule fault;
        bool token_already_logged_out;  // the token has nothing to carry out
        CK_RV expected;
    } cases[] = {
        {"reply under another sequence byte, token logged out",
         spoil(kremu::reply_fault::bad_sequence, logout_command), false, CKR_OK},
        {"reply under another sequence byte, nobody was logged in on the token",
         spoil(kremu::reply_fault::bad_sequence, logout_command), true, CKR_OK},
        {"over-long reply, token logged out", spoil(kremu::reply_fault::long_reply, logout_command),
         false, CKR_OK},
        {"the logout asked again is spoiled too",
         spoil(kremu::reply_fault::bad_sequence, logout_command, 2), false, CKR_DEVICE_ERROR},
    };
    for (const CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(who)) + ": " + c.name);
            untrusted_login t;
            ASSERT_TRUE(t.ok);
            ASSERT_EQ(t.module.login(t.session, who, pin_of(who)), CKR_OK);
            if (c.token_already_logged_out)
                t.module.emu().state().sessions.at(0).login = kremu::login_state::none;
            t.module.emu().faults().replies = {c.fault};
            EXPECT_EQ(t.module.p11->C_Logout(t.session), c.expected);
            t.expect_nobody_logged_in_and_recovered(who);
        }
    }
}

// Clean refusals change nothing on either side: the token did not act.
TEST(untrusted_login, the_tokens_clean_refusals_keep_their_answers) {
    untrusted_login t;
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.module.login(t.session, CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);
    EXPECT_EQ(t.module.session_state(t.session), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(t.module.token_login(), kremu::login_state::none);

    ASSERT_EQ(t.module.login(t.session, CKU_USER, user_pin), CKR_OK);
    t.module.emu().faults().replies = {refuse(kremu::device_status::device_fault, logout_command)};
    const std::uint64_t before = t.module.transfers();
    EXPECT_EQ(t.module.p11->C_Logout(t.session), CKR_DEVICE_ERROR);
    EXPECT_EQ(t.module.transfers() - before, 2u);  // one request, one reply: not asked again
    EXPECT_EQ(t.module.session_state(t.session), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(t.module.token_login(), kremu::login_state::user);
    EXPECT_TRUE(t.private_certificate_visible());
    EXPECT_EQ(t.module.p11->C_Logout(t.session), CKR_OK);
}

}  // namespace
}  // namespace kr::pkcs11_it
