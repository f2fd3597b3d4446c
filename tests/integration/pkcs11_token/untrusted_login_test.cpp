// A login or logout whose reply cannot be trusted: the module brings the
// token to a known state before it answers. When the token confirms the
// logout that follows, the session state, the token's own login and what the
// session can see all agree, and the next C_Login and C_Logout work without
// closing any session. When it does not, the link is given up until the
// token is opened afresh. The token's clean refusals keep their answers.
#include <algorithm>
#include <iterator>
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

// How the module leaves the link after it: in step, with the token logged
// out; or given up as broken, because the token did not confirm the logout.
enum class afterwards { in_step, broken };

// One read-write session on a ready token that holds a private certificate
// and a private signing key.
class untrusted_login {
public:
    untrusted_login() {
        ok = module.initialized && module.open(session) == CKR_OK &&
             module.login(session, CKU_USER, user_pin) == CKR_OK &&
             module.create_certificate(session, true) != 0 && create_signing_key() &&
             module.p11->C_Logout(session) == CKR_OK;
    }

    // Every object the session's search finds; a refused search finds none.
    // Both objects on the token are private.
    std::size_t private_objects_found() {
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        if (module.p11->C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return 0;
        const CK_RV rv = module.p11->C_FindObjects(session, found, std::size(found), &count);
        module.p11->C_FindObjectsFinal(session);
        return rv == CKR_OK ? count : 0;
    }

    bool signs_with_private_key() {
        CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
        if (module.p11->C_SignInit(session, &ecdsa, signing_key) != CKR_OK) return false;
        CK_BYTE digest[32] = {1, 2, 3};
        CK_BYTE signature[64];
        CK_ULONG length = sizeof signature;
        return module.p11->C_Sign(session, digest, sizeof digest, signature, &length) == CKR_OK;
    }

    // A session that reports public neither finds a private object nor signs
    // with a private key.
    void expect_public_without_private_use() {
        EXPECT_EQ(module.session_state(session), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(private_objects_found(), 0u);
        EXPECT_FALSE(signs_with_private_key());
    }

    // A login and logout work on the session as it is, and the token's own
    // login follows the module's.
    void expect_login_and_logout(CK_USER_TYPE who) {
        ASSERT_EQ(module.login(session, who, pin_of(who)), CKR_OK);
        EXPECT_EQ(module.session_state(session), logged_in_state(who));
        EXPECT_EQ(module.token_login(), token_side(who));
        EXPECT_EQ(private_objects_found(), who == CKU_USER ? 2u : 0u);
        EXPECT_EQ(module.p11->C_Logout(session), CKR_OK);
        EXPECT_EQ(module.token_login(), kremu::login_state::none);
    }

    // Session state, the token's own login and the private objects agree on
    // nobody logged in, and a login and logout then work.
    void expect_nobody_logged_in_and_recovered(CK_USER_TYPE who) {
        expect_public_without_private_use();
        EXPECT_EQ(module.token_login(), kremu::login_state::none);
        expect_login_and_logout(who);
    }

    // The token may still be logged in, so the link is given up: every call
    // that reaches the token is a device error and no PIN changes, until
    // every session is closed and the slot list is read again. The token's
    // next open starts a device session nobody is logged in to.
    void expect_link_given_up_and_recovered_after_reopen(CK_USER_TYPE who) {
        expect_public_without_private_use();
        const auto so_pin_before = module.emu().state().so_pin.value;
        const auto user_pin_before = module.emu().state().user_pin.value;
        const std::string changed = "changed-pin";
        EXPECT_EQ(module.p11->C_SetPIN(session, utf8(pin_of(who)), pin_of(who).size(),
                                       utf8(changed), changed.size()),
                  CKR_DEVICE_ERROR);
        EXPECT_EQ(module.emu().state().so_pin.value, so_pin_before);
        EXPECT_EQ(module.emu().state().user_pin.value, user_pin_before);
        EXPECT_EQ(module.login(session, who, pin_of(who)), CKR_DEVICE_ERROR);

        ASSERT_EQ(module.p11->C_CloseAllSessions(first_slot), CKR_OK);
        ASSERT_EQ(module.rebuild_slot_list(), 1u);
        const std::vector<CK_SLOT_ID> slots = module.listed_slots(CK_TRUE);
        ASSERT_EQ(slots.size(), 1u);
        ASSERT_EQ(module.open(session, true, slots[0]), CKR_OK);
        EXPECT_EQ(module.session_state(session), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(module.token_login(), kremu::login_state::none);
        expect_login_and_logout(who);
    }

    void expect(afterwards outcome, CK_USER_TYPE who) {
        if (outcome == afterwards::in_step)
            expect_nobody_logged_in_and_recovered(who);
        else
            expect_link_given_up_and_recovered_after_reopen(who);
    }

    module_on_token module;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE signing_key = 0;
    bool ok = false;

private:
    // A P-256 key the token keeps, private and allowed to sign.
    bool create_signing_key() {
        CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
        CK_KEY_TYPE key_type = CKK_EC;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_BYTE scalar[32];
        std::fill(std::begin(scalar), std::end(scalar), 0x11);
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &key_class, sizeof key_class}, {CKA_KEY_TYPE, &key_type, sizeof key_type},
            {CKA_TOKEN, &yes, sizeof yes},             {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_SIGN, &yes, sizeof yes},              {CKA_EC_PARAMS, p256, sizeof p256},
            {CKA_VALUE, scalar, sizeof scalar},
        };
        return module.p11->C_CreateObject(session, attributes, std::size(attributes),
                                          &signing_key) == CKR_OK &&
               signs_with_private_key();
    }
};

const char* name_of(CK_USER_TYPE who) { return who == CKU_SO ? "SO" : "user"; }

TEST(untrusted_login, a_login_whose_reply_cannot_be_trusted_leaves_the_token_logged_out) {
    // A refusal with a byte too many is still the token's clean refusal:
    // its status says what it did.
    const struct {
        const char* name;
        kremu::reply_fault kind;
        bool right_pin;  // the token carries the login out
        std::vector<kremu::reply_fault_rule> clean_up;  // faults on the logout that follows
        CK_RV expected;
        afterwards outcome;
    } cases[] = {
        {"reply under another sequence byte, token logged in", kremu::reply_fault::bad_sequence,
         true, {}, CKR_DEVICE_ERROR, afterwards::in_step},
        {"reply under another sequence byte, PIN refused", kremu::reply_fault::bad_sequence, false,
         {}, CKR_DEVICE_ERROR, afterwards::in_step},
        {"over-long reply, token logged in", kremu::reply_fault::long_reply, true, {},
         CKR_DEVICE_ERROR, afterwards::in_step},
        {"over-long refusal of the PIN", kremu::reply_fault::long_reply, false, {},
         CKR_PIN_INCORRECT, afterwards::in_step},
        {"reply under another sequence byte, token logged in, logout refused",
         kremu::reply_fault::bad_sequence, true,
         {refuse(kremu::device_status::device_fault, logout_command)}, CKR_DEVICE_ERROR,
         afterwards::broken},
        {"over-long reply, token logged in, logout refused", kremu::reply_fault::long_reply, true,
         {refuse(kremu::device_status::state_conflict, logout_command)}, CKR_DEVICE_ERROR,
         afterwards::broken},
        {"reply under another sequence byte, token logged in, logout spoiled",
         kremu::reply_fault::bad_sequence, true,
         {spoil(kremu::reply_fault::bad_sequence, logout_command)}, CKR_DEVICE_ERROR,
         afterwards::broken},
    };
    for (const CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(who)) + ": " + c.name);
            untrusted_login t;
            ASSERT_TRUE(t.ok);
            auto& rules = t.module.emu().faults().replies;
            rules = {spoil(c.kind, login_command)};
            rules.insert(rules.end(), c.clean_up.begin(), c.clean_up.end());
            EXPECT_EQ(t.module.login(t.session, who, c.right_pin ? pin_of(who) : "wrong-pin"),
                      c.expected);
            t.expect(c.outcome, who);
        }
    }
}

