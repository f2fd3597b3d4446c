#pragma once
// The module's one stateful object between C_Initialize and C_Finalize: slots,
// sessions, login state, searches and the active operation of each session.
// It does no token work itself; everything goes through the driver table.
// Callers serialise the calls (the global lock, or the application).
#include <cstdint>
#include <list>
#include <vector>

#include "common/pkcs11_types.h"
#include "operation_rules.h"
#include "session_entry.h"
#include "slot_entry.h"
#include "token_state.h"

namespace kr {

class cryptoki_core {
public:
    static constexpr std::uint64_t first_slot_id = 12;
    static constexpr std::uint64_t first_session_handle = 10;

    // Starts the USB library through the driver and builds an empty core.
    static CK_RV create(cryptoki_core** out);
    // Full teardown: sessions, device sessions, tokens, then the USB library.
    // Stops the USB library also when given NULL.
    static void destroy(cryptoki_core* core);

    cryptoki_core(const cryptoki_core&) = delete;
    cryptoki_core& operator=(const cryptoki_core&) = delete;

    // Slots and tokens.
    CK_RV refresh_slots();
    CK_RV get_slot_list(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
    CK_RV get_slot_info(CK_SLOT_ID slotID, slot_entry** out);
    CK_RV get_token_info(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    CK_RV get_mechanism_list(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                             CK_ULONG_PTR pulCount);
    CK_RV get_mechanism_info(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                             CK_MECHANISM_INFO_PTR pInfo);
    CK_RV init_token(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                     CK_UTF8CHAR_PTR pLabel);
    CK_RV factory_reset_token(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV vendor_query(CK_SLOT_ID slotID, CK_ULONG selector, CK_BYTE_PTR pData,
                       CK_ULONG_PTR pulDataLen);
    CK_RV vendor_request(CK_SLOT_ID slotID, CK_ULONG command, CK_BYTE_PTR pData,
                         CK_ULONG ulDataLen);

    // Sessions and login.
    CK_RV open_session(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                       CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
    CK_RV close_session(CK_SESSION_HANDLE hSession);
    CK_RV close_all_sessions(CK_SLOT_ID slotID);
    CK_RV get_session_info(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
    CK_RV login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                CK_ULONG ulPinLen);
    CK_RV logout(CK_SESSION_HANDLE hSession);
    CK_RV init_pin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
    CK_RV set_pin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);

    // Objects.
    CK_RV create_object(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                        CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
    CK_RV destroy_object(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV get_attribute_value(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV set_attribute_value(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    CK_RV find_objects_init(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount);
    CK_RV find_objects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                       CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
    CK_RV find_objects_final(CK_SESSION_HANDLE hSession);

    // Cryptographic operations.
    CK_RV digest_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
    CK_RV digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
    CK_RV digest_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV digest_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen);
    CK_RV encrypt_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hKey);
    CK_RV encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                  CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
    CK_RV encrypt_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                         CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
    CK_RV encrypt_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                        CK_ULONG_PTR pulLastEncryptedPartLen);
    CK_RV decrypt_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hKey);
    CK_RV decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                  CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
    CK_RV decrypt_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                         CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                         CK_ULONG_PTR pulPartLen);
    CK_RV decrypt_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                        CK_ULONG_PTR pulLastPartLen);
    CK_RV sign_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey);
    CK_RV sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
    CK_RV sign_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV sign_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen);
    CK_RV verify_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hKey);
    CK_RV verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
    CK_RV verify_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
    CK_RV verify_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen);
    CK_RV seed_random(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);
    CK_RV generate_random(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                          CK_ULONG ulRandomLen);

private:
    cryptoki_core() = default;
    ~cryptoki_core() = default;

    slot_entry* find_slot(CK_SLOT_ID slotID);
    CK_RV open_slot_token(slot_entry& slot);
    CK_SLOT_ID slot_id_of(std::size_t index) const { return slots[index].id; }
    void release_slot_tokens();
    void fill_slot(std::size_t index, const std::vector<slot_entry>& previous);

    session_entry* find_session(CK_SESSION_HANDLE hSession);
    bool any_session_open() const { return !sessions.empty(); }
    void end_session(std::list<session_entry>::iterator entry);
    CK_RV choose_session_handle(CK_SESSION_HANDLE* handle);
    void destroy_session_objects(session_entry& entry);
    // The object no longer exists: no session of that token may destroy it
    // later, since the token can give its identifier to a new object.
    void forget_session_object(const token_state* token, CK_OBJECT_HANDLE object);
    void forget_session_objects(const token_state* token);

    template <auto Entry, typename... Args>
    CK_RV start_operation(CK_SESSION_HANDLE hSession, Args... args);
    template <auto Entry, typename... Args>
    CK_RV drive_operation(CK_SESSION_HANDLE hSession, operation_call call, const void* output,
                          Args... args);

    // Appends the listed handles whose attributes match, in listing order.
    // An object the driver refuses as not qualifying or not visible is
    // skipped; any other failure ends the search and is returned, and the
    // caller then leaves no search active.
    CK_RV search_matches(token_link* link, const CK_ATTRIBUTE* search, CK_ULONG n,
                         const std::vector<CK_OBJECT_HANDLE>& listed,
                         std::vector<CK_OBJECT_HANDLE>& found);

    std::vector<slot_entry> slots;
    std::list<session_entry> sessions;
    std::uint64_t next_session_handle = first_session_handle;
    // Identifiers below it have been given out; a device new to the list at
    // index i takes slot_id_base + i.
    std::uint64_t slot_id_base = first_slot_id;
};

}  // namespace kr
