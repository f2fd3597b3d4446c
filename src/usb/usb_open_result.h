#pragma once
// The outcome of opening a USB device, and the one table that turns a libusb
// error code of an opening step into it.
#include <cstdint>

namespace kr {

enum class usb_open_result : std::uint32_t {
    opened = 0,
    failed = 1,  // any cause not listed below
    access_denied = 2,
    no_device = 3,
    busy = 4,
};

// libusb error code (negative) of an opening step -> result. Codes that the
// table does not name, including non-negative ones, give usb_open_result::failed.
usb_open_result open_result_from_libusb_error(int libusb_error);

}  // namespace kr
