// krtoken-emu: runs a command with the emulated token attached to the real
// libusb through umockdev. See usage_text() and emulator/README.md.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "child_process.h"
#include "emulated_device.h"
#include "gobject_ptr.h"
#include "readiness_fifo.h"
#include "runner_options.h"
#include "usb_testbed.h"
#include "usbfs_bridge.h"

namespace {

using namespace kremu;

constexpr const char* umockdev_preload = "libumockdev-preload.so.0";

std::string executable_dir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// umockdev expects the process that owns the testbed to run under its
// preload too: unplugging sends a uevent, and umockdev looks the device up
// through /sys for that. The runner's own paths (testbed, state file) are
// not under /dev or /sys, so the redirection leaves them alone.
void reexec_under_preload(char** argv) {
    if (preloaded(umockdev_preload)) return;
    set_preload_tail({umockdev_preload});
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer insists on coming first; umockdev's preload does not
    // replace anything it intercepts. The command inherits this too.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
#endif
    execv("/proc/self/exe", argv);
    throw std::runtime_error(std::string("cannot re-execute under ") + umockdev_preload + ": " +
                             std::strerror(errno));
}

// The command's preload list. An open refused with EACCES never reaches
// umockdev: the open guard, ahead of umockdev's library, asks the runner
// about each open of the node and fails it.
void preload_for_command(bool open_guard) {
    if (open_guard)
        set_preload_tail({executable_dir() + "/../lib/libkrtoken-emu-open-guard.so", umockdev_preload});
}

int run(const runner_options& options) {
    auto device = make_device(options);
    const bool high_speed = options.packet_size > 64;

    std::optional<usb_testbed> testbed(std::in_place, device->usb(), high_speed);
    readiness_fifo readiness(testbed->node_file());
    usbfs_bridge bridge(device->usb(), readiness, high_speed);
    bridge.on_vanish([&testbed] { testbed->unplug(); });
    bridge.on_open_check([&device] { return device->take_open_refusal(); });
    {
        gobject_ptr<UMockdevIoctlBase> handler(umockdev_ioctl_base_new());
        bridge.connect(handler.get());
        testbed->attach(handler.get());
    }
    preload_for_command(options.faults.busy_opens > 0 || options.faults.denied_opens > 0);

    const int status = run_command(options.command);

    // Clients the command left behind find the device gone from here on.
    bridge.detach();
    testbed.reset();
    if (options.state_file) device->save(*options.state_file);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    runner_options options;
    std::string error;
    switch (parse_options(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case parse_result::help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case parse_result::error:
        std::fprintf(stderr, "krtoken-emu: %s (see --help)\n", error.c_str());
        return exit_runner_failed;
    case parse_result::run:
        break;
    }
    try {
        reexec_under_preload(argv);
        forward_termination_signals();
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krtoken-emu: %s\n", e.what());
        return exit_runner_failed;
    }
}
