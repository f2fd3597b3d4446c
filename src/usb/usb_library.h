#pragma once
// Start and stop of libusb on its default context (the module keeps no
// context of its own).
#include <cstdint>

namespace kr {

bool usb_library_init();
void usb_library_exit();

// What the driver's library start and stop entries call.
bool usb_transport_init();
void usb_transport_exit();

// Counts the stops of the library: device references taken before a stop
// belong to a context that may be gone and are never handed back to it.
std::uint64_t usb_library_generation();

}  // namespace kr
