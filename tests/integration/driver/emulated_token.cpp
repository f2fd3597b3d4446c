/*
 * Reads one attribute in two calls: a length query with a null buffer, then a fetch into a buffer
 * of that length.
 */
#include "emulated_token.h"

#include "driver/object_read_entries.h"

namespace kr::driver_it {

CK_RV EmulatedToken::read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bytes& value) {
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (CK_RV rv = driver_get_attribute_value(link, object, &query, 1); rv != CKR_OK) return rv;
    // The 0xEE fill makes bytes the driver did not write stand out; the resize then keeps only the
    // length the fetch reported.
    value.assign(query.ulValueLen, 0xEE);
    CK_ATTRIBUTE fetch{type, value.data(), query.ulValueLen};
    const CK_RV rv = driver_get_attribute_value(link, object, &fetch, 1);
    value.resize(fetch.ulValueLen);
    return rv;
}

}  // namespace kr::driver_it
