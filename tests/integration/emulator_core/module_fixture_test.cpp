// The inprocess_token fixture as the module's integration tests use it:
// the whole PKCS#11 stack, from C_Initialize down to the emulated token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/pkcs11_types.h"
#include "inprocess_token.h"

// This is the module's exported entry point, declared here by hand with C linkage. The tests reach
// every other function through the table it returns.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace kremu::test {
namespace {

using bytes = std::vector<std::uint8_t>;

class module_on_emulator : public ::testing::Test {
protected:
    // The token member is built with the fixture, before SetUp runs, so the emulated token already
    // exists when C_Initialize is called.
    void SetUp() override {
        ASSERT_EQ(C_GetFunctionList(&p11), CKR_OK);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK); }

    // Uses the two-call C_GetSlotList pattern with tokenPresent true: the first call only counts,
    // and the second fills one slot id. The test expects exactly one slot with a token.
    CK_SLOT_ID only_slot() {
        CK_ULONG count = 0;
        EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
        return slot;
    }

    inprocess_token token{[] {
        token_options options;
        // This profile has the SO PIN, user PIN and label already set, so the token reports itself
        // initialised and with a user PIN.
        options.profile = token_profile::ready("so-pin-1", "user-1", "fixture");
        return options;
    }()};
    CK_FUNCTION_LIST_PTR p11 = nullptr;
};

TEST_F(module_on_emulator, token_information_comes_from_the_emulated_token) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(only_slot(), &info), CKR_OK);
    // PKCS#11 text fields are fixed-width and padded with blanks. The seven-character label is
    // followed by 25 spaces to fill 32 bytes, and the serial fills all 16 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "fixture" + std::string(25, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "4b52454d00000001");
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(info.flags & CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(info.firmwareVersion.major, 3);
}

TEST_F(module_on_emulator, login_with_a_wrong_pin_shows_in_the_token_flags) {
    const CK_SLOT_ID slot = only_slot();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_UTF8CHAR wrong[] = "nope";
    EXPECT_EQ(p11->C_Login(session, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    // A single wrong user PIN is enough for the count-low flag to show in the token info, and the
    // right PIN still works afterwards.
    EXPECT_TRUE(info.flags & CKF_USER_PIN_COUNT_LOW);
    CK_UTF8CHAR right[] = "user-1";
    EXPECT_EQ(p11->C_Login(session, CKU_USER, right, 6), CKR_OK);
    EXPECT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
}

TEST_F(module_on_emulator, random_bytes_are_the_scripted_ones) {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11->C_OpenSession(only_slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // The script is set after the session opens, and all 20000 bytes come back from one
    // C_GenerateRandom call.
    token.device().script_random(bytes(20000, 0x77));
    std::vector<CK_BYTE> out(20000);
    ASSERT_EQ(p11->C_GenerateRandom(session, out.data(), out.size()), CKR_OK);
    EXPECT_EQ(out, std::vector<CK_BYTE>(20000, 0x77));
}

TEST_F(module_on_emulator, a_busy_token_gives_the_vendor_code_at_open) {
    // One busy answer is planned. 0x80000002 lies in the PKCS#11 vendor-defined range, which
    // starts at 0x80000000, and C_GetTokenInfo is expected to pass it through instead of mapping
    // it to a standard code.
    token.device().faults().busy_opens = 1;
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11->C_GetTokenInfo(only_slot(), &info), 0x80000002u);
}

}  // namespace
}  // namespace kremu::test
