/*
 * Lists emulated tokens from a shared bus and opens device objects on them. scan rebuilds two
 * parallel vectors of token pointers and bus addresses, and every index passed to device_identity
 * or open_device refers to that last scan.
 */
#include "emu_usb_enumerator.h"

#include <stdexcept>

#include "common/token_usb_ids.h"
#include "emu_usb_device.h"

namespace kremu {

// The given tokens form a private bus fixed at construction.
emu_usb_enumerator::emu_usb_enumerator(std::vector<std::shared_ptr<shared_token>> tokens)
    : bus_(std::make_shared<const token_bus>(std::move(tokens))) {}

emu_usb_enumerator::emu_usb_enumerator(std::shared_ptr<const token_bus> bus) : bus_(std::move(bus)) {}

bool emu_usb_enumerator::scan() {
    listed_.clear();
    addresses_.clear();
    // Like the libusb enumerator: matching identifiers only, in bus order.
    const auto listable = [](token_device& d) {
        return !d.vanished() && d.vendor_id() == kr::token_vendor_id &&
               d.product_id() == kr::token_product_id;
    };
    for (const auto& token : *bus_) {
        // plugged is read without the lock; the identifier check runs under the token's lock.
        if (!token->plugged() || !token->with(listable)) continue;
        listed_.push_back(token);
        // Taken at scan time: a later replug gives the token a new address, but this entry keeps
        // the old one.
        addresses_.push_back(token->address());
    }
    return !listed_.empty();
}

std::optional<std::uint64_t> emu_usb_enumerator::device_identity(std::size_t index) const {
    if (index >= addresses_.size()) return std::nullopt;
    return addresses_[index];
}

std::unique_ptr<kr::TkUsbDevice> emu_usb_enumerator::open_device(std::size_t index) {
    // at() throws for an index past the last scan. A refused open gives null and loses the reason,
    // which open_device_with_result reports.
    auto device = std::make_unique<emu_usb_device>(listed_.at(index));
    if (device->open_with_result(nullptr, 0) != kr::usb_open_result::opened) return nullptr;
    return device;
}

kr::usb_open_result emu_usb_enumerator::open_device_with_result(std::size_t index,
                                                                std::unique_ptr<kr::TkUsbDevice>& out) {
    out.reset();
    // Any exception, from allocation or from the open, becomes failed, and out stays empty.
    try {
        if (index >= listed_.size()) return kr::usb_open_result::failed;
        auto device = std::make_unique<emu_usb_device>(listed_[index]);
        const kr::usb_open_result result = device->open_with_result(nullptr, 0);
        if (result == kr::usb_open_result::opened) out = std::move(device);
        return result;
    } catch (...) {
        return kr::usb_open_result::failed;
    }
}

}  // namespace kremu
