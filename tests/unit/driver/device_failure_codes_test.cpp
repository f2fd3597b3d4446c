// A device or link that fails is reported as a device failure, never as an
// answer about the token (no token, stale flags as if current, a made-up
// serial); a token's own refusals keep their codes.
#include <cstring>
#include <functional>
#include <string>

#include "driver/device_session_entries.h"
#include "driver/token_admin_entries.h"
#include "driver/token_entries.h"
#include "scripted_token.h"

namespace kr::driver_test {
namespace {

constexpr std::uint8_t device_fault = 1;       // -> CKR_DEVICE_ERROR
constexpr std::uint8_t session_invalid = 11;   // -> CKR_GENERAL_ERROR
constexpr std::uint8_t session_limit = 12;     // -> CKR_GENERAL_ERROR

CK_UTF8CHAR pin_bytes[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
CK_UTF8CHAR label32[32] = {'L', 'A', 'B', 'E', 'L'};

bytes record_with_flags(std::uint8_t state_flags) {
    bytes record(108, 0);
    record[1] = state_flags;
    return record;
}

std::string serial_of(const CK_TOKEN_INFO& info) {
    return std::string(reinterpret_cast<const char*>(info.serialNumber), 16);
}

using DeviceFailureCodes = ScriptedTokenTest;

TEST_F(DeviceFailureCodes, DeviceSessionOpen) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        CK_RV expected;
    } cases[] = {
        {"no reply: the device is gone", [] {}, CKR_DEVICE_ERROR},
        {"link already broken", [this] { link.link_broken = 1; }, CKR_DEVICE_ERROR},
        {"malformed reply (15-byte identifier)", [this] { script_ok(bytes(15, 1)); },
         CKR_DEVICE_ERROR},
        {"device fault", [this] { script(device_fault); }, CKR_DEVICE_ERROR},
        {"no free device session", [this] { script(session_limit); }, CKR_TOKEN_NOT_PRESENT},
        {"refused otherwise", [this] { script(session_invalid); }, CKR_TOKEN_NOT_PRESENT},
        {"opened", [this] { script_ok(session_bytes()); }, CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.link_broken = 0;
        link.session_open = 0;
        device->replies.clear();
        c.arrange();
        EXPECT_EQ(driver_open_device_session(&link), c.expected);
        EXPECT_EQ(link.session_open, c.expected == CKR_OK ? 1 : 0);
    }
}

// The token information after a first good read (flags 0x03, serial "dead"),
// when the refresh meets each failure.
TEST_F(DeviceFailureCodes, TokenInfoRefresh) {
    const struct {
        const char* name;
        bool stale_before;  // a token-changing command left the record stale
        std::function<void()> arrange;
        CK_RV expected;
        CK_FLAGS flags;  // when CKR_OK
    } cases[] = {
        {"transfer fails: the device is gone", false, [] {}, CKR_DEVICE_ERROR, 0},
        {"link already broken", false, [this] { link.link_broken = 1; }, CKR_DEVICE_ERROR, 0},
        {"device fault: the last record stands", false, [this] { script(device_fault); }, CKR_OK,
         0x40D},
        {"record of the wrong length: the last record stands", false,
         [this] { script_ok(bytes(107, 0xFF)); }, CKR_OK, 0x40D},
        {"stale record, device fault", true, [this] { script(device_fault); }, CKR_DEVICE_ERROR,
         0},
        {"stale record, refusal", true, [this] { script(session_limit); }, CKR_GENERAL_ERROR, 0},
        {"stale record, wrong length", true, [this] { script_ok(bytes(107, 0xFF)); },
         CKR_DEVICE_ERROR, 0},
        {"stale record read again", true, [this] { script_ok(record_with_flags(0x07)); }, CKR_OK,
         0x40D | CKF_WRITE_PROTECTED},
        {"fresh record", false, [this] { script_ok(record_with_flags(0x01)); }, CKR_OK, 0x405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link.link_broken = 0;
        link.status_record_stale = 0;
        link.serial_reply.reset();
        device->replies.clear();
        script_ok(record_with_flags(0x03));
        script_ok({0xDE, 0xAD});
        CK_TOKEN_INFO info{};
        ASSERT_EQ(driver_get_token_info(&link, &info), CKR_OK);
        link.status_record_stale = c.stale_before ? 1 : 0;

        c.arrange();
        std::memset(&info, 0, sizeof info);
        const std::size_t sent = frames_sent();
        EXPECT_EQ(driver_get_token_info(&link, &info), c.expected);
        EXPECT_LE(frames_sent(), sent + 1);  // the serial is not asked again
        if (c.expected == CKR_OK) {
            EXPECT_EQ(info.flags, c.flags);
            EXPECT_EQ(serial_of(info), "dead" + std::string(12, ' '));
        }
    }
}

TEST_F(DeviceFailureCodes, SerialIsTheOneTheTokenGave) {
    CK_TOKEN_INFO info{};
    // The token has not answered the serial query yet: zeros.
    script_ok(record_with_flags(0));
    script(device_fault);
    ASSERT_EQ(driver_get_token_info(&link, &info), CKR_OK);
    EXPECT_EQ(serial_of(info), "00000000" + std::string(8, ' '));
    // Once it has, its answer stays, whatever later queries would say.
    script_ok(record_with_flags(0));
    script_ok({0x01, 0x02, 0x03});
    ASSERT_EQ(driver_get_token_info(&link, &info), CKR_OK);
    EXPECT_EQ(serial_of(info), "010203" + std::string(10, ' '));
    script_ok(record_with_flags(0));
    ASSERT_EQ(driver_get_token_info(&link, &info), CKR_OK);
    EXPECT_EQ(serial_of(info), "010203" + std::string(10, ' '));
    EXPECT_TRUE(device->replies.empty());
    EXPECT_EQ(last_payload(), le32(16));  // the last command was the record read
}

// Factory reset and token initialisation: the token did the work, only the
// record re-read failed.
TEST_F(DeviceFailureCodes, TokenChangedButRecordNotReread) {
    const struct {
        const char* name;
        std::function<CK_RV(token_link*)> call;
    } calls[] = {
        {"factory reset", [](token_link* l) { return driver_factory_reset(l, pin_bytes, 8); }},
        {"token initialisation",
         [](token_link* l) { return driver_init_token(l, pin_bytes, 8, label32); }},
    };
    const struct {
        const char* name;
        std::function<void()> reread;
    } rereads[] = {
        {"re-read refused", [this] { script(device_fault); }},
        {"re-read of the wrong length", [this] { script_ok(bytes(104, 0)); }},
        {"re-read lost: the link breaks", [] {}},
    };
    for (const auto& call : calls) {
        for (const auto& r : rereads) {
            SCOPED_TRACE(std::string(call.name) + ", " + r.name);
            link.link_broken = 0;
            link.status_record_stale = 0;
            device->replies.clear();
            link.status_record.state_flags = 0x00;  // before: not initialised
            script_ok();
            r.reread();
            EXPECT_EQ(call.call(&link), CKR_OK);
            EXPECT_EQ(link.status_record_stale, 1);
            // The old record is not passed off as the token's state.
            CK_TOKEN_INFO info{};
            script(session_limit);
            EXPECT_NE(driver_get_token_info(&link, &info), CKR_OK);
            // Read again successfully, it is current once more.
            if (link.link_broken == 0) {
                script_ok(record_with_flags(0x03));
                script_ok({0xAB});
                ASSERT_EQ(driver_get_token_info(&link, &info), CKR_OK);
                EXPECT_EQ(info.flags, 0x40Du);
                EXPECT_EQ(link.status_record_stale, 0);
            }
        }
    }
}

}  // namespace
}  // namespace kr::driver_test
