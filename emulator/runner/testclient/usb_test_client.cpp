// krtoken-emu-testclient: a small, plain libusb program that checks what
// krtoken-emu presents, the way the module will use it. Run it under the
// runner: krtoken-emu [--loopback] -- krtoken-emu-testclient --id VVVV:PPPP STEP...
// Steps run in order on one opened device; the first failure ends the
// program with status 1. Loopback steps need krtoken-emu --loopback.
#include <libusb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_device.h"

namespace {

// The bulk endpoint pair that endpoint_layout requires on interface 0; the loopback's descriptors
// carry exactly these addresses.
constexpr std::uint8_t ep_in = 0x81;
constexpr std::uint8_t ep_out = 0x01;
// Bound on every bulk and control transfer unless a step passes its own, as expect_timeout does
// with 100 ms.
constexpr unsigned timeout_ms = 5000;

// Thrown by every check; main catches it as std::exception, prints FAIL and exits with status 1.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(bool ok, const std::string& what) {
    if (!ok) throw failure(what);
}

// libusb calls return negative error codes; non-negative results such as byte counts pass through.
void check_rc(int rc, const std::string& what) {
    if (rc < 0) throw failure(what + ": " + libusb_error_name(rc));
}

struct usb_id {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// Owns one libusb context and at most one open handle with interface 0 claimed; the destructor
// closes the handle before exiting the context it belongs to.
class device {
public:
    explicit device(usb_id id) : id_(id) { check_rc(libusb_init(&context_), "libusb_init"); }
    ~device() {
        close();
        libusb_exit(context_);
    }
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    // Finds the device and checks the layout the token promises: interface 0
    // with bulk IN 0x81 and bulk OUT 0x01 of one packet size.
    libusb_device* find() {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_, &list);
        check_rc(static_cast<int>(n), "libusb_get_device_list");
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            // Takes its own reference on a match because freeing the list with unref set drops the
            // list's references; whoever receives the device must unref it.
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == id_.vendor &&
                d.idProduct == id_.product)
                found = libusb_ref_device(list[i]);
        }
        libusb_free_device_list(list, 1);
        return found;
    }

    // The libusb error of libusb_open or libusb_claim_interface, 0 when open.
    int open() {
        libusb_device* dev = find();
        check(dev != nullptr, "no device with the expected vendor and product id");
        // endpoint_layout throws on a wrong layout before any open is tried, so even expect-open
        // steps require the right descriptors.
        packet_size_ = endpoint_layout(dev);
        int rc = libusb_open(dev, &handle_);
        libusb_unref_device(dev);
        // The error goes back to the caller instead of being thrown, so expect-open can compare it
        // with the name it wants.
        if (rc < 0) return rc;
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        rc = libusb_claim_interface(handle_, 0);
        // A failed claim closes the handle again, leaving the device as unopened as after a failed
        // libusb_open.
        if (rc < 0) close();
        return rc;
    }

    void close() {
        // Returns at once when handle_ is null, so expect_vanish can close early and the
        // destructor close again.
        if (!handle_) return;
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }

    libusb_context* context() const { return context_; }
    libusb_device_handle* handle() const { return handle_; }
    std::size_t packet_size() const { return packet_size_; }

