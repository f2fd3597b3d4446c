/*
 * Answers the mechanism queries from the static mechanism_table alone: a link only has to exist,
 * and no command is sent to the token.
 */
#include "mechanism_entries.h"

#include "mechanisms/mechanism_table.h"

namespace kr {

CK_RV driver_mechanism_count(token_link* link, CK_ULONG* mechanism_total) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (mechanism_total == nullptr) return CKR_ARGUMENTS_BAD;
    *mechanism_total = mechanism_table.size();
    return CKR_OK;
}

CK_RV driver_get_mechanism_list(token_link* link, CK_MECHANISM_TYPE* list, CK_ULONG* capacity) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (capacity == nullptr) return CKR_ARGUMENTS_BAD;
    // The capacity stays as given when too small: the core answers the
    // application's length query itself.
    if (*capacity < mechanism_table.size()) return CKR_BUFFER_TOO_SMALL;
    // The list pointer is tested only after the size test, so a too-small capacity gives
    // CKR_BUFFER_TOO_SMALL even with a NULL list.
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    // Types are copied in table order; e.g. a table of 4 rows and a capacity of 10 writes 4 types
    // and sets the capacity to 4.
    for (const mechanism_row& row : mechanism_table) *list++ = row.type;
    *capacity = mechanism_table.size();
    return CKR_OK;
}

CK_RV driver_get_mechanism_info(token_link* link, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    // A type missing from the table gives CKR_MECHANISM_INVALID and leaves *info unwritten.
    const mechanism_row* row = find_mechanism(type);
    if (row == nullptr) return CKR_MECHANISM_INVALID;
    *info = row->info;
    return CKR_OK;
}

}  // namespace kr
