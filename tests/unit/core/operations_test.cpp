// The operation calls and the keep-or-end rule.
#include <functional>

#include "core_fixture.h"
#include "pkcs11/operation_rules.h"

namespace kr::test {
namespace {

// One mechanism without parameters serves every init in this file. The tests script the driver's
// answers by entry name, not by mechanism.
CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
// Only the first 4 bytes are ever passed as input. Static storage leaves them zero.
CK_BYTE data[32];
// The lambdas give sizeof out (256) as the output length. The verify calls pass its first 8 bytes
// as the signature.
CK_BYTE out[256];

using call_fn = std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_BYTE* output)>;

// One row per operation call. The keep flags give the number of live driver contexts the test
// expects after the call: 1 if kept, 0 if ended.
struct operation_call_case {
    const char* entry;  // driver entry whose result is scripted
    const char* init;   // which operation it belongs to
    call_fn call;
    bool has_output;
    // Expected: does the operation stay after CKR_OK with an output buffer,
    // after CKR_OK with a NULL output, after CKR_BUFFER_TOO_SMALL?
    bool keep_ok, keep_query, keep_too_small;
};

// Maps an operation name to its init call, with key handle 2 for every keyed operation. Any
// unmatched name, "verify" included, falls through to C_VerifyInit.
CK_RV start(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, const std::string& kind) {
    if (kind == "digest") return f->C_DigestInit(h, &mechanism);
    if (kind == "encrypt") return f->C_EncryptInit(h, &mechanism, 2);
    if (kind == "decrypt") return f->C_DecryptInit(h, &mechanism, 2);
    if (kind == "sign") return f->C_SignInit(h, &mechanism, 2);
    return f->C_VerifyInit(h, &mechanism, 2);
}

// Fifteen rows: five operations with their single-part, update and final calls. Single-part and
// final calls with output end on CKR_OK with a buffer, but stay after a NULL-output length query
// or CKR_BUFFER_TOO_SMALL so the caller can retry. Digest, sign and verify updates take no output,
// so only CKR_OK keeps them. The verify single-part and final calls end on every result.
std::vector<operation_call_case> operation_call_cases() {
    return {
        {"digest", "digest", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_Digest(h, data, 4, o, &n); }, true, false, true, true},
        {"digest_update", "digest", [](auto f, auto h, auto) { return f->C_DigestUpdate(h, data, 4); }, false, true, true, false},
        {"digest_final", "digest", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_DigestFinal(h, o, &n); }, true, false, true, true},
        {"encrypt", "encrypt", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_Encrypt(h, data, 4, o, &n); }, true, false, true, true},
        {"encrypt_update", "encrypt", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_EncryptUpdate(h, data, 4, o, &n); }, true, true, true, true},
        {"encrypt_final", "encrypt", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_EncryptFinal(h, o, &n); }, true, false, true, true},
        {"decrypt", "decrypt", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_Decrypt(h, data, 4, o, &n); }, true, false, true, true},
        {"decrypt_update", "decrypt", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_DecryptUpdate(h, data, 4, o, &n); }, true, true, true, true},
        {"decrypt_final", "decrypt", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_DecryptFinal(h, o, &n); }, true, false, true, true},
        {"sign", "sign", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_Sign(h, data, 4, o, &n); }, true, false, true, true},
        {"sign_update", "sign", [](auto f, auto h, auto) { return f->C_SignUpdate(h, data, 4); }, false, true, true, false},
        {"sign_final", "sign", [](auto f, auto h, auto o) { CK_ULONG n = sizeof out; return f->C_SignFinal(h, o, &n); }, true, false, true, true},
        {"verify", "verify", [](auto f, auto h, auto) { return f->C_Verify(h, data, 4, out, 8); }, false, false, false, false},
        {"verify_update", "verify", [](auto f, auto h, auto) { return f->C_VerifyUpdate(h, data, 4); }, false, true, true, false},
        {"verify_final", "verify", [](auto f, auto h, auto) { return f->C_VerifyFinal(h, out, 8); }, false, false, false, false},
    };
}

