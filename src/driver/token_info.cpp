/*
 * Fills a CK_TOKEN_INFO from the token's status record. Text fields are copied blank-padded. The
 * state byte is mapped bit by bit onto token flags through a table, and the counts and memory
 * sizes the record lacks are reported as unavailable. The serial number comes from the record
 * unless its first byte is zero. In that case the reply of a separate serial query is printed as
 * hexadecimal, or a fixed string of zeros is written when there is no reply.
 */
#include "token_info.h"

#include <array>
#include <cstring>

namespace kr {

namespace {

// At most 8 reply bytes are printed, two hex digits each, which fills exactly the 16-character
// serialNumber field.
constexpr std::size_t serial_reply_bytes_used = 8;
constexpr const char* failed_serial = "00000000";
constexpr char hex_digits[] = "0123456789abcdef";

struct state_flag {
    std::uint8_t record_bit;
    CK_FLAGS token_flag;
};

constexpr std::array<state_flag, 7> state_flags{{
    {0x01, CKF_TOKEN_INITIALIZED},
    {0x02, CKF_USER_PIN_INITIALIZED},
    {0x04, CKF_WRITE_PROTECTED},
    {0x08, CKF_SO_PIN_LOCKED},
    {0x10, CKF_SO_PIN_COUNT_LOW},
    {0x20, CKF_USER_PIN_LOCKED},
    {0x40, CKF_USER_PIN_COUNT_LOW},
}};

// Only this exact value marks a final try; any other non-zero value sets no flag.
constexpr std::uint8_t final_try_marker = 1;

// A record text ends at its first zero byte or at the end of its field; it is
// written over a blank-filled output field of at least the same width.
template <std::size_t In, std::size_t Out>
void copy_record_text(CK_UTF8CHAR (&field)[Out], const std::uint8_t (&text)[In]) {
    static_assert(In <= Out);
    std::memset(field, ' ', Out);
    const void* end = std::memchr(text, 0, In);
    // Example: a field whose sixth byte is zero gives a length of 5. A field with no zero byte is
    // copied whole, all In bytes.
    const std::size_t length = end ? static_cast<const std::uint8_t*>(end) - text : In;
    std::memcpy(field, text, length);
}

void write_queried_serial(CK_CHAR (&field)[16], const byte_buffer* reply) {
    std::memset(field, ' ', sizeof field);
    if (reply == nullptr) {
        std::memcpy(field, failed_serial, std::strlen(failed_serial));
        return;
    }
    // Example: a 3-byte reply prints 6 digits and leaves the other 10 characters blank.
    const std::size_t used =
        reply->size() < serial_reply_bytes_used ? reply->size() : serial_reply_bytes_used;
    for (std::size_t i = 0; i < used; ++i) {
        field[2 * i] = static_cast<CK_CHAR>(hex_digits[(*reply)[i] >> 4]);
        field[2 * i + 1] = static_cast<CK_CHAR>(hex_digits[(*reply)[i] & 0x0F]);
    }
}

CK_FLAGS token_flags(const token_status_record& record) {
    // These two flags are set whatever the record says.
    CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    for (const state_flag& entry : state_flags)
        if (record.state_flags & entry.record_bit) flags |= entry.token_flag;
    if (record.so_final_try == final_try_marker) flags |= CKF_SO_PIN_FINAL_TRY;
    if (record.user_final_try == final_try_marker) flags |= CKF_USER_PIN_FINAL_TRY;
    return flags;
}

}  // namespace

bool status_record_has_serial(const token_status_record& record) { return record.serial[0] != 0; }

void token_info_from_status_record(const token_status_record& record,
                                   const byte_buffer* serial_reply, CK_TOKEN_INFO* info) {
    copy_record_text(info->label, record.label);
    copy_record_text(info->manufacturerID, record.manufacturer);
    copy_record_text(info->model, record.model);
    if (status_record_has_serial(record))
        copy_record_text(info->serialNumber, record.serial);
    else
        write_queried_serial(info->serialNumber, serial_reply);

    info->flags = token_flags(record);
    info->ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMaxPinLen = max_pin_length;
    info->ulMinPinLen = min_pin_length;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {record.hw_major, record.hw_minor};
    info->firmwareVersion = {record.fw_major, record.fw_minor};
    std::memset(info->utcTime, ' ', sizeof info->utcTime);
}

}  // namespace kr
