/*
 * Fills CK_INFO for C_GetInfo from fixed constants, with the text through copy_padded and flags
 * always 0. It refuses a NULL output first, then an uninitialised module.
 */
#include "library_info.h"

#include "common/padded_text.h"
#include "module_state.h"

namespace kr {

CK_RV get_library_info(CK_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (core_instance == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    pInfo->cryptokiVersion = cryptoki_version;
    copy_padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, library_manufacturer);
    pInfo->flags = 0;
    copy_padded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, library_description);
    pInfo->libraryVersion = library_version;
    return CKR_OK;
}

}  // namespace kr
