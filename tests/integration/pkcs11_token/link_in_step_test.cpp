// Spoiled replies on an open token, through the PKCS#11 calls: a reply to
// another request costs one call and the link stays in step; a header that
// cannot be trusted breaks the link, and only a fresh open of the slot's
// token brings it back.
#include "module_on_token.h"

namespace kr::pkcs11_it {
namespace {

constexpr std::uint8_t random_command = 15;
constexpr std::uint8_t login_command = 10;

kremu::reply_fault_rule spoil(kremu::reply_fault kind, std::uint8_t command) {
    kremu::reply_fault_rule rule;
    rule.kind = kind;
    rule.command = command;
    return rule;
}

using link_in_step = token_test;

TEST_F(link_in_step, a_reply_with_a_wrong_sequence_byte_fails_only_its_own_call) {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    // 1000 bytes: a reply of many packets, all of it stale if left unread.
    std::vector<CK_BYTE> random(1000);
    emu().faults().replies = {spoil(kremu::reply_fault::bad_sequence, random_command)};
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);
    for (int i = 0; i < 3; ++i) {
        emu().script_random(std::vector<std::uint8_t>(random.size(), static_cast<std::uint8_t>(i + 1)));
        ASSERT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_OK) << i;
        EXPECT_EQ(random, std::vector<CK_BYTE>(random.size(), static_cast<CK_BYTE>(i + 1)));
    }

    emu().faults().replies = {spoil(kremu::reply_fault::bad_sequence, login_command)};
    EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_DEVICE_ERROR);
    // The token did log the user in; the module did not take the spoiled
    // answer and logged the token out again.
    EXPECT_EQ(module.session_state(session), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(module.token_login(), kremu::login_state::none);
    EXPECT_EQ(p11()->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module.token_info(info), CKR_OK);
    EXPECT_EQ(text(info.serialNumber, 16), "4b52454d00000001");
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
}

TEST(link_out_of_step, an_untrusted_header_breaks_the_link_until_the_token_is_opened_afresh) {
    for (const kremu::reply_fault kind : {kremu::reply_fault::bad_magic, kremu::reply_fault::short_header}) {
        SCOPED_TRACE(static_cast<int>(kind));
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        CK_FUNCTION_LIST_PTR p11 = module.p11;
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(module.open(session), CKR_OK);
        std::vector<CK_BYTE> random(1000);
        module.emu().faults().replies = {spoil(kind, random_command)};
        EXPECT_EQ(p11->C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);

        // Nothing more goes to the token on that link.
        const std::uint64_t seen = module.transfers();
        EXPECT_EQ(p11->C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);
        EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_DEVICE_ERROR);
        EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
        EXPECT_EQ(module.transfers(), seen);

        // With no session open the slot list is rebuilt and the token opened afresh.
        ASSERT_EQ(module.rebuild_slot_list(), 1u);
        const std::vector<CK_SLOT_ID> slots = module.listed_slots(CK_TRUE);
        ASSERT_EQ(slots.size(), 1u);
        ASSERT_EQ(module.open(session, true, slots.front()), CKR_OK);
        EXPECT_EQ(p11->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
        EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
        EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
    }
}

}  // namespace
}  // namespace kr::pkcs11_it
