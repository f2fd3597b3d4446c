#include "tk_usb_enumerator.h"

namespace kr {

TkUsbEnumerator::~TkUsbEnumerator() = default;

}  // namespace kr
