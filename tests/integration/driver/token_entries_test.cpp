/*
 * Integration tests for the driver's token entry points on an emulated token. They cover token
 * information built from the status record, PIN-state flags, login, logout and PIN changes, token
 * initialisation and factory reset, random generation, vendor queries, and the results of refused
 * openings. The helpers field and logout turn fixed-width text fields and the logout entry's two
 * outputs into values that compare in one expectation. The last test builds its own faulted
 * in-process token for each case instead of using the fixture.
 */
#include <cstring>
#include <string>

#include "driver/random_entry.h"
#include "driver/vendor_entries.h"
#include "emulated_token.h"

namespace kr::driver_it {
namespace {

// Copies exactly width bytes, padding included and without stopping at a null, so a comparison
// covers the whole blank-padded field.
std::string field(const CK_UTF8CHAR* text, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(text), width);
}

// driver_logout and what it says of the login state afterwards.
struct logout_result {
    CK_RV rv;
    bool login_cleared;
    // Defaulted equality lets the status and the flag be checked together in one EXPECT_EQ.
    bool operator==(const logout_result&) const = default;
};

logout_result logout(token_link* link) {
    // login_cleared starts false, so it reads as not cleared unless driver_logout sets it.
    logout_result result{CKR_OK, false};
    result.rv = driver_logout(link, &result.login_cleared);
    return result;
}

using TokenEntries = EmulatedToken;

TEST_F(TokenEntries, TokenInformationFromTheStatusRecord) {
    CK_TOKEN_INFO info;
    ASSERT_EQ(driver_get_token_info(link, &info), CKR_OK);
    // The 11-character label is padded with 21 spaces to fill the 32-byte field.
    EXPECT_EQ(field(info.label, 32), "driver test" + std::string(21, ' '));
    // The 17-character manufacturer text plus 15 spaces likewise fills 32 bytes.
    EXPECT_EQ(field(info.manufacturerID, 32), "VELMO CORPORATION" + std::string(15, ' '));
    // The emulated record has no serial text: the serial query answers.
    EXPECT_EQ(field(info.serialNumber, 16), "4b52454d00000001");
    EXPECT_EQ(info.flags,
              CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 256u);
}

TEST_F(TokenEntries, PinStateReachesTheFlags) {
    open_session();
    // Three wrong user PINs in a row are enough to raise CKF_USER_PIN_COUNT_LOW.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(driver_login(link, CKU_USER, utf8("wrong-pin"), 9), CKR_PIN_INCORRECT);
    CK_TOKEN_INFO info;
    ASSERT_EQ(driver_get_token_info(link, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
    // The right PIN still logs in afterwards, so three failures have not locked it.
    EXPECT_EQ(driver_login(link, CKU_USER, utf8(user_pin), std::strlen(user_pin)), CKR_OK);
}

TEST_F(TokenEntries, LoginLogoutAndPins) {
    // With no device session open, login is refused with CKR_SESSION_CLOSED.
    EXPECT_EQ(driver_login(link, CKU_USER, utf8(user_pin), std::strlen(user_pin)),
              CKR_SESSION_CLOSED);
    open_session();
    // Logging out with nobody logged in reports CKR_USER_NOT_LOGGED_IN and clears nothing.
    EXPECT_EQ(logout(link), (logout_result{CKR_USER_NOT_LOGGED_IN, false}));
    ASSERT_EQ(driver_login(link, CKU_SO, utf8(so_pin), std::strlen(so_pin)), CKR_OK);
    // Only the security officer sets the user PIN here; the logout after it reports the SO login
    // cleared.
    ASSERT_EQ(driver_init_pin(link, utf8("fresh-pin"), 9), CKR_OK);
    ASSERT_EQ(logout(link), (logout_result{CKR_OK, true}));
    ASSERT_EQ(driver_login(link, CKU_USER, utf8("fresh-pin"), 9), CKR_OK);
    ASSERT_EQ(driver_set_pin(link, utf8("fresh-pin"), 9, utf8("newer-pin"), 9), CKR_OK);
    ASSERT_EQ(logout(link), (logout_result{CKR_OK, true}));
    // After set_pin the old PIN is refused and only the new one logs in.
    EXPECT_EQ(driver_login(link, CKU_USER, utf8("fresh-pin"), 9), CKR_PIN_INCORRECT);
    EXPECT_EQ(driver_login(link, CKU_USER, utf8("newer-pin"), 9), CKR_OK);
}

TEST_F(TokenEntries, InitialiseAndResetTheToken) {
    open_session();
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "renamed", 7);
    // The token cannot be initialised while a device session is open; closing it first lets the
    // same call through.
    EXPECT_EQ(driver_init_token(link, utf8(so_pin), std::strlen(so_pin), label),
              CKR_SESSION_EXISTS);
    driver_close_device_session(link);

    ASSERT_EQ(driver_init_token(link, utf8(so_pin), std::strlen(so_pin), label), CKR_OK);
    // Only the first 7 bytes are compared; the rest of the 32-byte label is the blank padding set
    // above.
    EXPECT_EQ(std::memcmp(link->status_record.label, "renamed", 7), 0);  // refreshed
    CK_TOKEN_INFO info;
    ASSERT_EQ(driver_get_token_info(link, &info), CKR_OK);
    // Initialising the token clears the user-PIN-initialised flag until a user PIN is set again.
    EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u);

    // A wrong SO PIN is refused; the right one resets the token and clears CKF_TOKEN_INITIALIZED.
    EXPECT_EQ(driver_factory_reset(link, utf8("wrong-pin"), 9), CKR_PIN_INCORRECT);
    ASSERT_EQ(driver_factory_reset(link, utf8(so_pin), std::strlen(so_pin)), CKR_OK);
    ASSERT_EQ(driver_get_token_info(link, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);
}

TEST_F(TokenEntries, RandomBytesInChunks) {
    std::vector<CK_BYTE> buffer(20000, 0);
    // Every scripted byte is 0x5C, so the check covers the total length and content, not the order
    // in which chunks are joined.
    token.device().script_random(std::vector<std::uint8_t>(20000, 0x5C));
    ASSERT_EQ(driver_generate_random(link, buffer.data(), buffer.size()), CKR_OK);
    EXPECT_EQ(buffer, std::vector<CK_BYTE>(20000, 0x5C));
}

TEST_F(TokenEntries, VendorQueryAndRequest) {
    CK_ULONG length = 0;
    // Selector 16 with a null buffer asks for the length, which is a 108-byte record.
    ASSERT_EQ(driver_vendor_query(link, 16, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 108u);
    std::vector<CK_BYTE> record(length);
    ASSERT_EQ(driver_vendor_query(link, 16, record.data(), &length), CKR_OK);
    EXPECT_EQ(record[0], 2);  // mode byte
    EXPECT_EQ(driver_vendor_request(link, 64, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_vendor_request(link, 0x45, nullptr, 0), CKR_ARGUMENTS_BAD);
    // A command the token reads as its query: the reply is discarded.
    CK_BYTE selector[4] = {16, 0, 0, 0};
    EXPECT_EQ(driver_vendor_request(link, 3, selector, 4), CKR_OK);
}

// Opening refusals, each on a fresh token.
TEST(TokenOpening, RefusalsGiveTheirResults) {
    // Each case names a fault, a function that sets it in the fault plan, and the result
    // driver_open_token must give.
    struct {
        const char* name;
        void (*fault)(kremu::fault_plan&);
        CK_RV expected;
    } cases[] = {
        {"busy", [](kremu::fault_plan& f) { f.busy_opens = 1; }, 0x80000002UL},
        {"denied", [](kremu::fault_plan& f) { f.denied_opens = 1; }, 0x80000001UL},
        {"bad points", [](kremu::fault_plan& f) { f.refused_key_exchange_points = 100; },
         CKR_DEVICE_ERROR},
        {"vanished", [](kremu::fault_plan& f) { f.vanish_at_transfer = 1; }, CKR_TOKEN_NOT_PRESENT},
    };
    // Each case builds its own in-process token from ready_token options with one fault set, so no
    // fault carries over to the next case.
    for (const auto& c : cases) {
        kremu::token_options options = ready_token();
        c.fault(options.faults);
        kremu::inprocess_token token(options);
        CK_ULONG slots = 0;
        // driver_slot_count must succeed before the open; its value is not checked.
        ASSERT_EQ(driver_slot_count(&slots), CKR_OK);
        token_link* link = nullptr;
        const CK_RV rv = driver_open_token(0, &link);
        if (c.expected == CKR_TOKEN_NOT_PRESENT) {
            // A device gone at the first transfer may show at opening or at the reset.
            EXPECT_TRUE(rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_ERROR) << c.name;
        } else {
            EXPECT_EQ(rv, c.expected) << c.name;
        }
        // Every refused opening must leave link null, so no half-open link reaches the caller.
        EXPECT_EQ(link, nullptr) << c.name;
    }
}

}  // namespace
}  // namespace kr::driver_it
