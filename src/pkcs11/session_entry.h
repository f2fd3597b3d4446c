#pragma once
// One open PKCS#11 session.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/pkcs11_types.h"

namespace kr {

struct token_state;
struct operation_record;

// Ends an operation through the destroy function the record carries.
struct operation_ender {
    void operator()(operation_record* record) const;
};
using operation_ptr = std::unique_ptr<operation_record, operation_ender>;

struct session_entry {
    CK_SESSION_HANDLE handle = 0;
    CK_VOID_PTR application = nullptr;  // kept, never used
    CK_NOTIFY notify = nullptr;         // kept, never called
    CK_FLAGS flags = 0;
    token_state* token = nullptr;  // one reference held by this session
    operation_ptr operation;

    bool search_active = false;
    std::unique_ptr<CK_OBJECT_HANDLE[]> search_results;
    std::uint64_t search_count = 0;
    std::uint64_t search_cursor = 0;

    // Session objects (CKA_TOKEN false) this session created and that still
    // exist; they are destroyed when the session ends.
    std::vector<CK_OBJECT_HANDLE> session_objects;

    bool read_only() const { return (flags & CKF_RW_SESSION) == 0; }
    void end_operation() { operation.reset(); }
    void end_search();
};

}  // namespace kr