// Each row runs through its variants. Each variant starts a fresh operation, scripts the driver
// result, makes the call and checks whether the operation survived. It then closes the session so
// the next variant starts clean.
TEST_F(core_test, keep_or_end_rule) {
    initialize();
    CK_SESSION_HANDLE h = open();
    for (const operation_call_case& c : operation_call_cases()) {
        struct variant {
            CK_RV result;
            bool null_output;
            bool expected_active;
        };
        // Device errors, an invalid signature and bad arguments end the operation for every call.
        // The CKR_ARGUMENTS_BAD variant uses a NULL output pointer, which the lambdas without
        // output ignore.
        std::vector<variant> variants = {
            {CKR_OK, false, c.keep_ok},
            {CKR_BUFFER_TOO_SMALL, false, c.keep_too_small},
            {CKR_DEVICE_ERROR, false, false},
            {CKR_SIGNATURE_INVALID, false, false},
            {CKR_ARGUMENTS_BAD, true, false},
        };
        // Only calls that write output get the NULL-output variants. For them a NULL buffer with
        // CKR_OK is a length query and follows keep_query.
        if (c.has_output) {
            variants.push_back({CKR_OK, true, c.keep_query});
            variants.push_back({CKR_BUFFER_TOO_SMALL, true, c.keep_too_small});
        }
        for (const variant& v : variants) {
            SCOPED_TRACE(std::string(c.entry) + " result " + std::to_string(v.result) +
                         (v.null_output ? " NULL output" : " with output"));
            // This init must succeed, which holds only if the previous variant's operation was
            // ended by the close below.
            ASSERT_EQ(start(f, h, c.init), CKR_OK);
            fake().results[c.entry] = v.result;
            // The core hands the scripted driver result back unchanged in every variant.
            EXPECT_EQ(c.call(f, h, v.null_output ? nullptr : out), v.result);
            // contexts_alive counts driver contexts not yet released. A kept operation holds
            // exactly one.
            EXPECT_EQ(fake().contexts_alive, v.expected_active ? 1 : 0);
            // A new init tells the same from outside.
            EXPECT_EQ(start(f, h, c.init), v.expected_active ? CKR_OPERATION_ACTIVE : CKR_OK);
            ASSERT_EQ(f->C_CloseSession(h), CKR_OK);  // ends whatever is left
            EXPECT_EQ(fake().contexts_alive, 0);
            // Scripted results are cleared so they cannot hit the next variant's init. A new
            // session is opened because handles are never reused.
            fake().results.clear();
            h = open();
        }
    }
}

// rule_for picks one table row per call. Each check samples a different operation. The
// static_assert pins the table at 15 rows at compile time, matching the 15 cases above.
TEST(operation_rules, table_rows_follow_the_call_order) {
    EXPECT_EQ(rule_for(operation_call::digest_final).kind, operation_digest);
    EXPECT_EQ(rule_for(operation_call::encrypt_update).kind, operation_encrypt);
    EXPECT_EQ(rule_for(operation_call::decrypt).kind, operation_decrypt);
    EXPECT_EQ(rule_for(operation_call::sign_update).kind, operation_sign);
    EXPECT_EQ(rule_for(operation_call::verify_final).kind, operation_verify);
    static_assert(operation_rules.size() == 15);
}

