#pragma once
// The checks every cryptographic operation entry makes first: a link, an
// active operation of the entry's kind, and a context of the matching class.
#include <cstddef>
#include <limits>

#include "common/pkcs11_types.h"
#include "mechanisms/context_base.h"
#include "mechanisms/operation_record.h"

namespace kr {

class token_link;

// The record's context as the entry's context class, or NULL with *rv set to
// CKR_TOKEN_NOT_PRESENT (no link) or CKR_OPERATION_NOT_INITIALIZED.
template <class Context>
Context* operation_context(token_link* link, operation_record* op, std::uint32_t kind, CK_RV* rv) {
    if (link == nullptr) {
        *rv = CKR_TOKEN_NOT_PRESENT;
        return nullptr;
    }
    // The class is checked as well as the kind, so a record that names the
    // wrong kind can never be driven through the wrong interface.
    Context* context = (op != nullptr && op->kind == kind && op->context != nullptr)
                           ? dynamic_cast<Context*>(op->context)
                           : nullptr;
    *rv = context ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    return context;
}

// No object is larger than PTRDIFF_MAX bytes, so a longer length cannot
// describe the caller's buffer: hashing or collecting that many bytes would
// run off the end of memory instead of failing.
inline bool impossible_length(CK_ULONG length) {
    return length > static_cast<CK_ULONG>(std::numeric_limits<std::ptrdiff_t>::max());
}

// Length query of the steps that return output: a NULL output asks for the
// length (CKR_OK), a capacity below it gives CKR_BUFFER_TOO_SMALL; both write
// the needed length and leave the context untouched, so the application can
// call again with a buffer. False when the output is large enough.
inline bool answered_length_query(const CK_BYTE* out, CK_ULONG* out_len, CK_ULONG needed,
                                  CK_RV* rv) {
    if (out != nullptr && *out_len >= needed) return false;
    *rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    *out_len = needed;
    return true;
}

}  // namespace kr
