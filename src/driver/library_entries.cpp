/*
 * Handles the library lifecycle and the slot queries. Initialize starts the USB transport, and
 * finalize releases the scanned devices and then stops it. The slot count rescans through the
 * device_manager singleton, while slot info and device identity only read the result of that last
 * scan by index. Initialize, finalize, the slot count, device identity and forget-after-fork catch
 * exceptions and answer with a failure value or nothing.
 */
#include "library_entries.h"

#include "common/entry_guard.h"
#include "common/padded_text.h"
#include "token/device_manager.h"
#include "usb/usb_library.h"

namespace kr {

namespace {

// Padded by copy_padded into the fixed-width slot fields; every slot reports these same texts and
// versions.
constexpr const char* slot_description = "KIRVA DADA";
constexpr const char* slot_manufacturer = "VELMO CORPORATION";
constexpr CK_VERSION slot_hardware_version{1, 0};
constexpr CK_VERSION slot_firmware_version{1, 0};

}  // namespace

bool driver_initialize() {
    // Any exception while starting the transport is reported as false, like a refused start.
    try {
        return usb_transport_init();
    } catch (...) {
        return false;
    }
}

void driver_finalize() {
    try {
        // The references of the last scan belong to the library context; they
        // must go before the library stops.
        device_manager::instance().release_devices();
    } catch (...) {
    }
    // Placed outside the try, so the transport is stopped even when releasing the devices threw.
    usb_transport_exit();
}

CK_RV driver_slot_count(CK_ULONG* slot_count) {
    if (slot_count == nullptr) return CKR_ARGUMENTS_BAD;
    // A failed scan reports zero slots with CKR_OK rather than an error, and the resulting count
    // is what later index checks compare against.
    return guarded(CKR_FUNCTION_FAILED, [&] {
        device_manager& manager = device_manager::instance();
        *slot_count = manager.scan() ? manager.device_count() : 0;
        return CKR_OK;
    });
}

CK_RV driver_get_slot_info(CK_ULONG device_index, CK_SLOT_INFO* info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    // Only the index is checked against the last scan; the description, flags and versions written
    // below are constants shared by all devices.
    if (device_index >= device_manager::instance().device_count()) return CKR_ARGUMENTS_BAD;
    copy_padded(info->slotDescription, sizeof info->slotDescription, slot_description);
    copy_padded(info->manufacturerID, sizeof info->manufacturerID, slot_manufacturer);
    info->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
    info->hardwareVersion = slot_hardware_version;
    info->firmwareVersion = slot_firmware_version;
    return CKR_OK;
}

bool driver_device_identity(CK_ULONG device_index, std::uint64_t* identity) {
    if (identity == nullptr) return false;
    try {
        const auto known = device_manager::instance().device_identity(device_index);
        // An empty result gives false and leaves *identity unwritten.
        if (!known) return false;
        *identity = *known;
        return true;
    } catch (...) {
        return false;
    }
}

// Exceptions are swallowed since the entry returns nothing to report them with.
void driver_forget_after_fork() {
    try {
        device_manager::instance().forget_devices();
    } catch (...) {
    }
}

}  // namespace kr
