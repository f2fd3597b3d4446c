#pragma once
// EMSA-PKCS1-v1_5 (RFC 8017 section 9.2) of a finished hash.
#include <cstdint>

#include "common/byte_buffer.h"
#include "digest_info.h"
#include "pkcs1_block.h"

namespace kr {

// The k-byte EMSA-PKCS1-v1_5 block of a finished hash; false when the
// DigestInfo does not fit (k < tLen + 11).
template <class H>
bool encode_digest_block(H& hash, std::uint32_t hash_index, byte_buffer& block) {
    std::uint8_t digest[H::DIGESTSIZE];
    hash.TruncatedFinal(digest, sizeof digest);
    byte_buffer digest_info;
    if (!build_digest_info(hash_index, digest, sizeof digest, digest_info)) return false;
    return build_pkcs1_type1_block(block.data(), block.size(), digest_info.data(),
                                   digest_info.size());
}

}  // namespace kr
