// The libusb classes against the real library on a machine without the
// token: no device is found and every failure is a result, not a crash.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/token_usb_ids.h"
#include "usb/lib_usb_device.h"
#include "usb/lib_usb_enumerator.h"
#include "usb/usb_library.h"

namespace kr {
namespace {

// SetUp skips the test when the library cannot start; TearDown then skips the exit as well, so
// every successful init is matched by exactly one exit.
class LibUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!usb_transport_init())
            GTEST_SKIP() << "libusb cannot start here";
    }
    void TearDown() override
    {
        if (!IsSkipped())
            usb_transport_exit();
    }
};

// No token is attached, so a scan for its IDs returns false and leaves the list empty.
TEST_F(LibUsb, ScanWithoutATokenFindsNothing)
{
    LibUsbEnumerator enumerator(token_vendor_id, token_product_id);
    EXPECT_FALSE(enumerator.scan());
    EXPECT_EQ(enumerator.device_count(), 0u);
    EXPECT_TRUE(enumerator.empty());
}

// device_count() is one past the end. The result form gives failed and resets the output pointer
// even though it held a device; the throwing form raises out_of_range.
TEST_F(LibUsb, OpeningAnIndexBeyondTheListIsAResultOrAnError)
{
    LibUsbEnumerator enumerator(token_vendor_id, token_product_id);
    enumerator.scan();
    std::unique_ptr<TkUsbDevice> out = std::make_unique<LibUsbDevice>();
    EXPECT_EQ(enumerator.open_device_with_result(enumerator.device_count(), out),
              usb_open_result::failed);
    EXPECT_EQ(out, nullptr);
    EXPECT_THROW(enumerator.open_device(enumerator.device_count()), std::out_of_range);
}

// A scan made before an exit/init cycle does not break later scans, releases or forgets.
TEST_F(LibUsb, EnumeratorSurvivesALibraryRestart)
{
    LibUsbEnumerator enumerator(0, 0);  // nothing carries these: any scan is empty
    enumerator.scan();
    usb_transport_exit();
    ASSERT_TRUE(usb_transport_init());
    EXPECT_FALSE(enumerator.scan());
    enumerator.release_devices();
    enumerator.forget_devices();
    EXPECT_TRUE(enumerator.empty());
}

// This test has no fixture, so the library is not started. A closed device answers false to each
// call except discard_input, which answers true. Endpoint lookups throw, and forget and close are
// harmless.
TEST(LibUsbDeviceClosed, AnswersFalseWithoutTouchingTheLibrary)
{
    LibUsbDevice device;
    std::uint8_t status[2] = {0xFF, 0xFF};
    std::uint8_t buffer[8] = {};
    std::uint32_t got = 0;
    EXPECT_FALSE(device.is_open());
    EXPECT_EQ(device.open_with_result(nullptr, 1), usb_open_result::failed);
    EXPECT_FALSE(device.open(nullptr, 1));
    EXPECT_FALSE(device.control_transfer(0x21, 0xFF, 0, 0, 0, nullptr));
    EXPECT_FALSE(device.get_endpoint_status(0x81, status));
    EXPECT_FALSE(device.get_device_status(status));
    EXPECT_FALSE(device.get_interface_status(0, status));
    EXPECT_FALSE(device.is_halted(0x81));
    EXPECT_FALSE(device.clear_halt(0x81));
    EXPECT_FALSE(device.bulk_write(0, buffer, sizeof buffer));
    EXPECT_FALSE(device.bulk_read(0, buffer, sizeof buffer, &got));
    EXPECT_TRUE(device.discard_input(0x02));
    EXPECT_FALSE(device.enable_zero_length_packets(0x81));
    EXPECT_FALSE(device.set_timeout(0x81, 10000));
    EXPECT_EQ(device.in_endpoint_count(), 0u);
    EXPECT_THROW(device.in_endpoint_address(0), std::out_of_range);
    EXPECT_THROW(device.out_endpoint_address(0), std::out_of_range);
    device.forget();
    device.close();
}

}  // namespace
}  // namespace kr
