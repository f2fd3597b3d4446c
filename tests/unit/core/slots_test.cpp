// Slot identifiers, slot refresh, lazy token opening and the slot-level calls.
#include <optional>

#include "core_fixture.h"

namespace kr::test {
namespace {

// Reads at most 16 identifiers and shrinks to the count returned. CK_TRUE keeps only slots with a
// token present. A filled-in list reports the current slot list without rebuilding it.
std::vector<CK_SLOT_ID> listed_slots(CK_FUNCTION_LIST_PTR f, CK_BBOOL present = CK_FALSE) {
    std::vector<CK_SLOT_ID> slots(16);
    CK_ULONG n = slots.size();
    EXPECT_EQ(f->C_GetSlotList(present, slots.data(), &n), CKR_OK);
    slots.resize(n);
    return slots;
}

// A NULL list is the call that rebuilds the slot list, and it returns only the count. The preset
// 99 makes an unwritten count visible.
CK_ULONG size_query(CK_FUNCTION_LIST_PTR f, CK_BBOOL present = CK_FALSE) {
    CK_ULONG n = 99;
    EXPECT_EQ(f->C_GetSlotList(present, nullptr, &n), CKR_OK);
    return n;
}

// With two devices the identifiers are 12 and 13. 0, 11, 14 and the all-bits-set value never name
// a slot.
TEST_F(core_test, first_slot_identifiers_start_at_12) {
    fake().device_count = 2;
    initialize();
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12, 13}));
    CK_SLOT_INFO info;
    // ~CK_SLOT_ID{0} is the largest identifier value.
    for (CK_SLOT_ID never : {CK_SLOT_ID{0}, CK_SLOT_ID{11}, CK_SLOT_ID{14}, ~CK_SLOT_ID{0}})
        EXPECT_EQ(f->C_GetSlotInfo(never, &info), CKR_SLOT_ID_INVALID) << never;
}

// Every identifier a listing reported stays valid while its device stays
// attached, whatever listings happen in between.
TEST_F(core_test, a_device_that_stays_keeps_its_identifier) {
    // Three rebuilds in a row keep both identifiers valid.
    fake().device_count = 2;
    initialize();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(size_query(f), 2u);
        EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12, 13}));
    }
    CK_SLOT_INFO info;
    EXPECT_EQ(f->C_GetSlotInfo(12, &info), CKR_OK);
    EXPECT_EQ(f->C_GetSlotInfo(13, &info), CKR_OK);
}

// Devices are scripted by bus identity, in the driver's list order. The base
// for new identifiers moves by the size of the old list at every rebuild
// (12, 14, 16, 17, 19, 22, 25, 28).
TEST_F(core_test, only_devices_new_to_the_list_take_fresh_identifiers) {
    using ids = std::vector<CK_SLOT_ID>;
    // devices gives a bus identity per list position, where nullopt means the device reports none.
    // expected is the listing in position order, and invalid lists identifiers that must now be
    // refused.
    struct step {
        const char* what;
        std::vector<std::optional<std::uint64_t>> devices;
        ids expected;
        ids invalid;
    };
    // A fresh identifier is the base plus the device's position. In "a new one", the base is
    // 16+1=17 and 102 sits at position 1, giving 18. When 100 returns, the base is 17+2=19 at
    // position 0, so 100 gets 19, not its old 12. An unknown identity never matches, so each
    // rebuild gives it 25+1=26, then 28+1=29.
    const step steps[] = {
        {"both stay", {100, 101}, {12, 13}, {}},
        {"the first is unplugged", {101}, {13}, {12}},
        {"a new one is plugged in", {101, 102}, {13, 18}, {12}},
        {"the unplugged one comes back", {100, 101, 102}, {19, 13, 18}, {12}},
        {"order changes", {102, 100, 101}, {18, 19, 13}, {12}},
        {"identity unknown", {102, std::nullopt, 101}, {18, 26, 13}, {19}},
        {"the same unknown one", {102, std::nullopt, 101}, {18, 29, 13}, {26}},
    };
    fake().device_count = 2;
    fake().identities = {{0, 100}, {1, 101}};
    initialize();
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        fake().device_count = s.devices.size();
        fake().identities.clear();
        // Identities are keyed by position, matching the driver's list order.
        for (std::size_t i = 0; i < s.devices.size(); ++i) fake().identities[i] = s.devices[i];
        EXPECT_EQ(size_query(f), s.devices.size());
        EXPECT_EQ(listed_slots(f), s.expected);
        CK_SLOT_INFO info;
        for (CK_SLOT_ID id : s.expected) EXPECT_EQ(f->C_GetSlotInfo(id, &info), CKR_OK) << id;
        for (CK_SLOT_ID id : s.invalid)
            EXPECT_EQ(f->C_GetSlotInfo(id, &info), CKR_SLOT_ID_INVALID) << id;
    }
}