private:
    // Reads configuration 0 and returns the IN endpoint's wMaxPacketSize, which the layout check
    // has shown equal to OUT's. The descriptor is freed before check can throw, so a failed check
    // leaves nothing allocated.
    static std::size_t endpoint_layout(libusb_device* dev) {
        libusb_config_descriptor* config = nullptr;
        check_rc(libusb_get_config_descriptor(dev, 0, &config), "configuration descriptor");
        const bool one_interface = config->bNumInterfaces == 1 && config->interface[0].num_altsetting == 1;
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        const bool layout = one_interface && alt.bNumEndpoints == 2 && alt.endpoint[0].bEndpointAddress == ep_in &&
                            alt.endpoint[1].bEndpointAddress == ep_out &&
                            (alt.endpoint[0].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK &&
                            (alt.endpoint[1].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK &&
                            alt.endpoint[0].wMaxPacketSize == alt.endpoint[1].wMaxPacketSize;
        const std::size_t size = alt.endpoint[0].wMaxPacketSize;
        libusb_free_config_descriptor(config);
        check(layout, "interface 0 does not carry bulk IN 0x81 and bulk OUT 0x01");
        return size;
    }

    usb_id id_;
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::size_t packet_size_ = 0;
};

// Byte i is (i*7 + salt) mod 256: n=3 with salt 5 gives 5, 12, 19. Different salts give different
// data for the same length.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return v;
}

// Runs one bulk transfer to completion through the asynchronous API. Returns 0 or a libusb error
// code, each transfer status mapped to its matching error; done is the byte count even when the
// transfer fails.
int bulk(device& d, std::uint8_t ep, std::uint8_t* data, std::size_t len, int& done, bool zero_packet,
         unsigned timeout = timeout_ms) {
    // libusb_bulk_transfer cannot ask for a zero-length packet: do it by hand.
    libusb_transfer* t = libusb_alloc_transfer(0);
    int completed = 0;
    libusb_fill_bulk_transfer(
        t, d.handle(), ep, data, static_cast<int>(len),
        [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; }, &completed, timeout);
    if (zero_packet) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    int rc = libusb_submit_transfer(t);
    while (rc == 0 && !completed) rc = libusb_handle_events_completed(d.context(), &completed);
    done = t->actual_length;
    if (rc == 0) {
        switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED: break;
        case LIBUSB_TRANSFER_TIMED_OUT: rc = LIBUSB_ERROR_TIMEOUT; break;
        case LIBUSB_TRANSFER_STALL: rc = LIBUSB_ERROR_PIPE; break;
        case LIBUSB_TRANSFER_OVERFLOW: rc = LIBUSB_ERROR_OVERFLOW; break;
        case LIBUSB_TRANSFER_NO_DEVICE: rc = LIBUSB_ERROR_NO_DEVICE; break;
        default: rc = LIBUSB_ERROR_IO; break;
        }
    }
    libusb_free_transfer(t);
    return rc;
}

void write_all(device& d, const std::vector<std::uint8_t>& data) {
    int done = 0;
    auto copy = data;
    // Asks for a zero-length packet only for a non-empty whole number of packets: 128 bytes at 64
    // asks for one, 100 and 0 do not. The copy gives bulk a writable buffer.
    const bool zlp = !data.empty() && data.size() % d.packet_size() == 0;
    check_rc(bulk(d, ep_out, copy.data(), copy.size(), done, zlp), "bulk OUT");
    check(static_cast<std::size_t>(done) == data.size(), "bulk OUT cut short");
}

// One IN transfer; the result is cut to what arrived, anywhere from 0 to room bytes.
std::vector<std::uint8_t> read_some(device& d, std::size_t room) {
    std::vector<std::uint8_t> buffer(room);
    int done = 0;
    check_rc(bulk(d, ep_in, buffer.data(), room, done, false), "bulk IN");
    buffer.resize(static_cast<std::size_t>(done));
    return buffer;
}

// wValue is always 0; the reply is cut to the byte count libusb returns.
std::vector<std::uint8_t> control_in(device& d, std::uint8_t type, std::uint8_t request, std::uint16_t index,
                                     std::uint16_t length) {
    std::vector<std::uint8_t> data(length);
    const int rc = libusb_control_transfer(d.handle(), type, request, 0, index, data.data(), length, timeout_ms);
    check_rc(rc, "control IN request " + std::to_string(request));
    data.resize(static_cast<std::size_t>(rc));
    return data;
}

