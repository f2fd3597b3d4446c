/*
 * Checks the module's own entry points apart from any driver entry. It covers the function list
 * handed out before C_Initialize, its 68 filled slots, the functions with fixed answers, the
 * argument and handle checks that run ahead of the initialisation test, the C_GetInfo contents,
 * C_WaitForSlotEvent, and the vendor functions reaching the fake. Tests that must reach no driver
 * entry confirm it through an empty call log.
 */
#include <cstring>
#include <functional>
#include <string>

#include "core_fixture.h"

namespace kr::test {
namespace {

TEST(function_list, is_handed_out_before_initialisation) {
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 40);
    // The list points at the module's exported functions themselves.
    EXPECT_EQ(list->C_Initialize, &C_Initialize);
    EXPECT_EQ(list->C_GetFunctionList, &C_GetFunctionList);
    // A null output pointer is refused even while the module is uninitialised.
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(function_list, fills_all_68_entries) {
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    // Holds only if the struct is exactly the version field plus 68 pointer-sized slots, so the
    // copy below covers every function pointer and nothing past the end.
    static_assert(sizeof(CK_FUNCTION_LIST) ==
                  offsetof(CK_FUNCTION_LIST, C_Initialize) + 68 * sizeof(void*));
    void* entries[68];
    // Copies the slots as raw pointers, so all 68 can be checked in a loop without naming each
    // one.
    std::memcpy(entries, reinterpret_cast<const char*>(list) + offsetof(CK_FUNCTION_LIST, C_Initialize),
                sizeof entries);
    for (int i = 0; i < 68; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// The fixed answers hold whether or not the module is initialised.
struct fixed_case {
    const char* name;
    std::function<CK_RV(CK_FUNCTION_LIST_PTR)> call;
    CK_RV expected;
};

std::vector<fixed_case> fixed_cases() {
    // Handles of 1 and null pointers are enough, because each call is expected to answer without
    // looking at its arguments.
    return {
        {"GetOperationState", [](auto f) { return f->C_GetOperationState(1, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"SetOperationState", [](auto f) { return f->C_SetOperationState(1, nullptr, 0, 0, 0); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"CopyObject", [](auto f) { return f->C_CopyObject(1, 1, nullptr, 0, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"GetObjectSize", [](auto f) { return f->C_GetObjectSize(1, 1, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"DigestKey", [](auto f) { return f->C_DigestKey(1, 1); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"SignRecoverInit", [](auto f) { return f->C_SignRecoverInit(1, nullptr, 1); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"SignRecover", [](auto f) { return f->C_SignRecover(1, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"VerifyRecoverInit", [](auto f) { return f->C_VerifyRecoverInit(1, nullptr, 1); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"VerifyRecover", [](auto f) { return f->C_VerifyRecover(1, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"DigestEncryptUpdate", [](auto f) { return f->C_DigestEncryptUpdate(1, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"DecryptDigestUpdate", [](auto f) { return f->C_DecryptDigestUpdate(1, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"SignEncryptUpdate", [](auto f) { return f->C_SignEncryptUpdate(1, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"DecryptVerifyUpdate", [](auto f) { return f->C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"GenerateKey", [](auto f) { return f->C_GenerateKey(1, nullptr, nullptr, 0, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"GenerateKeyPair", [](auto f) { return f->C_GenerateKeyPair(1, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"WrapKey", [](auto f) { return f->C_WrapKey(1, nullptr, 1, 1, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"UnwrapKey", [](auto f) { return f->C_UnwrapKey(1, nullptr, 1, nullptr, 0, nullptr, 0, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"DeriveKey", [](auto f) { return f->C_DeriveKey(1, nullptr, 1, nullptr, 0, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"GetFunctionStatus", [](auto f) { return f->C_GetFunctionStatus(1); }, CKR_FUNCTION_NOT_PARALLEL},
        {"CancelFunction", [](auto f) { return f->C_CancelFunction(1); }, CKR_FUNCTION_NOT_PARALLEL},
    };
}

TEST_F(core_test, fixed_functions_answer_before_and_after_initialisation) {
    for (const fixed_case& c : fixed_cases()) EXPECT_EQ(c.call(f), c.expected) << c.name;
    initialize();
    for (const fixed_case& c : fixed_cases()) EXPECT_EQ(c.call(f), c.expected) << c.name;
    // The empty log shows that none of these calls reached the driver.
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(core_test, pre_checks_win_over_the_initialisation_test) {
    CK_SLOT_INFO info;
    CK_TOKEN_INFO token;
    // Null output pointers and session handle 0 are refused before the initialisation check.
    EXPECT_EQ(f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetSlotInfo(first_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetMechanismList(first_slot, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_CloseSession(0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_VerifyInit(0, nullptr, 1), CKR_SESSION_HANDLE_INVALID);
    // Every other check belongs to the core, behind the initialisation test.
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A valid slot with a real buffer passes the pre-checks and meets the initialisation test.
    EXPECT_EQ(f->C_GetSlotInfo(first_slot, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Unlike C_GetSlotInfo, C_GetTokenInfo with a null buffer above was not refused early, so both
    // of its calls report CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, &token), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Handle 10 is nonzero, so it gets past the pre-check that caught handle 0.
    EXPECT_EQ(f->C_CloseSession(10), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_ULONG n = 0;
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_VendorRequest(first_slot, 3, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_FactoryResetToken(first_slot, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(core_test, get_info_reports_the_library) {
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    initialize();
    // Fills the struct with 0xAA, so any field the call leaves unwritten fails the comparisons
    // below.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    // The text fields are fixed 32-byte arrays, blank-padded and not terminated, so they are
    // compared as 32-character strings.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "VELMO CORPORATION               ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
              "VELMO PKCS#11 library           ");
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 4);
    // Answered inside the core, without a driver call.
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(core_test, wait_for_slot_event_is_not_supported_once_initialised) {
    initialize();
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    // CKF_DONT_BLOCK makes no difference to the answer.
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(core_test, vendor_functions_reach_their_entries) {
    initialize();
    CK_BYTE data[4] = {1, 2, 3, 4};
    CK_ULONG n = sizeof data;
    CK_UTF8CHAR pin[] = "12345678";
    EXPECT_EQ(C_VendorQuery(first_slot, 16, data, &n), CKR_OK);
    // A null length pointer is refused, while a null data pointer with a length pointer is
    // accepted, as at the end of the test.
    EXPECT_EQ(C_VendorQuery(first_slot, 16, data, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_VendorRequest(first_slot, 3, data, sizeof data), CKR_OK);
    EXPECT_EQ(C_VendorRequest(first_slot, 3, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_FactoryResetToken(first_slot, pin, 8), CKR_OK);
    EXPECT_EQ(C_FactoryResetToken(first_slot, nullptr, 8), CKR_ARGUMENTS_BAD);
    // The refused calls never reach their entries: each entry counted below was called once, by
    // the first successful call.
    EXPECT_EQ(C_VendorQuery(99, 16, data, &n), CKR_SLOT_ID_INVALID);
    // initialize() cleared the log, so the token was opened once for all of these calls.
    EXPECT_EQ(calls_to("open_token"), 1u);
    EXPECT_EQ(calls_to("vendor_query"), 1u);
    EXPECT_EQ(calls_to("vendor_request"), 1u);
    EXPECT_EQ(calls_to("factory_reset"), 1u);

    const CK_SESSION_HANDLE h = open();
    // An open session blocks factory reset, but not the vendor query that follows.
    EXPECT_EQ(C_FactoryResetToken(first_slot, pin, 8), CKR_SESSION_EXISTS);
    // The vendor calls need neither session nor login, and ignore both.
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, &n), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
}

}  // namespace
}  // namespace kr::test
