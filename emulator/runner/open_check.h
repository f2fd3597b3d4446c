#pragma once
// The question the open guard (open_guard/) asks the runner right after it
// opened the device node: may this open stand? A private ioctl on the new
// descriptor, so the runner knows which client asks.
#include <sys/ioctl.h>

namespace kremu {

inline constexpr unsigned long open_check_request = _IO('K', 0xE0);

// The ioctl's return value.
enum class open_answer : int {
    granted = 0,
    busy = 1,           // the open stands; claiming the interface fails (EBUSY)
    access_denied = 2,  // the guard closes the node again and fails the open (EACCES)
};

}  // namespace kremu
