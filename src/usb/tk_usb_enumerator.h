#pragma once
// The list of attached token devices and the way to open one of them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tk_usb_device.h"
#include "usb_open_result.h"

namespace kr {

class TkUsbEnumerator {
public:
    virtual ~TkUsbEnumerator();

    // Rebuilds the device list; true when it holds at least one device.
    virtual bool scan() = 0;
    virtual bool empty() const = 0;
    virtual std::size_t device_count() const = 0;
    // Opens the device at that index of the last scan. An index at or beyond
    // device_count() throws std::out_of_range; a failed opening gives null.
    virtual std::unique_ptr<TkUsbDevice> open_device(std::size_t index) = 0;
    // Never throws: every failure, a bad index included, is a result, and out
    // stays null unless the result is usb_open_result::opened.
    virtual usb_open_result open_device_with_result(std::size_t index,
                                                    std::unique_ptr<TkUsbDevice>& out) = 0;

    // Drops the references of the last scan; called before the USB library
    // stops, so that no reference outlives the library context it belongs to.
    virtual void release_devices() = 0;
    // Fork child: empties the list without any USB call (the inherited USB
    // context belongs to the parent).
    virtual void forget_devices() = 0;

    // Who the device at that index of the last scan is, as the bus knows it
    // (bus number and device address): the same while it stays attached, new
    // once it has been unplugged and plugged in again. None when the index is
    // out of range or the enumerator cannot tell.
    virtual std::optional<std::uint64_t> device_identity(std::size_t index) const;
};

}  // namespace kr
