#include "usb_open_result.h"

#include <array>

namespace kr {

namespace {

// Indexed by -error for LIBUSB_ERROR_IO (-1) .. LIBUSB_ERROR_BUSY (-6).
constexpr std::array<usb_open_result, 7> open_result_by_error = {
    usb_open_result::failed,         // 0: not an error code
    usb_open_result::failed,         // -1 IO
    usb_open_result::failed,         // -2 INVALID_PARAM
    usb_open_result::access_denied,  // -3 ACCESS
    usb_open_result::no_device,      // -4 NO_DEVICE
    usb_open_result::failed,         // -5 NOT_FOUND
    usb_open_result::busy,           // -6 BUSY
};

}  // namespace

usb_open_result open_result_from_libusb_error(int libusb_error)
{
    if (libusb_error >= 0 || libusb_error < -static_cast<int>(open_result_by_error.size() - 1))
        return usb_open_result::failed;
    return open_result_by_error[static_cast<std::size_t>(-libusb_error)];
}

}  // namespace kr
