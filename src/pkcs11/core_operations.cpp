// Digest, encryption, decryption, signing, verification and random bytes.
#include "cryptoki_core.h"
#include "driver_access.h"
#include "mechanisms/operation_record.h"

namespace kr {

// Begins an operation by calling the driver_table entry named by the member pointer Entry. It
// passes the token link, then the caller's arguments, then an out-pointer where the driver leaves
// its operation record. A session holds at most one operation of any kind, so a second init of any
// kind gets CKR_OPERATION_ACTIVE until the first one ends.
template <auto Entry, typename... Args>
CK_RV cryptoki_core::start_operation(CK_SESSION_HANDLE hSession, Args... args) {
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (session->operation) return CKR_OPERATION_ACTIVE;
    // Entry points to a data member of driver_table, so this reads a function pointer from the
    // table. A driver that leaves that slot null does not support this init.
    const auto entry = driver().*Entry;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    operation_record* started = nullptr;
    // Args are taken by value and forwarded in order. Each init wrapper's parameters must
    // therefore match the driver entry's order between the link and the record out-pointer.
    const CK_RV rv = entry(session->token->link, args..., &started);
    // A record left behind by a failing entry is not an operation.
    operation_ptr record{started};
    // The record is owned from the moment the driver returns. On a failure it is released when
    // record goes out of scope, and the session stays without an operation.
    if (rv == CKR_OK) session->operation = std::move(record);
    return rv;
}

// Runs one step of the session's active operation. The call tag chooses, through rule_for, which
// operation kind the step belongs to. output is the caller's result buffer, passed apart so the
// end-of-operation rule can see whether it is null; calls that write no buffer pass nullptr.
template <auto Entry, typename... Args>
CK_RV cryptoki_core::drive_operation(CK_SESSION_HANDLE hSession, operation_call call,
                                     const void* output, Args... args) {
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!session->operation) return CKR_OPERATION_NOT_INITIALIZED;
    // A step of the wrong kind, such as sign_update during a digest, is refused without touching
    // the active operation. The operation the application did start stays usable.
    if (session->operation->kind != rule_for(call).kind) return CKR_OPERATION_ACTIVE;
    const auto entry = driver().*Entry;
    // Unlike at init, a missing step entry ends the operation, since the operation could never be
    // completed.
    if (entry == nullptr) {
        session->end_operation();
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // The driver gets back the record it made at init, while the session keeps ownership of it.
    const CK_RV rv = entry(session->token->link, session->operation.get(), args...);
    // operation_stays_active decides from the call, the driver's result and whether the output
    // buffer was null. A null output is the PKCS#11 length-query form, which asks only for the
    // size. When the rule says no, the record is released and a new init is needed.
    if (!operation_stays_active(call, rv, output == nullptr)) session->end_operation();
    return rv;
}

CK_RV cryptoki_core::digest_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return start_operation<&driver_table::driver_digest_init>(hSession, pMechanism);
}

CK_RV cryptoki_core::digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    // pDigest is passed twice: once as the output the ending rule looks at, and once among the
    // driver arguments.
    return drive_operation<&driver_table::driver_digest>(hSession, operation_call::digest, pDigest,
                                                         pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV cryptoki_core::digest_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen) {
    // Update steps return no output, so nullptr is passed and only the call and the result decide
    // whether the digest goes on.
    return drive_operation<&driver_table::driver_digest_update>(
        hSession, operation_call::digest_update, nullptr, pPart, ulPartLen);
}

CK_RV cryptoki_core::digest_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                  CK_ULONG_PTR pulDigestLen) {
    return drive_operation<&driver_table::driver_digest_final>(
        hSession, operation_call::digest_final, pDigest, pDigest, pulDigestLen);
}

CK_RV cryptoki_core::encrypt_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
    return start_operation<&driver_table::driver_encrypt_init>(hSession, pMechanism, hKey);
}

CK_RV cryptoki_core::encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return drive_operation<&driver_table::driver_encrypt>(hSession, operation_call::encrypt,
                                                          pEncryptedData, pData, ulDataLen,
                                                          pEncryptedData, pulEncryptedDataLen);
}

CK_RV cryptoki_core::encrypt_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                    CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                    CK_ULONG_PTR pulEncryptedPartLen) {
    return drive_operation<&driver_table::driver_encrypt_update>(
        hSession, operation_call::encrypt_update, pEncryptedPart, pPart, ulPartLen,
        pEncryptedPart, pulEncryptedPartLen);
}

