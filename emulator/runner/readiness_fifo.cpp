#include "readiness_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kremu {

namespace {

std::runtime_error os_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

readiness_fifo::readiness_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0666) != 0) throw os_error("mkfifo " + path);
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw os_error("open " + path);
    // One page: a single byte fills the pipe, so toggling costs one byte.
    if (fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE))) < 0)
        throw os_error("F_SETPIPE_SZ");
    ready_ = true;
    set_ready(false);
}

readiness_fifo::~readiness_fifo() {
    if (fd_ >= 0) close(fd_);
}

void readiness_fifo::set_ready(bool ready) {
    if (ready == ready_) return;
    if (ready) {
        char sink[64];
        while (read(fd_, sink, sizeof sink) > 0) {
        }
    } else {
        const char byte = 0;
        // EAGAIN means another byte is already there: full is full.
        [[maybe_unused]] auto written = write(fd_, &byte, 1);
    }
    ready_ = ready;
}

}  // namespace kremu
