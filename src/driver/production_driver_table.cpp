// The driver table the module ships with: every entry filled, in table order.
#include "common/driver_table.h"
#include "cipher_entries.h"
#include "device_session_entries.h"
#include "digest_entries.h"
#include "library_entries.h"
#include "mechanism_entries.h"
#include "mechanisms/context_factories.h"
#include "object_create_entries.h"
#include "object_read_entries.h"
#include "random_entry.h"
#include "set_attribute_entry.h"
#include "signature_entries.h"
#include "token_admin_entries.h"
#include "token_entries.h"
#include "vendor_entries.h"

namespace kr {

// The extern declaration gives this namespace-scope const object external linkage, which it would
// otherwise lack, so other translation units can name it.
extern const driver_table production_driver_table;

// Aggregate initialization fills the members in declaration order, so each function must sit at
// the position of its entry number, as the trailing comments show. A function whose type does not
// match its member fails to compile. Two entries of identical type put in each other's place would
// still compile and be called for the wrong request. The certificate create and the destroy entry
// sit at 19 and 20, while the key create entries come at 46 to 49.
const driver_table production_driver_table{
    driver_initialize,              // 0
    driver_finalize,                // 1
    driver_slot_count,              // 2
    driver_get_slot_info,           // 3
    driver_get_token_info,          // 4
    driver_mechanism_count,         // 5
    driver_get_mechanism_list,      // 6
    driver_get_mechanism_info,      // 7
    driver_open_token,              // 8
    driver_close_token,             // 9
    driver_factory_reset,           // 10
    driver_init_token_with_data,    // 11
    driver_init_token,              // 12
    driver_init_pin,                // 13
    driver_set_pin,                 // 14
    driver_login,                   // 15
    driver_logout,                  // 16
    driver_open_device_session,     // 17
    driver_close_device_session,    // 18
    driver_create_certificate,      // 19
    driver_destroy_object,          // 20
    driver_get_attribute_value,     // 21
    driver_set_attribute_value,     // 22
    driver_list_objects,            // 23
    driver_get_object_flags,        // 24
    driver_digest_init,             // 25
    driver_digest,                  // 26
    driver_digest_update,           // 27
    driver_digest_final,            // 28
    driver_encrypt_init,            // 29
    driver_encrypt,                 // 30
    driver_encrypt_update,          // 31
    driver_encrypt_final,           // 32
    driver_decrypt_init,            // 33
    driver_decrypt,                 // 34
    driver_decrypt_update,          // 35
    driver_decrypt_final,           // 36
    driver_sign_init,               // 37
    driver_sign,                    // 38
    driver_sign_update,             // 39
    driver_sign_final,              // 40
    driver_verify_init,             // 41
    driver_verify,                  // 42
    driver_verify_update,           // 43
    driver_verify_final,            // 44
    driver_generate_random,         // 45
    driver_create_rsa_public_key,   // 46
    driver_create_rsa_private_key,  // 47
    driver_create_ec_public_key,    // 48
    driver_create_ec_private_key,   // 49
    driver_vendor_query,            // 50
    driver_vendor_request,          // 51
};

}  // namespace kr
