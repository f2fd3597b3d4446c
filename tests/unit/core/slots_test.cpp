// Slot identifiers, slot refresh, lazy token opening and the slot-level calls.
#include "core_fixture.h"

namespace kr::test {
namespace {

std::vector<CK_SLOT_ID> listed_slots(CK_FUNCTION_LIST_PTR f, CK_BBOOL present = CK_FALSE) {
    std::vector<CK_SLOT_ID> slots(16);
    CK_ULONG n = slots.size();
    EXPECT_EQ(f->C_GetSlotList(present, slots.data(), &n), CKR_OK);
    slots.resize(n);
    return slots;
}

CK_ULONG size_query(CK_FUNCTION_LIST_PTR f, CK_BBOOL present = CK_FALSE) {
    CK_ULONG n = 99;
    EXPECT_EQ(f->C_GetSlotList(present, nullptr, &n), CKR_OK);
    return n;
}

TEST_F(core_test, slot_identifiers_start_at_12_and_move_up_at_every_rebuild) {
    fake().device_count = 2;
    initialize();
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12, 13}));
    EXPECT_EQ(size_query(f), 2u);
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{14, 15}));
    fake().device_count = 1;
    EXPECT_EQ(size_query(f), 1u);
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{16}));
    EXPECT_EQ(size_query(f), 1u);
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{17}));

    CK_SLOT_INFO info;
    for (CK_SLOT_ID gone : {CK_SLOT_ID{0}, CK_SLOT_ID{11}, CK_SLOT_ID{12}, CK_SLOT_ID{16},
                            CK_SLOT_ID{18}, ~CK_SLOT_ID{0}})
        EXPECT_EQ(f->C_GetSlotInfo(gone, &info), CKR_SLOT_ID_INVALID) << gone;
    EXPECT_EQ(f->C_GetSlotInfo(17, &info), CKR_OK);
}

TEST_F(core_test, a_retired_slot_keeps_its_identifier_but_is_never_found) {
    fake().device_count = 3;
    fake().failing_slot_info = {1};
    initialize();
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12, 14}));
    CK_SLOT_INFO info;
    EXPECT_EQ(f->C_GetSlotInfo(13, &info), CKR_SLOT_ID_INVALID);
    // The rebuild counts retired entries too.
    EXPECT_EQ(size_query(f), 2u);
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{15, 17}));
}

TEST_F(core_test, a_size_query_with_a_session_open_changes_nothing) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    fake().device_count = 3;
    EXPECT_EQ(size_query(f), 1u);
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12}));
    EXPECT_EQ(calls_to("close_token"), 0u);
    EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(size_query(f), 3u);
    EXPECT_EQ(calls_to("close_token"), 1u);  // the rebuild released the slot's token
}

