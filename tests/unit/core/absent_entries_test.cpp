// What the core answers when a driver entry is absent.
#include <functional>

#include "core_fixture.h"

namespace kr::test {
namespace {

// A pointer to a driver_table member of type F, so without() can null any entry whatever its
// function signature.
template <typename F>
using entry_field = F driver_table::*;

struct absent_case {
    const char* name;
    // Nulls one entry of the fake's table. It is applied after the session is open, so only the
    // call under test meets the gap.
    std::function<void(driver_table&)> remove;
    // Runs after C_Initialize with one read-write session h open.
    std::function<CK_RV(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h)> call;
    // The code the core must return when the entry is missing; it depends on the entry and is not
    // always CKR_FUNCTION_NOT_SUPPORTED.
    CK_RV expected;
};

template <typename F>
std::function<void(driver_table&)> without(entry_field<F> field) {
    // Copies the member pointer into the lambda, so the returned function outlives its argument.
    return [field](driver_table& t) { t.*field = nullptr; };
}

CK_UTF8CHAR pin[] = "1234";
// PKCS#11 token labels are 32 blank-padded bytes; the 33rd element holds the literal's terminator.
CK_UTF8CHAR label[33] = "label                           ";
// Shared scratch for attribute values and random output; no case checks its contents.
CK_BYTE buffer[64];

// Several cases call this only as a preliminary step and ignore its result.
CK_RV login_as(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_USER_TYPE who) {
    return f->C_Login(h, who, pin, 4);
}

std::vector<absent_case> absent_cases() {
    using T = driver_table;
    // The codes differ by entry. Most report CKR_FUNCTION_NOT_SUPPORTED, while factory reset,
    // destroy, object flags, attribute reads during a search and the two vendor calls report
    // CKR_FUNCTION_FAILED, and the random entry reports CKR_RANDOM_NO_RNG for both generating and
    // seeding.
    return {
        {"token info", without(&T::driver_get_token_info),
         [](auto f, auto) { CK_TOKEN_INFO i; return f->C_GetTokenInfo(first_slot, &i); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"mechanism count", without(&T::driver_mechanism_count),
         [](auto f, auto) { CK_ULONG n = 0; return f->C_GetMechanismList(first_slot, nullptr, &n); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"mechanism list", without(&T::driver_get_mechanism_list),
         [](auto f, auto) { CK_ULONG n = 0; return f->C_GetMechanismList(first_slot, nullptr, &n); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"mechanism info", without(&T::driver_get_mechanism_info),
         [](auto f, auto) { CK_MECHANISM_INFO i; return f->C_GetMechanismInfo(first_slot, 1, &i); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"factory reset", without(&T::driver_factory_reset),
         [](auto f, auto h) { f->C_CloseSession(h); return C_FactoryResetToken(first_slot, pin, 4); },
         CKR_FUNCTION_FAILED},
        {"init token", without(&T::driver_init_token),
         [](auto f, auto h) { f->C_CloseSession(h); return f->C_InitToken(first_slot, pin, 4, label); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"init pin", without(&T::driver_init_pin),
         [](auto f, auto h) { login_as(f, h, CKU_SO); return f->C_InitPIN(h, pin, 4); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"set pin", without(&T::driver_set_pin),
         [](auto f, auto h) { return f->C_SetPIN(h, pin, 4, pin, 4); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"login", without(&T::driver_login),
         [](auto f, auto h) { return login_as(f, h, CKU_USER); }, CKR_FUNCTION_NOT_SUPPORTED},
        {"logout", without(&T::driver_logout),
         [](auto f, auto h) { login_as(f, h, CKU_USER); return f->C_Logout(h); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"open device session", without(&T::driver_open_device_session),
         [](auto f, auto) {
             // Opens a fresh session after the entry is gone; the session h, opened before the
             // removal, is not touched.
             CK_SESSION_HANDLE s = 0;
             return f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &s);
         },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"destroy object", without(&T::driver_destroy_object),
         [](auto f, auto h) { fake().object_flags_of[3] = 0x14; return f->C_DestroyObject(h, 3); },
         CKR_FUNCTION_FAILED},
        {"object flags (destroy)", without(&T::driver_get_object_flags),
         [](auto f, auto h) { return f->C_DestroyObject(h, 3); }, CKR_FUNCTION_FAILED},
        {"object flags (set attribute)", without(&T::driver_get_object_flags),
         [](auto f, auto h) {
             // The same missing flags entry as in the destroy case: a label write also gives
             // CKR_FUNCTION_FAILED, not the CKR_FUNCTION_NOT_SUPPORTED of a missing set-attribute
             // entry.
             CK_ATTRIBUTE a{CKA_LABEL, buffer, 1};
             return f->C_SetAttributeValue(h, 3, &a, 1);
         },
         CKR_FUNCTION_FAILED},
        {"set attribute", without(&T::driver_set_attribute_value),
         [](auto f, auto h) {
             // Like the destroy case, this one scripts flags for object 3, so the call goes on to
             // the removed set-attribute entry, whose absence reads as CKR_FUNCTION_NOT_SUPPORTED.
             fake().object_flags_of[3] = 0x4;
             CK_ATTRIBUTE a{CKA_LABEL, buffer, 1};
             return f->C_SetAttributeValue(h, 3, &a, 1);
         },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"get attribute", without(&T::driver_get_attribute_value),
         [](auto f, auto h) {
             // A null value with length 0 asks only for the size, yet the missing read entry still
             // gives CKR_FUNCTION_NOT_SUPPORTED.
             CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
             return f->C_GetAttributeValue(h, 3, &a, 1);
         },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"get attribute (search)", without(&T::driver_get_attribute_value),
         [](auto f, auto h) {
             // A search template needs attributes read for matching, so the missing read entry
             // fails the search init with CKR_FUNCTION_FAILED; the empty search in the next case
             // still gives CKR_OK.
             CK_ATTRIBUTE a{CKA_LABEL, buffer, 1};
             return f->C_FindObjectsInit(h, &a, 1);
         },
         CKR_FUNCTION_FAILED},
        {"get attribute (empty search)", without(&T::driver_get_attribute_value),
         [](auto f, auto h) { return f->C_FindObjectsInit(h, nullptr, 0); }, CKR_OK},
        {"list objects", without(&T::driver_list_objects),
         [](auto f, auto h) { return f->C_FindObjectsInit(h, nullptr, 0); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"digest init", without(&T::driver_digest_init),
         [](auto f, auto h) { CK_MECHANISM m{CKM_SHA256, nullptr, 0}; return f->C_DigestInit(h, &m); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"encrypt init", without(&T::driver_encrypt_init),
         [](auto f, auto h) { CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0}; return f->C_EncryptInit(h, &m, 1); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"decrypt init", without(&T::driver_decrypt_init),
         [](auto f, auto h) { CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0}; return f->C_DecryptInit(h, &m, 1); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"sign init", without(&T::driver_sign_init),
         [](auto f, auto h) { CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0}; return f->C_SignInit(h, &m, 1); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"verify init", without(&T::driver_verify_init),
         [](auto f, auto h) { CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0}; return f->C_VerifyInit(h, &m, 1); },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"random", without(&T::driver_generate_random),
         [](auto f, auto h) { return f->C_GenerateRandom(h, buffer, 8); }, CKR_RANDOM_NO_RNG},
        {"random (seed)", without(&T::driver_generate_random),
         [](auto f, auto h) { return f->C_SeedRandom(h, buffer, 8); }, CKR_RANDOM_NO_RNG},
        {"vendor query", without(&T::driver_vendor_query),
         [](auto, auto) { CK_ULONG n = 0; return C_VendorQuery(first_slot, 16, nullptr, &n); },
         CKR_FUNCTION_FAILED},
        {"vendor request", without(&T::driver_vendor_request),
         [](auto, auto) { return C_VendorRequest(first_slot, 3, buffer, 1); }, CKR_FUNCTION_FAILED},
    };
}

// Each pass initialises, opens h, removes one entry, makes the call and then finalises, so the
// next pass can initialise again. TearDown's final C_Finalize then meets an uninitialised module,
// and its result is ignored.
TEST_F(core_test, absent_entries_give_their_codes) {
    for (const absent_case& c : absent_cases()) {
        // Names the failing case in the gtest output, since all cases share one test.
        SCOPED_TRACE(c.name);
        reset_fake();
        initialize();
        const CK_SESSION_HANDLE h = open();
        // Removed after open(), so the session opens through the full table.
        c.remove(fake().table);
        EXPECT_EQ(c.call(f, h), c.expected);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

// One module and one session serve all five cases; only the fake is reset between them.
TEST_F(core_test, absent_create_entries_fail_the_creation) {
    const CK_ULONG rsa = CKK_RSA, ec = CKK_EC;
    struct create_case {
        std::function<void(driver_table&)> remove;
        CK_OBJECT_CLASS cls;
        CK_ULONG key_type;
    };
    const std::vector<create_case> cases = {
        {without(&driver_table::driver_create_certificate), CKO_CERTIFICATE, 0},
        {without(&driver_table::driver_create_rsa_public_key), CKO_PUBLIC_KEY, rsa},
        {without(&driver_table::driver_create_rsa_private_key), CKO_PRIVATE_KEY, rsa},
        {without(&driver_table::driver_create_ec_public_key), CKO_PUBLIC_KEY, ec},
        {without(&driver_table::driver_create_ec_private_key), CKO_PRIVATE_KEY, ec},
    };
    initialize();
    const CK_SESSION_HANDLE h = open();
    for (const create_case& c : cases) {
        reset_fake();
        c.remove(fake().table);
        // Every case carries the attributes of every object kind, so only CKA_CLASS and
        // CKA_KEY_TYPE decide which creation entry is needed; the certificate case has key type 0.
        attribute_builder t;
        t.ulong(CKA_CLASS, c.cls).ulong(CKA_KEY_TYPE, c.key_type)
            .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).bytes(CKA_VALUE, {1, 2})
            .bytes(CKA_MODULUS, {1}).bytes(CKA_PUBLIC_EXPONENT, {3}).bytes(CKA_PRIVATE_EXPONENT, {1})
            .bytes(CKA_PRIME_1, {1}).bytes(CKA_PRIME_2, {1}).bytes(CKA_EXPONENT_1, {1})
            .bytes(CKA_EXPONENT_2, {1}).bytes(CKA_COEFFICIENT, {1})
            .bytes(CKA_EC_PARAMS, {6}).bytes(CKA_EC_POINT, {4});
        CK_OBJECT_HANDLE o = 0;
        // Streams the class, so a failure names its case.
        EXPECT_EQ(f->C_CreateObject(h, t.data(), t.size(), &o), CKR_FUNCTION_FAILED) << c.cls;
    }
}

// With neither the open entry nor the token-info entry, token info is refused, but the slot still
// reports a token present.
TEST_F(core_test, absent_open_leaves_the_slot_flags_alone) {
    fake().table.driver_open_token = nullptr;
    fake().table.driver_get_token_info = nullptr;
    initialize();
    CK_TOKEN_INFO info;
    EXPECT_EQ(f->C_GetTokenInfo(first_slot, &info), CKR_FUNCTION_NOT_SUPPORTED);
    CK_SLOT_INFO slot;
    ASSERT_EQ(f->C_GetSlotInfo(first_slot, &slot), CKR_OK);
    EXPECT_NE(slot.flags & CKF_TOKEN_PRESENT, 0u);
}

TEST_F(core_test, absent_token_info_only_leaves_write_protection_clear) {
    fake().table.driver_get_token_info = nullptr;
    initialize();
    CK_MECHANISM_INFO info;
    EXPECT_EQ(f->C_GetMechanismInfo(first_slot, CKM_SHA256, &info), CKR_OK);
    // initialize() cleared the call log, so this one open happened during C_GetMechanismInfo.
    EXPECT_EQ(calls_to("open_token"), 1u);
    // Not write-protected: object creation reaches the template checks.
    const CK_SESSION_HANDLE h = open();
    CK_ATTRIBUTE none{CKA_LABEL, nullptr, 0};
    CK_OBJECT_HANDLE o;
    // A template holding only an empty label stops at CKR_TEMPLATE_INCOMPLETE, which shows that no
    // write-protection refusal came first.
    EXPECT_EQ(f->C_CreateObject(h, &none, 1, &o), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(core_test, absent_device_session_entry_still_advances_handles) {
    // Kept so the entry can be restored after the two refused opens.
    const auto entry = fake().table.driver_open_device_session;
    fake().table.driver_open_device_session = nullptr;
    initialize();
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &h), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &h), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(calls_to("open_token"), 1u);  // the token stays open
    fake().table.driver_open_device_session = entry;
    // With the entry restored, the next open succeeds; the fixed 12 pins the handle number that
    // follows the two refused attempts.
    EXPECT_EQ(open(), 12u);
}

}  // namespace
}  // namespace kr::test
