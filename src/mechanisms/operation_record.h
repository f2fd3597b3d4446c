#pragma once
// The active cryptographic operation of one session. The record owns its
// context through a raw pointer and is released through its destroy function.
#include <cstdint>
#include <memory>

#include "common/pkcs11_types.h"
#include "context_base.h"

namespace kr {

enum operation_kind : std::uint32_t {
    operation_digest = 0,
    operation_encrypt = 1,
    operation_decrypt = 2,
    operation_sign = 3,
    operation_verify = 4,
};

struct operation_record {
    std::uint32_t kind = operation_digest;
    CK_MECHANISM_TYPE mechanism = 0;
    context_base* context = nullptr;  // owned
    void (*destroy)(operation_record*) = nullptr;
};

// Deletes the context (when present) and then the record itself.
void destroy_operation_record(operation_record* record);

// What the core calls: runs the record's destroy function when it has one.
// A NULL record is ignored.
void destroy_operation(operation_record* record);

// Allocates a record that takes over context; used by the factories. On
// allocation failure the context is still released (by the unique_ptr).
operation_record* make_operation_record(std::uint32_t kind, CK_MECHANISM_TYPE mechanism,
                                        std::unique_ptr<context_base> context);

}  // namespace kr
