/*
 * Declares the libusb-backed TkUsbDevice for one claimed interface. It is non-copyable because it
 * owns a raw libusb handle, which the destructor releases through close(). After open or
 * open_with_result succeeds, the two endpoint vectors and the handle describe that interface and
 * its bulk endpoints. forget() clears them without any libusb call.
 */
#pragma once
// TkUsbDevice on libusb-1.0: the first configuration, its first interface
// and that interface's first alternate setting with its bulk endpoints.
#include <cstdint>
#include <vector>

#include "tk_usb_device.h"
#include "usb_endpoints.h"

// Forward-declared so this header needs only the pointer type and not libusb.h.
struct libusb_device_handle;

namespace kr {

class LibUsbDevice final : public TkUsbDevice {
public:
    LibUsbDevice() = default;
    LibUsbDevice(const LibUsbDevice&) = delete;
    LibUsbDevice& operator=(const LibUsbDevice&) = delete;
    ~LibUsbDevice() override;

    void close() override;
    bool is_open() const override;
    std::uint32_t out_endpoint_count() const override;
    std::uint32_t in_endpoint_count() const override;
    std::uint8_t out_endpoint_address(std::uint32_t index) const override;
    std::uint8_t in_endpoint_address(std::uint32_t index) const override;
    bool enable_zero_length_packets(std::uint8_t address) override;
    bool set_timeout(std::uint8_t address, std::uint32_t milliseconds) override;
    bool control_transfer(std::uint8_t bmRequestType, std::uint8_t bRequest,
                          std::uint16_t wValue, std::uint16_t wIndex, std::uint16_t wLength,
                          std::uint8_t* data) override;
    bool bulk_write(std::uint32_t out_index, const std::uint8_t* data,
                    std::uint32_t length) override;
    bool bulk_read(std::uint32_t in_index, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override;
    bool is_halted(std::uint8_t address) override;
    bool discard_input(std::uint8_t address) override;
    bool clear_halt(std::uint8_t address) override;
    bool open(libusb_device* device, std::uint8_t zero_length_packets) override;
    usb_open_result open_with_result(libusb_device* device,
                                     std::uint8_t zero_length_packets) override;
    bool get_endpoint_status(std::uint8_t address, std::uint8_t status[2]) override;
    bool get_interface_status(std::uint8_t interface_number, std::uint8_t status[2]) override;
    bool get_device_status(std::uint8_t status[2]) override;
    void forget() override;

private:
    // Builds the bulk-transfer callback for one endpoint from the current handle, address and
    // timeout.
    bulk_transfer_fn transfer_on(std::uint8_t address, std::uint32_t timeout_ms) const;

    // Filled from the descriptor during open and cleared by close and forget. Endpoint indexes
    // used by bulk_read and bulk_write are positions in these vectors.
    std::vector<InEndpoint> in_endpoints;
    std::vector<OutEndpoint> out_endpoints;
    // Null while closed. Every transfer method checks it through is_open before calling libusb.
    libusb_device_handle* handle = nullptr;
    // The interface claimed by open, kept so close releases the same one.
    std::uint8_t interface_number = 0;
};

}  // namespace kr