CK_RV cryptoki_core::encrypt_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                   CK_ULONG_PTR pulLastEncryptedPartLen) {
    return drive_operation<&driver_table::driver_encrypt_final>(
        hSession, operation_call::encrypt_final, pLastEncryptedPart, pLastEncryptedPart,
        pulLastEncryptedPartLen);
}

CK_RV cryptoki_core::decrypt_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
    return start_operation<&driver_table::driver_decrypt_init>(hSession, pMechanism, hKey);
}

CK_RV cryptoki_core::decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                             CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                             CK_ULONG_PTR pulDataLen) {
    return drive_operation<&driver_table::driver_decrypt>(hSession, operation_call::decrypt, pData,
                                                          pEncryptedData, ulEncryptedDataLen,
                                                          pData, pulDataLen);
}

CK_RV cryptoki_core::decrypt_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                    CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                    CK_ULONG_PTR pulPartLen) {
    return drive_operation<&driver_table::driver_decrypt_update>(
        hSession, operation_call::decrypt_update, pPart, pEncryptedPart, ulEncryptedPartLen,
        pPart, pulPartLen);
}

CK_RV cryptoki_core::decrypt_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                   CK_ULONG_PTR pulLastPartLen) {
    return drive_operation<&driver_table::driver_decrypt_final>(
        hSession, operation_call::decrypt_final, pLastPart, pLastPart, pulLastPartLen);
}

CK_RV cryptoki_core::sign_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
    return start_operation<&driver_table::driver_sign_init>(hSession, pMechanism, hKey);
}

CK_RV cryptoki_core::sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return drive_operation<&driver_table::driver_sign>(hSession, operation_call::sign, pSignature,
                                                       pData, ulDataLen, pSignature,
                                                       pulSignatureLen);
}

CK_RV cryptoki_core::sign_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                 CK_ULONG ulPartLen) {
    return drive_operation<&driver_table::driver_sign_update>(hSession, operation_call::sign_update,
                                                              nullptr, pPart, ulPartLen);
}

CK_RV cryptoki_core::sign_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                CK_ULONG_PTR pulSignatureLen) {
    return drive_operation<&driver_table::driver_sign_final>(hSession, operation_call::sign_final,
                                                             pSignature, pSignature,
                                                             pulSignatureLen);
}

CK_RV cryptoki_core::verify_init(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
    return start_operation<&driver_table::driver_verify_init>(hSession, pMechanism, hKey);
}

CK_RV cryptoki_core::verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                            CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    // Verification writes nothing back, so there is no length-query form and every verify call
    // passes nullptr as output.
    return drive_operation<&driver_table::driver_verify>(hSession, operation_call::verify, nullptr,
                                                         pData, ulDataLen, pSignature,
                                                         ulSignatureLen);
}

CK_RV cryptoki_core::verify_update(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen) {
    return drive_operation<&driver_table::driver_verify_update>(
        hSession, operation_call::verify_update, nullptr, pPart, ulPartLen);
}

CK_RV cryptoki_core::verify_final(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                  CK_ULONG ulSignatureLen) {
    return drive_operation<&driver_table::driver_verify_final>(
        hSession, operation_call::verify_final, nullptr, pSignature, ulSignatureLen);
}

// Does not pass the seed to the driver. Once the arguments and the session check out, the answer
// only tells whether a generator exists: CKR_RANDOM_SEED_NOT_SUPPORTED when driver_generate_random
// is set, CKR_RANDOM_NO_RNG when it is not.
CK_RV cryptoki_core::seed_random(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,
                                 CK_ULONG ulSeedLen) {
    // A null buffer is accepted only with a length of zero, the same argument rule the PIN and
    // random calls use.
    if (pSeed == nullptr && ulSeedLen != 0) return CKR_ARGUMENTS_BAD;
    if (find_session(hSession) == nullptr) return CKR_SESSION_HANDLE_INVALID;
    return driver().driver_generate_random != nullptr ? CKR_RANDOM_SEED_NOT_SUPPORTED
                                                      : CKR_RANDOM_NO_RNG;
}

CK_RV cryptoki_core::generate_random(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                     CK_ULONG ulRandomLen) {
    // No operation is started or checked here, so random bytes can be drawn even while the session
    // has another operation active.
    if (pRandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    const auto entry = driver().driver_generate_random;
    if (entry == nullptr) return CKR_RANDOM_NO_RNG;
    return entry(session->token->link, pRandomData, ulRandomLen);
}

}  // namespace kr