TEST_F(core_test, failed_slot_count_leaves_no_slots) {
    initialize();
    fake().results["slot_count"] = CKR_FUNCTION_FAILED;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_FUNCTION_FAILED);
    fake().results.clear();
    EXPECT_TRUE(listed_slots(f).empty());
    CK_SLOT_INFO info;
    EXPECT_EQ(f->C_GetSlotInfo(12, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(core_test, slot_list_buffer_too_small_reports_the_count) {
    fake().device_count = 3;
    initialize();
    CK_SLOT_ID slots[2] = {0, 0};
    CK_ULONG n = 2;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(slots[0], 0u);
}

TEST_F(core_test, slot_info_is_copied_only_on_success) {
    initialize();
    CK_SLOT_INFO info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(f->C_GetSlotInfo(99, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(0x5A5A5A5A5A5A5A5AULL));
    ASSERT_EQ(f->C_GetSlotInfo(first_slot, &info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_HW_SLOT);
    EXPECT_EQ(calls_to("open_token"), 0u);  // slot information never opens the token
}

TEST_F(core_test, token_opens_once_and_stays_open) {
    initialize();
    CK_TOKEN_INFO token;
    CK_MECHANISM_INFO mech;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, &token), CKR_OK);
    EXPECT_EQ(f->C_GetMechanismInfo(first_slot, CKM_SHA256, &mech), CKR_OK);
    EXPECT_EQ(f->C_GetMechanismList(first_slot, nullptr, &n), CKR_OK);
    const CK_SESSION_HANDLE h = open();
    EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(calls_to("open_token"), 1u);
    EXPECT_EQ(calls_to("close_token"), 0u);
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(core_test, failed_open_clears_token_present_until_the_rebuild) {
    initialize();
    fake().results["open_token"] = CKR_TOKEN_NOT_PRESENT;
    CK_TOKEN_INFO token;
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_INFO info;
    ASSERT_EQ(f->C_GetSlotInfo(first_slot, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
    EXPECT_TRUE(listed_slots(f, CK_TRUE).empty());
    EXPECT_EQ(listed_slots(f, CK_FALSE).size(), 1u);

    // A later open may succeed; the flag stays clear until the list is rebuilt.
    fake().results.clear();
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, &token), CKR_OK);
    EXPECT_TRUE(listed_slots(f, CK_TRUE).empty());
    EXPECT_EQ(size_query(f, CK_TRUE), 1u);
    EXPECT_EQ(listed_slots(f, CK_TRUE), (std::vector<CK_SLOT_ID>{13}));
}

TEST_F(core_test, vendor_open_failures_pass_through) {
    initialize();
    for (CK_RV code : {CKR_VENDOR_DEFINED + 1, CKR_VENDOR_DEFINED + 2, CKR_DEVICE_ERROR}) {
        fake().results["open_token"] = code;
        CK_TOKEN_INFO token;
        EXPECT_EQ(f->C_GetTokenInfo(first_slot, &token), code);
    }
}

TEST_F(core_test, mechanism_list_follows_the_length_conventions) {
    fake().mechanism_count = 21;
    initialize();
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetMechanismList(first_slot, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 21u);
    std::vector<CK_MECHANISM_TYPE> list(21);
    n = 20;
    EXPECT_EQ(f->C_GetMechanismList(first_slot, list.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 21u);
    EXPECT_EQ(calls_to("get_mechanism_list"), 0u);
    n = 30;
    EXPECT_EQ(f->C_GetMechanismList(first_slot, list.data(), &n), CKR_OK);
    EXPECT_EQ(n, 21u);
    EXPECT_EQ(list[20], 0x100u + 20);

    fake().results["mechanism_count"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(f->C_GetMechanismList(first_slot, list.data(), &n), CKR_DEVICE_ERROR);
    EXPECT_EQ(n, 0u);
}

TEST_F(core_test, write_protection_is_read_once_at_open) {
    fake().token_info_flags = CKF_WRITE_PROTECTED;
    initialize();
    const CK_SESSION_HANDLE h = open();
    CK_ATTRIBUTE none{CKA_LABEL, nullptr, 0};
    CK_OBJECT_HANDLE o;
    EXPECT_EQ(f->C_CreateObject(h, &none, 1, &o), CKR_TOKEN_WRITE_PROTECTED);
    fake().token_info_flags = 0;  // later token info does not change the core's view
    CK_TOKEN_INFO token;
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, &token), CKR_OK);
    EXPECT_EQ(f->C_CreateObject(h, &none, 1, &o), CKR_TOKEN_WRITE_PROTECTED);
}

TEST_F(core_test, init_token_checks_label_and_sessions) {
    initialize();
    CK_UTF8CHAR pin[] = "12345678";
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    EXPECT_EQ(f->C_InitToken(99, pin, 8, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_InitToken(first_slot, nullptr, 8, label), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_InitToken(99, pin, 8, label), CKR_SLOT_ID_INVALID);
    const CK_SESSION_HANDLE h = open(ro_flags);
    EXPECT_EQ(f->C_InitToken(first_slot, pin, 8, label), CKR_SESSION_EXISTS);
    EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(f->C_InitToken(first_slot, pin, 8, label), CKR_OK);
    EXPECT_EQ(calls_to("init_token"), 1u);
    EXPECT_EQ(calls_to("init_token_with_data"), 0u);
}

}  // namespace
}  // namespace kr::test