// Standard GET_STATUS with endpoint recipient; bit 0 of the first byte is the halt feature.
bool endpoint_halted(device& d, std::uint8_t ep) {
    const auto status = control_in(d, 0x82, LIBUSB_REQUEST_GET_STATUS, ep, 2);
    check(status.size() == 2, "GET_STATUS answered " + std::to_string(status.size()) + " bytes");
    return status[0] & 1;
}

// Whether the loopback saw the last OUT transfer ask for a zero-length packet.
bool last_out_zero_packet(device& d) {
    // 0xA1 is a class request to the interface, device to host; the loopback answers it with a
    // single byte.
    const auto p = control_in(d, 0xA1, kremu::loopback_device::probe_request, 0, 1);
    check(p.size() == 1, "probe answered " + std::to_string(p.size()) + " bytes");
    return p[0] != 0;
}

// OUT of n bytes (with a zero-length packet when n is a whole number of
// packets), then IN into a buffer with a packet to spare: the short or
// zero-length packet must end it after exactly n bytes.
void echo(device& d, std::size_t n) {
    // With 64-byte packets, n=64 goes out with a zero-length packet, the probe must read 1, and
    // the 128-byte IN buffer must receive exactly the 64 bytes. n=0 asks for no zero-length
    // packet, the probe must read 0 and the reply is empty.
    const auto sent = pattern(n, static_cast<unsigned>(n));
    write_all(d, sent);
    check(last_out_zero_packet(d) == (n > 0 && n % d.packet_size() == 0), "zero-packet flag of the OUT URB");
    const auto got = read_some(d, n + d.packet_size());
    check(got == sent, "echo of " + std::to_string(n) + " bytes came back as " + std::to_string(got.size()) +
                           " different bytes");
}

// A buffer of exactly n (whole packets) bytes: the closing zero-length
// packet arrives as an IN transfer of its own.
void echo_exact(device& d, std::size_t n) {
    // The first IN, exactly n long, fills up with no short packet to end it, so the closing
    // zero-length packet must arrive as a second, empty IN; the loopback keeps such a reply queued
    // until that empty IN.
    check(n > 0 && n % d.packet_size() == 0, "echo-exact takes a multiple of the packet size");
    const auto sent = pattern(n, 3);
    write_all(d, sent);
    check(read_some(d, n) == sent, "echo-exact data");
    check(read_some(d, d.packet_size()).empty(), "zero-length packet after a reply of whole packets");
}

// An IN submitted before the OUT that feeds it.
void in_first(device& d, std::size_t n) {
    // The IN is pending while write_all runs, and the events write_all handles may already
    // complete it, in which case the wait loop below does not run.
    std::vector<std::uint8_t> buffer(n + d.packet_size());
    libusb_transfer* t = libusb_alloc_transfer(0);
    int completed = 0;
    libusb_fill_bulk_transfer(
        t, d.handle(), ep_in, buffer.data(), static_cast<int>(buffer.size()),
        [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; }, &completed, timeout_ms);
    check_rc(libusb_submit_transfer(t), "submit IN");
    const auto sent = pattern(n, 11);
    write_all(d, sent);
    while (!completed) check_rc(libusb_handle_events_completed(d.context(), &completed), "handle events");
    // The echo must fill exactly n bytes and match from the start of the buffer.
    const bool ok = t->status == LIBUSB_TRANSFER_COMPLETED && static_cast<std::size_t>(t->actual_length) == n &&
                    std::equal(sent.begin(), sent.end(), buffer.begin());
    libusb_free_transfer(t);
    check(ok, "IN submitted first did not receive the echo");
}

void expect_timeout(device& d) {
    // Expects an empty queue: 100 ms with no reply must end as a timeout, not as data or a stall.
    std::uint8_t buffer[64];
    int done = 0;
    check(bulk(d, ep_in, buffer, sizeof buffer, done, false, 100) == LIBUSB_ERROR_TIMEOUT,
          "IN with nothing to read did not time out");
}

