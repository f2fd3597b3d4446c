// Searches, the hardware-feature object, and which objects a session can
// see: private ones only after login, session ones only while the session
// that made them is open.
#include <algorithm>
#include <functional>
#include <set>

#include "p11_harness.h"

namespace kr::p11_it {
namespace {

// This fixed handle is where the tests expect the token's hardware-feature object; the fixture
// never creates it, and it appears only in searches that ask for class CKO_HW_FEATURE.
constexpr CK_OBJECT_HANDLE hw_feature = 0x80000000;

// Search results come back in no order the tests rely on, so they are compared as sets; a
// duplicate handle would collapse and go unnoticed.
std::set<CK_OBJECT_HANDLE> as_set(const std::vector<CK_OBJECT_HANDLE>& v) {
    return {v.begin(), v.end()};
}

class P11Searches : public ModuleTest {
protected:
    // rsa_public and rsa_private share label beta and id 02, so only class or key type can tell
    // them apart. Later tests count on exactly these four objects in an empty-template search.
    void SetUp() override {
        ModuleTest::SetUp();
        const rsa_parts& rsa = shared_rsa(1024).parts;
        certificate = create(attrs{}
                                 .ulong(CKA_CLASS, CKO_CERTIFICATE)
                                 .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                 .add(CKA_VALUE, {0x30, 0x03, 0x02, 0x01, 0x01})
                                 .text(CKA_LABEL, "alpha")
                                 .add(CKA_ID, {0x01}));
        attrs pub = rsa_public_template(rsa);
        rsa_public = create(pub.text(CKA_LABEL, "beta").add(CKA_ID, {0x02}));
        attrs priv = rsa_private_template(rsa);
        rsa_private = create(priv.text(CKA_LABEL, "beta").add(CKA_ID, {0x02}));
        attrs ec = ec_public_template(shared_ec("P-256"));
        ec_public = create(ec.text(CKA_LABEL, "gamma").add(CKA_ID, {0x03}));
    }

    // These are the fixture objects' handles. SessionObjectsGoWithTheSessionThatMadeThem shows
    // that all four are session objects of the fixture session.
    CK_OBJECT_HANDLE certificate = 0, rsa_public = 0, rsa_private = 0, ec_public = 0;
};

TEST_F(P11Searches, TemplatesMatchOnClassIdLabelAndType) {
    struct search_case {
        const char* name;
        // Each case holds a factory rather than a finished template, so every pass builds a fresh
        // attrs of its own.
        std::function<attrs()> make;
        std::set<CK_OBJECT_HANDLE> expected;
    };
    // Labels match byte for byte: neither the prefix bet nor the longer betaa finds the two
    // objects labelled beta.
    const search_case cases[] = {
        {"empty template: every token object, never the hardware feature",
         [] { return attrs{}; },
         {certificate, rsa_public, rsa_private, ec_public}},
        {"public keys",
         [] { return std::move(attrs{}.ulong(CKA_CLASS, CKO_PUBLIC_KEY)); },
         {rsa_public, ec_public}},
        {"id 02", [] { return std::move(attrs{}.add(CKA_ID, {0x02})); }, {rsa_public, rsa_private}},
        {"label beta",
         [] { return std::move(attrs{}.text(CKA_LABEL, "beta")); },
         {rsa_public, rsa_private}},
        {"a label prefix is no match",
         [] { return std::move(attrs{}.text(CKA_LABEL, "bet")); },
         {}},
        {"a longer label is no match",
         [] { return std::move(attrs{}.text(CKA_LABEL, "betaa")); },
         {}},
        {"private RSA key",
         [] {
             return std::move(
                 attrs{}.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA));
         },
         {rsa_private}},
        {"EC keys", [] { return std::move(attrs{}.ulong(CKA_KEY_TYPE, CKK_EC)); }, {ec_public}},
        {"X.509 certificates",
         [] {
             return std::move(
                 attrs{}.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509));
         },
         {certificate}},
        {"class and id that belong to different objects",
         [] { return std::move(attrs{}.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_ID, {0x02})); },
         {}},
        {"hardware feature only when asked",
         [] { return std::move(attrs{}.ulong(CKA_CLASS, CKO_HW_FEATURE)); },
         {hw_feature}},
        {"hardware feature by class and type",
         [] {
             return std::move(attrs{}
                                  .ulong(CKA_CLASS, CKO_HW_FEATURE)
                                  .ulong(CKA_HW_FEATURE_TYPE, CKH_VENDOR_DEFINED));
         },
         {hw_feature}},
        {"hardware feature with a label of zero bytes",
         [] {
             // Three zero bytes are a real label value, not an absent one, so the class match
             // alone is not enough and the search comes back empty.
             return std::move(attrs{}.ulong(CKA_CLASS, CKO_HW_FEATURE).add(CKA_LABEL, {0, 0, 0}));
         },
         {}},
    };
    for (const search_case& c : cases) {
        SCOPED_TRACE(c.name);
        attrs t = c.make();
        EXPECT_EQ(as_set(find(t)), c.expected);
    }
}

