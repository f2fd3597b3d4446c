"""A bare ctypes binding of the module: every call answers its CK_RV as a
number, and arguments PyKCS11 never passes (NULL buffers, short lengths,
empty messages) can be given. It also reaches the three vendor functions,
which the module exports by name outside its function list.
"""
import ctypes as C

CK_ULONG = C.c_ulong
P = C.c_void_p
U = CK_ULONG

# The PKCS#11 2.40 function list, in order.
NAMES = """C_Initialize C_Finalize C_GetInfo C_GetFunctionList C_GetSlotList C_GetSlotInfo
C_GetTokenInfo C_GetMechanismList C_GetMechanismInfo C_InitToken C_InitPIN C_SetPIN
C_OpenSession C_CloseSession C_CloseAllSessions C_GetSessionInfo C_GetOperationState
C_SetOperationState C_Login C_Logout C_CreateObject C_CopyObject C_DestroyObject
C_GetObjectSize C_GetAttributeValue C_SetAttributeValue C_FindObjectsInit C_FindObjects
C_FindObjectsFinal C_EncryptInit C_Encrypt C_EncryptUpdate C_EncryptFinal C_DecryptInit
C_Decrypt C_DecryptUpdate C_DecryptFinal C_DigestInit C_Digest C_DigestUpdate C_DigestKey
C_DigestFinal C_SignInit C_Sign C_SignUpdate C_SignFinal C_SignRecoverInit C_SignRecover
C_VerifyInit C_Verify C_VerifyUpdate C_VerifyFinal C_VerifyRecoverInit C_VerifyRecover
C_DigestEncryptUpdate C_DecryptDigestUpdate C_SignEncryptUpdate C_DecryptVerifyUpdate
C_GenerateKey C_GenerateKeyPair C_WrapKey C_UnwrapKey C_DeriveKey C_SeedRandom
C_GenerateRandom C_GetFunctionStatus C_CancelFunction C_WaitForSlotEvent""".split()

PROTOTYPES = {
    "C_Initialize": [P], "C_Finalize": [P], "C_GetSlotList": [C.c_ubyte, P, P],
    "C_GetTokenInfo": [U, P], "C_InitToken": [U, P, U, P], "C_OpenSession": [U, U, P, P, P],
    "C_CloseSession": [U], "C_Login": [U, U, P, U], "C_Logout": [U],
    "C_FindObjectsInit": [U, P, U], "C_FindObjects": [U, P, U, P], "C_FindObjectsFinal": [U],
    "C_EncryptInit": [U, P, U], "C_Encrypt": [U, P, U, P, P],
    "C_DecryptInit": [U, P, U], "C_Decrypt": [U, P, U, P, P],
    "C_SignInit": [U, P, U], "C_Sign": [U, P, U, P, P], "C_SignFinal": [U, P, P],
    "C_VerifyInit": [U, P, U], "C_VerifyFinal": [U, P, U],
    "C_DigestInit": [U, P], "C_Digest": [U, P, U, P, P],
    "C_GenerateRandom": [U, P, U], "C_SeedRandom": [U, P, U],
}

CKR = {0x0: "CKR_OK", 0x3: "CKR_SLOT_ID_INVALID", 0x5: "CKR_GENERAL_ERROR",
       0x6: "CKR_FUNCTION_FAILED", 0x7: "CKR_ARGUMENTS_BAD", 0x21: "CKR_DATA_LEN_RANGE",
       0x30: "CKR_DEVICE_ERROR", 0x40: "CKR_ENCRYPTED_DATA_INVALID", 0x70: "CKR_MECHANISM_INVALID",
       0x71: "CKR_MECHANISM_PARAM_INVALID", 0xA0: "CKR_PIN_INCORRECT", 0xA4: "CKR_PIN_LOCKED",
       0xB6: "CKR_SESSION_EXISTS", 0xC0: "CKR_SIGNATURE_INVALID", 0xC1: "CKR_SIGNATURE_LEN_RANGE",
       0xE0: "CKR_TOKEN_NOT_PRESENT", 0x150: "CKR_BUFFER_TOO_SMALL",
       0x91: "CKR_OPERATION_NOT_INITIALIZED", 0x101: "CKR_USER_NOT_LOGGED_IN"}
globals().update({name: value for value, name in CKR.items()})

CKF_RW_SESSION, CKF_SERIAL_SESSION = 0x2, 0x4
CKU_SO, CKU_USER = 0, 1
CKA_CLASS, CKA_LABEL = 0x0, 0x3
CKO_PUBLIC_KEY, CKO_PRIVATE_KEY = 2, 3
CKZ_DATA_SPECIFIED = 1


