#pragma once
// Builds the MGF1 generator that the mgf member of the OAEP or PSS
// parameters names.
#include <memory>

#include "common/pkcs11_types.h"
#include "mgf1_base.h"

namespace kr {

// NULL for any code other than CKG_MGF1_SHA1, _SHA256, _SHA384, _SHA512.
std::unique_ptr<MGF1_base> make_mgf1(CK_RSA_PKCS_MGF_TYPE mgf);

}  // namespace kr
