#pragma once
// A umockdev testbed holding one emulated USB device, as libusb finds it
// through udev and sysfs: bus 1, device 2, node /dev/bus/usb/001/002.
// Creating the testbed points this process's UMOCKDEV_DIR at it, so children
// started with the preload library see the device; destroying it removes
// the directory.
#include <umockdev.h>

#include <string>

#include "gobject_ptr.h"
#include "usb_function.h"

namespace kremu {

class usb_testbed {
public:
    static constexpr const char* device_node = "/dev/bus/usb/001/002";

    usb_testbed(const usb_function& device, bool high_speed);

    // Where the device node lives on the real file system.
    std::string node_file() const;
    void attach(UMockdevIoctlBase* handler);
    // The device disappears from udev and sysfs, as when pulled out.
    void unplug();

private:
    gobject_ptr<UMockdevTestbed> testbed_;
    std::string root_;
    std::string syspath_;
};

}  // namespace kremu
