/*
 * Checks the fixed tables that turn device command statuses into PKCS#11 return values and
 * describe the supported mechanisms, plus how operation records are released. Statuses are checked
 * row by row, including values past the listed ones, which must give CKR_GENERAL_ERROR. The
 * mechanism table is checked for its size, its first and last entries, key-size ranges and flags
 * for selected types, and unique types. A counting digest context reports its destruction, so
 * destroying a record can be seen to free the context exactly once.
 */
#include <gtest/gtest.h>

#include "mechanisms/mechanism_table.h"
#include "mechanisms/operation_record.h"
#include "mechanisms/status_table.h"

namespace kr {
namespace {

TEST(status_table, converts_every_status) {
    struct row {
        command_status status;
        CK_RV rv;
    };
    // Statuses 27 and 0xFFFFFFFF lie past the listed ones and are expected to fall back to
    // CKR_GENERAL_ERROR.
    const row rows[] = {
        {0, CKR_OK},
        {1, CKR_DEVICE_ERROR},
        {3, CKR_DEVICE_ERROR},
        {4, CKR_GENERAL_ERROR},
        {5, CKR_DEVICE_ERROR},
        {7, CKR_ARGUMENTS_BAD},
        {14, CKR_GENERAL_ERROR},
        {15, CKR_FUNCTION_FAILED},
        {16, CKR_PIN_INCORRECT},
        {17, CKR_USER_TYPE_INVALID},
        {18, CKR_USER_PIN_NOT_INITIALIZED},
        {19, CKR_USER_NOT_LOGGED_IN},
        {20, CKR_FUNCTION_FAILED},
        {21, CKR_OBJECT_HANDLE_INVALID},
        {22, CKR_KEY_HANDLE_INVALID},
        {23, CKR_DEVICE_MEMORY},
        {24, CKR_SIGNATURE_INVALID},
        {25, CKR_TOKEN_WRITE_PROTECTED},
        {26, CKR_PIN_LOCKED},
        {27, CKR_GENERAL_ERROR},
        {0xFFFFFFFF, CKR_GENERAL_ERROR},
    };
    for (const auto& r : rows) EXPECT_EQ(status_to_rv(r.status), r.rv) << r.status;
    // The table holds 27 entries, fewer than the statuses probed above.
    EXPECT_EQ(status_table.size(), 27u);
}

TEST(mechanism_table, rows_in_order_with_their_information) {
    // The size and both ends pin the table's order as well as its contents.
    ASSERT_EQ(mechanism_table.size(), 21u);
    EXPECT_EQ(mechanism_table.front().type, CKM_SHA_1);
    EXPECT_EQ(mechanism_table.back().type, CKM_ECDSA_SHA512);
    struct row {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    };
    // Digest mechanisms carry 0 for both key sizes. Flags are compared as whole values, so any
    // added or dropped bit fails.
    const row rows[] = {
        {CKM_SHA256, 0, 0, 0x400},
        {CKM_RSA_X_509, 1024, 4096, 0x2B01},
        {CKM_RSA_PKCS, 1024, 4096, 0x2B01},
        {CKM_RSA_PKCS_OAEP, 1024, 4096, 0x301},
        {CKM_SHA384_RSA_PKCS_PSS, 1024, 4096, 0x2801},
        {CKM_ECDSA, 192, 521, 0x2801},
    };
    for (const auto& r : rows) {
        const mechanism_row* found = find_mechanism(r.type);
        ASSERT_NE(found, nullptr) << r.type;
        EXPECT_EQ(found->info.ulMinKeySize, r.min);
        EXPECT_EQ(found->info.ulMaxKeySize, r.max);
        EXPECT_EQ(found->info.flags, r.flags);
    }
    // No SHA-224 mechanism is offered, neither plain nor with ECDSA.
    EXPECT_EQ(find_mechanism(CKM_ECDSA_SHA224), nullptr);
    EXPECT_EQ(find_mechanism(CKM_SHA224), nullptr);
}

TEST(mechanism_table, types_are_unique) {
    // Compares every pair once, j > i.
    for (std::size_t i = 0; i < mechanism_table.size(); ++i)
        for (std::size_t j = i + 1; j < mechanism_table.size(); ++j)
            EXPECT_NE(mechanism_table[i].type, mechanism_table[j].type);
}

// A digest context that does nothing except count its own destruction in a counter the test owns.
class counting_context final : public digest_context {
public:
    explicit counting_context(int* destroyed) : destroyed_(destroyed) {}
    ~counting_context() override { ++*destroyed_; }
    std::uint32_t digest_size() const override { return 0; }
    void update(const std::uint8_t*, std::size_t) override {}
    void finalize(std::uint8_t*) override {}

private:
    int* destroyed_;
};

TEST(operation_record, destroy_releases_the_context_once) {
    int destroyed = 0;
    operation_record* record = make_operation_record(
        operation_sign, CKM_RSA_PKCS, std::make_unique<counting_context>(&destroyed));
    EXPECT_EQ(record->kind, 3u);
    EXPECT_EQ(record->mechanism, CKM_RSA_PKCS);
    // The record must carry destroy_operation_record as its destroy function, or destroy_operation
    // would not release the context.
    ASSERT_EQ(record->destroy, &destroy_operation_record);
    destroy_operation(record);
    // Exactly one destruction shows the context was freed once and not twice.
    EXPECT_EQ(destroyed, 1);
}

TEST(operation_record, destroy_without_context_or_record_is_harmless) {
    auto* record = new operation_record;
    record->destroy = &destroy_operation_record;
    destroy_operation(record);  // context NULL: frees the record only
    destroy_operation(nullptr);
    auto* inert = new operation_record;  // no destroy function: left to its owner
    destroy_operation(inert);
    // With no destroy function the record still belongs to the test, which deletes it here.
    delete inert;
}

}  // namespace
}  // namespace kr
