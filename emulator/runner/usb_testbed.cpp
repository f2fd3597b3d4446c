/*
 * Builds a umockdev testbed with one USB device whose sysfs attributes and udev properties come
 * from a usb_function's descriptor bytes and its vendor and product IDs. The constructor registers
 * the device as "1-1" and stores the raw descriptors as its "descriptors" attribute. It also
 * creates the bus directory under the testbed root that holds device_node. attach() then routes
 * ioctls on that node to a handler. unplug() sends a remove uevent and deletes the device.
 */
#include "usb_testbed.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace kremu {

namespace {

// Masks to 16 bits so the text is always exactly four hex digits and fits the buffer: 0x1234 gives
// "1234", and 0x12345 gives "2345".
std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v & 0xFFFF);
    return text;
}

std::string hex2(unsigned v) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", v & 0xFF);
    return text;
}

// Takes ownership of a GLib-allocated string and frees it. Null becomes the empty string, which
// the constructor treats as a failed add.
std::string take_string(gchar* s) {
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

// Name/value pairs as the NULL-terminated array umockdev takes.
class string_array {
public:
    void add(std::string name, std::string value) {
        strings_.push_back(std::move(name));
        strings_.push_back(std::move(value));
    }
    // Rebuilds the pointer array from the current strings on each call. The result stays valid
    // only until the next add() or get(), because push_back may move the strings or the pointer
    // storage.
    gchar** get() {
        pointers_.clear();
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string> strings_;
    std::vector<gchar*> pointers_;
};

}  // namespace

usb_testbed::usb_testbed(const usb_function& device, bool high_speed) : testbed_(umockdev_testbed_new()) {
    if (!testbed_) throw std::runtime_error("cannot create the umockdev testbed");
    root_ = take_string(umockdev_testbed_get_root_dir(testbed_.get()));

    std::vector<std::uint8_t> descriptors = device.descriptors();
    // A USB device descriptor is 18 bytes. Bytes 12 and 13 hold bcdDevice little-endian, byte 4
    // bDeviceClass and byte 7 bMaxPacketSize0. For example, bytes 12=0x00 and 13=0x02 give
    // bcd_device 0x0200.
    if (descriptors.size() < 18) throw std::runtime_error("device descriptor too short");
    const unsigned bcd_device = descriptors[12] | descriptors[13] << 8;
    const unsigned vid = device.vendor_id();
    const unsigned pid = device.product_id();

    // sysfs values end in a newline, as the kernel writes them.
    string_array attributes;
    attributes.add("idVendor", hex4(vid) + "\n");
    attributes.add("idProduct", hex4(pid) + "\n");
    attributes.add("bcdDevice", hex4(bcd_device) + "\n");
    attributes.add("busnum", "1\n");
    attributes.add("devnum", "2\n");
    // Link speed in Mbit/s, in the form sysfs reports it.
    attributes.add("speed", high_speed ? "480\n" : "12\n");
    attributes.add("bConfigurationValue", "1\n");
    attributes.add("bNumConfigurations", "1\n");
    attributes.add("bNumInterfaces", " 1\n");
    attributes.add("bDeviceClass", hex2(descriptors[4]) + "\n");
    attributes.add("bMaxPacketSize0", std::to_string(descriptors[7]) + "\n");
    // Must agree with MAJOR and MINOR in the properties below.
    attributes.add("dev", "189:1\n");

    char product[32];
    // PRODUCT uses unpadded hex, unlike the attributes: vid 0x0abc, pid 0x12 and bcd 0x100 give
    // "abc/12/100".
    std::snprintf(product, sizeof product, "%x/%x/%x", vid, pid, bcd_device);
    string_array properties;
    properties.add("DEVTYPE", "usb_device");
    properties.add("DEVNAME", device_node);
    properties.add("BUSNUM", "001");
    properties.add("DEVNUM", "002");
    properties.add("PRODUCT", product);
    properties.add("MAJOR", "189");
    properties.add("MINOR", "1");

    syspath_ = take_string(umockdev_testbed_add_devicev(testbed_.get(), "usb", "1-1", nullptr, attributes.get(),
                                                        properties.get()));
    // An empty path means umockdev returned null, which take_string turns into "".
    if (syspath_.empty()) throw std::runtime_error("cannot add the USB device to the testbed");
    umockdev_testbed_set_attribute_binary(testbed_.get(), syspath_.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    // Creates the parent directory of device_node under the testbed root, so the path node_file()
    // returns has an existing directory.
    const std::string dir = root_ + "/dev/bus/usb/001";
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + dir);
}

std::string usb_testbed::node_file() const { return root_ + device_node; }

void usb_testbed::attach(UMockdevIoctlBase* handler) {
    GError* err = nullptr;
    // The GError message is copied before the error is cleared, so the exception owns its own
    // text.
    if (!umockdev_testbed_attach_ioctl(testbed_.get(), device_node, handler, &err)) {
        std::string what = err ? err->message : "unknown error";
        g_clear_error(&err);
        throw std::runtime_error("cannot attach the ioctl handler: " + what);
    }
}

// The remove uevent goes out first, while the device still exists in the testbed.
void usb_testbed::unplug() {
    umockdev_testbed_uevent(testbed_.get(), syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_.get(), syspath_.c_str());
}

}  // namespace kremu
