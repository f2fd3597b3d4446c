/*
 * Out-of-line destructor, and a device_identity default that never knows.
 */
#include "tk_usb_enumerator.h"

namespace kr {

TkUsbEnumerator::~TkUsbEnumerator() = default;

std::optional<std::uint64_t> TkUsbEnumerator::device_identity(std::size_t) const {
    return std::nullopt;
}

}  // namespace kr
