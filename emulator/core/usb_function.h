#pragma once
// The emulated token as a USB host controller sees it: descriptors, bulk
// transfers with USB short-packet semantics, control transfers and halts.
// Both adapters (in-process and the umockdev runner) drive the token through
// this interface only. Implementations are not thread-safe; adapters that call
// from several threads serialise the calls themselves.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kremu {

enum class xfer_status {
    ok,            // completed
    stall,         // endpoint halted (EPIPE)
    no_data,       // nothing to deliver yet: an IN transfer would time out
    overflow,      // a packet larger than the room left in the host's buffer
    disconnected,  // the device has vanished (ENODEV)
    error,         // any other transfer failure (EIO)
};

struct in_result {
    xfer_status status = xfer_status::ok;
    std::vector<std::uint8_t> data;
};

class usb_function {
public:
    virtual ~usb_function() = default;

    // Device, configuration, interface and endpoint descriptors, concatenated
    // as a device returns them (the layout of a usbfs "descriptors" file).
    virtual std::vector<std::uint8_t> descriptors() const = 0;
    virtual std::uint16_t vendor_id() const = 0;
    virtual std::uint16_t product_id() const = 0;
    virtual std::uint16_t max_packet_size() const = 0;

    // One bulk OUT transfer to endpoint 0x01. zero_packet: the host asked for
    // a terminating zero-length packet when len is a multiple of the packet size.
    virtual xfer_status bulk_out(const std::uint8_t* data, std::size_t len, bool zero_packet) = 0;

    // One bulk IN transfer from endpoint 0x81 of at most len bytes: packets
    // are delivered until len is filled or a short (or zero-length) packet ends it.
    virtual in_result bulk_in(std::size_t len) = 0;

    // One control transfer. setup is the 8-byte setup packet; for an OUT
    // request data holds wLength bytes, for an IN request data receives the reply.
    virtual xfer_status control(const std::uint8_t setup[8], std::vector<std::uint8_t>& data) = 0;

    // Clears the halt of an endpoint (0x81 or 0x01), as CLEAR_FEATURE(ENDPOINT_HALT).
    virtual xfer_status clear_halt(std::uint8_t endpoint) = 0;

    // Called when the host (re)claims the interface and on a USB reset.
    virtual void on_claim() = 0;
    virtual void on_release() = 0;
};

}  // namespace kremu
