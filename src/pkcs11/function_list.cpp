// The exported entry points and the function list with its thin wrappers.
#include <new>

#include "cryptoki_core.h"
#include "global_lock.h"
#include "library_info.h"
#include "module_state.h"
#include "vendor_functions.h"

namespace kr {

namespace {

// The common wrapper: initialisation test, global lock around one core call.
template <typename Work>
CK_RV with_core(Work&& work) {
    // An unlocked early answer for an uninitialised module; the answer that counts is the second
    // read of core_instance under the lock below.
    if (core_instance == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // A failing lock callback ends the call with its own code, and nothing is unlocked because
    // nothing was locked.
    if (CK_RV rv = lock_global(); rv != CKR_OK) return rv;
    // Stays CKR_CRYPTOKI_NOT_INITIALIZED if C_Finalize removed the core between the first check
    // and getting the lock.
    CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    // Re-read under the lock: the core may have gone while we waited.
    if (cryptoki_core* core = core_instance; core != nullptr) {
        // Exceptions must not cross the C interface. Allocation failure becomes CKR_HOST_MEMORY
        // and any other throw becomes CKR_GENERAL_ERROR, so control still reaches the unlock
        // below.
        try {
            rv = work(*core);
        } catch (const std::bad_alloc&) {
            rv = CKR_HOST_MEMORY;
        } catch (...) {
            rv = CKR_GENERAL_ERROR;
        }
    }
    // Reached on every path after a successful lock, including when the core was gone or the work
    // threw.
    unlock_global();
    return rv;
}

// Wrapper around one core member function, with the PKCS#11 signature.
template <auto Fn>
struct core_entry;

// The partial specialisation takes the parameter list from the member pointer's type. call then
// has exactly the core method's parameters, so its address fits the matching CK_FUNCTION_LIST
// slot.
template <typename... Args, CK_RV (cryptoki_core::*Fn)(Args...)>
struct core_entry<Fn> {
    // The lambda captures the arguments by reference and calls the method on the core that
    // with_core found under the lock; argument checks are left to the core.
    static CK_RV call(Args... args) {
        return with_core([&](cryptoki_core& core) { return (core.*Fn)(args...); });
    }
};

// A function that gives one fixed answer and looks at nothing.
template <typename Signature, CK_RV Answer>
struct fixed_entry;

// Matches only plain function pointer types, such as the CK_C_ typedefs, so the parameters come
// from the PKCS#11 signature and are left unnamed and unread.
template <typename... Args, CK_RV Answer>
struct fixed_entry<CK_RV (*)(Args...), Answer> {
    static CK_RV call(Args...) { return Answer; }
};

// Unimplemented functions answer CKR_FUNCTION_NOT_SUPPORTED even before C_Initialize, because
// fixed_entry never looks at the core.
template <typename Signature>
using not_supported = fixed_entry<Signature, CKR_FUNCTION_NOT_SUPPORTED>;
// Used for C_GetFunctionStatus and C_CancelFunction, whose fixed answer is
// CKR_FUNCTION_NOT_PARALLEL.
template <typename Signature>
using not_parallel = fixed_entry<Signature, CKR_FUNCTION_NOT_PARALLEL>;

// Goes straight to get_library_info outside with_core, so it takes no global lock and catches no
// exceptions.
CK_RV get_info(CK_INFO_PTR pInfo) { return get_library_info(pInfo); }

CK_RV get_slot_list(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    // A NULL count is refused before the initialisation test, so it gives CKR_ARGUMENTS_BAD even
    // on an uninitialised module.
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    return with_core([&](cryptoki_core& core) {
        // Only the size query rebuilds the slot list.
        if (pSlotList == nullptr) {
            // In the two-call pattern the caller first asks for the size with a NULL list and then
            // fills a buffer. Rebuilding only on the size query means the filling call does not
            // change the list the count came from. A failed rebuild is returned and the count is
            // not written.
            if (CK_RV rv = core.refresh_slots(); rv != CKR_OK) return rv;
        }
        return core.get_slot_list(tokenPresent, pSlotList, pulCount);
    });
}

// The core hands back a pointer to its own slot entry. The info is copied out while the lock is
// still held, and on any error pInfo is left as it was.
CK_RV get_slot_info(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    // A NULL output is refused before the initialisation test, as in get_slot_list.
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return with_core([&](cryptoki_core& core) {
        slot_entry* slot = nullptr;
        const CK_RV rv = core.get_slot_info(slotID, &slot);
        if (rv == CKR_OK) *pInfo = slot->info;
        return rv;
    });
}

CK_RV get_mechanism_list(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
    // Only the count is checked here; a NULL list goes on to the core as the size query.
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    return core_entry<&cryptoki_core::get_mechanism_list>::call(slotID, pMechanismList, pulCount);
}

CK_RV close_session(CK_SESSION_HANDLE hSession) {
    // Handle 0 is CK_INVALID_HANDLE. It is refused without the lock and before the initialisation
    // test, so it reports CKR_SESSION_HANDLE_INVALID even when the module is not initialised.
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    return core_entry<&cryptoki_core::close_session>::call(hSession);
}

CK_RV verify_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    // The same early refusal of handle 0 as close_session; the session entries that use core_entry
    // directly pass 0 on to the core.
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    return core_entry<&cryptoki_core::verify_init>::call(hSession, pMechanism, hKey);
}

CK_RV wait_for_slot_event(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    // Reads core_instance without the lock, only to choose between the two answers. No event is
    // ever waited for, whatever the flags.
    return core_instance == nullptr ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_FUNCTION_NOT_SUPPORTED;
}

// Read-only after relocation; C_GetFunctionList hands out its address.
const CK_FUNCTION_LIST function_list = {
    .version = {2, 40},
    .C_Initialize = C_Initialize,
    .C_Finalize = finalize_module,
    .C_GetInfo = get_info,
    .C_GetFunctionList = C_GetFunctionList,
    .C_GetSlotList = get_slot_list,
    .C_GetSlotInfo = get_slot_info,
    .C_GetTokenInfo = core_entry<&cryptoki_core::get_token_info>::call,
    .C_GetMechanismList = get_mechanism_list,
    .C_GetMechanismInfo = core_entry<&cryptoki_core::get_mechanism_info>::call,
    .C_InitToken = core_entry<&cryptoki_core::init_token>::call,
    .C_InitPIN = core_entry<&cryptoki_core::init_pin>::call,
    .C_SetPIN = core_entry<&cryptoki_core::set_pin>::call,
    .C_OpenSession = core_entry<&cryptoki_core::open_session>::call,
    .C_CloseSession = close_session,
    .C_CloseAllSessions = core_entry<&cryptoki_core::close_all_sessions>::call,
    .C_GetSessionInfo = core_entry<&cryptoki_core::get_session_info>::call,
    .C_GetOperationState = not_supported<CK_C_GetOperationState>::call,
    .C_SetOperationState = not_supported<CK_C_SetOperationState>::call,
    .C_Login = core_entry<&cryptoki_core::login>::call,
    .C_Logout = core_entry<&cryptoki_core::logout>::call,
    .C_CreateObject = core_entry<&cryptoki_core::create_object>::call,
    .C_CopyObject = not_supported<CK_C_CopyObject>::call,
    .C_DestroyObject = core_entry<&cryptoki_core::destroy_object>::call,
    .C_GetObjectSize = not_supported<CK_C_GetObjectSize>::call,
    .C_GetAttributeValue = core_entry<&cryptoki_core::get_attribute_value>::call,
    .C_SetAttributeValue = core_entry<&cryptoki_core::set_attribute_value>::call,
    .C_FindObjectsInit = core_entry<&cryptoki_core::find_objects_init>::call,
    .C_FindObjects = core_entry<&cryptoki_core::find_objects>::call,
    .C_FindObjectsFinal = core_entry<&cryptoki_core::find_objects_final>::call,
    .C_EncryptInit = core_entry<&cryptoki_core::encrypt_init>::call,
    .C_Encrypt = core_entry<&cryptoki_core::encrypt>::call,
    .C_EncryptUpdate = core_entry<&cryptoki_core::encrypt_update>::call,
    .C_EncryptFinal = core_entry<&cryptoki_core::encrypt_final>::call,
    .C_DecryptInit = core_entry<&cryptoki_core::decrypt_init>::call,
    .C_Decrypt = core_entry<&cryptoki_core::decrypt>::call,
    .C_DecryptUpdate = core_entry<&cryptoki_core::decrypt_update>::call,
    .C_DecryptFinal = core_entry<&cryptoki_core::decrypt_final>::call,
    .C_DigestInit = core_entry<&cryptoki_core::digest_init>::call,
    .C_Digest = core_entry<&cryptoki_core::digest>::call,
    .C_DigestUpdate = core_entry<&cryptoki_core::digest_update>::call,
    .C_DigestKey = not_supported<CK_C_DigestKey>::call,
    .C_DigestFinal = core_entry<&cryptoki_core::digest_final>::call,
    .C_SignInit = core_entry<&cryptoki_core::sign_init>::call,
    .C_Sign = core_entry<&cryptoki_core::sign>::call,
    .C_SignUpdate = core_entry<&cryptoki_core::sign_update>::call,
    .C_SignFinal = core_entry<&cryptoki_core::sign_final>::call,
    .C_SignRecoverInit = not_supported<CK_C_SignRecoverInit>::call,
    .C_SignRecover = not_supported<CK_C_SignRecover>::call,
    .C_VerifyInit = verify_init,
    .C_Verify = core_entry<&cryptoki_core::verify>::call,
    .C_VerifyUpdate = core_entry<&cryptoki_core::verify_update>::call,
    .C_VerifyFinal = core_entry<&cryptoki_core::verify_final>::call,
    .C_VerifyRecoverInit = not_supported<CK_C_VerifyRecoverInit>::call,
    .C_VerifyRecover = not_supported<CK_C_VerifyRecover>::call,
    .C_DigestEncryptUpdate = not_supported<CK_C_DigestEncryptUpdate>::call,
    .C_DecryptDigestUpdate = not_supported<CK_C_DecryptDigestUpdate>::call,
    .C_SignEncryptUpdate = not_supported<CK_C_SignEncryptUpdate>::call,
    .C_DecryptVerifyUpdate = not_supported<CK_C_DecryptVerifyUpdate>::call,
    .C_GenerateKey = not_supported<CK_C_GenerateKey>::call,
    .C_GenerateKeyPair = not_supported<CK_C_GenerateKeyPair>::call,
    .C_WrapKey = not_supported<CK_C_WrapKey>::call,
    .C_UnwrapKey = not_supported<CK_C_UnwrapKey>::call,
    .C_DeriveKey = not_supported<CK_C_DeriveKey>::call,
    .C_SeedRandom = core_entry<&cryptoki_core::seed_random>::call,
    .C_GenerateRandom = core_entry<&cryptoki_core::generate_random>::call,
    .C_GetFunctionStatus = not_parallel<CK_C_GetFunctionStatus>::call,
    .C_CancelFunction = not_parallel<CK_C_CancelFunction>::call,
    .C_WaitForSlotEvent = wait_for_slot_event,
};

}  // namespace
}  // namespace kr

