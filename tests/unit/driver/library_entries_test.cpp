/*
 * Drives the library-level entries against a fake USB enumerator that records each call: slot
 * count, slot info, token open and close, initialise, finalise and the after-fork reset. The
 * fixture puts the fake into the device manager before each test and puts a libusb enumerator back
 * afterwards. A test steers the fake through the device count and open result in enumerator_log,
 * which it can change between calls. The log's counters and saved library generation show which
 * enumerator methods each entry reached and in what order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/token_usb_ids.h"
#include "driver/library_entries.h"
#include "driver/token_entries.h"
#include "scripted_token.h"
#include "token/device_manager.h"
#include "usb/lib_usb_enumerator.h"
#include "usb/usb_library.h"

namespace kr::driver_test {
namespace {

// A device whose link reset fails at once: the token never gets past opening.
class unresponsive_device : public scripted_token_device {
public:
    // Failing every control transfer makes the link reset fail right after the device opens, so
    // opening ends with a device error.
    bool control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint16_t,
                          std::uint8_t*) override {
        return false;
    }
};

// Shared by reference with the fake enumerator: devices and open_result steer it, and the counters
// record its calls.
struct enumerator_log {
    std::size_t devices = 0;
    usb_open_result open_result = usb_open_result::opened;
    int scans = 0;
    int opens = 0;
    int releases = 0;
    int forgets = 0;
    // Library generation seen at release time, to show devices are released before the USB library
    // is stopped.
    std::uint64_t generation_at_release = 0;
};

class fake_enumerator : public TkUsbEnumerator {
public:
    explicit fake_enumerator(enumerator_log& log) : log_(log) {}
    bool scan() override {
        ++log_.scans;
        // A scan succeeds only when at least one device is configured.
        return log_.devices != 0;
    }
    bool empty() const override { return log_.devices == 0; }
    std::size_t device_count() const override { return log_.devices; }
    // Only open_device_with_result hands out a device; this overload always yields none.
    std::unique_ptr<TkUsbDevice> open_device(std::size_t) override { return nullptr; }
    usb_open_result open_device_with_result(std::size_t,
                                            std::unique_ptr<TkUsbDevice>& out) override {
        ++log_.opens;
        // A device object is created only on success, so each failure leaves out empty.
        if (log_.open_result == usb_open_result::opened)
            out = std::make_unique<unresponsive_device>();
        return log_.open_result;
    }
    void release_devices() override {
        ++log_.releases;
        log_.generation_at_release = usb_library_generation();
    }
    void forget_devices() override { ++log_.forgets; }

private:
    enumerator_log& log_;
};

class LibraryEntries : public ::testing::Test {
protected:
    LibraryEntries() {
        device_manager_replace_enumerator_for_testing(std::make_unique<fake_enumerator>(log));
    }
    // Restores a real enumerator so later tests do not reach the fake or its reference to this
    // fixture's log.
    ~LibraryEntries() override {
        device_manager_replace_enumerator_for_testing(
            std::make_unique<LibUsbEnumerator>(token_vendor_id, token_product_id));
    }
    enumerator_log log;
};

TEST_F(LibraryEntries, SlotCountRescans) {
    CK_ULONG slots = 99;
    // A null output is refused before any scan, which is why only two scans are counted after the
    // two good calls.
    EXPECT_EQ(driver_slot_count(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_slot_count(&slots), CKR_OK);
    EXPECT_EQ(slots, 0u);
    log.devices = 2;
    EXPECT_EQ(driver_slot_count(&slots), CKR_OK);
    EXPECT_EQ(slots, 2u);
    EXPECT_EQ(log.scans, 2);
}

TEST_F(LibraryEntries, SlotInfoIsFixedForEveryDeviceOfTheLastScan) {
    log.devices = 2;
    // log.devices is set without a scan: slot info reads the count the enumerator reports and does
    // not scan again.
    for (CK_ULONG index : {0ul, 1ul}) {
        CK_SLOT_INFO info;
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(driver_get_slot_info(index, &info), CKR_OK);
        // Description and manufacturer are fixed strings padded with spaces to the full 64 and 32
        // bytes, with no terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64),
                  "KIRVA DADA" + std::string(54, ' '));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
                  "VELMO CORPORATION" + std::string(15, ' '));
        EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_HW_SLOT);
        EXPECT_EQ(info.hardwareVersion.major, 1);
        EXPECT_EQ(info.firmwareVersion.minor, 0);
    }
    CK_SLOT_INFO info;
    // Index 2 is one past the two devices.
    EXPECT_EQ(driver_get_slot_info(2, &info), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_get_slot_info(0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(log.scans, 0);  // no rescan
}

TEST_F(LibraryEntries, OpenFailuresAndTheirResults) {
    struct {
        usb_open_result result;
        CK_RV rv;
    } cases[] = {
        {usb_open_result::access_denied, 0x80000001UL},
        {usb_open_result::busy, 0x80000002UL},
        {usb_open_result::no_device, CKR_TOKEN_NOT_PRESENT},
        {usb_open_result::failed, CKR_DEVICE_ERROR},
        {usb_open_result::opened, CKR_DEVICE_ERROR},  // opened, but the link reset fails
    };
    log.devices = 1;
    for (const auto& c : cases) {
        log.open_result = c.result;
        token_link* link = nullptr;
        // Access denied and busy map into the vendor-defined code range, and the link output stays
        // null on every failure.
        EXPECT_EQ(driver_open_token(0, &link), c.rv) << static_cast<int>(c.result);
        EXPECT_EQ(link, nullptr);
    }
    // A null link output is refused before any open, so only the five cases above count as opens.
    EXPECT_EQ(driver_open_token(0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(log.opens, 5);
}

TEST_F(LibraryEntries, FinalizeReleasesDevicesBeforeTheLibraryStops) {
    (void)driver_initialize();
    const std::uint64_t before = usb_library_generation();
    driver_finalize();
    EXPECT_EQ(log.releases, 1);
    // Devices were released while the generation was still the old one, and finalise then raised
    // it by exactly one.
    EXPECT_EQ(log.generation_at_release, before);
    EXPECT_EQ(usb_library_generation(), before + 1);
}

TEST_F(LibraryEntries, ForgettingAfterForkMakesNoUsbCall) {
    const std::uint64_t before = usb_library_generation();
    // After a fork, devices are only forgotten: no release and no library restart, so the
    // generation stays the same.
    driver_forget_after_fork();
    EXPECT_EQ(log.forgets, 1);
    EXPECT_EQ(log.releases, 0);
    EXPECT_EQ(usb_library_generation(), before);
}

TEST(TokenClose, ClosingReleasesTheLinkAndItsDevice) {
    // Closing null does nothing.
    driver_close_token(nullptr);
    bool closed = false;
    struct watched_device : scripted_token_device {
        bool* gone;
        explicit watched_device(bool* flag) : gone(flag) {}
        ~watched_device() override { *gone = true; }
    };
    auto* link = new token_link;
    link->device = std::make_unique<watched_device>(&closed);
    // The device's destructor runs during close, so closing tears down the device the link owns.
    driver_close_token(link);
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace kr::driver_test
