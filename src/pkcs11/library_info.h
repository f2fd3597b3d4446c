#pragma once
#include "common/pkcs11_types.h"

namespace kr {

inline constexpr CK_VERSION cryptoki_version = {2, 40};
inline constexpr CK_VERSION library_version = {1, 4};
inline constexpr const char* library_manufacturer = "VELMO CORPORATION";
inline constexpr const char* library_description = "VELMO PKCS#11 library";

// C_GetInfo: answers without the lock and without the core.
CK_RV get_library_info(CK_INFO_PTR pInfo);

}  // namespace kr
