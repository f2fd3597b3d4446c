#pragma once
// kr::TkUsbEnumerator over emulated tokens: one slot per token that has not
// vanished, in the order given.
#include <memory>
#include <vector>

#include "shared_token.h"
#include "usb/tk_usb_enumerator.h"

namespace kremu {

class emu_usb_enumerator final : public kr::TkUsbEnumerator {
public:
    explicit emu_usb_enumerator(std::vector<std::shared_ptr<shared_token>> tokens);

    bool scan() override;
    bool empty() const override { return listed_.empty(); }
    std::size_t device_count() const override { return listed_.size(); }
    std::unique_ptr<kr::TkUsbDevice> open_device(std::size_t index) override;
    kr::usb_open_result open_device_with_result(std::size_t index,
                                                std::unique_ptr<kr::TkUsbDevice>& out) override;
    void release_devices() override { listed_.clear(); }
    void forget_devices() override { listed_.clear(); }

private:
    std::vector<std::shared_ptr<shared_token>> tokens_;
    std::vector<std::shared_ptr<shared_token>> listed_;  // as of the last scan
};

}  // namespace kremu
