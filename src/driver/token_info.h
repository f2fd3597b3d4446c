#pragma once
// What C_GetTokenInfo reports, computed from the token's status record.
#include "common/byte_buffer.h"
#include "common/pkcs11_types.h"
#include "token/token_status_record.h"

namespace kr {

inline constexpr CK_ULONG min_pin_length = 4;
inline constexpr CK_ULONG max_pin_length = 256;

// Whether the record names a serial number itself (a non-zero first byte).
bool status_record_has_serial(const token_status_record& record);

// Fills every field. The serial comes from the record when it has one;
// otherwise from the first 8 bytes of the serial query's reply as lowercase
// hexadecimal, or "00000000" when serial_reply is NULL (the query failed).
void token_info_from_status_record(const token_status_record& record,
                                   const byte_buffer* serial_reply, CK_TOKEN_INFO* info);

}  // namespace kr