def rv_name(rv):
    return f"{CKR.get(rv, 'CKR')} (0x{rv:x})"


class CK_VERSION(C.Structure):
    _fields_ = [("major", C.c_ubyte), ("minor", C.c_ubyte)]


class CK_TOKEN_INFO(C.Structure):
    _fields_ = [("label", C.c_char * 32), ("manufacturerID", C.c_char * 32),
                ("model", C.c_char * 16), ("serialNumber", C.c_char * 16), ("flags", U)] + \
               [(n, U) for n in ("ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount",
                                 "ulRwSessionCount", "ulMaxPinLen", "ulMinPinLen",
                                 "ulTotalPublicMemory", "ulFreePublicMemory",
                                 "ulTotalPrivateMemory", "ulFreePrivateMemory")] + \
               [("hardwareVersion", CK_VERSION), ("firmwareVersion", CK_VERSION),
                ("utcTime", C.c_char * 16)]


class CK_MECHANISM(C.Structure):
    _fields_ = [("mechanism", U), ("pParameter", P), ("ulParameterLen", U)]


class CK_RSA_PKCS_OAEP_PARAMS(C.Structure):
    _fields_ = [("hashAlg", U), ("mgf", U), ("source", U), ("pSourceData", P), ("ulSourceDataLen", U)]


class CK_ATTRIBUTE(C.Structure):
    _fields_ = [("type", U), ("pValue", P), ("ulValueLen", U)]


class CK_FUNCTION_LIST(C.Structure):
    _fields_ = [("version", CK_VERSION)] + [(n, P) for n in NAMES]


class Module:
    def __init__(self, path):
        self.dll = C.CDLL(path)
        fl = C.POINTER(CK_FUNCTION_LIST)()
        get = self.dll.C_GetFunctionList
        get.argtypes, get.restype = [C.POINTER(C.POINTER(CK_FUNCTION_LIST))], U
        rv = get(C.byref(fl))
        if rv != CKR_OK:
            raise RuntimeError(f"C_GetFunctionList: {rv_name(rv)}")
        self.list = fl.contents
        for name, args in (("C_FactoryResetToken", [U, P, U]), ("C_VendorQuery", [U, U, P, P]),
                           ("C_VendorRequest", [U, U, P, U])):
            fn = getattr(self.dll, name)
            fn.argtypes, fn.restype = args, U

    def __getattr__(self, name):
        """self.C_Xxx(...) calls the function of the list; its CK_RV comes back."""
        if name not in PROTOTYPES:
            raise AttributeError(name)
        fn = C.CFUNCTYPE(U, *PROTOTYPES[name])(getattr(self.list, name))
        return fn

    # The vendor functions, by name.
    def C_FactoryResetToken(self, slot, pin, pin_len):
        return self.dll.C_FactoryResetToken(slot, pin, pin_len)

    def C_VendorQuery(self, slot, selector, data, data_len):
        return self.dll.C_VendorQuery(slot, selector, data, data_len)

    def C_VendorRequest(self, slot, command, data, data_len):
        return self.dll.C_VendorRequest(slot, command, data, data_len)

    # Conveniences for the set-up around a check.
    def initialize_one_slot(self):
        rv = self.C_Initialize(None)
        assert rv == CKR_OK, rv_name(rv)
        count = U(0)
        assert self.C_GetSlotList(0, None, C.byref(count)) == CKR_OK and count.value == 1, count.value
        slots = (U * 1)()
        assert self.C_GetSlotList(0, slots, C.byref(count)) == CKR_OK
        return slots[0]

    def open_session(self, slot, flags=CKF_SERIAL_SESSION | CKF_RW_SESSION):
        handle = U(0)
        rv = self.C_OpenSession(slot, flags, None, None, C.byref(handle))
        assert rv == CKR_OK, rv_name(rv)
        return handle.value

    def token_info(self, slot):
        info = CK_TOKEN_INFO()
        rv = self.C_GetTokenInfo(slot, C.byref(info))
        return rv, info

    def find(self, session, cls, label):
        value = U(cls)
        text = label.encode()
        template = (CK_ATTRIBUTE * 2)(CK_ATTRIBUTE(CKA_CLASS, C.cast(C.byref(value), P), C.sizeof(value)),
                                      CK_ATTRIBUTE(CKA_LABEL, C.cast(C.c_char_p(text), P), len(text)))
        assert self.C_FindObjectsInit(session, template, 2) == CKR_OK
        found, count = (U * 4)(), U(0)
        assert self.C_FindObjects(session, found, 4, C.byref(count)) == CKR_OK
        assert self.C_FindObjectsFinal(session) == CKR_OK
        assert count.value == 1, f"{count.value} objects labelled {label}"
        return found[0]
