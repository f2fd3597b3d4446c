// Session objects (CKA_TOKEN false) end with the session that created them,
// and a session never destroys an object it did not create, even one that
// took over the identifier of an object it had created.
#include <algorithm>
#include <utility>

#include "core_fixture.h"

namespace kr::test {
namespace {

using destroy_call = std::pair<token_link*, CK_OBJECT_HANDLE>;

constexpr unsigned long long destroyable = 0x10;

class session_objects : public core_test {
protected:
    void SetUp() override {
        core_test::SetUp();
        fake().device_count = 2;
        initialize();
    }

    // A certificate template; the token flag is left out unless given.
    CK_RV create(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* out, int token_flag = -1) {
        attribute_builder t;
        t.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .bytes(CKA_VALUE, {0x30, 0x00});
        if (token_flag >= 0) t.boolean(CKA_TOKEN, token_flag != 0);
        return f->C_CreateObject(session, t.data(), t.size(), out);
    }

    CK_OBJECT_HANDLE create_session_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                                           int token_flag = -1) {
        fake().next_object = handle;
        CK_OBJECT_HANDLE out = 0;
        EXPECT_EQ(create(session, &out, token_flag), CKR_OK);
        EXPECT_EQ(out, handle);
        fake().object_flags_of[handle] = destroyable;
        return out;
    }

    static std::vector<CK_OBJECT_HANDLE> destroyed_handles() {
        std::vector<CK_OBJECT_HANDLE> handles;
        for (const destroy_call& call : fake().destroyed) handles.push_back(call.second);
        return handles;
    }

    static std::size_t position_of(const std::string& entry) {
        const auto& calls = fake().calls;
        return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), entry) -
                                        calls.begin());
    }
};

TEST_F(session_objects, closing_the_session_destroys_its_session_objects_first) {
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    create_session_object(a, 5);
    create_session_object(a, 6, 0);  // CKA_TOKEN false given explicitly
    create_session_object(a, 7, 1);  // a token object
    create_session_object(b, 8);

    ASSERT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(fake().destroyed,
              (std::vector<destroy_call>{{fake_link(0), 5}, {fake_link(0), 6}}));

    fake().calls.clear();
    ASSERT_EQ(f->C_CloseSession(b), CKR_OK);
    EXPECT_EQ(destroyed_handles(), (std::vector<CK_OBJECT_HANDLE>{5, 6, 8}));
    // The last session's objects go before its device session closes.
    EXPECT_LT(position_of("destroy_object"), position_of("close_device_session"));
}

TEST_F(session_objects, read_only_sessions_lose_their_session_objects_too) {
    const CK_SESSION_HANDLE ro = open(ro_flags);
    create_session_object(ro, 5);
    ASSERT_EQ(f->C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(destroyed_handles(), (std::vector<CK_OBJECT_HANDLE>{5}));
}

TEST_F(session_objects, close_all_sessions_and_finalize_destroy_them) {
    const CK_SESSION_HANDLE a = open(rw_flags, 12);
    const CK_SESSION_HANDLE b = open(ro_flags, 12);
    const CK_SESSION_HANDLE c = open(rw_flags, 13);
    create_session_object(a, 5);
    create_session_object(b, 6);
    create_session_object(c, 5);  // same handle on the other token

    ASSERT_EQ(f->C_CloseAllSessions(12), CKR_OK);
    EXPECT_EQ(fake().destroyed,
              (std::vector<destroy_call>{{fake_link(0), 5}, {fake_link(0), 6}}));

    fake().destroyed.clear();
    fake().calls.clear();
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fake().destroyed, (std::vector<destroy_call>{{fake_link(1), 5}}));
    EXPECT_LT(position_of("destroy_object"), position_of("close_device_session"));
}

TEST_F(session_objects, an_object_destroyed_earlier_is_not_destroyed_again) {
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    create_session_object(a, 5);
    create_session_object(a, 6);
    ASSERT_EQ(f->C_DestroyObject(b, 5), CKR_OK);  // another session may destroy it
    ASSERT_EQ(f->C_DestroyObject(a, 6), CKR_OK);
    fake().destroyed.clear();
    ASSERT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_TRUE(fake().destroyed.empty());
}

// The token hands a freed identifier to the next object it stores; the
// session that created the first object must leave the newcomer alone.
TEST_F(session_objects, a_reused_handle_is_never_destroyed_by_a_stale_entry) {
    struct reuse_case {
        const char* name;
        bool destroyed_by_other_session;
        int newcomer_token_flag;   // token object (1) or another session's object (-1)
        bool newcomer_from_other;  // created by the other session
    };
    const reuse_case cases[] = {
        {"own destroy, own token object", false, 1, false},
        {"other's destroy, own token object", true, 1, false},
        {"other's destroy, other's session object", true, -1, true},
        {"own destroy, other's session object", false, -1, true},
        {"own destroy, other's token object", false, 1, true},
    };
    for (const reuse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE a = open();
        const CK_SESSION_HANDLE b = open();
        create_session_object(a, 5);
        ASSERT_EQ(f->C_DestroyObject(c.destroyed_by_other_session ? b : a, 5), CKR_OK);
        create_session_object(c.newcomer_from_other ? b : a, 5, c.newcomer_token_flag);
        fake().destroyed.clear();
        ASSERT_EQ(f->C_CloseSession(a), CKR_OK);
        EXPECT_TRUE(fake().destroyed.empty());
        ASSERT_EQ(f->C_CloseSession(b), CKR_OK);
        const bool b_owns_newcomer = c.newcomer_from_other && c.newcomer_token_flag < 0;
        EXPECT_EQ(destroyed_handles(),
                  b_owns_newcomer ? std::vector<CK_OBJECT_HANDLE>{5} : std::vector<CK_OBJECT_HANDLE>{});
        fake().destroyed.clear();
    }
}

