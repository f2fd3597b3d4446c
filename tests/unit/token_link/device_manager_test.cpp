// The device manager's opening of a device into a link, the link's timeouts,
// and the test hook that gives the process's manager another enumerator.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "token/device_manager.h"
#include "usb/lib_usb_enumerator.h"
#include "common/token_usb_ids.h"

namespace kr {
namespace {

using test::bytes;
using test::scripted_device;

// Hands out scripted devices, or a fixed failure.
class fake_enumerator : public TkUsbEnumerator {
public:
    // Count the next scan reports; scan returns true only when it is non-zero.
    std::size_t devices = 1;
    // Any value other than opened is returned as it is, so the tests can push arbitrary results
    // through the manager.
    usb_open_result result = usb_open_result::opened;
    // Copied into each opened device; these decide which endpoints the manager sees.
    std::vector<std::uint8_t> out_addresses{0x02};
    std::vector<std::uint8_t> in_addresses{0x81};
    // Not owning: points at the last device handed out, which the link owns afterwards.
    scripted_device* last_opened = nullptr;
    int scans = 0;
    int released = 0;
    int forgotten = 0;

    bool scan() override
    {
        ++scans;
        return devices != 0;
    }
    bool empty() const override { return devices == 0; }
    std::size_t device_count() const override { return devices; }
    std::unique_ptr<TkUsbDevice> open_device(std::size_t index) override
    {
        std::unique_ptr<TkUsbDevice> out;
        open_device_with_result(index, out);
        return out;
    }
    usb_open_result open_device_with_result(std::size_t index,
                                            std::unique_ptr<TkUsbDevice>& out) override
    {
        // Cleared first, so every failure path leaves out empty.
        out.reset();
        if (index >= devices)
            return usb_open_result::failed;
        if (result != usb_open_result::opened)
            return result;
        auto device = std::make_unique<scripted_device>();
        device->out_addresses = out_addresses;
        device->in_addresses = in_addresses;
        last_opened = device.get();
        out = std::move(device);
        return usb_open_result::opened;
    }
    void release_devices() override { ++released; }
    void forget_devices() override { ++forgotten; }
};

class DeviceManager : public ::testing::Test {
protected:
    DeviceManager()
    {
        auto owned = std::make_unique<fake_enumerator>();
        enumerator = owned.get();
        manager = std::make_unique<device_manager>(std::move(owned));
    }