// Halts bulk IN through the probe request, sees the stall, clears it.
void halt_and_clear(device& d) {
    check(!endpoint_halted(d, ep_in) && !endpoint_halted(d, ep_out), "endpoints halted from the start");
    // The probe request sent host to device with wValue ep_in is the loopback's halt request for
    // bulk IN.
    check_rc(libusb_control_transfer(d.handle(), 0x21, kremu::loopback_device::probe_request, ep_in, 0, nullptr, 0,
                                     timeout_ms),
             "halt request");
    check(endpoint_halted(d, ep_in), "GET_STATUS does not report the halt");
    std::uint8_t buffer[64];
    int done = 0;
    // bulk maps LIBUSB_TRANSFER_STALL to LIBUSB_ERROR_PIPE, so a stall shows up as that code here.
    check(bulk(d, ep_in, buffer, sizeof buffer, done, false) == LIBUSB_ERROR_PIPE, "halted IN did not stall");
    check_rc(libusb_clear_halt(d.handle(), ep_in), "CLEAR_HALT");
    check(!endpoint_halted(d, ep_in), "halt still reported after CLEAR_HALT");
}

// The token's link reset (class request 0xFF to the interface) halts both
// bulk endpoints; clearing them brings the link back.
void link_reset(device& d) {
    // Sent with wValue 0 and no data; both endpoints must then report halted, and each is cleared
    // on its own before both are checked again.
    check_rc(libusb_control_transfer(d.handle(), 0x21, 0xFF, 0, 0, nullptr, 0, timeout_ms), "link reset");
    check(endpoint_halted(d, ep_in) && endpoint_halted(d, ep_out), "link reset left an endpoint running");
    check_rc(libusb_clear_halt(d.handle(), ep_in), "CLEAR_HALT IN");
    check_rc(libusb_clear_halt(d.handle(), ep_out), "CLEAR_HALT OUT");
    check(!endpoint_halted(d, ep_in) && !endpoint_halted(d, ep_out), "halt still reported after CLEAR_HALT");
}

void bench(device& d, std::size_t rounds) {
    // Each read leaves a packet of spare room, so each echo ends on a short or zero-length packet
    // after its 64 bytes; the printed figure is the average per round in microseconds.
    const auto sent = pattern(64, 5);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
        write_all(d, sent);
        check(read_some(d, 64 + d.packet_size()) == sent, "bench echo");
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("round trip (64-byte bulk OUT + IN through krtoken-emu): %.0f us, average of %zu\n",
                took.count() / static_cast<double>(rounds), rounds);
}

// Leaves an IN transfer pending and waits to be killed; touches file once
// the transfer is submitted.
[[noreturn]] void hang(device& d, const std::string& file) {
    // Static so the buffer stays valid while the transfer is pending; the timeout of 0 means the
    // transfer never times out.
    static std::uint8_t buffer[64];
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, d.handle(), ep_in, buffer, sizeof buffer, [](libusb_transfer*) {}, nullptr, 0);
    check_rc(libusb_submit_transfer(t), "submit IN");
    // The file appears only after submission succeeded, so whoever waits for it knows an IN is
    // outstanding before it kills this process.
    if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
    for (;;) pause();
}

