/*
 * Implements the USB device on libusb. Opening takes configuration index 0, its first interface
 * and that interface's first alternate setting, and collects the setting's bulk endpoints. It then
 * opens the device, detaches any kernel driver, sets the configuration if it differs and claims
 * the interface. Per-endpoint settings (timeout, zero-length packets, read buffering) live in the
 * in and out vectors. Bulk reads and writes pass each endpoint's timeout into a libusb bulk
 * transfer built by transfer_on. close releases and closes the handle, while forget drops it
 * without any libusb call.
 */
#include "lib_usb_device.h"

#include <libusb.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace kr {

namespace {

// Control transfers wait at most 5 seconds. Bulk transfers use each endpoint's own timeout
// instead.
constexpr unsigned control_timeout_ms = 5000;
// For an endpoint's GET_STATUS reply, bit 0 of the first byte is the standard USB halt feature.
constexpr std::uint8_t endpoint_halt_bit = 0x01;

// GET_STATUS request types: device-to-host, standard, with recipient device (0), interface (1) or
// endpoint (2) in the low bits.
constexpr std::uint8_t get_status_device = 0x80;
constexpr std::uint8_t get_status_interface = 0x81;
constexpr std::uint8_t get_status_endpoint = 0x82;

// Closes a handle opened by this attempt unless it is handed over.
class handle_guard {
public:
    // Every early return in open_with_result closes the fresh handle through this guard. release()
    // hands the handle over once all steps have succeeded.
    explicit handle_guard(libusb_device_handle* handle) : handle(handle) {}
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;
    ~handle_guard()
    {
        if (handle != nullptr)
            libusb_close(handle);
    }
    libusb_device_handle* get() const { return handle; }
    libusb_device_handle* release() { return std::exchange(handle, nullptr); }

private:
    libusb_device_handle* handle;
};

// The first configuration descriptor, freed on scope exit.
struct config_descriptor_deleter {
    // Frees the descriptor returned by libusb_get_config_descriptor when the scope that read it
    // ends.
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using config_descriptor_ptr = std::unique_ptr<libusb_config_descriptor, config_descriptor_deleter>;

// A linear search by endpoint address. The returned pointer stays valid until the vector is
// cleared or refilled by close, forget or open.
template <typename Endpoint>
Endpoint* find_endpoint(std::vector<Endpoint>& endpoints, std::uint8_t address)
{
    for (auto& endpoint : endpoints)
        if (endpoint.address == address)
            return &endpoint;
    return nullptr;
}

}  // namespace

LibUsbDevice::~LibUsbDevice()
{
    close();
}

// The endpoints are cleared first and the interface is released before the handle closes. A second
// call finds a null handle and only clears the now-empty vectors.
void LibUsbDevice::close()
{
    in_endpoints.clear();
    out_endpoints.clear();
    if (handle != nullptr) {
        libusb_release_interface(handle, interface_number);
        libusb_close(handle);
        handle = nullptr;
    }
}

// The handle is dropped without libusb_release_interface or libusb_close.
// token_link::forget_device relies on this, because the device must not be touched from a fork
// child.
void LibUsbDevice::forget()
{
    in_endpoints.clear();
    out_endpoints.clear();
    handle = nullptr;
}

bool LibUsbDevice::is_open() const
{
    return handle != nullptr;
}

std::uint32_t LibUsbDevice::out_endpoint_count() const
{
    return static_cast<std::uint32_t>(out_endpoints.size());
}

std::uint32_t LibUsbDevice::in_endpoint_count() const
{
    return static_cast<std::uint32_t>(in_endpoints.size());
}

std::uint8_t LibUsbDevice::out_endpoint_address(std::uint32_t index) const
{
    // at() throws std::out_of_range for a bad index, unlike bulk_write and bulk_read, which return
    // false.
    return out_endpoints.at(index).address;
}

std::uint8_t LibUsbDevice::in_endpoint_address(std::uint32_t index) const
{
    return in_endpoints.at(index).address;
}

// The out list is searched first, then the in list. A standard endpoint address carries its
// direction in bit 7, so one address names one endpoint.
bool LibUsbDevice::enable_zero_length_packets(std::uint8_t address)
{
    if (auto* out = find_endpoint(out_endpoints, address)) {
        out->zero_length_packets = 1;
        return true;
    }
    if (auto* in = find_endpoint(in_endpoints, address)) {
        in->zero_length_packets = 1;
        return true;
    }
    return false;
}

// This is the same lookup as enable_zero_length_packets with the in list first. An unknown address
// returns false and changes nothing.
bool LibUsbDevice::set_timeout(std::uint8_t address, std::uint32_t milliseconds)
{
    if (auto* in = find_endpoint(in_endpoints, address)) {
        in->timeout_ms = milliseconds;
        return true;
    }
    if (auto* out = find_endpoint(out_endpoints, address)) {
        out->timeout_ms = milliseconds;
        return true;
    }
    return false;
}

bool LibUsbDevice::control_transfer(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                    std::uint16_t wValue, std::uint16_t wIndex,
                                    std::uint16_t wLength, std::uint8_t* data)
{
    // A closed device and a null buffer with a non-zero length are both refused without any USB
    // traffic.
    if (!is_open())
        return false;
    if (data == nullptr && wLength != 0)
        return false;
    const int done = libusb_control_transfer(handle, bmRequestType, bRequest, wValue, wIndex,
                                             data, wLength, control_timeout_ms);
    // libusb's negative error codes never equal a 16-bit length, so errors read as false. A short
    // transfer is also a failure.
    return done == wLength;
}

bool LibUsbDevice::get_device_status(std::uint8_t status[2])
{
    return control_transfer(get_status_device, LIBUSB_REQUEST_GET_STATUS, 0, 0, 2, status);
}

bool LibUsbDevice::get_interface_status(std::uint8_t number, std::uint8_t status[2])
{
    return control_transfer(get_status_interface, LIBUSB_REQUEST_GET_STATUS, 0, number, 2,
                            status);
}

bool LibUsbDevice::get_endpoint_status(std::uint8_t address, std::uint8_t status[2])
{
    return control_transfer(get_status_endpoint, LIBUSB_REQUEST_GET_STATUS, 0, address, 2,
                            status);
}

// A failed status request reads as not halted, so the caller cannot tell it apart from a running
// endpoint.
bool LibUsbDevice::is_halted(std::uint8_t address)
{
    std::uint8_t status[2] = {0, 0};
    if (!get_endpoint_status(address, status))
        return false;
    return (status[0] & endpoint_halt_bit) != 0;
}

// This only resets the local read buffer of that IN endpoint and makes no USB call. An unknown
// address still returns true.
bool LibUsbDevice::discard_input(std::uint8_t address)
{
    if (auto* in = find_endpoint(in_endpoints, address)) {
        in->buffered = 0;
        in->read_position = 0;
    }
    return true;
}

// A closed device returns false. Otherwise the result is only whether libusb reported success.
bool LibUsbDevice::clear_halt(std::uint8_t address)
{
    if (!is_open())
        return false;
    return libusb_clear_halt(handle, address) == LIBUSB_SUCCESS;
}

// The closure copies the current handle, address and timeout. It is built fresh for each transfer,
// so a later open or close does not change a transfer already started.
bulk_transfer_fn LibUsbDevice::transfer_on(std::uint8_t address, std::uint32_t timeout_ms) const
{
    return [handle = handle, address, timeout_ms](std::uint8_t* data, int length,
                                                  int* transferred) {
        return libusb_bulk_transfer(handle, address, data, length, transferred, timeout_ms);
    };
}

// An out-of-range index or a closed device returns false before any libusb call.
bool LibUsbDevice::bulk_write(std::uint32_t out_index, const std::uint8_t* data,
                              std::uint32_t length)
{
    if (out_index >= out_endpoints.size() || !is_open())
        return false;
    const OutEndpoint& endpoint = out_endpoints[out_index];
    return write_bulk(endpoint, data, length, transfer_on(endpoint.address, endpoint.timeout_ms));
}

bool LibUsbDevice::bulk_read(std::uint32_t in_index, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t* transferred)
{
    if (in_index >= in_endpoints.size() || !is_open())
        return false;
    InEndpoint& endpoint = in_endpoints[in_index];
    // The endpoint is passed by reference so read_bulk_buffered can keep its buffered and
    // read_position state between calls.
    return read_bulk_buffered(endpoint, buffer, length, transferred,
                              transfer_on(endpoint.address, endpoint.timeout_ms));
}

bool LibUsbDevice::open(libusb_device* device, std::uint8_t zero_length_packets)
{
    return open_with_result(device, zero_length_packets) == usb_open_result::opened;
}

usb_open_result LibUsbDevice::open_with_result(libusb_device* device,
                                               std::uint8_t zero_length_packets)
{
    // Any previous handle is released and closed first, so reopening never leaves two handles.
    close();
    if (device == nullptr)
        return usb_open_result::failed;

    libusb_device_descriptor device_descriptor{};
    if (int rc = libusb_get_device_descriptor(device, &device_descriptor); rc < 0)
        return open_result_from_libusb_error(rc);
    // A device without configurations has no descriptor at index 0 to read.
    if (device_descriptor.bNumConfigurations == 0)
        return usb_open_result::failed;

    std::uint8_t configuration_value = 0;
    std::uint8_t number = 0;
    {
        libusb_config_descriptor* raw_config = nullptr;
        if (int rc = libusb_get_config_descriptor(device, 0, &raw_config); rc < 0)
            return open_result_from_libusb_error(rc);
        // The descriptor is freed at the end of this block, before the device is opened. Only the
        // copied configuration value, interface number and endpoint lists survive.
        const config_descriptor_ptr config(raw_config);
        // Without a first interface or a first alternate setting, there are no endpoints to take.
        if (config->bNumInterfaces == 0 || config->interface[0].num_altsetting <= 0)
            return usb_open_result::failed;
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        configuration_value = config->bConfigurationValue;
        number = setting.bInterfaceNumber;
        // The endpoints are collected from the descriptor alone, before any handle exists.
        if (auto result = collect_bulk_endpoints(setting, zero_length_packets, in_endpoints,
                                                 out_endpoints);
            result != usb_open_result::opened)
            return result;
    }

    libusb_device_handle* raw_handle = nullptr;
    if (int rc = libusb_open(device, &raw_handle); rc < 0)
        return open_result_from_libusb_error(rc);
    handle_guard opened(raw_handle);

    // Only a positive answer (a driver is bound) leads to a detach. Zero and a negative error code
    // both go on to the configuration check.
    if (libusb_kernel_driver_active(opened.get(), number) > 0) {
        if (int rc = libusb_detach_kernel_driver(opened.get(), number); rc < 0)
            return open_result_from_libusb_error(rc);
    }

    int active = -1;
    if (int rc = libusb_get_configuration(opened.get(), &active); rc < 0)
        return open_result_from_libusb_error(rc);
    // Setting the configuration only when it differs leaves an already configured device alone.
    if (active != configuration_value) {
        if (int rc = libusb_set_configuration(opened.get(), configuration_value); rc < 0)
            return open_result_from_libusb_error(rc);
    }
    // With auto-detach on, libusb detaches the kernel driver on claim and reattaches it when the
    // interface is released.
    if (int rc = libusb_set_auto_detach_kernel_driver(opened.get(), 1); rc < 0)
        return open_result_from_libusb_error(rc);
    if (int rc = libusb_claim_interface(opened.get(), number); rc < 0)
        return open_result_from_libusb_error(rc);

    // Another program may have switched the configuration between our check
    // and the claim; the claim is then on the wrong interface.
    active = -1;
    // The interface is released here, and the guard then closes the handle as the function
    // returns.
    const int rc = libusb_get_configuration(opened.get(), &active);
    if (rc < 0 || active != configuration_value) {
        libusb_release_interface(opened.get(), number);
        return rc < 0 ? open_result_from_libusb_error(rc) : usb_open_result::failed;
    }

    // The object takes ownership only after every step has succeeded. interface_number is recorded
    // so close releases the same interface that was claimed.
    handle = opened.release();
    interface_number = number;
    return usb_open_result::opened;
}

}  // namespace kr
