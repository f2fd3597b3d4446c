// Preloaded into the command by krtoken-emu, ahead of umockdev's preload,
// when the token is told to refuse opens (busy-opens, denied-opens faults).
// Each open of the device node asks the runner whether it may stand; a
// denied one is closed again and fails with EACCES, as for a node the user
// may not write. A busy one stands: the runner refuses its claim.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "open_check.h"

namespace {

constexpr const char* device_node = "/dev/bus/usb/001/002";

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// fd: what the real open returned.
int checked(const char* path, int fd) {
    if (fd < 0 || path == nullptr || std::strcmp(path, device_node) != 0) return fd;
    if (ioctl(fd, kremu::open_check_request) != static_cast<int>(kremu::open_answer::access_denied)) return fd;
    close(fd);
    errno = EACCES;
    return -1;
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

using open_fn = int (*)(const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat_fn = int (*)(int, const char*, int, ...);

}  // namespace

#define KREMU_EXPORT extern "C" __attribute__((visibility("default")))

KREMU_EXPORT int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static const auto real = next<open_fn>("open");
    return checked(path, real(path, flags, mode));
}

KREMU_EXPORT int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static const auto real = next<open_fn>("open64");
    return checked(path, real(path, flags, mode));
}

KREMU_EXPORT int __open_2(const char* path, int flags) {
    static const auto real = next<open2_fn>("__open_2");
    return checked(path, real(path, flags));
}

KREMU_EXPORT int __open64_2(const char* path, int flags) {
    static const auto real = next<open2_fn>("__open64_2");
    return checked(path, real(path, flags));
}

KREMU_EXPORT int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static const auto real = next<openat_fn>("openat");
    return checked(path, real(dir, path, flags, mode));
}

KREMU_EXPORT int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static const auto real = next<openat_fn>("openat64");
    return checked(path, real(dir, path, flags, mode));
}
