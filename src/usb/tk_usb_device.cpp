/*
 * Out-of-line destructor, and forget's default that does nothing.
 */
#include "tk_usb_device.h"

namespace kr {

TkUsbDevice::~TkUsbDevice() = default;

void TkUsbDevice::forget() {}

}  // namespace kr
