// Slots, token information and mechanisms through the function list, and
// what an application sees when opening the token fails or its link breaks.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu_usb_enumerator.h"
#include "module_on_token.h"
#include "token/device_manager.h"

namespace kr::pkcs11_it {
namespace {

// Checks, through a module loaded over an emulated token, the slot and token information, the
// mechanism table, and what each PKCS#11 call returns when opening the token fails or its link
// breaks afterwards. Most tests start a fresh module_on_token, inject one fault through
// emu().faults() or a replaced enumerator, then compare return codes, slot flags, the listed
// slots, device sessions and the transfer count with fixed expectations. A transfer count taken
// before some calls and compared after them shows which calls reach the token. link_state_device
// and link_state_enumerator wrap the emulator's USB classes so the link-state query of a reset
// meets a chosen state, and report_link_state installs them through the device manager's test
// hook. The two constants are the results expected when the emulator refuses an open as denied or
// as busy.
constexpr CK_RV access_denied_rv = 0x80000001UL;
constexpr CK_RV busy_rv = 0x80000002UL;

// With one ready token, first_slot is the only present slot, and its description, manufacturer,
// flags and versions are checked field by field.
TEST(slots, one_slot_per_token_with_fixed_information_and_no_token_traffic) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    EXPECT_EQ(module.listed_slots(CK_TRUE), std::vector<CK_SLOT_ID>{first_slot});

