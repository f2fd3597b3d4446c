/*
 * Wraps libcrypto objects in std::unique_ptr with a deleter that calls the matching OpenSSL free
 * function, so every early return in the key code releases what it built. bignum uses
 * BN_clear_free, which wipes the number's memory before freeing it, as private scalars require.
 * bytes frees i2d output with OPENSSL_free rather than delete.
 */
#pragma once
// Owning handles for the libcrypto objects the key operations use.
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace kremu::ossl {

// The free function is a non-type template parameter, so each handle carries no deleter state and
// stays the size of a plain pointer.
template <auto Free>
struct deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        // unique_ptr calls this only for a non-null pointer.
        Free(p);
    }
};

using bignum = std::unique_ptr<BIGNUM, deleter<BN_clear_free>>;
using bn_ctx = std::unique_ptr<BN_CTX, deleter<BN_CTX_free>>;
using pkey = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX_free>>;
using param_bld = std::unique_ptr<OSSL_PARAM_BLD, deleter<OSSL_PARAM_BLD_free>>;
using params = std::unique_ptr<OSSL_PARAM, deleter<OSSL_PARAM_free>>;
using ec_group = std::unique_ptr<EC_GROUP, deleter<EC_GROUP_free>>;
using ec_point = std::unique_ptr<EC_POINT, deleter<EC_POINT_free>>;
using ecdsa_sig = std::unique_ptr<ECDSA_SIG, deleter<ECDSA_SIG_free>>;
using md = std::unique_ptr<EVP_MD, deleter<EVP_MD_free>>;
using mac = std::unique_ptr<EVP_MAC, deleter<EVP_MAC_free>>;
using mac_ctx = std::unique_ptr<EVP_MAC_CTX, deleter<EVP_MAC_CTX_free>>;

// Bytes that libcrypto allocated for the caller (i2d output).
inline void free_bytes(unsigned char* p) noexcept { OPENSSL_free(p); }
using bytes = std::unique_ptr<unsigned char, deleter<free_bytes>>;

}  // namespace kremu::ossl
