#pragma once
// kr::TkUsbDevice on an emulated token, for integration tests that link the
// module's static libraries. The endpoint rules (zero-length packets on
// write, packet-buffered reads) are the module's own, so these tests run the
// same transfer code as the libusb device does.
#include <cstdint>
#include <memory>
#include <vector>

#include "shared_token.h"
#include "usb/tk_usb_device.h"
#include "usb/usb_endpoints.h"

namespace kremu {

class emu_usb_device final : public kr::TkUsbDevice {
public:
    explicit emu_usb_device(std::shared_ptr<shared_token> token);
    ~emu_usb_device() override;

    void close() override;
    bool is_open() const override { return open_; }
    std::uint32_t out_endpoint_count() const override;
    std::uint32_t in_endpoint_count() const override;
    std::uint8_t out_endpoint_address(std::uint32_t index) const override;
    std::uint8_t in_endpoint_address(std::uint32_t index) const override;
    bool enable_zero_length_packets(std::uint8_t address) override;
    bool set_timeout(std::uint8_t address, std::uint32_t milliseconds) override;
    bool control_transfer(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                          std::uint16_t wIndex, std::uint16_t wLength, std::uint8_t* data) override;
    bool bulk_write(std::uint32_t out_index, const std::uint8_t* data, std::uint32_t length) override;
    bool bulk_read(std::uint32_t in_index, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override;
    bool is_halted(std::uint8_t address) override;
    bool discard_input(std::uint8_t address) override;
    bool clear_halt(std::uint8_t address) override;
    // The libusb device is ignored: the object is bound to its token. The
    // token's open faults (busy, access denied) and its vanishing are honoured.
    bool open(libusb_device* device, std::uint8_t zero_length_packets) override;
    kr::usb_open_result open_with_result(libusb_device* device,
                                         std::uint8_t zero_length_packets) override;
    bool get_endpoint_status(std::uint8_t address, std::uint8_t status[2]) override;
    bool get_interface_status(std::uint8_t interface_number, std::uint8_t status[2]) override;
    bool get_device_status(std::uint8_t status[2]) override;
    void forget() override;

private:
    kr::bulk_transfer_fn transfer_on(bool in) const;
    // Still on the bus at the address it was opened at: a handle does not
    // survive an unplug, even when the token is plugged in again.
    bool attached() const { return token_->plugged() && token_->address() == address_; }
    bool get_status(std::uint8_t request_type, std::uint16_t index, std::uint8_t status[2]);

    std::shared_ptr<shared_token> token_;
    std::vector<kr::InEndpoint> in_endpoints_;
    std::vector<kr::OutEndpoint> out_endpoints_;
    bool open_ = false;
    std::uint64_t address_ = 0;  // the token's bus address when opened
};

}  // namespace kremu