// A token that cannot be read is a device failure, never "no such object".
class P11SearchFaults : public P11Searches,
                        public ::testing::WithParamInterface<kremu::reply_fault> {};

// For each reply fault kind, a fault on a command-20 reply during the search's reads makes
// C_FindObjectsInit return CKR_DEVICE_ERROR. The CKR_OPERATION_NOT_INITIALIZED from Final then
// shows that no half-built search stays open.
TEST_P(P11SearchFaults, AFaultOnAnObjectReadFailsTheSearch) {
    token.device().faults().replies.push_back({.kind = GetParam(), .command = 20, .skip = 1});
    attrs t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    EXPECT_EQ(p11->C_FindObjectsInit(session, t.data(), t.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
}

// Every kind listed, from a failed transfer to a status in the reply, ends in the same
// CKR_DEVICE_ERROR.
INSTANTIATE_TEST_SUITE_P(ReplyFaults, P11SearchFaults,
                         ::testing::Values(kremu::reply_fault::fail, kremu::reply_fault::bad_magic,
                                           kremu::reply_fault::short_header,
                                           kremu::reply_fault::short_payload,
                                           kremu::reply_fault::long_reply,
                                           kremu::reply_fault::short_reply,
                                           kremu::reply_fault::status));

// The second find repeats the same search and gets both public keys, so the fault failed one
// search without leaving the session or token changed.
TEST_F(P11Searches, ADeviceStatusFaultFailsOnlyThatSearch) {
    token.device().faults().replies.push_back(
        {.kind = kremu::reply_fault::status, .command = 20, .skip = 2});
    attrs t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    EXPECT_EQ(p11->C_FindObjectsInit(session, t.data(), t.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(as_set(find(t)), (std::set<CK_OBJECT_HANDLE>{rsa_public, ec_public}));
}

// Every read of the search answers one device status: the object is
// skipped only when the token says it is gone or not visible; any other
// status is the search's answer, never "no match".
TEST_F(P11Searches, EachTokenStatusOnTheReadSkipsTheObjectOrEndsTheSearch) {
    // CKR_OK doubles as the marker for a skipped object, because a skip means Init succeeds and
    // the search then finds nothing.
    constexpr CK_RV skipped = CKR_OK;
    struct status_case {
        std::uint8_t status;
        CK_RV answer;  // skipped: C_FindObjectsInit succeeds and finds nothing
    };
    // Only statuses 17 and 21 skip the object; every other code, including 63 outside the run from
    // 1 to 24, maps to the error listed beside it.
    const status_case cases[] = {
        {1, CKR_DEVICE_ERROR},       {2, CKR_GENERAL_ERROR},
        {3, CKR_DEVICE_ERROR},       {4, CKR_GENERAL_ERROR},
        {5, CKR_GENERAL_ERROR},      {6, CKR_ARGUMENTS_BAD},
        {7, CKR_DEVICE_ERROR},       {8, CKR_FUNCTION_FAILED},
        {9, CKR_KEY_HANDLE_INVALID}, {10, CKR_GENERAL_ERROR},
        {11, CKR_GENERAL_ERROR},     {12, CKR_GENERAL_ERROR},
        {13, CKR_GENERAL_ERROR},     {14, CKR_FUNCTION_FAILED},
        {15, CKR_PIN_INCORRECT},     {16, CKR_USER_PIN_NOT_INITIALIZED},
        {17, skipped},               {18, CKR_USER_TYPE_INVALID},
        {19, CKR_GENERAL_ERROR},     {20, CKR_DEVICE_MEMORY},
        {21, skipped},               {22, CKR_TOKEN_WRITE_PROTECTED},
        {23, CKR_PIN_LOCKED},        {24, CKR_DEVICE_ERROR},
        {63, CKR_DEVICE_ERROR},
    };
    attrs t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_LABEL, "beta");
    // This baseline proves the template matches exactly one object, so an empty result below can
    // only come from the skip.
    ASSERT_EQ(find(t), std::vector<CK_OBJECT_HANDLE>{rsa_public});
    for (const status_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device status " << int{c.status});
        // Assignment replaces the previous case's rule. With times set to 0 the rule is still
        // armed at the end of the loop, which is why it is cleared afterwards.
        token.device().faults().replies = {{.kind = kremu::reply_fault::status,
                                            .command = 20,
                                            .times = 0,
                                            .status = kremu::device_status{c.status}}};
        if (c.answer == skipped) {
            EXPECT_EQ(find(t), std::vector<CK_OBJECT_HANDLE>{});
        } else {
            EXPECT_EQ(p11->C_FindObjectsInit(session, t.data(), t.size()), c.answer);
            // Final returning CKR_OPERATION_NOT_INITIALIZED shows that a failed Init leaves no
            // search to close, so the next case's Init cannot hit CKR_OPERATION_ACTIVE.
            EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
        }
    }
    // The rule is cleared here so that the last find runs without it and shows the object is found
    // again.
    token.device().faults().replies.clear();
    EXPECT_EQ(find(t), std::vector<CK_OBJECT_HANDLE>{rsa_public});
}

TEST_F(P11Searches, AnUnplugDuringTheSearchIsADeviceFailure) {
    kremu::token_device& device = token.device();
    const std::uint64_t before = device.transfer_count();
    ASSERT_EQ(find(attrs{}).size(), 4u);
    // The code takes this delta as the transfers of the listing step alone. For example, a count
    // of 100 after the listing and a delta of 2 put the vanish point at 103, one past the next
    // search's listing.
    const std::uint64_t listing = device.transfer_count() - before;
    // Gone after the listing, at the first object read.
    device.faults().vanish_at_transfer = device.transfer_count() + listing + 1;
    attrs t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    const CK_RV rv = p11->C_FindObjectsInit(session, t.data(), t.size());
    EXPECT_TRUE(device.vanished());
    // The USB layer cannot tell an unplugged device from a failed transfer;
    // either way it is a device failure.
    EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT)
        << std::hex << rv;
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(P11Searches, TheHardwareFeatureObject) {
    CK_ULONG cls = 0, type = 0;
    // 24 is the value length the token reports; the check below reads the last 8 bytes as two
    // 32-bit values.
    std::uint8_t value[24] = {};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_HW_FEATURE_TYPE, &type, sizeof type},
                        {CKA_VALUE, value, sizeof value}};
    ASSERT_EQ(p11->C_GetAttributeValue(session, hw_feature, t, 3), CKR_OK);
    EXPECT_EQ(cls, CKO_HW_FEATURE);
    EXPECT_EQ(type, CKH_VENDOR_DEFINED);
    ASSERT_EQ(t[2].ulValueLen, 24u);
    // The factory token's two feature values, 1 and 3, little-endian.
    EXPECT_EQ(bytes(value + 16, value + 24), (bytes{1, 0, 0, 0, 3, 0, 0, 0}));

    // Shrinking the stated buffer to 16 bytes, below the 24 needed, must give
    // CKR_BUFFER_TOO_SMALL.
    t[2].ulValueLen = 16;
    EXPECT_EQ(p11->C_GetAttributeValue(session, hw_feature, &t[2], 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(p11->C_DestroyObject(session, hw_feature), CKR_ACTION_PROHIBITED);
    attrs label;
    label.text(CKA_LABEL, "x");
    EXPECT_EQ(p11->C_SetAttributeValue(session, hw_feature, label.data(), label.size()),
              CKR_ACTION_PROHIBITED);
    // The refused destroy and set changed nothing: an empty template still finds the four fixture
    // objects and still leaves out the hardware feature.
    EXPECT_EQ(find(attrs{}).size(), 4u);
}

TEST_F(P11Searches, ResultsAreHandedOutInBatchesUntilFinal) {
    // A null template with a count of 0 matches every visible object, which is four here.
    ASSERT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE out[8] = {};
    CK_ULONG n = 99;
    // Asking for zero handles is allowed: n is overwritten from the sentinel 99 to 0.
    EXPECT_EQ(p11->C_FindObjects(session, out, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p11->C_FindObjects(session, out, 3, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    // Four matches: the first call took 3, so this call yields the 1 left even though 8 fit.
    EXPECT_EQ(p11->C_FindObjects(session, out + 3, 8, &n), CKR_OK);
    EXPECT_EQ(n, 1u);  // only the remainder
    EXPECT_EQ(as_set({out, out + 4}),
              (std::set<CK_OBJECT_HANDLE>{certificate, rsa_public, rsa_private, ec_public}));
    EXPECT_EQ(p11->C_FindObjects(session, out, 8, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    // A null output array is refused while the search is still open, before Final ends it.
    EXPECT_EQ(p11->C_FindObjects(session, nullptr, 8, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(p11->C_FindObjects(session, out, 8, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);

    // A search is fixed when it starts: later objects do not join it.
    ASSERT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    // This object is created while the search is open; the search still yields only the four
    // objects it had at Init.
    const CK_OBJECT_HANDLE later = create(rsa_public_template(shared_rsa(1024).parts));
    EXPECT_EQ(p11->C_FindObjects(session, out, 8, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::count(out, out + n, later), 0);
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);

    // A value entry with a length but no buffer is refused, not read.
    CK_ATTRIBUTE broken{CKA_LABEL, nullptr, 4};
    EXPECT_EQ(p11->C_FindObjectsInit(session, &broken, 1), CKR_ARGUMENTS_BAD);
    // A null template with a nonzero count is refused as well.
    EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Searches, PrivateObjectsAreInvisibleWithoutLogin) {
    // Logging out of the fixture session hides rsa_private from searches and from every use of its
    // handle.
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(as_set(find(attrs{})),
              (std::set<CK_OBJECT_HANDLE>{certificate, rsa_public, ec_public}));
    EXPECT_TRUE(find(attrs{}.ulong(CKA_CLASS, CKO_PRIVATE_KEY)).empty());
    CK_ULONG cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    // The hidden key is reported as an invalid handle, not as an access error, both when its
    // attributes are read and when it is used to sign.
    EXPECT_EQ(p11->C_GetAttributeValue(session, rsa_private, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, rsa_private), CKR_KEY_HANDLE_INVALID);
    // A private object cannot be made without the user either.
    attrs priv = rsa_private_template(shared_rsa(1024).parts);
    priv.flag(CKA_PRIVATE, true);
    // The expected code is passed to create, and the handle comes back 0 when the token refuses
    // the object.
    EXPECT_EQ(create(std::move(priv), CKR_USER_NOT_LOGGED_IN), 0u);

    login();
    EXPECT_EQ(find(attrs{}.ulong(CKA_CLASS, CKO_PRIVATE_KEY)),
              std::vector<CK_OBJECT_HANDLE>{rsa_private});
    EXPECT_EQ(p11->C_GetAttributeValue(session, rsa_private, &a, 1), CKR_OK);
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);
}

TEST_F(P11Searches, SessionObjectsGoWithTheSessionThatMadeThem) {
    attrs kept = rsa_public_template(shared_rsa(1024).parts);
    kept.flag(CKA_TOKEN, true).text(CKA_LABEL, "token object");
    const CK_OBJECT_HANDLE token_object = create(std::move(kept));
    const CK_OBJECT_HANDLE session_object = ec_public;  // the templates make session objects

    // Visible from every session while the session that made it is open.
    const CK_SESSION_HANDLE second = open_session(false);
    // find runs here in the second session, which was opened read-only, and that session sees both
    // the fixture's session object and the token object.
    std::set<CK_OBJECT_HANDLE> seen = as_set(find(attrs{}, second));
    EXPECT_EQ(seen.count(session_object), 1u);
    EXPECT_EQ(seen.count(token_object), 1u);
    // An object the second session makes is its own.
    CK_OBJECT_HANDLE own = 0;
    attrs own_t = rsa_public_template(shared_rsa(1024).parts);
    // The object is made directly in the second session, so it belongs to that session and
    // outlives the closing of the first.
    ASSERT_EQ(p11->C_CreateObject(second, own_t.data(), own_t.size(), &own), CKR_OK);

    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    seen = as_set(find(attrs{}, second));
    // The fixture's objects were all session objects of the closed session.
    EXPECT_EQ(seen, (std::set<CK_OBJECT_HANDLE>{token_object, own}));
    CK_ULONG cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    // The closed session's object is gone, even for a session that can still read other objects.
    EXPECT_EQ(p11->C_GetAttributeValue(second, session_object, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(second, token_object, &a, 1), CKR_OK);

    ASSERT_EQ(p11->C_CloseSession(second), CKR_OK);
    session = open_session();
    login();
    // After a fresh session and login, only the token object is left; the second session's own
    // object closed with that session.
    EXPECT_EQ(find(attrs{}), (std::vector<CK_OBJECT_HANDLE>{token_object}));
    EXPECT_EQ(read(token_object, CKA_LABEL), bytes_of("token object"));

    // C_CloseAllSessions ends them the same way.
    create(rsa_public_template(shared_rsa(1024).parts));
    ASSERT_EQ(p11->C_CloseAllSessions(slot), CKR_OK);
    session = open_session();
    EXPECT_EQ(find(attrs{}), (std::vector<CK_OBJECT_HANDLE>{token_object}));
}

// The token gives a freed identifier to the next object it stores: closing
// the session that made the first object must leave the newcomer alone.
TEST_F(P11Searches, AReusedHandleSurvivesTheSessionThatOnceOwnedIt) {
    // This session creates a token object, which TokenObjectsNeedAReadWriteSession shows needs a
    // read-write session.
    const CK_SESSION_HANDLE other = open_session();
    const CK_OBJECT_HANDLE freed = ec_public;
    // Destroying a fixture session object from the other session frees its identifier for the next
    // object stored.
    ASSERT_EQ(p11->C_DestroyObject(other, freed), CKR_OK);
    attrs t = rsa_public_template(shared_rsa(1024).parts);
    t.flag(CKA_TOKEN, true).text(CKA_LABEL, "newcomer");
    CK_OBJECT_HANDLE newcomer = 0;
    ASSERT_EQ(p11->C_CreateObject(other, t.data(), t.size(), &newcomer), CKR_OK);
    // The handle checks that follow rely on this reuse; without it, the test would not put two
    // owners on one identifier.
    ASSERT_EQ(newcomer, freed) << "the emulated token reuses the lowest free identifier";

    // The same with a session object of the other session.
    const CK_OBJECT_HANDLE freed_too = rsa_public;
    ASSERT_EQ(p11->C_DestroyObject(session, freed_too), CKR_OK);
    attrs s = rsa_public_template(shared_rsa(1024).parts);
    s.text(CKA_LABEL, "other's session object");
    CK_OBJECT_HANDLE others = 0;
    ASSERT_EQ(p11->C_CreateObject(other, s.data(), s.size(), &others), CKR_OK);
    ASSERT_EQ(others, freed_too);

    // The closed session once owned both identifiers, and closing it must leave the two newcomers
    // that now hold them.
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    // session is reassigned so that the read and find helpers work through the surviving session.
    session = other;
    EXPECT_EQ(read(newcomer, CKA_LABEL), bytes_of("newcomer"));
    EXPECT_EQ(read(others, CKA_LABEL), bytes_of("other's session object"));
    // Only the two newcomers remain; certificate and rsa_private were session objects of the
    // closed session.
    EXPECT_EQ(as_set(find(attrs{})), (std::set<CK_OBJECT_HANDLE>{newcomer, others}));
}

// A destroy the token carried out while its reply was spoiled leaves the
// caller with CKR_DEVICE_ERROR and the session with a stale entry. The next
// object takes the identifier; closing the first session must not take that
// object with it, whoever made it.
TEST_F(P11Searches, AStaleEntryAfterASpoiledDestroyNeverDestroysTheNewcomer) {
    struct newcomer_case {
        const char* name;
        bool token_object;
        bool made_by_owner;  // by the session that holds the stale entry
    };
    const newcomer_case cases[] = {
        {"another session's token object", true, false},
        {"another session's session object", false, false},
        {"the owner's own token object", true, true},
    };
    // This session outlives every case and is used to make the newcomers owned by another session;
    // owner is opened afresh for each case.
    const CK_SESSION_HANDLE other = open_session();
    for (const newcomer_case& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE owner = open_session();
        CK_OBJECT_HANDLE victim = 0;
        attrs v = rsa_public_template(shared_rsa(1024).parts);
        ASSERT_EQ(p11->C_CreateObject(owner, v.data(), v.size(), &victim), CKR_OK);

        // A bad_sequence fault on command 18 spoils the reply to the destroy, while the next
        // assertion shows the token still carried it out.
        token.device().faults().replies.push_back(
            {.kind = kremu::reply_fault::bad_sequence, .command = 18});
        EXPECT_EQ(p11->C_DestroyObject(owner, victim), CKR_DEVICE_ERROR);
        CK_ULONG cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        ASSERT_EQ(p11->C_GetAttributeValue(owner, victim, &a, 1), CKR_OBJECT_HANDLE_INVALID)
            << "the token did destroy it";

        attrs t = rsa_public_template(shared_rsa(1024).parts);
        t.flag(CKA_TOKEN, c.token_object).text(CKA_LABEL, "newcomer");
        CK_OBJECT_HANDLE newcomer = 0;
        ASSERT_EQ(p11->C_CreateObject(c.made_by_owner ? owner : other, t.data(), t.size(),
                                      &newcomer),
                  CKR_OK);
        ASSERT_EQ(newcomer, victim) << "the emulated token reuses the lowest free identifier";

        // The owner still holds the stale entry for this identifier, and closing it must leave the
        // newcomer readable.
        ASSERT_EQ(p11->C_CloseSession(owner), CKR_OK);
        session = other;
        EXPECT_EQ(read(newcomer, CKA_LABEL), bytes_of("newcomer"));
        // Destroying the newcomer here means no newcomer outlives its case, so the next case
        // starts from the same objects.
        ASSERT_EQ(p11->C_DestroyObject(other, newcomer), CKR_OK);
    }
}

TEST_F(P11Searches, TokenObjectsNeedAReadWriteSession) {
    const CK_SESSION_HANDLE read_only = open_session(false);
    attrs t = rsa_public_template(shared_rsa(1024).parts);
    t.flag(CKA_TOKEN, true);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(p11->C_CreateObject(read_only, t.data(), t.size(), &h), CKR_SESSION_READ_ONLY);
    // create works through the fixture's read-write session, so the token object exists and can
    // then be tried from the read-only one.
    const CK_OBJECT_HANDLE stored = create(t);
    EXPECT_EQ(p11->C_DestroyObject(read_only, stored), CKR_SESSION_READ_ONLY);
    attrs label;
    label.text(CKA_LABEL, "x");
    EXPECT_EQ(p11->C_SetAttributeValue(read_only, stored, label.data(), label.size()),
              CKR_SESSION_READ_ONLY);
    // Session objects may be changed from a read-only session.
    EXPECT_EQ(p11->C_SetAttributeValue(read_only, rsa_public, label.data(), label.size()), CKR_OK);
    // A session object can also be destroyed from the read-only session.
    EXPECT_EQ(p11->C_DestroyObject(read_only, rsa_public), CKR_OK);
}

}  // namespace
}  // namespace kr::p11_it