    CK_SLOT_INFO info{};
    ASSERT_EQ(module.p11->C_GetSlotInfo(first_slot, &info), CKR_OK);
    EXPECT_EQ(text(info.slotDescription, 64), padded("KIRVA DADA", 64));
    EXPECT_EQ(text(info.manufacturerID, 32), padded("VELMO CORPORATION", 32));
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_HW_SLOT);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(info.firmwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
    // Listing and describing the slot must not open the token.
    EXPECT_EQ(module.transfers(), 0u);

    // Only first_slot exists, so its neighbour is refused, and 0 is refused too, so slot ids do
    // not start at zero.
    EXPECT_EQ(module.p11->C_GetSlotInfo(first_slot + 1, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(module.p11->C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);
}

TEST(slots, two_tokens_are_two_slots_that_open_independently) {
    kremu::token_options second = ready_token();
    second.profile.label = "second";
    module_on_token module{std::vector<kremu::token_options>{ready_token(), second}};
    ASSERT_TRUE(module.initialized);
    CK_SLOT_ID slots[4];
    CK_ULONG count = 1;
    // A capacity of 1 is too small for two slots: the call refuses and writes the needed count, 2,
    // back into count.
    EXPECT_EQ(module.p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    // Give the real capacity, 4, before asking again.
    count = std::size(slots);
    ASSERT_EQ(module.p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(slots[1], first_slot + 1);

    // Only device 0 refuses its next open; the second token is untouched, so each slot opens its
    // own device.
    module.token.device(0).faults().busy_opens = 1;
    CK_TOKEN_INFO info{};
    // The busy refusal of slot 0 does not stop slot 1 from opening and reporting its own label.
    EXPECT_EQ(module.token_info(info, slots[0]), busy_rv);
    ASSERT_EQ(module.token_info(info, slots[1]), CKR_OK);
    EXPECT_EQ(text(info.label, 32), padded("second", 32));
    // After the failed open slot 0 loses CKF_TOKEN_PRESENT while slot 1 keeps it, so the
    // present-only list shrinks to slot 1.
    EXPECT_EQ(module.slot_flags(slots[0]), CKF_HW_SLOT);
    EXPECT_EQ(module.slot_flags(slots[1]), CKF_TOKEN_PRESENT | CKF_HW_SLOT);
    EXPECT_EQ(module.listed_slots(CK_TRUE), std::vector<CK_SLOT_ID>{slots[1]});
}

// One row of the token-information table: profile edits the ready profile before the module
// starts, and label and flags are what C_GetTokenInfo must then report.
struct token_info_case {
    const char* name;
    std::function<void(kremu::token_profile&)> profile;
    std::string label;
    CK_FLAGS flags;
};

TEST(token_information, fields_follow_the_token_status) {
    // Flags expected in every case, whatever the profile.
    const CK_FLAGS always = CKF_RNG | CKF_LOGIN_REQUIRED;
    // Each case changes one thing in the ready profile: factory fresh clears the whole profile, so
    // no label and neither initialised flag; a 32-byte label fills the field exactly with no
    // padding left.
    const token_info_case cases[] = {
        {"ready", [](kremu::token_profile&) {}, token_label,
         always | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED},
        {"factory fresh", [](kremu::token_profile& p) { p = {}; }, "", always},
        {"no user pin", [](kremu::token_profile& p) { p.user_pin.reset(); }, token_label,
         always | CKF_TOKEN_INITIALIZED},
        {"write protected", [](kremu::token_profile& p) { p.write_protected = true; }, token_label,
         always | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED},
        {"label of 32 bytes", [](kremu::token_profile& p) { p.label = std::string(32, 'L'); },
         std::string(32, 'L'), always | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kremu::token_options options = ready_token();
        c.profile(options.profile);
        // The same serial in every case keeps the expected text fixed: eight bytes become sixteen
        // lowercase hex digits, 0x0A giving "0a", 0x1B giving "1b" and so on.
        options.profile.serial = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71};
        module_on_token module{options};
        ASSERT_TRUE(module.initialized);

        CK_TOKEN_INFO info{};
        ASSERT_EQ(module.token_info(info), CKR_OK);
        EXPECT_EQ(text(info.label, 32), padded(c.label, 32));
        EXPECT_EQ(text(info.manufacturerID, 32), padded("VELMO CORPORATION", 32));
        EXPECT_EQ(text(info.model, 16), padded("KIRVA DADA", 16));
        // The token's record has no serial text: the serial query answers.
        EXPECT_EQ(text(info.serialNumber, 16), "0a1b2c3d4e5f6071");
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.ulMinPinLen, 4u);
        EXPECT_EQ(info.ulMaxPinLen, 256u);
        // None of the session counts or memory sizes is reported: all eight fields must be
        // CK_UNAVAILABLE_INFORMATION.
        for (CK_ULONG count : {info.ulMaxSessionCount, info.ulSessionCount, info.ulMaxRwSessionCount,
                               info.ulRwSessionCount, info.ulTotalPublicMemory,
                               info.ulFreePublicMemory, info.ulTotalPrivateMemory,
                               info.ulFreePrivateMemory})
            EXPECT_EQ(count, CK_UNAVAILABLE_INFORMATION);
        // The token's versions, 1.2 and 3.4, differ from the slot's fixed 1.0 and 1.0.
        EXPECT_EQ(info.hardwareVersion.major, 1);
        EXPECT_EQ(info.hardwareVersion.minor, 2);
        EXPECT_EQ(info.firmwareVersion.major, 3);
        EXPECT_EQ(info.firmwareVersion.minor, 4);
        // No time is reported: the field is sixteen spaces.
        EXPECT_EQ(text(info.utcTime, 16), std::string(16, ' '));
    }
}

// Argument and slot checks come before the token is opened.
TEST(token_information, null_arguments_and_unknown_slots_are_refused) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module.p11->C_GetTokenInfo(first_slot, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(module.p11->C_GetTokenInfo(first_slot + 1, &info), CKR_SLOT_ID_INVALID);
    // Neither refusal caused a transfer.
    EXPECT_EQ(module.transfers(), 0u);
}

TEST(token_information, failed_reads_after_opening_leave_the_last_record_in_use) {
    const struct {
        const char* name;
        kremu::reply_fault kind;
        std::uint32_t skip;  // 0: the status record; 1: the serial query after it
        bool record_kept;
        std::string serial;
    } cases[] = {
        {"status record refused", kremu::reply_fault::status, 0, true, "4b52454d00000001"},
        {"status record one byte short", kremu::reply_fault::short_reply, 0, true,
         "4b52454d00000001"},
        // The serial came with the open; it is not asked again, and the
        // refusal falls on the next record read instead.
        {"a later query refused, the serial kept", kremu::reply_fault::status, 1, false,
         "4b52454d00000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        CK_TOKEN_INFO info{};
        // The first call opens the token and stores the status record that a later failed read
        // falls back to.
        ASSERT_EQ(module.token_info(info), CKR_OK);
        // The token changes: its user PIN locks.
        module.emu().state().user_pin.tries_left = 0;
        // One fault on command 3; skip is how many command-3 replies pass untouched before it
        // strikes.
        module.emu().faults().replies.push_back({.kind = c.kind,
                                                 .command = 3,
                                                 .skip = c.skip,
                                                 .status = kremu::device_status::device_fault});
        // The failed read does not fail the call: the result stays CKR_OK.
        ASSERT_EQ(module.token_info(info), CKR_OK);
        // record_kept true means the stored record answered, so no lock shows; false means a fresh
        // record was read before the fault, so the lock shows.
        EXPECT_EQ(info.flags & CKF_USER_PIN_LOCKED, c.record_kept ? 0u : CKF_USER_PIN_LOCKED);
        EXPECT_EQ(text(info.label, 32), padded(token_label, 32));
        EXPECT_EQ(text(info.serialNumber, 16), c.serial);
        // The next read sees the token as it is.
        ASSERT_EQ(module.token_info(info), CKR_OK);
        // The fault is used up, so the fresh record shows the lock and the serial is unchanged.
        EXPECT_EQ(info.flags & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
        EXPECT_EQ(text(info.serialNumber, 16), "4b52454d00000001");
    }
}

// Expected C_GetMechanismInfo answer for one type; digests have 0 for both key sizes.
struct mechanism_row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min_key;
    CK_ULONG max_key;
    CK_FLAGS flags;
};

// Flag sets shared by many rows below.
constexpr CK_FLAGS rsa_both = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS sign_verify = CKF_HW | CKF_SIGN | CKF_VERIFY;

// The mechanisms in the order C_GetMechanismList must return them; the test compares index by
// index, so reordering rows fails it.
constexpr mechanism_row mechanisms[] = {
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_RSA_X_509, 1024, 4096, rsa_both},
    {CKM_RSA_PKCS, 1024, 4096, rsa_both},
    {CKM_SHA1_RSA_PKCS, 1024, 4096, sign_verify},
    {CKM_SHA256_RSA_PKCS, 1024, 4096, sign_verify},
    {CKM_SHA384_RSA_PKCS, 1024, 4096, sign_verify},
    {CKM_SHA512_RSA_PKCS, 1024, 4096, sign_verify},
    {CKM_RSA_PKCS_OAEP, 1024, 4096, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
    {CKM_RSA_PKCS_PSS, 1024, 4096, sign_verify},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 4096, sign_verify},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 4096, sign_verify},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 4096, sign_verify},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 4096, sign_verify},
    {CKM_ECDSA, 192, 521, sign_verify},
    {CKM_ECDSA_SHA1, 192, 521, sign_verify},
    {CKM_ECDSA_SHA256, 192, 521, sign_verify},
    {CKM_ECDSA_SHA384, 192, 521, sign_verify},
    {CKM_ECDSA_SHA512, 192, 521, sign_verify},
};

using mechanisms_test = token_test;

// The size query with a null list opens the token; every later call here must be answered without
// it.
TEST_F(mechanisms_test, list_and_information_of_the_21_mechanisms) {
    CK_ULONG count = 0;
    // A null list asks only for the count, which must equal the 21 table rows.
    ASSERT_EQ(p11()->C_GetMechanismList(first_slot, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, std::size(mechanisms));
    // Opened once; the list and the information come from the module alone.
    const std::uint64_t after_open = module.transfers();

    // Twenty-one zeroed entries, but count claims 20.
    std::vector<CK_MECHANISM_TYPE> list(std::size(mechanisms), 0);
    count = list.size() - 1;
    // One entry short: the call refuses and rewrites count to 21, so the same call with the same
    // vector then succeeds.
    EXPECT_EQ(p11()->C_GetMechanismList(first_slot, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, std::size(mechanisms));
    ASSERT_EQ(p11()->C_GetMechanismList(first_slot, list.data(), &count), CKR_OK);
    ASSERT_EQ(count, std::size(mechanisms));

    // The list must follow the table row by row, and each type's info must match its row.
    for (std::size_t i = 0; i < std::size(mechanisms); ++i) {
        const mechanism_row& row = mechanisms[i];
        SCOPED_TRACE(row.type);
        EXPECT_EQ(list[i], row.type);
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(p11()->C_GetMechanismInfo(first_slot, row.type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, row.min_key);
        EXPECT_EQ(info.ulMaxKeySize, row.max_key);
        EXPECT_EQ(info.flags, row.flags);
    }

    // Filled with 7s so any write by a refused call would show.
    CK_MECHANISM_INFO untouched{7, 7, 7};
    // Types outside the table, including a key-pair generation type, are invalid even where a
    // close relative is listed.
    for (CK_MECHANISM_TYPE absent : {CKM_ECDSA_SHA224, CKM_SHA224, CKM_RSA_PKCS_KEY_PAIR_GEN})
        EXPECT_EQ(p11()->C_GetMechanismInfo(first_slot, absent, &untouched), CKR_MECHANISM_INVALID);
    EXPECT_EQ(untouched.ulMinKeySize, 7u);
    EXPECT_EQ(p11()->C_GetMechanismInfo(first_slot, CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_GetMechanismList(first_slot, list.data(), nullptr), CKR_ARGUMENTS_BAD);
    // No call after the first open reached the token.
    EXPECT_EQ(module.transfers(), after_open);
}

TEST_F(mechanisms_test, the_token_is_opened_once_and_stays_open_between_calls) {
    module.count_replies(4);  // one key exchange per opening
    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(p11()->C_GetMechanismList(first_slot, nullptr, &count), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    ASSERT_EQ(p11()->C_CloseSession(session), CKR_OK);
    ASSERT_EQ(module.token_info(info), CKR_OK);
    // Four calls, one of them a whole session, produced one key exchange, so one opening served
    // them all and closing the session left the token open.
    EXPECT_EQ(module.counted_replies(), 1u);

    // A rebuild with no session open closes it; the next use opens it afresh,
    // under the same identifier since the token stayed attached.
    ASSERT_EQ(module.rebuild_slot_list(), 1u);
    ASSERT_EQ(module.token_info(info, first_slot), CKR_OK);
    // A second key exchange shows the token was opened afresh.
    EXPECT_EQ(module.counted_replies(), 2u);
}

// Answers the link-state query of every link reset with a chosen state: the
// emulator's own state is set just before the query reaches it.
class link_state_device final : public TkUsbDevice {
public:
    // inner receives every call, token reaches the emulator's state, and state is the value to
    // report.
    link_state_device(std::unique_ptr<TkUsbDevice> inner, std::shared_ptr<kremu::shared_token> token,
                      std::uint32_t state)
        : inner_(std::move(inner)), token_(std::move(token)), state_(state) {}

    bool control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint16_t length, std::uint8_t* data) override {
        // A control transfer of type 0x21, request 0xFF arms the swap; it is still forwarded
        // unchanged.
        if (type == 0x21 && request == 0xFF) resetting_ = true;
        return inner_->control_transfer(type, request, value, index, length, data);
    }
    bool bulk_write(std::uint32_t out_index, const std::uint8_t* data, std::uint32_t length) override {
        // The query in the clear: header with code 3 and 4 bytes, selector 3.
        const bool link_state_query = length == 12 && data[5] == 3 && data[6] == 4 && data[7] == 0 &&
                                      data[8] == 3 && data[9] == 0 && data[10] == 0 && data[11] == 0;
        // Only the first matching query after each arming is affected: the flag clears, and the
        // state is written before forwarding so the emulator's answer carries it.
        if (resetting_ && link_state_query) {
            resetting_ = false;
            token_->device().state().link_state = state_;
        }
        return inner_->bulk_write(out_index, data, length);
    }

    // Every member from here on forwards unchanged to inner_.
    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    std::uint32_t out_endpoint_count() const override { return inner_->out_endpoint_count(); }
    std::uint32_t in_endpoint_count() const override { return inner_->in_endpoint_count(); }
    std::uint8_t out_endpoint_address(std::uint32_t i) const override {
        return inner_->out_endpoint_address(i);
    }
    std::uint8_t in_endpoint_address(std::uint32_t i) const override {
        return inner_->in_endpoint_address(i);
    }
    bool enable_zero_length_packets(std::uint8_t a) override {
        return inner_->enable_zero_length_packets(a);
    }
    bool set_timeout(std::uint8_t a, std::uint32_t ms) override { return inner_->set_timeout(a, ms); }
    bool bulk_read(std::uint32_t i, std::uint8_t* b, std::uint32_t n, std::uint32_t* t) override {
        return inner_->bulk_read(i, b, n, t);
    }
    bool is_halted(std::uint8_t a) override { return inner_->is_halted(a); }
    bool discard_input(std::uint8_t a) override { return inner_->discard_input(a); }
    bool clear_halt(std::uint8_t a) override { return inner_->clear_halt(a); }
    bool open(libusb_device* d, std::uint8_t z) override { return inner_->open(d, z); }
    usb_open_result open_with_result(libusb_device* d, std::uint8_t z) override {
        return inner_->open_with_result(d, z);
    }
    bool get_endpoint_status(std::uint8_t a, std::uint8_t s[2]) override {
        return inner_->get_endpoint_status(a, s);
    }
    bool get_interface_status(std::uint8_t i, std::uint8_t s[2]) override {
        return inner_->get_interface_status(i, s);
    }
    bool get_device_status(std::uint8_t s[2]) override { return inner_->get_device_status(s); }
    void forget() override { inner_->forget(); }

private:
    std::unique_ptr<TkUsbDevice> inner_;
    std::shared_ptr<kremu::shared_token> token_;
    std::uint32_t state_;
    // Set by the arming control transfer, cleared by the first link-state query after it.
    bool resetting_ = false;
};

// Wraps the emulator's enumerator over the same shared token and wraps every device it opens in
// link_state_device, so every opening of the token passes through the swap.
class link_state_enumerator final : public TkUsbEnumerator {
public:
    link_state_enumerator(std::shared_ptr<kremu::shared_token> token, std::uint32_t state)
        : inner_({token}), token_(std::move(token)), state_(state) {
        // Scan at once so the device is listed before the first call asks for it.
        inner_.scan();
    }
    bool scan() override { return inner_.scan(); }
    bool empty() const override { return inner_.empty(); }
    std::size_t device_count() const override { return inner_.device_count(); }
    std::unique_ptr<TkUsbDevice> open_device(std::size_t index) override {
        auto device = inner_.open_device(index);
        if (!device) return device;
        // A null result passes through unwrapped.
        return std::make_unique<link_state_device>(std::move(device), token_, state_);
    }
    usb_open_result open_device_with_result(std::size_t index,
                                            std::unique_ptr<TkUsbDevice>& out) override {
        const usb_open_result result = inner_.open_device_with_result(index, out);
        // Wrap only when a device came back; the inner result code is returned either way.
        if (out) out = std::make_unique<link_state_device>(std::move(out), token_, state_);
        return result;
    }
    void release_devices() override { inner_.release_devices(); }
    void forget_devices() override { inner_.forget_devices(); }
    std::optional<std::uint64_t> device_identity(std::size_t index) const override {
        return inner_.device_identity(index);
    }

private:
    kremu::emu_usb_enumerator inner_;
    std::shared_ptr<kremu::shared_token> token_;
    std::uint32_t state_;
};

// The inprocess fixture puts the libusb enumerator back when it goes.
void report_link_state(module_on_token& module, std::uint32_t state) {
    // The module's next opening of the token goes through the wrapper with the chosen state.
    device_manager_replace_enumerator_for_testing(
        std::make_unique<link_state_enumerator>(module.token.shared(), state));
}

// fault sets up the failure on a started module; expected is the result of the first
// token-information call after it.
struct open_failure_case {
    const char* name;
    std::function<void(module_on_token&)> fault;
    CK_RV expected;
    bool fault_is_one_shot;  // a later open succeeds once the fault is used up
};

TEST(token_open, failures_give_their_result_and_take_the_token_out_of_the_slot) {
    // Covers refused opens, the token vanishing, endpoints that never halt or never clear, a wrong
    // link state, and refused, short or dropped replies during the key exchange and the status
    // record read.
    const open_failure_case cases[] = {
        {"access denied", [](module_on_token& m) { m.emu().faults().denied_opens = 1; },
         access_denied_rv, true},
        {"busy", [](module_on_token& m) { m.emu().faults().busy_opens = 1; }, busy_rv, true},
        {"unplugged after the slot list was built",
         [](module_on_token& m) {
             // The token vanishes at the next transfer.
             m.emu().faults().vanish_at_transfer = m.transfers() + 1;
             // The emulator's own read uses up that transfer, so the token is already gone when
             // the module opens it, which reads as not present rather than a device error.
             m.emu().bulk_in(64);  // the token notices at its next transfer
         },
         CKR_TOKEN_NOT_PRESENT, false},
        {"unplugged during the link reset",
         [](module_on_token& m) { m.emu().faults().vanish_at_transfer = m.transfers() + 1; },
         CKR_DEVICE_ERROR, false},
        {"endpoints never halt", [](module_on_token& m) { m.emu().faults().never_halt = true; },
         CKR_DEVICE_ERROR, false},
        {"halts never clear", [](module_on_token& m) { m.emu().faults().never_clear = true; },
         CKR_DEVICE_ERROR, false},
        {"link state 2 after the reset", [](module_on_token& m) { report_link_state(m, 2); },
         CKR_DEVICE_ERROR, false},
        {"link state 0 after the reset", [](module_on_token& m) { report_link_state(m, 0); },
         CKR_DEVICE_ERROR, false},
        {"link-state query refused",
         [](module_on_token& m) { m.answer_with_status(3, 0, kremu::device_status::device_fault); },
         CKR_DEVICE_ERROR, true},
        {"ten key exchanges refused",
         [](module_on_token& m) { m.emu().faults().refused_key_exchange_points = 10; },
         CKR_DEVICE_ERROR, true},
        {"status record refused",  // the second query of the opening
         [](module_on_token& m) { m.answer_with_status(3, 1, kremu::device_status::device_fault); },
         CKR_DEVICE_ERROR, true},
        {"key exchange reply one byte short",
         [](module_on_token& m) {
             m.emu().faults().replies.push_back({.kind = kremu::reply_fault::short_reply, .command = 4});
         },
         CKR_DEVICE_ERROR, true},
        {"status record never comes",
         [](module_on_token& m) {
             m.emu().faults().replies.push_back(
                 {.kind = kremu::reply_fault::drop, .command = 3, .skip = 1});
         },
         CKR_DEVICE_ERROR, true},
        {"status record one byte short",
         [](module_on_token& m) {
             m.emu().faults().replies.push_back(
                 {.kind = kremu::reply_fault::short_reply, .command = 3, .skip = 1});
         },
         CKR_DEVICE_ERROR, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        // The fault is set after initialisation, so the slot list was built with the token
        // present.
        c.fault(module);

        CK_TOKEN_INFO info{};
        EXPECT_EQ(module.token_info(info), c.expected);
        // A failed open removes CKF_TOKEN_PRESENT: the slot is listed only when all slots are
        // asked for, and no device session is left open.
        EXPECT_EQ(module.slot_flags(), CKF_HW_SLOT);
        EXPECT_TRUE(module.listed_slots(CK_TRUE).empty());
        EXPECT_EQ(module.listed_slots(CK_FALSE), std::vector<CK_SLOT_ID>{first_slot});
        EXPECT_EQ(module.device_sessions(), 0u);
        // Faults that last stop the case here.
        if (!c.fault_is_one_shot) continue;

        // The next call tries again; the slot shows the token only after a rebuild.
        ASSERT_EQ(module.token_info(info), CKR_OK);
        // A successful open alone does not restore the present flag.
        EXPECT_EQ(module.slot_flags(), CKF_HW_SLOT);
        // Rebuilding with the token attached keeps the one slot and marks it present again.
        ASSERT_EQ(module.rebuild_slot_list(), 1u);
        EXPECT_EQ(module.slot_flags(first_slot), CKF_TOKEN_PRESENT | CKF_HW_SLOT);
    }
}

// Reporting state 1 through the wrapper lets a full open and a user login succeed, so the swap
// alone disturbs nothing.
TEST(token_open, the_link_state_stand_in_is_transparent_when_it_reports_ready) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    report_link_state(module, 1);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
}

TEST(token_open, every_call_that_opens_the_token_reports_the_refusal) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    // More refusals than the calls below can use up.
    module.emu().faults().busy_opens = 100;
    CK_FUNCTION_LIST_PTR p11 = module.p11;
    const CK_SLOT_ID slot = first_slot;
    CK_TOKEN_INFO token_info{};
    CK_MECHANISM_INFO mechanism_info{};
    CK_ULONG count = 0;
    CK_SESSION_HANDLE session = 0;
    CK_UTF8CHAR label[32];
    // A blank-padded label for C_InitToken.
    std::fill(std::begin(label), std::end(label), ' ');
    CK_ULONG length = 0;

    EXPECT_EQ(p11->C_GetTokenInfo(slot, &token_info), busy_rv);
    EXPECT_EQ(p11->C_GetMechanismList(slot, nullptr, &count), busy_rv);
    EXPECT_EQ(p11->C_GetMechanismInfo(slot, CKM_SHA256, &mechanism_info), busy_rv);
    EXPECT_EQ(p11->C_InitToken(slot, utf8(so_pin), so_pin.size(), label), busy_rv);
    EXPECT_EQ(module.open(session), busy_rv);
    EXPECT_EQ(C_FactoryResetToken(slot, utf8(so_pin), so_pin.size()), busy_rv);
    EXPECT_EQ(C_VendorQuery(slot, 16, nullptr, &length), busy_rv);
    EXPECT_EQ(C_VendorRequest(slot, 3, nullptr, 0), busy_rv);
    // Eight calls, each tried one open and took one refusal: 100 - 8 = 92.
    EXPECT_EQ(module.emu().faults().busy_opens, 92u);  // one open per call, none after

    module.emu().faults().busy_opens = 0;
    // With the refusals cleared the next open succeeds and holds one device session.
    ASSERT_EQ(module.open(session), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 1u);
}

TEST(token_open, key_exchange_refusals_are_retried_up_to_ten_attempts) {
    const struct {
        std::uint32_t refused;
        CK_RV expected;
        std::uint32_t exchanges;
    } cases[] = {{1, CKR_OK, 2}, {9, CKR_OK, 10}, {10, CKR_DEVICE_ERROR, 10}, {11, CKR_DEVICE_ERROR, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        module.emu().faults().refused_key_exchange_points = c.refused;
        // Count key-exchange replies, as in the earlier one-opening test.
        module.count_replies(4);
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(module.open(session), c.expected);
        EXPECT_EQ(module.counted_replies(), c.exchanges);
        if (c.expected == CKR_OK) {
            // The channel agreed after the refusals carries commands.
            std::vector<CK_BYTE> random(32);
            EXPECT_EQ(module.p11->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
            EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
        }
    }
}

using broken_link = token_test;

TEST_F(broken_link, a_failed_payload_read_fails_every_later_call_without_touching_the_token) {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    ASSERT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
    CK_TOKEN_INFO before{};
    ASSERT_EQ(module.token_info(before), CKR_OK);

    // The reply announces one byte more than it carries.
    emu().faults().replies.push_back({.kind = kremu::reply_fault::short_payload, .command = 15});
    // The fault hits this call's reply, so the call fails and the link breaks.
    std::vector<CK_BYTE> random(16);
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);

    // From here on no call may reach the token; the count is compared after the close.
    const std::uint64_t seen = module.transfers();
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_Logout(session), CKR_DEVICE_ERROR);
    EXPECT_EQ(module.session_state(session), CKS_RW_USER_FUNCTIONS);  // a failed logout changes nothing
    CK_ULONG length = 0;
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, &length), CKR_DEVICE_ERROR);
    EXPECT_EQ(C_VendorRequest(first_slot, 3, nullptr, 0), CKR_DEVICE_ERROR);
    // Token information does not pass the last record off as current.
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module.token_info(info), CKR_DEVICE_ERROR);
    // A rebuild while a session is open changes nothing.
    EXPECT_EQ(module.rebuild_slot_list(), 1u);
    // The slot stays listed with the broken token in it.
    EXPECT_EQ(module.listed_slots(CK_FALSE), std::vector<CK_SLOT_ID>{first_slot});
    // The refused rebuild leaves the session broken.
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);
    // Closing the last session ignores the failed device-session close.
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
    // No call since the failure, the close included, reached the token.
    EXPECT_EQ(module.transfers(), seen);

