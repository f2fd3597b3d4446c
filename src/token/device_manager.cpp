/*
 * Holds the module-wide USB enumerator and passes scans, device counts, identities and releases
 * straight to it. open_device is the only member with logic of its own. It narrows the
 * enumerator's open result, sets up the endpoints, and only then hands the device to the link, so
 * a failed open leaves the link as it was. Tests can swap the enumerator through the friend
 * function.
 */
#include "device_manager.h"

#include "common/token_usb_ids.h"
#include "token_link.h"
#include "usb/lib_usb_enumerator.h"

namespace kr {

namespace {

// Built when the module is loaded, destroyed when it is unloaded or the
// process exits. Its constructor makes no USB call.
device_manager the_device_manager(std::make_unique<LibUsbEnumerator>(token_vendor_id,
                                                                     token_product_id));

}  // namespace

device_manager::device_manager(std::unique_ptr<TkUsbEnumerator> enumerator)
    : enumerator(std::move(enumerator))
{
}

device_manager& device_manager::instance()
{
    return the_device_manager;
}

bool device_manager::scan()
{
    return enumerator->scan();
}

std::size_t device_manager::device_count() const
{
    return enumerator->device_count();
}

std::optional<std::uint64_t> device_manager::device_identity(std::size_t index) const
{
    return enumerator->device_identity(index);
}

usb_open_result device_manager::open_device(std::size_t index, token_link& link)
{
    std::unique_ptr<TkUsbDevice> device;
    const usb_open_result result = enumerator->open_device_with_result(index, device);
    // Access denied, no device and busy are passed on as they are; any other failure becomes
    // failed.
    switch (result) {
    case usb_open_result::opened:
        break;
    case usb_open_result::access_denied:
    case usb_open_result::no_device:
    case usb_open_result::busy:
        return result;
    default:
        return usb_open_result::failed;
    }
    if (!device)
        return usb_open_result::failed;

    for (std::uint32_t i = 0; i < device->out_endpoint_count(); ++i)
        device->enable_zero_length_packets(device->out_endpoint_address(i));
    for (std::uint32_t i = 0; i < device->in_endpoint_count(); ++i)
        device->enable_zero_length_packets(device->in_endpoint_address(i));

    link.device = std::move(device);
    // The sequence starts at 0 because send_request increments it before writing the header, so
    // the first request carries sequence byte 1.
    link.secure = 0;
    link.sequence = 0;
    link.last_device_status = 0;
    link.link_broken = 0;
    return usb_open_result::opened;
}

void device_manager::release_devices()
{
    enumerator->release_devices();
}

void device_manager::forget_devices()
{
    enumerator->forget_devices();
}

void device_manager_replace_enumerator_for_testing(std::unique_ptr<TkUsbEnumerator> enumerator)
{
    // Move assignment destroys the enumerator that was there before.
    device_manager::instance().enumerator = std::move(enumerator);
}

}  // namespace kr
