#pragma once
// The file behind the emulated device node. libusb polls a usbfs descriptor
// for POLLOUT to learn that a URB can be reaped; a FIFO kept full gives no
// POLLOUT and an emptied one does, so clients sleep in poll() until there is
// something to reap instead of spinning (a regular file is always writable,
// and epoll refuses it).
#include <string>

namespace kremu {

class readiness_fifo {
public:
    // Creates the FIFO at path and opens our end (read and write, so the
    // clients never see POLLHUP).
    explicit readiness_fifo(const std::string& path);
    ~readiness_fifo();
    readiness_fifo(const readiness_fifo&) = delete;
    readiness_fifo& operator=(const readiness_fifo&) = delete;

    // ready: clients polling the node see POLLOUT.
    void set_ready(bool ready);

private:
    int fd_ = -1;
    bool ready_ = false;
};

}  // namespace kremu