    fake_enumerator* enumerator;
    std::unique_ptr<device_manager> manager;
    token_link link;
};

TEST_F(DeviceManager, OpenInstallsTheDeviceWithZeroLengthPacketsAndFreshCounters)
{
    // Two endpoints each way, so zero-length packets must be enabled on all four, outs before ins.
    enumerator->out_addresses = {0x02, 0x04};
    enumerator->in_addresses = {0x81, 0x83};
    // Every counter is dirtied first, so the open can be seen to reset each one.
    link.sequence = 41;
    link.link_broken = 1;
    link.last_device_status = 9;
    link.keys = std::make_unique<session_keys>();
    link.secure = 1;
    ASSERT_EQ(manager->open_device(0, link), usb_open_result::opened);
    ASSERT_EQ(link.device.get(), enumerator->last_opened);
    EXPECT_EQ(enumerator->last_opened->zero_length_enabled,
              (std::vector<std::uint8_t>{0x02, 0x04, 0x81, 0x83}));
    EXPECT_EQ(link.sequence, 0u);
    EXPECT_EQ(link.link_broken, 0);
    EXPECT_EQ(link.last_device_status, 0);
    EXPECT_EQ(link.secure, 0);
    EXPECT_TRUE(link.keys);  // the link reset drops them
}

TEST_F(DeviceManager, OpenReplacesAndDestroysTheDeviceHeldBefore)
{
    // A stack flag outlives the device, so the destructor's write can be checked afterwards.
    bool destroyed = false;
    auto old = std::make_unique<scripted_device>();
    old->destroyed_flag = &destroyed;
    link.device = std::move(old);
    ASSERT_EQ(manager->open_device(0, link), usb_open_result::opened);
    EXPECT_TRUE(destroyed);
}

struct failure_case {
    usb_open_result from_enumerator;
    usb_open_result expected;
};

class DeviceManagerFailure : public DeviceManager,
                             public ::testing::WithParamInterface<failure_case> {};

TEST_P(DeviceManagerFailure, FailureLeavesTheLinkUnchanged)
{
    enumerator->result = GetParam().from_enumerator;
    // The link starts with no device and sequence 5; a failed open must keep both.
    link.sequence = 5;
    EXPECT_EQ(manager->open_device(0, link), GetParam().expected);
    EXPECT_FALSE(link.device);
    EXPECT_EQ(link.sequence, 5u);
}

// Known results pass through unchanged; the out-of-range value 77 comes back as failed.
INSTANTIATE_TEST_SUITE_P(
    Results, DeviceManagerFailure,
    ::testing::Values(failure_case{usb_open_result::failed, usb_open_result::failed},
                      failure_case{usb_open_result::access_denied, usb_open_result::access_denied},
                      failure_case{usb_open_result::no_device, usb_open_result::no_device},
                      failure_case{usb_open_result::busy, usb_open_result::busy},
                      failure_case{static_cast<usb_open_result>(77), usb_open_result::failed}));

TEST_F(DeviceManager, IndexBeyondTheLastScanFails)
{
    // The fake reports one device by default, so index 1 is past the end.
    EXPECT_EQ(manager->open_device(1, link), usb_open_result::failed);
    EXPECT_FALSE(link.device);
}

TEST_F(DeviceManager, ForwardsScanCountAndRelease)
{
    enumerator->devices = 3;
    EXPECT_TRUE(manager->scan());
    EXPECT_EQ(manager->device_count(), 3u);
    manager->release_devices();
    manager->forget_devices();
    EXPECT_EQ(enumerator->scans, 1);
    EXPECT_EQ(enumerator->released, 1);
    EXPECT_EQ(enumerator->forgotten, 1);
}

TEST_F(DeviceManager, TransferTimeoutGoesToTheFirstInAndOutEndpoint)
{
    // With no device there is nowhere to set a timeout, so the call reports false.
    EXPECT_FALSE(link.set_transfer_timeout(10000));  // no device yet
    enumerator->out_addresses = {0x02, 0x04};
    enumerator->in_addresses = {0x81, 0x83};
    ASSERT_EQ(manager->open_device(0, link), usb_open_result::opened);
    ASSERT_TRUE(link.set_transfer_timeout(10000));
    // Only the first out (0x02) and first in (0x81) endpoint get the timeout; 0x04 and 0x83 stay
    // unset.
    EXPECT_EQ(enumerator->last_opened->timeouts,
              (std::map<std::uint8_t, std::uint32_t>{{0x02, 10000}, {0x81, 10000}}));
}

TEST_F(DeviceManager, TransferTimeoutSkipsAMissingDirectionAndReportsRefusal)
{
    // With no IN endpoint at all, setting the OUT timeout alone still succeeds.
    enumerator->in_addresses.clear();
    ASSERT_EQ(manager->open_device(0, link), usb_open_result::opened);
    EXPECT_TRUE(link.set_transfer_timeout(10000));

    enumerator->in_addresses = {0x81};
    // Opening again replaces the first device; last_opened now names the new one.
    ASSERT_EQ(manager->open_device(0, link), usb_open_result::opened);
    // Read at call time, so refusing after the open still makes the next set_transfer_timeout
    // fail.
    enumerator->last_opened->timeout_refused = {0x81};
    EXPECT_FALSE(link.set_transfer_timeout(10000));
}

TEST_F(DeviceManager, ForgettingTheDeviceGivesItUpBeforeDestroyingIt)
{
    ASSERT_EQ(manager->open_device(0, link), usb_open_result::opened);
    bool forgotten = false;
    bool destroyed = false;
    // The device is gone after forget_device, so its calls are observed through these stack flags.
    enumerator->last_opened->forgotten_flag = &forgotten;
    enumerator->last_opened->destroyed_flag = &destroyed;
    link.forget_device();
    EXPECT_TRUE(forgotten);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(link.device);
    // With no device left, timeouts can no longer be set.
    EXPECT_FALSE(link.set_transfer_timeout(10000));
}

TEST(DeviceManagerInstance, TestHookReplacesTheProcessEnumerator)
{
    auto fake = std::make_unique<fake_enumerator>();
    fake->devices = 2;
    fake_enumerator* raw = fake.get();
    // device_manager::instance() now uses the fake; raw stays usable while the manager holds it.
    device_manager_replace_enumerator_for_testing(std::move(fake));
    EXPECT_TRUE(device_manager::instance().scan());
    EXPECT_EQ(device_manager::instance().device_count(), 2u);
    EXPECT_EQ(raw->scans, 1);
    // Puts a libusb enumerator for the token ids back, so later tests in the process don't see the
    // fake. The checks above are EXPECTs, so a failing one doesn't skip this.
    device_manager_replace_enumerator_for_testing(
        std::make_unique<LibUsbEnumerator>(token_vendor_id, token_product_id));
}

}  // namespace
}  // namespace kr
