#pragma once
// TkUsbEnumerator on libusb's default context: the attached devices with the
// token's vendor and product identifiers, in the library's order.
#include <cstdint>
#include <vector>

#include "tk_usb_enumerator.h"

struct libusb_device;

namespace kr {

class LibUsbEnumerator final : public TkUsbEnumerator {
public:
    LibUsbEnumerator(std::uint16_t vendor_id, std::uint16_t product_id);
    LibUsbEnumerator(const LibUsbEnumerator&) = delete;
    LibUsbEnumerator& operator=(const LibUsbEnumerator&) = delete;
    ~LibUsbEnumerator() override;

    bool scan() override;
    bool empty() const override;
    std::size_t device_count() const override;
    std::unique_ptr<TkUsbDevice> open_device(std::size_t index) override;
    usb_open_result open_device_with_result(std::size_t index,
                                            std::unique_ptr<TkUsbDevice>& out) override;
    void release_devices() override;
    void forget_devices() override;
    std::optional<std::uint64_t> device_identity(std::size_t index) const override;

private:
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::vector<libusb_device*> devices;  // one reference held on each
    std::uint64_t devices_generation = 0;  // library generation the references belong to
};

}  // namespace kr
