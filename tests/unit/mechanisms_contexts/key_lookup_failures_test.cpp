// The key lookup of the four key-using operation starts: a device or link
// that fails is a device error, never "no such key"; the token's refusals of
// the key keep CKR_KEY_HANDLE_INVALID.
#include <gtest/gtest.h>

#include <functional>

#include "context_harness.h"

namespace kr {
namespace {

using namespace test;

constexpr std::uint8_t device_fault = 1;      // the token's internal failure
constexpr std::uint8_t unknown_command = 7;   // -> command status 5, a device fault

// One scenario: arrange changes a freshly built token before the start, and expected is the code
// that start must give.
struct lookup_case {
    const char* name;
    std::function<void(fake_token&)> arrange;
    CK_RV expected;
};

// Replaces the token's answer to one command.
void answer(fake_token& token, std::uint8_t command, token_reply reply) {
    // Only one command is overridden. The lambda holds copies of command and reply, and it
    // replaces any earlier intercept.
    token.intercept = [command, reply](const token_request& r) -> std::optional<token_reply> {
        if (r.command == command) return reply;
        return std::nullopt;
    };
}

// These must become CKR_DEVICE_ERROR: link and device failures, a key-information reply of 3 bytes
// instead of 6, and fault statuses. Only the token's own refusals of the key give
// CKR_KEY_HANDLE_INVALID. "no such key" erases id 0, the key behind handle 1.
const lookup_case key_info_cases[] = {
    {"link already broken", [](fake_token& t) { t.link.link_broken = 1; }, CKR_DEVICE_ERROR},
    {"device unplugged", [](fake_token& t) { t.link.device.reset(); }, CKR_DEVICE_ERROR},
    {"key information of the wrong length",
     [](fake_token& t) { answer(t, command::key_info, {0, {0, 1, 2}}); }, CKR_DEVICE_ERROR},
    {"device fault", [](fake_token& t) { answer(t, command::key_info, {device_fault, {}}); },
     CKR_DEVICE_ERROR},
    {"command unknown to the device",
     [](fake_token& t) { answer(t, command::key_info, {unknown_command, {}}); },
     CKR_DEVICE_ERROR},
    {"no such key", [](fake_token& t) { t.keys.erase(0); }, CKR_KEY_HANDLE_INVALID},
    {"no such object",
     [](fake_token& t) { answer(t, command::key_info, {device_status::object_invalid, {}}); },
     CKR_KEY_HANDLE_INVALID},
    {"not visible without login",
     [](fake_token& t) { answer(t, command::key_info, {device_status::not_logged_in, {}}); },
     CKR_KEY_HANDLE_INVALID},
    {"found", [](fake_token&) {}, CKR_OK},
};

// Every case runs at each of the four starts on a fresh token, so no arrangement carries over into
// the next case.
TEST(key_lookup_failures, key_information_at_every_operation_start) {
    const struct {
        const char* name;
        init_entry entry;
        CK_MECHANISM_TYPE mechanism;
    } starts[] = {
        {"sign", driver_sign_init, CKM_SHA256_RSA_PKCS},
        {"verify", driver_verify_init, CKM_SHA256_RSA_PKCS},
        {"encrypt", driver_encrypt_init, CKM_RSA_PKCS},
        {"decrypt", driver_decrypt_init, CKM_RSA_PKCS},
    };
    for (const auto& s : starts) {
        for (const auto& c : key_info_cases) {
            // The trace names both start and case, since every case name recurs at each start.
            SCOPED_TRACE(std::string(s.name) + ": " + c.name);
            fake_token token;
            token.add_rsa_key(0, rsa_key_of_bits(1024), all_usage);
            c.arrange(token);
            // Seeded with a code no case expects, so a start that leaves rv untouched fails the
            // check.
            CK_RV rv = CKR_GENERAL_ERROR;
            start(token, s.entry, s.mechanism, 1, &rv);
            EXPECT_EQ(rv, c.expected);
        }
    }
}

// The token holds only id 0, which is handle 1. Each of these handles must be refused at every
// start.
TEST(key_lookup_failures, handles_outside_the_range_are_invalid_keys) {
    fake_token token;
    token.add_rsa_key(0, rsa_key_of_bits(1024), all_usage);
    for (init_entry entry : {driver_sign_init, driver_verify_init, driver_encrypt_init,
                             driver_decrypt_init}) {
        for (CK_OBJECT_HANDLE handle : {CK_OBJECT_HANDLE{0}, CK_OBJECT_HANDLE{0x10001},
                                        CK_OBJECT_HANDLE{0x80000000}, ~CK_OBJECT_HANDLE{0}}) {
            CK_RV rv = CKR_OK;
            start(token, entry, CKM_RSA_PKCS, handle, &rv);
            EXPECT_EQ(rv, CKR_KEY_HANDLE_INVALID) << handle;
        }
    }
    // Not even a key-information read may reach the token for such handles.
    EXPECT_TRUE(token.requests.empty());
}

// A PSS start also reads the key's record, and failures of that read are mapped like those of key
// information.
TEST(key_lookup_failures, modulus_read_of_a_pss_key) {
    const lookup_case cases[] = {
        {"device fault", [](fake_token& t) { answer(t, command::read_object, {device_fault, {}}); },
         CKR_DEVICE_ERROR},
        {"record that does not parse",
         [](fake_token& t) { answer(t, command::read_object, {0, {3, 0}}); }, CKR_DEVICE_ERROR},
        {"no such object",
         [](fake_token& t) {
             answer(t, command::read_object, {device_status::object_invalid, {}});
         },
         CKR_KEY_HANDLE_INVALID},
        {"not visible without login",
         [](fake_token& t) {
             answer(t, command::read_object, {device_status::not_logged_in, {}});
         },
         CKR_KEY_HANDLE_INVALID},
        {"no modulus item", [](fake_token& t) { t.keys[0].first_item_tag = std::nullopt; },
         CKR_KEY_HANDLE_INVALID},
        {"modulus read", [](fake_token&) {}, CKR_OK},
    };
    // SHA-256 with a 32-byte salt fits a 1024-bit key, which allows at most 128 - 32 - 2 = 94 salt
    // bytes, so the "modulus read" case can succeed.
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    for (init_entry entry : {driver_sign_init, driver_verify_init}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fake_token token;
            token.add_rsa_key(0, rsa_key_of_bits(1024), all_usage);
            c.arrange(token);
            CK_RV rv = CKR_GENERAL_ERROR;
            start(token, entry, CKM_SHA256_RSA_PKCS_PSS, 1, &rv, &params, sizeof params);
            EXPECT_EQ(rv, c.expected);
        }
    }
}

}  // namespace
}  // namespace kr
