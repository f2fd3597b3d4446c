#pragma once
// Driver entry 45: random bytes from the token, in chunks it can deliver.
#include "common/pkcs11_types.h"

namespace kr {

class token_link;

inline constexpr CK_ULONG random_chunk_size = 8192;

CK_RV driver_generate_random(token_link* link, CK_BYTE* buffer, CK_ULONG length);  // 45

}  // namespace kr