// The rebuild still closes every opened token; a staying slot opens its
// device again, at the device's new position in the driver's list.
TEST_F(core_test, a_staying_slot_reopens_its_device_where_it_now_is) {
    fake().device_count = 2;
    fake().identities = {{0, 100}, {1, 101}};
    initialize();
    CK_TOKEN_INFO token;
    // Slot 13 opens its device at position 1. After 100 goes, the rebuild closes that token. The
    // next token call opens 101 again, now at position 0, which is the link the final rebuild to
    // zero devices closes.
    ASSERT_EQ(f->C_GetTokenInfo(13, &token), CKR_OK);
    fake().device_count = 1;
    fake().identities = {{0, 101}};
    EXPECT_EQ(size_query(f), 1u);
    EXPECT_EQ(calls_to("close_token"), 1u);
    ASSERT_EQ(f->C_GetTokenInfo(13, &token), CKR_OK);
    EXPECT_EQ(calls_to("open_token"), 2u);
    fake().device_count = 0;
    EXPECT_EQ(size_query(f), 0u);
    ASSERT_EQ(fake().closed_links.size(), 2u);
    EXPECT_EQ(fake().closed_links[1], fake_link(0));
}

// Position 1 fails its slot information, so slot 13 is retired: never listed, always invalid. At
// the first rebuild the base becomes 12+3=15. At the next one it becomes 15+3=18, and the
// recovered device at position 1 takes 18+1=19.
TEST_F(core_test, a_retired_slot_keeps_its_identifier_but_is_never_found) {
    fake().device_count = 3;
    fake().failing_slot_info = {1};
    initialize();
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12, 14}));
    CK_SLOT_INFO info;
    EXPECT_EQ(f->C_GetSlotInfo(13, &info), CKR_SLOT_ID_INVALID);
    // The rebuild counts retired entries too, and never gives 13 out again.
    EXPECT_EQ(size_query(f), 2u);
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12, 14}));
    fake().failing_slot_info.clear();
    EXPECT_EQ(size_query(f), 3u);
    EXPECT_EQ(listed_slots(f), (std::vector<CK_SLOT_ID>{12, 19, 14}));
    EXPECT_EQ(f->C_GetSlotInfo(13, &info), CKR_SLOT_ID_INVALID);
}

// While a session is open, a size query returns the old count and keeps the list and its token.
// The rebuild waits until the session has closed.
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

// The count error passes through and leaves an empty slot list, so even 12 is invalid.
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

// A two-entry buffer for three slots returns the needed count and leaves the buffer unwritten.
TEST_F(core_test, slot_list_buffer_too_small_reports_the_count) {
    fake().device_count = 3;
    initialize();
    CK_SLOT_ID slots[2] = {0, 0};
    CK_ULONG n = 2;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(slots[0], 0u);
}

// The 0x5A fill shows any write. The failing call leaves the flags as filled, and success writes
// token-present and hardware-slot.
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

// The first call that needs the token opens it. Token information, mechanism calls and sessions
// then share that one open, and the last session's close leaves it open.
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

// A failed open clears token-present, so the present-only listing is empty while the full listing
// keeps the slot. A later successful open does not set the flag again; only the size query's
// rebuild does.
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
    EXPECT_EQ(listed_slots(f, CK_TRUE), (std::vector<CK_SLOT_ID>{12}));
}

TEST_F(core_test, vendor_open_failures_pass_through) {
    initialize();
    // Every open error, vendor-defined codes included, is returned as the driver gave it.
    for (CK_RV code : {CKR_VENDOR_DEFINED + 1, CKR_VENDOR_DEFINED + 2, CKR_DEVICE_ERROR}) {
        fake().results["open_token"] = code;
        CK_TOKEN_INFO token;
        EXPECT_EQ(f->C_GetTokenInfo(first_slot, &token), code);
    }
}

// A NULL list returns the count. A 20-entry buffer gets CKR_BUFFER_TOO_SMALL with 21 before the
// list is fetched. A larger buffer gets exactly 21 entries, which the fake numbers 0x100 plus
// index. A count failure sets the length to 0.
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

// Write protection is taken from the token information read when the token opens. Later token
// information does not change it, so creation stays refused even for a bare label template.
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

// The NULL label is checked before the slot, then the NULL PIN. Any open session, even read-only,
// blocks initialisation. After it closes, the call reaches the plain init_token entry, not
// init_token_with_data.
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
