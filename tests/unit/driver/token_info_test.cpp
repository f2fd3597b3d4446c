/*
 * Checks how token_info_from_status_record turns a token status record, plus an optional serial
 * query reply, into a CK_TOKEN_INFO. Each test starts from sample_record, changes only the fields
 * it needs, and reads the result through info_of. info_of pre-fills the output with 0xEE, so any
 * field the converter leaves unwritten fails its comparison. Text fields are compared whole
 * through text, padding included, which checks both the blank padding and that no NUL terminators
 * are written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/token_info.h"

namespace kr {
namespace {

// Reads all N bytes of a fixed PKCS#11 text field without stopping at a NUL, so the expected
// strings must spell out every padding byte.
template <std::size_t N>
std::string text(const CK_UTF8CHAR (&field)[N]) {
    return std::string(reinterpret_cast<const char*>(field), N);
}

// Zero-fills the record field and copies at most N bytes of s, so shorter strings end in NUL bytes
// and longer ones are cut.
template <std::size_t N>
void put(std::uint8_t (&field)[N], const std::string& s) {
    std::memset(field, 0, N);
    std::memcpy(field, s.data(), std::min(N, s.size()));
}

token_status_record sample_record() {
    token_status_record r{};
    put(r.label, "alpha");
    put(r.manufacturer, "Maker");
    put(r.model, "M-16");
    put(r.serial, "SN1");
    r.hw_major = 3;
    r.hw_minor = 7;
    r.fw_major = 2;
    r.fw_minor = 9;
    return r;
}

// The serial reply defaults to null, which is the case of no query reply at all.
CK_TOKEN_INFO info_of(const token_status_record& r, const byte_buffer* serial = nullptr) {
    CK_TOKEN_INFO info;
    std::memset(&info, 0xEE, sizeof info);
    token_info_from_status_record(r, serial, &info);
    return info;
}

TEST(TokenInfo, TextsAreBlankPadded) {
    const CK_TOKEN_INFO info = info_of(sample_record());
    // label and manufacturerID are 32 bytes and model and serialNumber 16, so "alpha" takes 5 + 27
    // blanks and "M-16" takes 4 + 12; utcTime gets blanks only.
    EXPECT_EQ(text(info.label), "alpha" + std::string(27, ' '));
    EXPECT_EQ(text(info.manufacturerID), "Maker" + std::string(27, ' '));
    EXPECT_EQ(text(info.model), "M-16" + std::string(12, ' '));
    EXPECT_EQ(text(info.serialNumber), "SN1" + std::string(13, ' '));
    EXPECT_EQ(text(info.utcTime), std::string(16, ' '));
}

// With no NUL inside a record field the converter must copy all of it: 32 label bytes and 16 model
// and serial bytes.
TEST(TokenInfo, FullFieldsWithoutTerminatorAreTakenWhole) {
    token_status_record r = sample_record();
    std::memset(r.label, 'L', sizeof r.label);
    std::memset(r.model, 'm', sizeof r.model);
    std::memset(r.serial, '7', sizeof r.serial);
    const CK_TOKEN_INFO info = info_of(r);
    EXPECT_EQ(text(info.label), std::string(32, 'L'));
    EXPECT_EQ(text(info.model), std::string(16, 'm'));
    EXPECT_EQ(text(info.serialNumber), std::string(16, '7'));
}

TEST(TokenInfo, SerialFromTheQueryWhenTheRecordHasNone) {
    token_status_record r = sample_record();
    // An all-zero serial makes status_record_has_serial false, which is when the converter takes
    // the serial from the query reply instead.
    std::memset(r.serial, 0, sizeof r.serial);
    ASSERT_FALSE(status_record_has_serial(r));
    // The reply is written as two lower-case hex digits per byte and cut to the 16-byte field: 9
    // bytes give 16 digits and lose the last byte, 3 bytes give 6 digits and 10 blanks, and an
    // empty reply gives all blanks.
    struct {
        byte_buffer reply;
        std::string expected;
    } cases[] = {
        {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82}, "0a1b2c3d4e5f6071"},
        {{0x01, 0x02, 0x03}, "010203" + std::string(10, ' ')},
        {{}, std::string(16, ' ')},
    };
    for (const auto& c : cases) EXPECT_EQ(text(info_of(r, &c.reply).serialNumber), c.expected);
    // With no reply at all the serial is eight zero digits followed by blanks.
    EXPECT_EQ(text(info_of(r, nullptr).serialNumber), "00000000" + std::string(8, ' '));
}

// Every row includes CKF_RNG and CKF_LOGIN_REQUIRED; each state bit from 0x04 to 0x40 adds one
// flag, 0x80 adds none, and each final-try byte adds its flag only when it equals 1.
TEST(TokenInfo, FlagsFromTheStateBits) {
    struct {
        std::uint8_t state, so_final, user_final;
        CK_FLAGS expected;
    } cases[] = {
        {0x00, 0, 0, CKF_RNG | CKF_LOGIN_REQUIRED},
        {0x03, 0, 0, 0x40D},
        {0x04, 0, 0, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_WRITE_PROTECTED},
        {0x08, 0, 0, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_SO_PIN_LOCKED},
        {0x10, 0, 0, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_SO_PIN_COUNT_LOW},
        {0x20, 0, 0, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_LOCKED},
        {0x40, 0, 0, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_COUNT_LOW},
        {0x80, 0, 0, CKF_RNG | CKF_LOGIN_REQUIRED},  // unused bit
        {0x00, 1, 0, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_SO_PIN_FINAL_TRY},
        {0x00, 0, 1, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_FINAL_TRY},
        {0x00, 2, 2, CKF_RNG | CKF_LOGIN_REQUIRED},  // only the value 1 counts
    };
    for (const auto& c : cases) {
        token_status_record r = sample_record();
        r.state_flags = c.state;
        r.so_final_try = c.so_final;
        r.user_final_try = c.user_final;
        // The state byte is printed in hex so a failing row can be found.
        EXPECT_EQ(info_of(r).flags, c.expected) << std::hex << int(c.state);
    }
}

// Session and memory counts are reported as unavailable, the PIN length range is fixed at 4 to
// 256, and the versions are copied from the record's hw and fw bytes.
TEST(TokenInfo, CountsAndVersions) {
    const CK_TOKEN_INFO info = info_of(sample_record());
    for (CK_ULONG v : {info.ulMaxSessionCount, info.ulSessionCount, info.ulMaxRwSessionCount,
                       info.ulRwSessionCount, info.ulTotalPublicMemory, info.ulFreePublicMemory,
                       info.ulTotalPrivateMemory, info.ulFreePrivateMemory})
        EXPECT_EQ(v, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxPinLen, 256u);
    EXPECT_EQ(info.hardwareVersion.major, 3);
    EXPECT_EQ(info.hardwareVersion.minor, 7);
    EXPECT_EQ(info.firmwareVersion.major, 2);
    EXPECT_EQ(info.firmwareVersion.minor, 9);
}

}  // namespace
}  // namespace kr
