#pragma once
// The token's key operations on a stored key record: the work behind the
// key commands 24 to 28, apart from the session, login and lookup checks
// their handlers make first.
#include <cstdint>
#include <span>

#include "device_reply.h"
#include "ec_key.h"
#include "object_record.h"

namespace kremu {

enum class key_use {
    sign,               // 24: RSA c^d mod n of the block, or ECDSA r || s of the digest
    verify,             // 25: one byte, 1 when the signature fits the data
    public_operation,   // 26: RSA m^e mod n
    private_operation,  // 27: RSA c^d mod n
};

// The record bits that allow the use. The public-key operation serves both
// encryption and the host's own PSS verification, so either bit allows it.
std::uint16_t usage_bits(key_use use);

// Refusals: key_invalid for a record that is not a usable key of the right
// kind and type, usage_not_permitted when the usage bits forbid the use,
// argument_invalid for an RSA input not below the modulus.
device_reply run_key_operation(const object_record& key, key_use use,
                               std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature, ecdsa_nonce nonce);

// Kind, record flags, key type (1 RSA, 2 EC) and the 16-bit size: the
// modulus length for RSA, the r || s length for EC.
device_reply describe_key(const object_record& key);

}  // namespace kremu
