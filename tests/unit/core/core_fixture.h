/*
 * Each core_test starts from a reset fake driver whose table the core is pointed at, with the fork
 * hook cleared and the device-identity hook on the fake, and it fetches the function list without
 * initialising. initialize() clears the fake's call log after C_Initialize, so call counts cover
 * only what the test does next. TearDown finalises, ignoring the result because a test may already
 * have finalised, and restores the hooks. attribute_builder keeps template values alive alongside
 * the CK_ATTRIBUTE array that points into them.
 */
#pragma once
// The function list over the scripted fake driver, initialised and finalised
// around each test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_driver.h"
#include "driver/library_entries.h"
#include "pkcs11/driver_access.h"
#include "pkcs11/vendor_functions.h"

namespace kr::test {

inline constexpr CK_SLOT_ID first_slot = 12;
inline constexpr CK_FLAGS rw_flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
inline constexpr CK_FLAGS ro_flags = CKF_SERIAL_SESSION;

class core_test : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fake();
        set_driver_table_for_testing(&fake().table);
        saved_hook = after_fork_hook;
        after_fork_hook = nullptr;
        device_identity_hook = fake_device_identity;
        ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    }

    void TearDown() override {
        f->C_Finalize(nullptr);
        after_fork_hook = saved_hook;
        device_identity_hook = driver_device_identity;
        set_driver_table_for_testing(nullptr);
    }

    void initialize(CK_VOID_PTR args = nullptr) {
        ASSERT_EQ(f->C_Initialize(args), CKR_OK);
        fake().calls.clear();
    }

    CK_SESSION_HANDLE open(CK_FLAGS flags = rw_flags, CK_SLOT_ID slot = first_slot) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }

    CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE who) {
        CK_UTF8CHAR pin[] = "1234";
        return f->C_Login(h, who, pin, 4);
    }

    CK_FUNCTION_LIST_PTR f = nullptr;
    void (*saved_hook)() = nullptr;
};

// Builds attribute values that stay alive for the test.
struct attribute_builder {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::vector<CK_BYTE>> storage;

    attribute_builder& bytes(CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE> data) {
        storage.push_back(std::move(data));
        // These pointers survive later pushes: growing storage moves the inner vectors, and their
        // heap buffers stay where they are.
        attrs.push_back({type, storage.back().data(), storage.back().size()});
        return *this;
    }
    attribute_builder& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG word) {
        std::vector<CK_BYTE> raw(sizeof word);
        // Stored in native byte order as sizeof(CK_ULONG) bytes, the way a CK_ULONG attribute
        // value is laid out in memory.
        std::memcpy(raw.data(), &word, sizeof word);
        return bytes(type, raw);
    }
    attribute_builder& boolean(CK_ATTRIBUTE_TYPE type, bool on) {
        return bytes(type, {static_cast<CK_BYTE>(on ? 1 : 0)});
    }
    // Points at caller memory, which must outlive the template; a null pointer gives a length-only
    // attribute.
    attribute_builder& raw(CK_ATTRIBUTE_TYPE type, void* pointer, CK_ULONG length) {
        attrs.push_back({type, pointer, length});
        return *this;
    }
    CK_ATTRIBUTE* data() { return attrs.data(); }
    CK_ULONG size() const { return attrs.size(); }
};

}  // namespace kr::test
