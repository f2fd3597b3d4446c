/*
 * Scripted driver table for the core's unit tests, all of it working on one file-scope
 * fake_driver_state that fake() hands to tests. Every entry first goes through record, which logs
 * the entry name and calls the observer synchronously. Most entries then return the result
 * scripted in results, or CKR_OK when none is. A few entries read other state fields instead, such
 * as initialize_result or failing_slot_info. The init entries build operation records that own
 * counted contexts, and the open and close entries keep counters that tests compare after
 * finalisation. reset_fake restores the defaults together with full_table, because a
 * default-constructed state holds an empty table.
 */
#include "fake_driver.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "mechanisms/operation_record.h"

namespace kr::test {

namespace {

// Shared by every entry and by fake(), so what a test scripts through fake() is what the entries
// answer.
fake_driver_state state;
// Backing bytes for the opaque link pointers from fake_link; each index maps to one byte address
// inside this array.
char link_storage[64];

// The observer runs before answer looks up the scripted result, while the driver call is still in
// progress. This is what lets a test block inside a call, or arm an allocation failure that then
// hits the caller's next allocation.
void record(const char* entry) {
    state.calls.emplace_back(entry);
    if (state.observer) state.observer(entry);
}

// Lookup is by exact entry name; with no scripted entry the answer is CKR_OK. Example: with
// results["sign"] = CKR_DEVICE_ERROR, answer("sign") gives CKR_DEVICE_ERROR and answer("verify")
// gives CKR_OK.
CK_RV answer(const char* entry) {
    record(entry);
    auto it = state.results.find(entry);
    return it == state.results.end() ? CKR_OK : it->second;
}

// Counts live contexts so that tests can see operations being destroyed.
class fake_context : public context_base {
public:
    // contexts_alive rises here and falls in the destructor, so a nonzero count after the core
    // drops an operation shows a record still alive.
    fake_context() { ++state.contexts_alive; }
    ~fake_context() override { --state.contexts_alive; }
};

// On a scripted failure the slot is left untouched. On success it receives a record of the given
// kind and the mechanism type (0 when mech is null), owning a fresh fake_context.
CK_RV start(const char* entry, std::uint32_t kind, CK_MECHANISM* mech, operation_slot* slot) {
    const CK_RV rv = answer(entry);
    if (rv != CKR_OK) return rv;
    *slot = make_operation_record(kind, mech ? mech->mechanism : 0,
                                  std::make_unique<fake_context>());
    return CKR_OK;
}

// Logged like the other entries, but the answer comes from initialize_result rather than from the
// results map.
bool f_initialize() {
    record("initialize");
    return state.initialize_result;
}
void f_finalize() { record("finalize"); }
// The count is written only on success, so a failing slot_count leaves *n as the caller had it.
CK_RV f_slot_count(CK_ULONG* n) {
    const CK_RV rv = answer("slot_count");
    if (rv == CKR_OK) *n = state.device_count;
    return rv;
}
// Failure is scripted per device index through failing_slot_info, not through results, so one
// device can fail while others answer.
CK_RV f_get_slot_info(CK_ULONG index, CK_SLOT_INFO* info) {
    record("get_slot_info");
    if (state.failing_slot_info.count(index) != 0) return CKR_DEVICE_ERROR;
    // Blank-fills the text fields, as PKCS#11 pads them with spaces; the only non-text fields,
    // flags and the two versions, are set right after.
    std::memset(info, ' ', sizeof *info);
    info->flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}
CK_RV f_get_token_info(token_link*, CK_TOKEN_INFO* info) {
    const CK_RV rv = answer("get_token_info");
    if (rv == CKR_OK) info->flags = state.token_info_flags;
    return rv;
}
CK_RV f_mechanism_count(token_link*, CK_ULONG* n) {
    const CK_RV rv = answer("mechanism_count");
    if (rv == CKR_OK) *n = state.mechanism_count;
    return rv;
}
// The list is filled even when a failure is scripted, up to the smaller of mechanism_count and
// *capacity, and *capacity is not changed. Example: with a count of 3 and a capacity of 2, the
// list gets 0x100 and 0x101.
CK_RV f_get_mechanism_list(token_link*, CK_MECHANISM_TYPE* list, CK_ULONG* capacity) {
    const CK_RV rv = answer("get_mechanism_list");
    for (CK_ULONG i = 0; i < state.mechanism_count && i < *capacity; ++i) list[i] = 0x100 + i;
    return rv;
}
CK_RV f_get_mechanism_info(token_link*, CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) {
    return answer("get_mechanism_info");
}
// Each successful open raises links_open, which f_close_token lowers, so a balanced test ends at
// 0.
CK_RV f_open_token(CK_ULONG index, token_link** out) {
    const CK_RV rv = answer("open_token");
    if (rv != CKR_OK) return rv;
    *out = fake_link(index);
    ++state.links_open;
    return CKR_OK;
}
// Keeps every closed link in order, so tests can check which devices were closed and how often.
void f_close_token(token_link* link) {
    record("close_token");
    state.closed_links.push_back(link);
    --state.links_open;
}
CK_RV f_factory_reset(token_link*, CK_UTF8CHAR*, CK_ULONG) { return answer("factory_reset"); }
CK_RV f_init_token_with_data(token_link*, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*, const char*,
                             CK_ULONG) {
    return answer("init_token_with_data");
}
CK_RV f_init_token(token_link*, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*) {
    return answer("init_token");
}
CK_RV f_init_pin(token_link*, CK_UTF8CHAR*, CK_ULONG) { return answer("init_pin"); }
CK_RV f_set_pin(token_link*, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*, CK_ULONG) {
    return answer("set_pin");
}
CK_RV f_login(token_link*, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) { return answer("login"); }
// login_cleared is set before the answer and whatever the answer is, so a failing logout can still
// report that nobody is logged in.
CK_RV f_logout(token_link*, bool* login_cleared) {
    *login_cleared = fake().logout_clears_login;
    return answer("logout");
}
CK_RV f_open_device_session(token_link*) {
    const CK_RV rv = answer("open_device_session");
    if (rv == CKR_OK) ++state.device_sessions_open;
    return rv;
}
void f_close_device_session(token_link*) {
    record("close_device_session");
    --state.device_sessions_open;
}

// The template is stored even on failure, so tests can inspect what a refused create was given.
// Handles count up from next_object: with the default 5, two successful creates return 5 and then
// 6.
template <typename T>
CK_RV created(const char* entry, std::optional<T>& slot, T* tmpl, CK_OBJECT_HANDLE* out) {
    const CK_RV rv = answer(entry);
    slot = *tmpl;
    if (rv != CKR_OK) return rv;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = state.next_object++;
    return CKR_OK;
}
CK_RV f_create_certificate(token_link*, certificate_template* t, CK_OBJECT_HANDLE* out) {
    return created("create_certificate", state.certificate, t, out);
}
CK_RV f_create_rsa_public(token_link*, rsa_public_key_template* t, CK_OBJECT_HANDLE* out) {
    return created("create_rsa_public_key", state.rsa_public, t, out);
}
CK_RV f_create_rsa_private(token_link*, rsa_private_key_template* t, CK_OBJECT_HANDLE* out) {
    return created("create_rsa_private_key", state.rsa_private, t, out);
}
CK_RV f_create_ec_public(token_link*, ec_public_key_template* t, CK_OBJECT_HANDLE* out) {
    return created("create_ec_public_key", state.ec_public, t, out);
}
CK_RV f_create_ec_private(token_link*, ec_private_key_template* t, CK_OBJECT_HANDLE* out) {
    return created("create_ec_private_key", state.ec_private, t, out);
}
// Appended before answering, so refused destroys are listed too. The observer runs after this
// append.
CK_RV f_destroy_object(token_link* link, CK_OBJECT_HANDLE object) {
    state.destroyed.emplace_back(link, object);
    return answer("destroy_object");
}

// Reads like a token would: lengths on a NULL value, values into buffers.
CK_RV f_get_attribute_value(token_link*, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                            CK_ULONG n) {
    // The checks run in a fixed order: the scripted entry result first, then a per-object override
    // in read_results, then an unknown object.
    const CK_RV rv = answer("get_attribute_value");
    if (rv != CKR_OK) return rv;
    if (auto scripted = state.read_results.find(object); scripted != state.read_results.end())
        return scripted->second;
    auto found = state.attributes.find(object);
    if (found == state.attributes.end()) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < n; ++i) {
        // Entries in passed_over keep both pValue and ulValueLen exactly as the caller set them.
        if (state.passed_over.count(tmpl[i].type) != 0) continue;
        if (state.unavailable_lengths.count(tmpl[i].type) != 0) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            continue;
        }
        auto attr = found->second.find(tmpl[i].type);
        // A missing attribute marks only its own entry and the loop goes on, so the other entries
        // are still filled and the call ends with CKR_ATTRIBUTE_TYPE_INVALID.
        if (attr == found->second.end()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (tmpl[i].pValue != nullptr) {
            // A short buffer ends the whole call at once: earlier entries are already filled,
            // while this entry and later ones keep their input lengths. Example: a 4-byte value
            // into a 2-byte buffer gives CKR_BUFFER_TOO_SMALL, and a NULL pValue gives length 4.
            if (tmpl[i].ulValueLen < attr->second.size()) return CKR_BUFFER_TOO_SMALL;
            std::memcpy(tmpl[i].pValue, attr->second.data(), attr->second.size());
        }
        tmpl[i].ulValueLen = attr->second.size();
    }
    return result;
}
CK_RV f_set_attribute_value(token_link*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
    return answer("set_attribute_value");
}
CK_RV f_list_objects(token_link*, std::vector<CK_OBJECT_HANDLE>* out, int want_hw_feature) {
    const CK_RV rv = answer("list_objects");
    // Stored before the result check, so a test can see the flag even when listing fails.
    state.last_want_hw_feature = want_hw_feature;
    if (rv != CKR_OK) return rv;
    *out = state.objects;
    // The extra handle appears only when the caller asks for it and the test has set
    // hw_feature_present.
    if (want_hw_feature != 0 && state.hw_feature_present) out->push_back(0x80000000);
    return CKR_OK;
}
CK_RV f_get_object_flags(token_link*, CK_OBJECT_HANDLE object, unsigned long long* flags) {
    const CK_RV rv = answer("get_object_flags");
    if (rv != CKR_OK) return rv;
    auto it = state.object_flags_of.find(object);
    *flags = it == state.object_flags_of.end() ? 0 : it->second;
    return CKR_OK;
}

CK_RV f_digest_init(token_link*, CK_MECHANISM* m, operation_slot* slot) {
    return start("digest_init", operation_digest, m, slot);
}
CK_RV f_encrypt_init(token_link*, CK_MECHANISM* m, CK_OBJECT_HANDLE, operation_slot* slot) {
    return start("encrypt_init", operation_encrypt, m, slot);
}
CK_RV f_decrypt_init(token_link*, CK_MECHANISM* m, CK_OBJECT_HANDLE, operation_slot* slot) {
    return start("decrypt_init", operation_decrypt, m, slot);
}
CK_RV f_sign_init(token_link*, CK_MECHANISM* m, CK_OBJECT_HANDLE, operation_slot* slot) {
    return start("sign_init", operation_sign, m, slot);
}
CK_RV f_verify_init(token_link*, CK_MECHANISM* m, CK_OBJECT_HANDLE, operation_slot* slot) {
    return start("verify_init", operation_verify, m, slot);
}

CK_RV f_digest(token_link*, operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return answer("digest");
}
CK_RV f_digest_update(token_link*, operation_record*, CK_BYTE*, CK_ULONG) {
    return answer("digest_update");
}
CK_RV f_digest_final(token_link*, operation_record*, CK_BYTE*, CK_ULONG*) {
    return answer("digest_final");
}
CK_RV f_encrypt(token_link*, operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return answer("encrypt");
}
CK_RV f_encrypt_update(token_link*, operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return answer("encrypt_update");
}
CK_RV f_encrypt_final(token_link*, operation_record*, CK_BYTE*, CK_ULONG*) {
    return answer("encrypt_final");
}
CK_RV f_decrypt(token_link*, operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return answer("decrypt");
}
CK_RV f_decrypt_update(token_link*, operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return answer("decrypt_update");
}
CK_RV f_decrypt_final(token_link*, operation_record*, CK_BYTE*, CK_ULONG*) {
    return answer("decrypt_final");
}
CK_RV f_sign(token_link*, operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return answer("sign");
}
CK_RV f_sign_update(token_link*, operation_record*, CK_BYTE*, CK_ULONG) {
    return answer("sign_update");
}
CK_RV f_sign_final(token_link*, operation_record*, CK_BYTE*, CK_ULONG*) {
    return answer("sign_final");
}
CK_RV f_verify(token_link*, operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG) {
    return answer("verify");
}
CK_RV f_verify_update(token_link*, operation_record*, CK_BYTE*, CK_ULONG) {
    return answer("verify_update");
}
CK_RV f_verify_final(token_link*, operation_record*, CK_BYTE*, CK_ULONG) {
    return answer("verify_final");
}
CK_RV f_generate_random(token_link*, CK_BYTE*, CK_ULONG) { return answer("generate_random"); }
CK_RV f_vendor_query(token_link*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return answer("vendor_query"); }
CK_RV f_vendor_request(token_link*, CK_ULONG, CK_BYTE*, CK_ULONG) {
    return answer("vendor_request");
}

// Positional initialisation, so each function's place must match the order of driver_table's
// members.
constexpr driver_table full_table = {
    f_initialize,          f_finalize,           f_slot_count,
    f_get_slot_info,       f_get_token_info,     f_mechanism_count,
    f_get_mechanism_list,  f_get_mechanism_info, f_open_token,
    f_close_token,         f_factory_reset,      f_init_token_with_data,
    f_init_token,          f_init_pin,           f_set_pin,
    f_login,               f_logout,             f_open_device_session,
    f_close_device_session, f_create_certificate, f_destroy_object,
    f_get_attribute_value, f_set_attribute_value, f_list_objects,
    f_get_object_flags,    f_digest_init,        f_digest,
    f_digest_update,       f_digest_final,       f_encrypt_init,
    f_encrypt,             f_encrypt_update,     f_encrypt_final,
    f_decrypt_init,        f_decrypt,            f_decrypt_update,
    f_decrypt_final,       f_sign_init,          f_sign,
    f_sign_update,         f_sign_final,         f_verify_init,
    f_verify,              f_verify_update,      f_verify_final,
    f_generate_random,     f_create_rsa_public,  f_create_rsa_private,
    f_create_ec_public,    f_create_ec_private,  f_vendor_query,
    f_vendor_request,
};

}  // namespace

fake_driver_state& fake() { return state; }

void reset_fake() {
    // Clears scripted results, counters, the observer and the recorded calls along with everything
    // else.
    state = fake_driver_state{};
    state.table = full_table;
}

// Example: with calls "sign", "login", "sign", calls_to("sign") is 2.
std::size_t calls_to(const std::string& entry) {
    // std::count is out of reach: the compat PKCS#11 header defines a macro of that name.
    return static_cast<std::size_t>(std::count_if(state.calls.begin(), state.calls.end(),
                                                  [&](const std::string& c) { return c == entry; }));
}

// Unscripted indices report their own index, so the same devices look attached across refreshes. A
// scripted empty optional returns false and leaves *identity untouched.
bool fake_device_identity(CK_ULONG device_index, std::uint64_t* identity) {
    const auto it = state.identities.find(device_index);
    if (it == state.identities.end()) {
        *identity = device_index;
        return true;
    }
    if (!it->second) return false;
    *identity = *it->second;
    return true;
}

token_link* fake_link(CK_ULONG device_index) {
    // Indices 0 to 63 get distinct pointers; index 64 wraps round to the same pointer as 0.
    return reinterpret_cast<token_link*>(&link_storage[device_index % sizeof link_storage]);
}

}  // namespace kr::test
