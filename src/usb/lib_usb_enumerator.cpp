/*
 * Keeps the devices on libusb's default context whose descriptor matches one vendor and product
 * identifier pair, each held by its own reference taken during scan. Every scan first drops the
 * previous references, then takes the matches out of libusb's list before freeing that list, so
 * the kept devices outlive it. release_devices compares the generation stamped at scan time with
 * the current library generation and unreferences only when no library stop happened in between,
 * while forget_devices just empties the vector. Opening goes through LibUsbDevice: open_device
 * throws on a bad index, while open_device_with_result folds every failure into a result.
 */
#include "lib_usb_enumerator.h"

#include <libusb.h>

#include <stdexcept>

#include "lib_usb_device.h"
#include "usb_library.h"

namespace kr {

LibUsbEnumerator::LibUsbEnumerator(std::uint16_t vendor_id, std::uint16_t product_id)
    : vendor_id(vendor_id), product_id(product_id)
{
}

LibUsbEnumerator::~LibUsbEnumerator()
{
    release_devices();
}

void LibUsbEnumerator::release_devices()
{
    // References from before a library stop belong to a context that may be
    // gone; they are dropped without touching it.
    if (devices_generation == usb_library_generation())
        for (libusb_device* device : devices)
            libusb_unref_device(device);
    devices.clear();
}

void LibUsbEnumerator::forget_devices()
{
    devices.clear();
}

bool LibUsbEnumerator::scan()
{
    release_devices();

    libusb_device** list = nullptr;
    // A null context means libusb's default context, the one usb_library starts and stops.
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0)
        return false;
    // An empty list is still allocated and must be freed; false matches the rule that scan reports
    // whether any device was found.
    if (count == 0) {
        // The 1 drops the list's own references; matches survive because each one took an extra
        // reference with libusb_ref_device.
        libusb_free_device_list(list, 1);
        return false;
    }

    devices_generation = usb_library_generation();
    try {
        // Reserving before any reference is taken means an allocation failure leaves nothing to
        // release; the list is freed before the exception goes on.
        devices.reserve(static_cast<std::size_t>(count));
    } catch (...) {
        libusb_free_device_list(list, 1);
        throw;
    }
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        libusb_device_descriptor descriptor{};
        // A device whose descriptor cannot be read is skipped, not a failure of the whole scan.
        if (libusb_get_device_descriptor(*entry, &descriptor) < 0)
            continue;
        if (descriptor.idVendor == vendor_id && descriptor.idProduct == product_id)
            devices.push_back(libusb_ref_device(*entry));
    }
    libusb_free_device_list(list, 1);
    return !devices.empty();
}

bool LibUsbEnumerator::empty() const
{
    return devices.empty();
}

std::size_t LibUsbEnumerator::device_count() const
{
    return devices.size();
}

std::unique_ptr<TkUsbDevice> LibUsbEnumerator::open_device(std::size_t index)
{
    auto device = std::make_unique<LibUsbDevice>();
    if (index >= devices.size())
        throw std::out_of_range("USB device index out of range");
    // The device is opened with zero-length packets off.
    if (device->open_with_result(devices[index], 0) != usb_open_result::opened)
        return nullptr;
    return device;
}

usb_open_result LibUsbEnumerator::open_device_with_result(std::size_t index,
                                                          std::unique_ptr<TkUsbDevice>& out)
{
    out.reset();
    // Catching everything keeps the promise that this method never throws, turning allocation or
    // opening exceptions into failed.
    try {
        if (index >= devices.size())
            return usb_open_result::failed;
        auto device = std::make_unique<LibUsbDevice>();
        const usb_open_result result = device->open_with_result(devices[index], 0);
        if (result == usb_open_result::opened)
            out = std::move(device);
        return result;
    } catch (...) {
        return usb_open_result::failed;
    }
}

std::optional<std::uint64_t> LibUsbEnumerator::device_identity(std::size_t index) const
{
    if (index >= devices.size())
        return std::nullopt;
    // The kernel gives a device a new address each time it is plugged in.
    const std::uint8_t bus = libusb_get_bus_number(devices[index]);
    const std::uint8_t address = libusb_get_device_address(devices[index]);
    // Bus in the high byte, address in the low: bus 3 and address 17 give (3 << 8) | 17 = 785.
    return (std::uint64_t{bus} << 8) | address;
}

}  // namespace kr