// A call with no init answers CKR_OPERATION_NOT_INITIALIZED. An unknown handle such as 99 is
// refused as invalid.
TEST_F(core_test, calls_without_or_with_another_operation) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    CK_ULONG n = sizeof out;
    EXPECT_EQ(f->C_EncryptFinal(h, out, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Decrypt(h, data, 4, out, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_VerifyUpdate(h, data, 4), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Sign(99, data, 4, out, &n), CKR_SESSION_HANDLE_INVALID);

    ASSERT_EQ(f->C_SignInit(h, &mechanism, 2), CKR_OK);
    // While sign is active, another init or another operation's call answers CKR_OPERATION_ACTIVE.
    // It never reaches the driver (no "digest" call) and leaves sign running.
    EXPECT_EQ(f->C_DigestInit(h, &mechanism), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(f->C_Digest(h, data, 4, out, &n), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(f->C_VerifyFinal(h, out, 8), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(fake().contexts_alive, 1);  // the sign operation goes on
    EXPECT_EQ(calls_to("digest"), 0u);
    EXPECT_EQ(f->C_Sign(h, data, 4, out, &n), CKR_OK);
    // The successful single-part sign with a buffer ended the operation, so repeating it finds
    // none.
    EXPECT_EQ(f->C_Sign(h, data, 4, out, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(core_test, failed_init_leaves_no_operation) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    fake().results["sign_init"] = CKR_MECHANISM_INVALID;
    EXPECT_EQ(f->C_SignInit(h, &mechanism, 2), CKR_MECHANISM_INVALID);
    // The refused sign init left nothing active, so a digest init is accepted.
    EXPECT_EQ(f->C_DigestInit(h, &mechanism), CKR_OK);
    EXPECT_EQ(f->C_SignInit(99, &mechanism, 2), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(core_test, an_absent_operation_entry_ends_the_operation) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(f->C_SignInit(h, &mechanism, 2), CKR_OK);
    // With the driver's sign entry gone, the call answers CKR_FUNCTION_NOT_SUPPORTED. The
    // operation is still ended and its context released, so a new init succeeds.
    fake().table.driver_sign = nullptr;
    CK_ULONG n = sizeof out;
    EXPECT_EQ(f->C_Sign(h, data, 4, out, &n), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(fake().contexts_alive, 0);
    EXPECT_EQ(f->C_SignInit(h, &mechanism, 2), CKR_OK);
}

TEST_F(core_test, operations_are_per_session) {
    initialize();
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    ASSERT_EQ(f->C_SignInit(a, &mechanism, 2), CKR_OK);
    EXPECT_EQ(f->C_SignInit(b, &mechanism, 2), CKR_OK);
    fake().results["sign_update"] = CKR_DEVICE_ERROR;
    // The device error ends only b's operation. The one context left is a's, which still finishes
    // with CKR_OK.
    EXPECT_EQ(f->C_SignUpdate(b, data, 4), CKR_DEVICE_ERROR);
    EXPECT_EQ(fake().contexts_alive, 1);
    CK_ULONG n = sizeof out;
    EXPECT_EQ(f->C_SignFinal(b, out, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_SignFinal(a, out, &n), CKR_OK);
}

TEST_F(core_test, closing_or_finalising_destroys_active_operations) {
    initialize();
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    ASSERT_EQ(f->C_DigestInit(a, &mechanism), CKR_OK);
    ASSERT_EQ(f->C_VerifyInit(b, &mechanism, 2), CKR_OK);
    EXPECT_EQ(fake().contexts_alive, 2);
    // Closing one session releases only its context. C_Finalize then releases those of every
    // remaining session.
    EXPECT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(fake().contexts_alive, 1);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(fake().contexts_alive, 0);
}

TEST_F(core_test, random_functions) {
    initialize();
    const CK_SESSION_HANDLE h = open(ro_flags);
    CK_BYTE seed[4] = {};
    // A NULL seed with a nonzero length is refused before the handle matters. Seeding never
    // reaches the driver, even with NULL and length 0.
    EXPECT_EQ(f->C_SeedRandom(h, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SeedRandom(99, seed, 4), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_SeedRandom(h, seed, 4), CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(f->C_SeedRandom(h, nullptr, 0), CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(calls_to("generate_random"), 0u);

    EXPECT_EQ(f->C_GenerateRandom(h, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GenerateRandom(99, seed, 4), CKR_SESSION_HANDLE_INVALID);
    // Random generation with an active sign operation still reaches the driver. Its error is
    // returned without touching the operation.
    ASSERT_EQ(f->C_SignInit(h, &mechanism, 2), CKR_OK);
    fake().results["generate_random"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(f->C_GenerateRandom(h, seed, 4), CKR_DEVICE_ERROR);
    EXPECT_EQ(fake().contexts_alive, 1);  // the operation is untouched
}

}  // namespace
}  // namespace kr::test
