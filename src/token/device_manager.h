#pragma once
// The module-wide owner of the USB enumerator. It is built when the module is
// loaded and destroyed when it is unloaded (or the process exits); the USB
// library under it is started and stopped by the driver.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "usb/tk_usb_enumerator.h"
#include "usb/usb_open_result.h"

namespace kr {

class token_link;

class device_manager {
public:
    explicit device_manager(std::unique_ptr<TkUsbEnumerator> enumerator);
    device_manager(const device_manager&) = delete;
    device_manager& operator=(const device_manager&) = delete;

    static device_manager& instance();

    // Rescans; true when at least one token is attached.
    bool scan();
    // Devices found by the last scan; no rescan.
    std::size_t device_count() const;
    // Bus identity of the device at that index of the last scan; none when
    // unknown (see TkUsbEnumerator::device_identity).
    std::optional<std::uint64_t> device_identity(std::size_t index) const;
    // Opens the device at that index of the last scan into the link, with the
    // zero-length-packet rules on every endpoint. On failure the link is
    // unchanged; the result is never usb_open_result::opened then.
    usb_open_result open_device(std::size_t index, token_link& link);

    // Before the USB library stops: drop the device references of the last scan.
    void release_devices();
    // Fork child: forget them without touching the inherited USB context.
    void forget_devices();

private:
    friend void device_manager_replace_enumerator_for_testing(std::unique_ptr<TkUsbEnumerator>);

    std::unique_ptr<TkUsbEnumerator> enumerator;
};

// Tests only: gives the process's device manager another enumerator (for
// instance an in-process emulated token). Not exported from the module.
void device_manager_replace_enumerator_for_testing(std::unique_ptr<TkUsbEnumerator> enumerator);

}  // namespace kr
