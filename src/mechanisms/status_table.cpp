/*
 * Maps each token command status to a PKCS#11 return value through a fixed table. The same table
 * also decides which failures count as device failures.
 */
#include "status_table.h"

namespace kr {

// The position in the array is the status number, so entries may only be changed in place, never
// inserted or reordered.
const std::array<CK_RV, status_table_size> status_table = {
    CKR_OK,                        // 0
    CKR_DEVICE_ERROR,              // 1
    CKR_DEVICE_ERROR,              // 2
    CKR_DEVICE_ERROR,              // 3
    CKR_GENERAL_ERROR,             // 4
    CKR_DEVICE_ERROR,              // 5
    CKR_DEVICE_ERROR,              // 6
    CKR_ARGUMENTS_BAD,             // 7
    CKR_GENERAL_ERROR,             // 8
    CKR_GENERAL_ERROR,             // 9
    CKR_GENERAL_ERROR,             // 10
    CKR_GENERAL_ERROR,             // 11
    CKR_GENERAL_ERROR,             // 12
    CKR_GENERAL_ERROR,             // 13
    CKR_GENERAL_ERROR,             // 14
    CKR_FUNCTION_FAILED,           // 15
    CKR_PIN_INCORRECT,             // 16
    CKR_USER_TYPE_INVALID,         // 17
    CKR_USER_PIN_NOT_INITIALIZED,  // 18
    CKR_USER_NOT_LOGGED_IN,        // 19
    CKR_FUNCTION_FAILED,           // 20
    CKR_OBJECT_HANDLE_INVALID,     // 21
    CKR_KEY_HANDLE_INVALID,        // 22
    CKR_DEVICE_MEMORY,             // 23
    CKR_SIGNATURE_INVALID,         // 24
    CKR_TOKEN_WRITE_PROTECTED,     // 25
    CKR_PIN_LOCKED,                // 26
};

CK_RV status_to_rv(command_status status) {
    // The bounds check keeps unknown statuses from reading past the table: status 27 or larger
    // gives CKR_GENERAL_ERROR.
    return status < status_table.size() ? status_table[status] : CKR_GENERAL_ERROR;
}

bool is_device_failure(command_status status) {
    // A status counts as a device failure exactly when its entry is CKR_DEVICE_ERROR, as for
    // statuses 1, 2, 3, 5 and 6. Statuses past the table never count.
    return status != command_result::ok && status_to_rv(status) == CKR_DEVICE_ERROR;
}

}  // namespace kr
