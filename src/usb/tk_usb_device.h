#pragma once
// One opened USB device of the token, as the token protocol sees it.
//
// Endpoint indices count the bulk endpoints of one direction in descriptor
// order; index 0 is the first OUT or the first IN endpoint. An address is a
// USB endpoint address (bit 7 set for IN). A status is a 2-byte buffer.
// Transfers answer false for any USB error and for a byte count other than
// the one asked for; only bulk_read may succeed with fewer bytes, which its
// caller checks.
#include <cstdint>

#include "usb_open_result.h"

struct libusb_device;

namespace kr {

class TkUsbDevice {
public:
    virtual ~TkUsbDevice();

    virtual void close() = 0;
    virtual bool is_open() const = 0;
    virtual std::uint32_t out_endpoint_count() const = 0;
    virtual std::uint32_t in_endpoint_count() const = 0;
    // An index at or beyond the count throws std::out_of_range.
    virtual std::uint8_t out_endpoint_address(std::uint32_t index) const = 0;
    virtual std::uint8_t in_endpoint_address(std::uint32_t index) const = 0;
    virtual bool enable_zero_length_packets(std::uint8_t address) = 0;
    // 0 ms means no time limit.
    virtual bool set_timeout(std::uint8_t address, std::uint32_t milliseconds) = 0;
    virtual bool control_transfer(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                  std::uint16_t wValue, std::uint16_t wIndex,
                                  std::uint16_t wLength, std::uint8_t* data) = 0;
    virtual bool bulk_write(std::uint32_t out_index, const std::uint8_t* data,
                            std::uint32_t length) = 0;
    virtual bool bulk_read(std::uint32_t in_index, std::uint8_t* buffer, std::uint32_t length,
                           std::uint32_t* transferred) = 0;
    virtual bool is_halted(std::uint8_t address) = 0;
    // Drops bytes already buffered for an IN endpoint.
    virtual bool discard_input(std::uint8_t address) = 0;
    virtual bool clear_halt(std::uint8_t address) = 0;
    virtual bool open(libusb_device* device, std::uint8_t zero_length_packets) = 0;
    virtual usb_open_result open_with_result(libusb_device* device,
                                             std::uint8_t zero_length_packets) = 0;
    virtual bool get_endpoint_status(std::uint8_t address, std::uint8_t status[2]) = 0;
    virtual bool get_interface_status(std::uint8_t interface_number, std::uint8_t status[2]) = 0;
    virtual bool get_device_status(std::uint8_t status[2]) = 0;

    // For a process that inherited the device across fork(): give up the
    // handle without any USB call, so that the parent's interface claim and
    // open handle stay untouched. Afterwards the device is closed and its
    // destruction makes no USB call either. Devices that hold no OS
    // resource need not override it.
    virtual void forget();
};

}  // namespace kr
