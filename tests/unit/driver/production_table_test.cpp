/*
 * Checks that every field of the production driver table points to the driver entry point of the
 * same name, because fields sharing a signature could be swapped without a compile error. Each
 * field and its expected function are cast to one common function pointer type, so pairs of
 * different signatures fit in a single array. Each pair is then compared by address, after a
 * separate check that the field is set. A static_assert fixes the number of pairs.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/driver_table.h"

#include "driver/cipher_entries.h"
#include "driver/device_session_entries.h"
#include "driver/digest_entries.h"
#include "driver/library_entries.h"
#include "driver/mechanism_entries.h"
#include "driver/object_create_entries.h"
#include "driver/object_read_entries.h"
#include "driver/random_entry.h"
#include "driver/set_attribute_entry.h"
#include "driver/signature_entries.h"
#include "driver/token_admin_entries.h"
#include "driver/token_entries.h"
#include "driver/vendor_entries.h"
#include "mechanisms/context_factories.h"

namespace kr {
// Declared here so the test can read the table object by name.
extern const driver_table production_driver_table;
namespace {

using any_function = void (*)();

// Casting between function pointer types is allowed; the erased values are only compared, never
// called.
template <class F>
any_function erase(F f) {
    return reinterpret_cast<any_function>(f);
}

// Entries with the same signature could be swapped without a compile error;
// each field must hold the function of its own name.
TEST(ProductionDriverTable, EveryEntryIsItsOwnFunction) {
    const driver_table& t = production_driver_table;
    // Each pair is the table's field followed by the function that field must hold.
    const std::pair<any_function, any_function> entries[] = {
        {erase(t.driver_initialize), erase(driver_initialize)},
        {erase(t.driver_finalize), erase(driver_finalize)},
        {erase(t.driver_slot_count), erase(driver_slot_count)},
        {erase(t.driver_get_slot_info), erase(driver_get_slot_info)},
        {erase(t.driver_get_token_info), erase(driver_get_token_info)},
        {erase(t.driver_mechanism_count), erase(driver_mechanism_count)},
        {erase(t.driver_get_mechanism_list), erase(driver_get_mechanism_list)},
        {erase(t.driver_get_mechanism_info), erase(driver_get_mechanism_info)},
        {erase(t.driver_open_token), erase(driver_open_token)},
        {erase(t.driver_close_token), erase(driver_close_token)},
        {erase(t.driver_factory_reset), erase(driver_factory_reset)},
        {erase(t.driver_init_token_with_data), erase(driver_init_token_with_data)},
        {erase(t.driver_init_token), erase(driver_init_token)},
        {erase(t.driver_init_pin), erase(driver_init_pin)},
        {erase(t.driver_set_pin), erase(driver_set_pin)},
        {erase(t.driver_login), erase(driver_login)},
        {erase(t.driver_logout), erase(driver_logout)},
        {erase(t.driver_open_device_session), erase(driver_open_device_session)},
        {erase(t.driver_close_device_session), erase(driver_close_device_session)},
        {erase(t.driver_create_certificate), erase(driver_create_certificate)},
        {erase(t.driver_destroy_object), erase(driver_destroy_object)},
        {erase(t.driver_get_attribute_value), erase(driver_get_attribute_value)},
        {erase(t.driver_set_attribute_value), erase(driver_set_attribute_value)},
        {erase(t.driver_list_objects), erase(driver_list_objects)},
        {erase(t.driver_get_object_flags), erase(driver_get_object_flags)},
        {erase(t.driver_digest_init), erase(driver_digest_init)},
        {erase(t.driver_digest), erase(driver_digest)},
        {erase(t.driver_digest_update), erase(driver_digest_update)},
        {erase(t.driver_digest_final), erase(driver_digest_final)},
        {erase(t.driver_encrypt_init), erase(driver_encrypt_init)},
        {erase(t.driver_encrypt), erase(driver_encrypt)},
        {erase(t.driver_encrypt_update), erase(driver_encrypt_update)},
        {erase(t.driver_encrypt_final), erase(driver_encrypt_final)},
        {erase(t.driver_decrypt_init), erase(driver_decrypt_init)},
        {erase(t.driver_decrypt), erase(driver_decrypt)},
        {erase(t.driver_decrypt_update), erase(driver_decrypt_update)},
        {erase(t.driver_decrypt_final), erase(driver_decrypt_final)},
        {erase(t.driver_sign_init), erase(driver_sign_init)},
        {erase(t.driver_sign), erase(driver_sign)},
        {erase(t.driver_sign_update), erase(driver_sign_update)},
        {erase(t.driver_sign_final), erase(driver_sign_final)},
        {erase(t.driver_verify_init), erase(driver_verify_init)},
        {erase(t.driver_verify), erase(driver_verify)},
        {erase(t.driver_verify_update), erase(driver_verify_update)},
        {erase(t.driver_verify_final), erase(driver_verify_final)},
        {erase(t.driver_generate_random), erase(driver_generate_random)},
        {erase(t.driver_create_rsa_public_key), erase(driver_create_rsa_public_key)},
        {erase(t.driver_create_rsa_private_key), erase(driver_create_rsa_private_key)},
        {erase(t.driver_create_ec_public_key), erase(driver_create_ec_public_key)},
        {erase(t.driver_create_ec_private_key), erase(driver_create_ec_private_key)},
        {erase(t.driver_vendor_query), erase(driver_vendor_query)},
        {erase(t.driver_vendor_request), erase(driver_vendor_request)},
    };
    // Holds the list at 52 pairs, so dropping or adding a row is a build error rather than a
    // silently different check.
    static_assert(std::size(entries) == 52);
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        // An unset field is reported on its own, and the index in the message points to the row
        // that failed.
        EXPECT_NE(entries[i].first, nullptr) << "entry " << i;
        EXPECT_EQ(entries[i].first, entries[i].second) << "entry " << i;
    }
}

}  // namespace
}  // namespace kr
