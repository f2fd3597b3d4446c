#pragma once
// The three vendor functions, exported by name outside the function list.
#include "common/pkcs11_types.h"

// Returns the token in the slot to its factory state.
KR_EXPORT CK_RV C_FactoryResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);

// Reads the token query record chosen by selector; pData NULL asks for the size.
KR_EXPORT CK_RV C_VendorQuery(CK_SLOT_ID slotID, CK_ULONG selector, CK_BYTE_PTR pData,
                              CK_ULONG_PTR pulDataLen);

// Sends one raw token command (0 to 63, the codes a frame can carry; a larger
// command is refused with CKR_ARGUMENTS_BAD) with pData as its payload.
KR_EXPORT CK_RV C_VendorRequest(CK_SLOT_ID slotID, CK_ULONG command, CK_BYTE_PTR pData,
                                CK_ULONG ulDataLen);
