/*
 * Declares a fixed record of 52 function pointers that carries every token operation. The entries
 * cover start-up and shutdown, slot and token queries, opening and setting up a token, PIN and
 * login handling, object creation and attribute access, multipart digest, encrypt, decrypt, sign
 * and verify, random bytes, and two vendor calls. Most entries return CK_RV and take the
 * token_link that driver_open_token produces; the slot count and slot info entries and
 * driver_open_token take no link, the last two taking a device index instead. Each crypto family
 * starts with an init entry that writes a new operation_record through an operation_slot, and that
 * family's later entries receive that record.
 */
#pragma once
// The table of token driver operations through which the core does all token
// work. The core calls entries by index; the driver fills them in.
#include <cstddef>
#include <vector>

#include "pkcs11_types.h"

namespace kr {

// Only pointers to these types appear in the table, so forward declarations are enough and no
// definition is needed here.
class token_link;
struct operation_record;
struct certificate_template;
struct rsa_public_key_template;
struct rsa_private_key_template;
struct ec_public_key_template;
struct ec_private_key_template;

// Where an operation-start entry stores the new operation (the session's slot).
using operation_slot = operation_record*;

// Field order is index order, and the trailing number on each entry is its index, so inserting an
// entry anywhere but the end shifts every later index the core uses.
struct driver_table {
    // The only entry that reports start-up as a bool rather than a CK_RV; driver_finalize reports
    // nothing at all.
    bool (*driver_initialize)();                                                        // 0
    void (*driver_finalize)();                                                          // 1
    // Writes the count through the pointer. This entry and entry 3 work by device index because no
    // token_link exists before entry 8 opens one.
    CK_RV (*driver_slot_count)(CK_ULONG* count);                                        // 2
    CK_RV (*driver_get_slot_info)(CK_ULONG device_index, CK_SLOT_INFO* info);           // 3
    CK_RV (*driver_get_token_info)(token_link* link, CK_TOKEN_INFO* info);             // 4
    CK_RV (*driver_mechanism_count)(token_link* link, CK_ULONG* count);                // 5
    // The list length is passed by pointer, so the entry can both read it and write it; entry 5
    // supplies the count that sizes the list.
    CK_RV (*driver_get_mechanism_list)(token_link* link, CK_MECHANISM_TYPE* list,
                                       CK_ULONG* capacity);                             // 6
    CK_RV (*driver_get_mechanism_info)(token_link* link, CK_MECHANISM_TYPE type,
                                       CK_MECHANISM_INFO* info);                        // 7
    // Writes the new link through out. That link is the token_link every link-taking entry
    // expects, and driver_close_token is the entry that closes it.
    CK_RV (*driver_open_token)(CK_ULONG device_index, token_link** out);                // 8
    void (*driver_close_token)(token_link* link);                                       // 9
    // There are three ways to set up a token: this reset with a PIN, entry 11 with PIN, label and
    // a text of text_len characters, and entry 12 with the SO PIN and label.
    CK_RV (*driver_factory_reset)(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len); // 10
    CK_RV (*driver_init_token_with_data)(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len,
                                         CK_UTF8CHAR* label, const char* hex_text,
                                         CK_ULONG text_len);                            // 11
    CK_RV (*driver_init_token)(token_link* link, CK_UTF8CHAR* so_pin, CK_ULONG so_pin_len,
                               CK_UTF8CHAR* label);                                     // 12
    CK_RV (*driver_init_pin)(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len);      // 13
    // Each PIN comes with its own explicit length, while labels in entries 11 and 12 are passed
    // without one.
    CK_RV (*driver_set_pin)(token_link* link, CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                            CK_UTF8CHAR* new_pin, CK_ULONG new_len);                    // 14
    CK_RV (*driver_login)(token_link* link, CK_USER_TYPE user, CK_UTF8CHAR* pin,
                          CK_ULONG pin_len);                                            // 15
    // Besides its CK_RV, this entry writes a bool through login_cleared.
    CK_RV (*driver_logout)(token_link* link, bool* login_cleared);                      // 16
    // Opening a device session can fail with a CK_RV; closing one cannot report failure.
    CK_RV (*driver_open_device_session)(token_link* link);                              // 17
    void (*driver_close_device_session)(token_link* link);                              // 18
    // Each create entry receives the parsed template from object_templates.h and writes the new
    // object's handle through out; entries 46 to 49 follow the same shape.
    CK_RV (*driver_create_certificate)(token_link* link, certificate_template* tmpl,
                                       CK_OBJECT_HANDLE* out);                          // 19
    CK_RV (*driver_destroy_object)(token_link* link, CK_OBJECT_HANDLE object);          // 20
    CK_RV (*driver_get_attribute_value)(token_link* link, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE* tmpl, CK_ULONG count);            // 21
    CK_RV (*driver_set_attribute_value)(token_link* link, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE* tmpl, CK_ULONG count);            // 22
    // Handles come back in a std::vector that the caller supplies.
    CK_RV (*driver_list_objects)(token_link* link, std::vector<CK_OBJECT_HANDLE>* out,
                                 int want_hw_feature);                                  // 23
    CK_RV (*driver_get_object_flags)(token_link* link, CK_OBJECT_HANDLE object,
                                     unsigned long long* flags);                        // 24
    // Unlike the encrypt, decrypt, sign and verify starts, the digest start takes no key handle.
    CK_RV (*driver_digest_init)(token_link* link, CK_MECHANISM* mech, operation_slot* slot); // 25
    CK_RV (*driver_digest)(token_link* link, operation_record* rec, CK_BYTE* data,
                           CK_ULONG data_len, CK_BYTE* digest, CK_ULONG* digest_len);   // 26
    CK_RV (*driver_digest_update)(token_link* link, operation_record* rec, CK_BYTE* part,
                                  CK_ULONG part_len);                                   // 27
    CK_RV (*driver_digest_final)(token_link* link, operation_record* rec, CK_BYTE* digest,
                                 CK_ULONG* digest_len);                                 // 28
    CK_RV (*driver_encrypt_init)(token_link* link, CK_MECHANISM* mech, CK_OBJECT_HANDLE key,
                                 operation_slot* slot);                                 // 29
    CK_RV (*driver_encrypt)(token_link* link, operation_record* rec, CK_BYTE* data,
                            CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len);        // 30
    // Only the update entries of encrypt and decrypt produce output; the digest, sign and verify
    // updates only consume input until their final entry.
    CK_RV (*driver_encrypt_update)(token_link* link, operation_record* rec, CK_BYTE* part,
                                   CK_ULONG part_len, CK_BYTE* out, CK_ULONG* out_len); // 31
    CK_RV (*driver_encrypt_final)(token_link* link, operation_record* rec, CK_BYTE* out,
                                  CK_ULONG* out_len);                                   // 32
    CK_RV (*driver_decrypt_init)(token_link* link, CK_MECHANISM* mech, CK_OBJECT_HANDLE key,
                                 operation_slot* slot);                                 // 33
    CK_RV (*driver_decrypt)(token_link* link, operation_record* rec, CK_BYTE* data,
                            CK_ULONG data_len, CK_BYTE* out, CK_ULONG* out_len);        // 34
    CK_RV (*driver_decrypt_update)(token_link* link, operation_record* rec, CK_BYTE* part,
                                   CK_ULONG part_len, CK_BYTE* out, CK_ULONG* out_len); // 35
    CK_RV (*driver_decrypt_final)(token_link* link, operation_record* rec, CK_BYTE* out,
                                  CK_ULONG* out_len);                                   // 36
    CK_RV (*driver_sign_init)(token_link* link, CK_MECHANISM* mech, CK_OBJECT_HANDLE key,
                              operation_slot* slot);                                    // 37
    CK_RV (*driver_sign)(token_link* link, operation_record* rec, CK_BYTE* data,
                         CK_ULONG data_len, CK_BYTE* sig, CK_ULONG* sig_len);           // 38
    CK_RV (*driver_sign_update)(token_link* link, operation_record* rec, CK_BYTE* part,
                                CK_ULONG part_len);                                     // 39
    CK_RV (*driver_sign_final)(token_link* link, operation_record* rec, CK_BYTE* sig,
                               CK_ULONG* sig_len);                                      // 40
    CK_RV (*driver_verify_init)(token_link* link, CK_MECHANISM* mech, CK_OBJECT_HANDLE key,
                                operation_slot* slot);                                  // 41
    // Verification takes the signature as input with a length passed by value, whereas sign writes
    // its length through a pointer.
    CK_RV (*driver_verify)(token_link* link, operation_record* rec, CK_BYTE* data,
                           CK_ULONG data_len, CK_BYTE* sig, CK_ULONG sig_len);          // 42
    CK_RV (*driver_verify_update)(token_link* link, operation_record* rec, CK_BYTE* part,
                                  CK_ULONG part_len);                                   // 43
    CK_RV (*driver_verify_final)(token_link* link, operation_record* rec, CK_BYTE* sig,
                                 CK_ULONG sig_len);                                     // 44
    CK_RV (*driver_generate_random)(token_link* link, CK_BYTE* buf, CK_ULONG len);       // 45
    CK_RV (*driver_create_rsa_public_key)(token_link* link, rsa_public_key_template* tmpl,
                                          CK_OBJECT_HANDLE* out);                       // 46
    CK_RV (*driver_create_rsa_private_key)(token_link* link, rsa_private_key_template* tmpl,
                                           CK_OBJECT_HANDLE* out);                      // 47
    CK_RV (*driver_create_ec_public_key)(token_link* link, ec_public_key_template* tmpl,
                                         CK_OBJECT_HANDLE* out);                        // 48
    CK_RV (*driver_create_ec_private_key)(token_link* link, ec_private_key_template* tmpl,
                                          CK_OBJECT_HANDLE* out);                       // 49
    // The query entry writes its length through a pointer, while the request entry at 51 takes its
    // length by value.
    CK_RV (*driver_vendor_query)(token_link* link, CK_ULONG selector, CK_BYTE* data,
                                 CK_ULONG* data_len);                                   // 50
    CK_RV (*driver_vendor_request)(token_link* link, CK_ULONG command, CK_BYTE* data,
                                   CK_ULONG data_len);                                  // 51
};

// This assumes every function pointer has the size of void(*)() and that the struct has no
// padding. Adding or removing an entry breaks the build until 52 is changed.
static_assert(sizeof(driver_table) == 52 * sizeof(void (*)()), "driver_table has 52 entries");

}  // namespace kr
