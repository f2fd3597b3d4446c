/*
 * Starts and stops libusb's default context, counting every stop so references from an earlier
 * context can be recognised.
 */
#include "usb_library.h"

#include <libusb.h>

namespace kr {

namespace {

std::uint64_t library_generation = 0;

}  // namespace

bool usb_library_init()
{
    return libusb_init(nullptr) >= 0;
}

void usb_library_exit()
{
    ++library_generation;
    libusb_exit(nullptr);
}

bool usb_transport_init()
{
    return usb_library_init();
}

void usb_transport_exit()
{
    usb_library_exit();
}

std::uint64_t usb_library_generation()
{
    return library_generation;
}

}  // namespace kr
