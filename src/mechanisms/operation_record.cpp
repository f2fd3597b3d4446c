/*
 * Creates and frees operation records. make_operation_record installs destroy_operation_record as
 * the record's destroy function, so destroy_operation deletes the context and then the record.
 */
#include "operation_record.h"

namespace kr {

void destroy_operation_record(operation_record* record) {
    if (record == nullptr) return;
    delete record->context;
    record->context = nullptr;
    delete record;
}

void destroy_operation(operation_record* record) {
    if (record != nullptr && record->destroy != nullptr) record->destroy(record);
}

operation_record* make_operation_record(std::uint32_t kind, CK_MECHANISM_TYPE mechanism,
                                        std::unique_ptr<context_base> context) {
    auto* record = new operation_record;
    record->kind = kind;
    record->mechanism = mechanism;
    record->context = context.release();
    record->destroy = &destroy_operation_record;
    return record;
}

}  // namespace kr