TEST_F(session_objects, a_reused_handle_created_again_by_the_same_session_is_destroyed_once) {
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    create_session_object(a, 5);
    ASSERT_EQ(f->C_DestroyObject(b, 5), CKR_OK);
    create_session_object(a, 5);
    fake().destroyed.clear();
    ASSERT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(destroyed_handles(), (std::vector<CK_OBJECT_HANDLE>{5}));
}

TEST_F(session_objects, destroying_on_one_token_leaves_the_other_tokens_lists_alone) {
    const CK_SESSION_HANDLE a = open(rw_flags, 12);
    const CK_SESSION_HANDLE b = open(rw_flags, 13);
    create_session_object(a, 5);
    create_session_object(b, 5);
    ASSERT_EQ(f->C_DestroyObject(b, 5), CKR_OK);
    fake().destroyed.clear();
    ASSERT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(fake().destroyed, (std::vector<destroy_call>{{fake_link(0), 5}}));
}

TEST_F(session_objects, failures_keep_or_skip_the_entry_as_the_token_state_says) {
    const CK_SESSION_HANDLE a = open();
    CK_OBJECT_HANDLE out = 0;
    // A refused creation leaves nothing to destroy.
    fake().results["create_certificate"] = CKR_DEVICE_MEMORY;
    EXPECT_EQ(create(a, &out), CKR_DEVICE_MEMORY);
    fake().results.erase("create_certificate");
    EXPECT_EQ(create(a, nullptr), CKR_ARGUMENTS_BAD);
    // A refused destruction leaves the object, so it is still the session's.
    create_session_object(a, 9);
    fake().results["destroy_object"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(f->C_DestroyObject(a, 9), CKR_DEVICE_ERROR);
    fake().destroyed.clear();
    // The session still ends, whatever the token answers at that point.
    EXPECT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(destroyed_handles(), (std::vector<CK_OBJECT_HANDLE>{9}));
    EXPECT_EQ(fake().device_sessions_open, 0);
}

// A failed destroy keeps the entry, yet the token may have carried it out
// (its reply was lost): the identifier it hands out next clears every entry
// that still names it before the new object is recorded.
TEST_F(session_objects, a_created_handle_clears_every_stale_entry_first) {
    struct newcomer_case {
        const char* name;
        bool by_owner;
        int token_flag;
        std::vector<CK_OBJECT_HANDLE> destroyed_at_owner_close;
        std::vector<CK_OBJECT_HANDLE> destroyed_at_other_close;
    };
    const newcomer_case cases[] = {
        {"other's token object", false, 1, {}, {}},
        {"other's session object", false, -1, {}, {5}},
        {"owner's token object", true, 1, {}, {}},
        {"owner's session object, recorded once", true, -1, {5}, {}},
    };
    for (const newcomer_case& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE owner = open();
        const CK_SESSION_HANDLE other = open();
        create_session_object(owner, 5);
        fake().results["destroy_object"] = CKR_DEVICE_ERROR;
        EXPECT_EQ(f->C_DestroyObject(owner, 5), CKR_DEVICE_ERROR);
        fake().results.erase("destroy_object");

        create_session_object(c.by_owner ? owner : other, 5, c.token_flag);
        fake().destroyed.clear();
        ASSERT_EQ(f->C_CloseSession(owner), CKR_OK);
        EXPECT_EQ(destroyed_handles(), c.destroyed_at_owner_close);
        fake().destroyed.clear();
        ASSERT_EQ(f->C_CloseSession(other), CKR_OK);
        EXPECT_EQ(destroyed_handles(), c.destroyed_at_other_close);
        fake().destroyed.clear();
    }
}

TEST_F(session_objects, a_raw_vendor_command_ends_the_tracking) {
    const CK_SESSION_HANDLE a = open();
    create_session_object(a, 5);
    CK_BYTE data[] = {1};
    ASSERT_EQ(C_VendorRequest(12, 18, data, sizeof data), CKR_OK);
    ASSERT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_TRUE(fake().destroyed.empty());
}

TEST_F(session_objects, without_a_destroy_entry_the_session_still_ends) {
    const CK_SESSION_HANDLE a = open();
    create_session_object(a, 5);
    fake().table.driver_destroy_object = nullptr;
    EXPECT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(calls_to("close_device_session"), 1u);
}

}  // namespace
}  // namespace kr::test
