#include "token_entries.h"

#include <array>
#include <memory>

#include "common/entry_guard.h"
#include "mechanisms/status_table.h"
#include "token/device_manager.h"
#include "token/token_link.h"
#include "token_info.h"

namespace kr {

namespace {

constexpr std::uint32_t transfer_timeout_ms = 10000;
constexpr std::uint32_t serial_query_selector = 6;

struct open_result_row {
    usb_open_result result;
    CK_RV rv;
};

constexpr std::array<open_result_row, 5> open_results{{
    {usb_open_result::opened, CKR_OK},
    {usb_open_result::failed, CKR_DEVICE_ERROR},
    {usb_open_result::access_denied, rv_device_access_denied},
    {usb_open_result::no_device, CKR_TOKEN_NOT_PRESENT},
    {usb_open_result::busy, rv_device_busy},
}};

// Link reset, key agreement and the first status record: any failure makes
// the token unusable, whatever its cause.
bool start_link(token_link& link) {
    return link.set_transfer_timeout(transfer_timeout_ms) && link.reset() &&
           link.agree_keys() == command_result::ok &&
           link.read_status_record(link.status_record) == command_result::ok;
}

// A failed refresh keeps the previous record in use, unless the link is
// broken or the device gone (then nothing the record says can be vouched
// for) or the record was dropped as stale.
CK_RV refresh_status_record(token_link& link) {
    const command_status status = link.read_status_record(link.status_record);
    if (status == command_result::ok) {
        link.status_record_stale = 0;
        return CKR_OK;
    }
    if (status == command_result::transfer_failed || link.link_broken ||
        link.status_record_stale)
        return status_to_rv(status);
    return CKR_OK;
}

}  // namespace

CK_RV open_result_to_rv(usb_open_result result) {
    for (const open_result_row& row : open_results)
        if (row.result == result) return row.rv;
    return CKR_DEVICE_ERROR;
}

CK_RV driver_get_token_info(token_link* link, CK_TOKEN_INFO* info) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        if (CK_RV rv = refresh_status_record(*link); rv != CKR_OK) return rv;
        if (!status_record_has_serial(link->status_record) && !link->serial_reply) {
            byte_buffer serial;
            if (link->query(serial_query_selector, serial) == command_result::ok)
                link->serial_reply = std::move(serial);
        }
        token_info_from_status_record(link->status_record,
                                      link->serial_reply ? &*link->serial_reply : nullptr, info);
        return CKR_OK;
    });
}

CK_RV driver_open_token(CK_ULONG device_index, token_link** out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_GENERAL_ERROR, [&] {
        auto link = std::make_unique<token_link>();
        link->session_open = 0;
        const usb_open_result opened = device_manager::instance().open_device(device_index, *link);
        if (opened != usb_open_result::opened) return open_result_to_rv(opened);
        if (!start_link(*link)) return CKR_DEVICE_ERROR;
        *out = link.release();
        return CKR_OK;
    });
}

void driver_close_token(token_link* link) {
    // Destroying the link releases the key block and closes the USB device.
    delete link;
}

}  // namespace kr
