#pragma once
// The one conversion of a token command's status into a CK_RV.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/pkcs11_types.h"
#include "token/command_status.h"

namespace kr {

inline constexpr std::size_t status_table_size = 27;

// Indexed by command status 0 to 26.
extern const std::array<CK_RV, status_table_size> status_table;

// status_table[status] for 0 to 26, CKR_GENERAL_ERROR for anything larger.
CK_RV status_to_rv(command_status status);

// Whether a failed command says that the device or the link to it failed
// (transfer failed or link broken, malformed reply, the token's own fault),
// rather than that the token refused the request. Such a failure is reported
// as CKR_DEVICE_ERROR, never as an answer about the object asked for.
bool is_device_failure(command_status status);

}  // namespace kr