// Runs outside with_core because there is no core to lock around yet; initialize_module builds the
// lock itself, and this wrapper only turns exceptions into return codes.
KR_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    try {
        return kr::initialize_module(pInitArgs);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

// Works before C_Initialize and without the lock, since it only hands out the address of the
// static table.
KR_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    // Handed out non-const as the interface demands; callers never write it.
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&kr::function_list);
    return CKR_OK;
}

// Exported by name beside the function list rather than in it, and run through the same lock and
// exception wrapper as the listed functions.
KR_EXPORT CK_RV C_FactoryResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return kr::core_entry<&kr::cryptoki_core::factory_reset_token>::call(slotID, pPin, ulPinLen);
}

// slotID, selector, pData and pulDataLen go to the core unchecked.
KR_EXPORT CK_RV C_VendorQuery(CK_SLOT_ID slotID, CK_ULONG selector, CK_BYTE_PTR pData,
                              CK_ULONG_PTR pulDataLen) {
    return kr::core_entry<&kr::cryptoki_core::vendor_query>::call(slotID, selector, pData,
                                                                  pulDataLen);
}

// Takes its data length by value, so the core cannot report a length back through it, unlike
// C_VendorQuery.
KR_EXPORT CK_RV C_VendorRequest(CK_SLOT_ID slotID, CK_ULONG command, CK_BYTE_PTR pData,
                                CK_ULONG ulDataLen) {
    return kr::core_entry<&kr::cryptoki_core::vendor_request>::call(slotID, command, pData,
                                                                    ulDataLen);
}
