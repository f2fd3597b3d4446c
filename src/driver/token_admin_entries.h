#pragma once
// Driver entries 10 to 16: factory reset, token and PIN initialisation, PIN
// change, login and logout.
#include <cstddef>

#include "common/pkcs11_types.h"

namespace kr {

class token_link;

inline constexpr std::size_t token_label_size = 32;

CK_RV driver_factory_reset(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len);  // 10
CK_RV driver_init_token_with_data(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len,
                                  CK_UTF8CHAR* label, const char* hex_text,
                                  CK_ULONG text_len);  // 11
CK_RV driver_init_token(token_link* link, CK_UTF8CHAR* so_pin, CK_ULONG so_pin_len,
                        CK_UTF8CHAR* label);                                  // 12
CK_RV driver_init_pin(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len);  // 13
CK_RV driver_set_pin(token_link* link, CK_UTF8CHAR* old_pin, CK_ULONG old_len, CK_UTF8CHAR* new_pin,
                     CK_ULONG new_len);  // 14
CK_RV driver_login(token_link* link, CK_USER_TYPE user, CK_UTF8CHAR* pin,
                   CK_ULONG pin_len);   // 15
// login_cleared: whether nobody counts as logged in afterwards. Besides on
// CKR_OK, that is so after a logout whose reply could not be trusted and
// whose second asking failed: the link is then broken.
CK_RV driver_logout(token_link* link, bool* login_cleared);  // 16

}  // namespace kr
