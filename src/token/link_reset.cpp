/*
 * Resets the token link. It sends a class control request, waits for every endpoint to report
 * halted, clears the halts, sends a bare header on older kernels, drains the input and finally
 * queries the link state. Time and the kernel release come from a reset_environment, so tests can
 * supply their own clock and release string. One 3000 ms budget, started after the control
 * request, covers all the waits.
 */
#include "link_reset.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>

#include "frame_header.h"
#include "token_link.h"

namespace kr {

namespace {

constexpr std::uint8_t reset_request_type = 0x21;  // host to device, class, interface
constexpr std::uint8_t reset_request = 0xFF;
constexpr std::uint64_t reset_budget_ms = 3000;

// Converts CLOCK_MONOTONIC to milliseconds; for example, tv_sec 2 and tv_nsec 500000000 give 2500.
std::uint64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// A failed uname gives no release, and then no bare header is sent.
std::optional<std::string> running_kernel_release()
{
    utsname names{};
    if (uname(&names) != 0)
        return std::nullopt;
    return std::string(names.release);
}

class reset_clock {
public:
    // start is read through now, so now must stay declared before start; now refers to the
    // environment's function, which must outlive the clock.
    explicit reset_clock(const reset_environment& environment)
        : now(environment.now_ms), start(now())
    {
    }
    bool over_budget() const { return now() - start > reset_budget_ms; }
    bool within_clearing_time() const { return now() - start < reset_budget_ms; }

private:
    const std::function<std::uint64_t()>& now;
    std::uint64_t start;
};

// Polls one endpoint after another until each has reported halted.
bool wait_for_halts(TkUsbDevice& device, std::uint32_t count,
                    std::uint8_t (TkUsbDevice::*address_of)(std::uint32_t) const,
                    const reset_clock& clock)
{
    // i only advances on a halted endpoint, so each endpoint is polled again and again; the budget
    // check after every poll is the only other way out.
    for (std::uint32_t i = 0; i < count;) {
        if (device.is_halted((device.*address_of)(i)))
            ++i;
        if (clock.over_budget())
            return false;
    }
    return true;
}

// Clears one endpoint's halt, repeating while it still reports halted and
// time is left; false when a clear request itself failed.
bool clear_endpoint(TkUsbDevice& device, std::uint8_t address, const reset_clock& clock)
{
    bool cleared = device.clear_halt(address);
    // Each repeat still calls clear_halt because it comes before && cleared; a single failed
    // request keeps the result false.
    while (device.is_halted(address) && clock.within_clearing_time())
        cleared = device.clear_halt(address) && cleared;
    return cleared;
}

}  // namespace

// For example, 3.10 and 4.16 give true, while 4.17 and 5.4 give false; a null or unparsable
// release gives false.
bool kernel_needs_bare_header(const char* release)
{
    unsigned major = 0;
    unsigned minor = 0;
    if (release == nullptr || std::sscanf(release, "%u.%u", &major, &minor) != 2)
        return false;
    return major < 4 || (major == 4 && minor <= 16);
}

reset_environment reset_environment::system()
{
    return reset_environment{monotonic_ms, running_kernel_release};
}

bool token_link::reset()
{
    return reset(reset_environment::system());
}

bool token_link::reset(const reset_environment& environment)
{
    // The link counts as broken from here until after the bare header step, so every earlier
    // return leaves it broken.
    link_broken = 1;
    if (!device || !device->control_transfer(reset_request_type, reset_request, 0, 0, 0, nullptr))
        return false;
    // Keys and the secure flag are dropped only once the control request has succeeded.
    keys.reset();
    secure = 0;

    TkUsbDevice& usb = *device;
    const std::uint32_t out_count = usb.out_endpoint_count();
    const std::uint32_t in_count = usb.in_endpoint_count();
    const reset_clock clock(environment);

    if (!wait_for_halts(usb, out_count, &TkUsbDevice::out_endpoint_address, clock) ||
        !wait_for_halts(usb, in_count, &TkUsbDevice::in_endpoint_address, clock))
        return false;

    bool cleared = true;
    for (std::uint32_t i = 0; i < out_count; ++i)
        cleared = clear_endpoint(usb, usb.out_endpoint_address(i), clock) && cleared;
    if (!cleared)
        return false;

    const std::optional<std::string> release = environment.kernel_release();
    // The results of the bare header's write and read are ignored.
    if (release && kernel_needs_bare_header(release->c_str())) {
        std::uint8_t bare[frame_header_size];
        write_frame_header(bare, 0, frame_bare_flag, 0);
        usb.bulk_write(0, bare, sizeof bare);
        std::uint32_t received = 0;
        usb.bulk_read(0, bare, sizeof bare, &received);
    }

    link_broken = 0;

    // Input is discarded before each in endpoint's halt is cleared; failures here add to any
    // failure left by the out side.
    for (std::uint32_t i = 0; i < in_count; ++i) {
        const std::uint8_t address = usb.in_endpoint_address(i);
        usb.discard_input(address);
        cleared = clear_endpoint(usb, address, clock) && cleared;
    }
    if (!cleared || clock.over_budget())
        return false;

    std::uint32_t state = 0;
    // Success needs the query to answer ok and report state 1.
    return query_link_state(state) == command_result::ok && state == 1;
}

}  // namespace kr
