#pragma once
// The DER DigestInfo of PKCS#1 (RFC 8017 section 9.2):
// SEQUENCE { SEQUENCE { algorithm OID, NULL }, OCTET STRING digest }.
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"

namespace kr {

// hash_index: 0 SHA-1, 1 SHA-256, 2 SHA-384, 3 SHA-512. Any other index
// answers false and leaves out untouched. The digest length is not checked
// against the hash.
bool build_digest_info(std::uint32_t hash_index, const std::uint8_t* digest,
                       std::size_t digest_length, byte_buffer& out);

}  // namespace kr
