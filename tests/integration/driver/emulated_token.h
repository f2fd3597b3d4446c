/*
 * Test fixture base that builds an in-process emulated token from options, then in SetUp checks
 * that the driver sees exactly one slot and opens token 0 into link. TearDown closes the device
 * session and the token only when SetUp got a link, so a failed open skips both calls. Derived
 * fixtures call open_session or login_user, which logs in with the user PIN of the ready_token
 * profile, and use view_of to point templates at bytes they keep alive.
 */
#pragma once
// The driver entries against an emulated token attached in-process: a token
// opened through driver_open_token, and helpers for sessions, logins and
// attribute templates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/object_templates.h"
#include "driver/device_session_entries.h"
#include "driver/library_entries.h"
#include "driver/token_admin_entries.h"
#include "driver/token_entries.h"
#include "inprocess_token.h"
#include "token/token_link.h"

namespace kr::driver_it {

using bytes = std::vector<std::uint8_t>;

inline constexpr const char* so_pin = "so-pin-1";
inline constexpr const char* user_pin = "user-pin-1";

inline kremu::token_options ready_token() {
    kremu::token_options options;
    options.profile = kremu::token_profile::ready(so_pin, user_pin, "driver test");
    return options;
}

inline CK_UTF8CHAR* utf8(const char* text) {
    // Const is cast away only to fit the PKCS#11 signature; callers pass string literals.
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

// The view points into b, which must outlive every use of it.
inline byte_view view_of(const bytes& b) { return {b.data(), static_cast<CK_ULONG>(b.size())}; }

class EmulatedToken : public ::testing::Test {
protected:
    // The token is built before SetUp runs, so a derived fixture chooses another profile by
    // passing its own options here.
    explicit EmulatedToken(const kremu::token_options& options = ready_token()) : token(options) {}

    void SetUp() override {
        CK_ULONG slots = 0;
        ASSERT_EQ(driver_slot_count(&slots), CKR_OK);
        ASSERT_EQ(slots, 1u);
        ASSERT_EQ(driver_open_token(0, &link), CKR_OK);
        ASSERT_NE(link, nullptr);
    }

    void TearDown() override {
        if (link == nullptr) return;
        // Called even when the test never opened a device session.
        driver_close_device_session(link);
        driver_close_token(link);
    }

    void open_session() { ASSERT_EQ(driver_open_device_session(link), CKR_OK); }

    void login_user() {
        open_session();
        ASSERT_EQ(driver_login(link, CKU_USER, utf8(user_pin), std::strlen(user_pin)), CKR_OK);
    }

    // One attribute read back whole (length query, then the value).
    CK_RV read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bytes& value);

    kremu::inprocess_token token;
    token_link* link = nullptr;
};

}  // namespace kr::driver_it
