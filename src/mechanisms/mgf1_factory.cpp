/*
 * Maps the mgf code of OAEP or PSS parameters to a new MGF1 generator over the matching hash. The
 * caller owns the result and gets NULL for other codes.
 */
#include "mgf1_factory.h"

#include "mgf1_core.h"

namespace kr {

std::unique_ptr<MGF1_base> make_mgf1(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
        case CKG_MGF1_SHA1: return std::make_unique<MGF1_core<CryptoPP::SHA1>>();
        case CKG_MGF1_SHA256: return std::make_unique<MGF1_core<CryptoPP::SHA256>>();
        case CKG_MGF1_SHA384: return std::make_unique<MGF1_core<CryptoPP::SHA384>>();
        case CKG_MGF1_SHA512: return std::make_unique<MGF1_core<CryptoPP::SHA512>>();
        default: return nullptr;
    }
}

}  // namespace kr