TEST(untrusted_login, a_logout_whose_reply_cannot_be_trusted_is_asked_again_and_fails_closed) {
    // Fault rules are taken in order: a rule that skips lets the next one
    // spoil the first logout, then answers the second itself.
    const struct {
        const char* name;
        std::vector<kremu::reply_fault_rule> faults;
        bool token_already_logged_out;  // the token has nothing to carry out
        CK_RV expected;
        afterwards outcome;
    } cases[] = {
        {"reply under another sequence byte, token logged out",
         {spoil(kremu::reply_fault::bad_sequence, logout_command)}, false, CKR_OK,
         afterwards::in_step},
        {"reply under another sequence byte, nobody was logged in on the token",
         {spoil(kremu::reply_fault::bad_sequence, logout_command)}, true, CKR_OK,
         afterwards::in_step},
        {"over-long reply, token logged out",
         {spoil(kremu::reply_fault::long_reply, logout_command)}, false, CKR_OK,
         afterwards::in_step},
        {"the logout asked again is spoiled too",
         {spoil(kremu::reply_fault::bad_sequence, logout_command, 2)}, false, CKR_DEVICE_ERROR,
         afterwards::broken},
        {"the logout asked again is refused",
         {{.kind = kremu::reply_fault::status,
           .command = logout_command,
           .skip = 1,
           .times = 1,
           .status = kremu::device_status::device_fault},
          spoil(kremu::reply_fault::bad_sequence, logout_command)},
         false, CKR_DEVICE_ERROR, afterwards::broken},
    };
    for (const CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(who)) + ": " + c.name);
            untrusted_login t;
            ASSERT_TRUE(t.ok);
            ASSERT_EQ(t.module.login(t.session, who, pin_of(who)), CKR_OK);
            if (c.token_already_logged_out)
                t.module.emu().state().sessions.at(0).login = kremu::login_state::none;
            t.module.emu().faults().replies = c.faults;
            EXPECT_EQ(t.module.p11->C_Logout(t.session), c.expected);
            t.expect(c.outcome, who);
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
    EXPECT_EQ(t.private_objects_found(), 2u);
    EXPECT_EQ(t.module.p11->C_Logout(t.session), CKR_OK);
}

}  // namespace
}  // namespace kr::pkcs11_it
