#pragma once
// kr::TkUsbEnumerator over emulated tokens: one slot per token that is
// plugged in, has not vanished and carries the token's USB identifiers, in
// the order of the bus.
#include <memory>
#include <optional>
#include <vector>

#include "shared_token.h"
#include "usb/tk_usb_enumerator.h"

namespace kremu {

class emu_usb_enumerator final : public kr::TkUsbEnumerator {
public:
    explicit emu_usb_enumerator(std::vector<std::shared_ptr<shared_token>> tokens);
    // Lists what the shared bus holds at each scan, so tokens can be added
    // between scans.
    explicit emu_usb_enumerator(std::shared_ptr<const token_bus> bus);

    bool scan() override;
    bool empty() const override { return listed_.empty(); }
    std::size_t device_count() const override { return listed_.size(); }
    std::unique_ptr<kr::TkUsbDevice> open_device(std::size_t index) override;
    kr::usb_open_result open_device_with_result(std::size_t index,
                                                std::unique_ptr<kr::TkUsbDevice>& out) override;
    void release_devices() override { forget_devices(); }
    void forget_devices() override {
        listed_.clear();
        addresses_.clear();
    }
    // The token's bus address as of the last scan.
    std::optional<std::uint64_t> device_identity(std::size_t index) const override;

private:
    std::shared_ptr<const token_bus> bus_;
    std::vector<std::uint64_t> addresses_;  // as of the last scan
    std::vector<std::shared_ptr<shared_token>> listed_;  // as of the last scan
};

}  // namespace kremu