    // With no session open the rebuild closes the broken token; the slot's
    // next use opens it afresh, under the same identifier.
    ASSERT_EQ(module.rebuild_slot_list(), 1u);
    EXPECT_EQ(module.listed_slots(CK_FALSE), std::vector<CK_SLOT_ID>{first_slot});
    ASSERT_EQ(module.open(session, true, first_slot), CKR_OK);
    // The new session starts public: the login did not survive the reopening.
    EXPECT_EQ(module.session_state(session), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
    EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
    // One device session for the one open session; closing it drops the count to zero.
    EXPECT_EQ(module.device_sessions(), 1u);
    ASSERT_EQ(module.token_info(info, first_slot), CKR_OK);
    EXPECT_EQ(text(info.serialNumber, 16), "4b52454d00000001");
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 0u);
}

TEST_F(broken_link, an_unplugged_token_fails_every_call_until_the_slot_list_drops_it) {
    CK_SESSION_HANDLE first = 0, second = 0;
    ASSERT_EQ(module.open(first), CKR_OK);
    ASSERT_EQ(module.open(second), CKR_OK);
    ASSERT_EQ(module.login(first, CKU_USER, user_pin), CKR_OK);
    // The next transfer, this call's request, makes the token vanish.
    emu().faults().vanish_at_transfer = module.transfers() + 1;

    std::vector<CK_BYTE> random(16);
    EXPECT_EQ(p11()->C_GenerateRandom(first, random.data(), random.size()), CKR_DEVICE_ERROR);
    EXPECT_TRUE(emu().vanished());
    // The second session, never used on the broken link, fails too, so the break is per token, not
    // per session.
    EXPECT_EQ(p11()->C_GenerateRandom(second, random.data(), random.size()), CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_Logout(first), CKR_DEVICE_ERROR);
    CK_ULONG length = 0;
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, &length), CKR_DEVICE_ERROR);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module.token_info(info), CKR_DEVICE_ERROR);  // not the last record as if current

    // Closing the first of two sessions succeeds on the vanished token.
    EXPECT_EQ(p11()->C_CloseSession(first), CKR_OK);
    // The rebuild waits for the last session; then the token is gone from the list.
    EXPECT_EQ(module.rebuild_slot_list(), 1u);
    EXPECT_EQ(p11()->C_CloseSession(second), CKR_OK);
    // With no session left the rebuild drops the vanished token and finds no slots.
    EXPECT_EQ(module.rebuild_slot_list(), 0u);
    CK_SLOT_INFO slot{};
    EXPECT_EQ(p11()->C_GetSlotInfo(first_slot, &slot), CKR_SLOT_ID_INVALID);
    // Neither the old id nor the next one names a slot now.
    EXPECT_EQ(p11()->C_GetSlotInfo(first_slot + 1, &slot), CKR_SLOT_ID_INVALID);
}

TEST_F(broken_link, finalising_with_sessions_on_a_broken_link_succeeds) {
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    ASSERT_EQ(module.login(session, CKU_SO, so_pin), CKR_OK);
    // A plain failure on command 15's reply breaks the link while an SO session is logged in.
    emu().faults().replies.push_back({.kind = kremu::reply_fault::fail, .command = 15});
    std::vector<CK_BYTE> random(16);
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);
    const std::uint64_t seen = module.transfers();
    // Finalize succeeds with the session still open and sends nothing to the token.
    ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    // Keep module.initialized in step with the library, here after finalising and below after
    // initialising again.
    module.initialized = false;
    EXPECT_EQ(module.transfers(), seen);
    // A new core opens the token afresh.
    ASSERT_EQ(p11()->C_Initialize(nullptr), CKR_OK);
    module.initialized = true;
    ASSERT_EQ(module.open(session), CKR_OK);
    EXPECT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
    // The SO login works again on the fresh opening.
    EXPECT_EQ(module.login(session, CKU_SO, so_pin), CKR_OK);
}

}  // namespace
}  // namespace kr::pkcs11_it