// Transfers until the device is gone, then waits for it to leave the bus.
void expect_vanish(device& d) {
    int rc = 0;
    // Keeps sending GET_STATUS, at most 1000 times, until one fails with NO_DEVICE; any other
    // failure ends the step at once.
    for (int i = 0; i < 1000 && rc != LIBUSB_ERROR_NO_DEVICE; ++i) {
        std::uint8_t status[2];
        rc = libusb_control_transfer(d.handle(), 0x82, LIBUSB_REQUEST_GET_STATUS, 0, ep_in, status, 2, timeout_ms);
        check(rc == 2 || rc == LIBUSB_ERROR_NO_DEVICE, std::string("transfer failed otherwise: ") + libusb_error_name(rc));
    }
    check(rc == LIBUSB_ERROR_NO_DEVICE, "the device did not vanish");
    // Releases the handle first, then polls find every 10 ms for up to 500 tries until the device
    // is no longer listed.
    d.close();
    // Hotplug removal reaches libusb's device list through its event thread.
    for (int i = 0; i < 500; ++i) {
        libusb_device* still = d.find();
        if (!still) return;
        libusb_unref_device(still);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw failure("the vanished device is still listed");
}

std::optional<usb_id> parse_id(const std::string& text) {
    unsigned v = 0, p = 0;
    // %4x reads at most four hex digits per side: "1234:abcd" gives 0x1234 and 0xABCD; "12345:1"
    // fails because '5' stands where ':' must; text after the product is ignored.
    if (std::sscanf(text.c_str(), "%4x:%4x", &v, &p) != 2) return std::nullopt;
    return usb_id{static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(p)};
}

// stoul throws on a non-number, including the empty argument of a step written without '=', and
// main reports that as a failure.
std::size_t number(const std::string& text) { return static_cast<std::size_t>(std::stoul(text)); }

int run(usb_id id, const std::vector<std::string>& steps) {
    device d(id);
    // expect-open is honoured only as the first step; it opens, compares the error name and ends
    // the run, so later steps never run.
    if (!steps.empty() && steps[0].rfind("expect-open=", 0) == 0) {
        // expect-open=ERROR: opening fails with that libusb error name.
        const int rc = d.open();
        // 12 is the length of "expect-open=", so want is the error name that follows it.
        const std::string want = steps[0].substr(12);
        // An open that succeeds fails this check and is reported as "success".
        check(rc < 0 && want == libusb_error_name(rc),
              "open gave " + std::string(rc < 0 ? libusb_error_name(rc) : "success") + ", not " + want);
        return 0;
    }
    check_rc(d.open(), "open");
    const std::map<std::string, std::function<void(const std::string&)>> actions{
        {"echo", [&](const std::string& a) { echo(d, number(a)); }},
        {"echo-exact", [&](const std::string& a) { echo_exact(d, number(a)); }},
        {"in-first", [&](const std::string& a) { in_first(d, number(a)); }},
        {"timeout", [&](const std::string&) { expect_timeout(d); }},
        {"halt", [&](const std::string&) { halt_and_clear(d); }},
        {"link-reset", [&](const std::string&) { link_reset(d); }},
        {"status", [&](const std::string&) { check(!endpoint_halted(d, ep_in) && !endpoint_halted(d, ep_out), "halted"); }},
        {"bench", [&](const std::string& a) { bench(d, number(a)); }},
        {"hang", [&](const std::string& a) { hang(d, a); }},
        {"expect-vanish", [&](const std::string&) { expect_vanish(d); }},
    };
    // Each step is NAME or NAME=ARG, split at the first '='; a step without '=' gets an empty
    // argument. An unknown name fails before any later step runs.
    for (const auto& step : steps) {
        const auto eq = step.find('=');
        const auto action = actions.find(step.substr(0, eq));
        check(action != actions.end(), "unknown step " + step);
        action->second(eq == std::string::npos ? "" : step.substr(eq + 1));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Status 2 for a bad command line, 1 when a step fails, 0 when all steps pass.
    if (args.size() < 2 || args[0] != "--id" || !parse_id(args[1])) {
        std::fprintf(stderr,
                     "usage: krtoken-emu-testclient --id VVVV:PPPP [STEP...]\n"
                     "steps: echo=N echo-exact=N in-first=N timeout halt link-reset status bench=N\n"
                     "       hang=FILE expect-vanish expect-open=LIBUSB_ERROR_NAME (first step only)\n");
        return 2;
    }
    try {
        return run(*parse_id(args[1]), {args.begin() + 2, args.end()});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krtoken-emu-testclient: FAIL: %s\n", e.what());
        return 1;
    }
}
