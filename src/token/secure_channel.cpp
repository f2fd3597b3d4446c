/*
 * Builds the token's key exchange request, derives the session key block from the exchange and
 * runs the AES-CTR payload transform with that block. A key pair comes from
 * generate_ephemeral_key_pair and goes into build_key_exchange_request; with the token's reply,
 * derive_session_keys chains ecdh_agree, build_kdf_other_info and concat_kdf. ctr_transform reads
 * the finished session_keys block for every payload. The KDF digest and the derived bytes are
 * wiped once they have been used.
 */
#include "secure_channel.h"

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>

#include "common/padded_text.h"

namespace kr {

namespace {

using ecdh_domain = CryptoPP::ECDH<CryptoPP::ECP>::Domain;

constexpr std::size_t coordinate_size = 32;
constexpr std::size_t point_size = 1 + 2 * coordinate_size;
constexpr std::uint8_t uncompressed_point = 0x04;
// Key block layout written by derive_session_keys: the AES key at 16, the initial counter block at
// 48.
constexpr std::size_t aes_key_offset = 16;
constexpr std::size_t counter_offset = 48;
constexpr std::size_t aes_key_size = 16;

// Offsets in the key exchange messages.
constexpr std::size_t request_host_id = 1;
// Request layout: byte 0 host tag, bytes 1-8 host identifier, bytes 9-72 the public X and Y.
constexpr std::size_t request_host_x = 9;
constexpr std::size_t reply_nonce = 1;
// Reply layout as read here: byte 0 token tag, bytes 1-16 nonce, bytes 33-96 the token's X and Y.
constexpr std::size_t reply_token_point = 33;
constexpr std::size_t nonce_size = 16;

ecdh_domain p256_domain()
{
    // The domain is rebuilt from the curve OID on each call; nothing is kept between calls.
    return ecdh_domain(CryptoPP::ASN1::secp256r1());
}

// One field of the other information: its length byte, then the bytes.
std::uint8_t* put_field(std::uint8_t* out, const std::uint8_t* bytes, std::uint8_t length)
{
    *out++ = length;
    // Writes 1 + length bytes; the seven fields of build_kdf_other_info add up to the 61 bytes of
    // its buffer.
    std::memcpy(out, bytes, length);
    return out + length;
}

void ctr_transform(const session_keys& keys, const std::uint8_t* input, std::uint8_t* output,
                   std::size_t length)
{
    if (length == 0)
        return;
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption cipher;
    // Keyed anew on each call with the same counter block, so every message starts at the same key
    // stream position.
    cipher.SetKeyWithIV(keys.block.data() + aes_key_offset, aes_key_size,
                        keys.block.data() + counter_offset, CryptoPP::AES::BLOCKSIZE);
    cipher.ProcessData(output, input, length);
}

}  // namespace

session_keys::~session_keys()
{
    // Wipes the key and nonce on destruction; copying is deleted, so no copy of the block is ever
    // made.
    zero_fill(block.data(), block.size());
}

void generate_ephemeral_key_pair(byte_buffer& private_key, byte_buffer& public_key)
{
    CryptoPP::AutoSeededX917RNG<CryptoPP::AES> rng;
    const ecdh_domain domain = p256_domain();
    private_key.resize(domain.PrivateKeyLength());
    public_key.resize(domain.PublicKeyLength());
    // For secp256r1, Crypto++ writes a 32-byte private key and the 65-byte uncompressed public
    // point.
    domain.GenerateKeyPair(rng, private_key.data(), public_key.data());
}

bool ecdh_agree(const std::uint8_t* private_key, const std::uint8_t* peer_point,
                byte_buffer& shared_secret)
{
    const ecdh_domain domain = p256_domain();
    shared_secret.resize(domain.AgreedValueLength());
    // The final true makes Crypto++ validate the peer point, so a point off the curve yields
    // false.
    return domain.Agree(shared_secret.data(), private_key, peer_point, true);
}

void concat_kdf(std::uint8_t* output, std::size_t output_length, const std::uint8_t* z,
                std::size_t z_length, const std::uint8_t* other_info, std::size_t info_length)
{
    CryptoPP::SHA256 hash;
    std::uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
    std::uint32_t counter = 1;
    // Block i is SHA-256(big-endian counter i || z || other_info). For 64 output bytes, counter 1
    // fills bytes 0-31 and counter 2 fills bytes 32-63.
    for (std::size_t done = 0; done < output_length; done += sizeof digest, ++counter) {
        const std::uint8_t counter_bytes[4] = {
            static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        hash.Update(counter_bytes, sizeof counter_bytes);
        hash.Update(z, z_length);
        hash.Update(other_info, info_length);
        hash.Final(digest);
        // The last block is cut short when output_length is not a multiple of 32.
        std::memcpy(output + done, digest, std::min(sizeof digest, output_length - done));
    }
    zero_fill(digest, sizeof digest);
}

void build_key_exchange_request(const byte_buffer& public_key, std::uint8_t* request)
{
    std::memset(request, 0, key_exchange_request_size);  // host tag and identifier are zero
    // Skips the 0x04 prefix: point bytes 1-64 become request bytes 9-72.
    std::memcpy(request + request_host_x, public_key.data() + 1, 2 * coordinate_size);
}

void build_kdf_other_info(const std::uint8_t* request, const std::uint8_t* reply,
                          std::uint8_t* other_info)
{
    static constexpr std::uint8_t fixed_field[4] = {0x09, 0x09, 0x09, 0x09};
    std::uint8_t token_point_hash[CryptoPP::SHA256::DIGESTSIZE];
    // Only the first 8 bytes of this hash enter the other information.
    CryptoPP::SHA256().CalculateDigest(token_point_hash, reply + reply_token_point,
                                       2 * coordinate_size);

    std::uint8_t* out = other_info;
    // Field sizes with their length bytes: 5 + 9 + 2 + 17 + 9 + 17 + 2 = 61.
    out = put_field(out, fixed_field, 4);
    out = put_field(out, request + request_host_id, 8);
    out = put_field(out, request, 1);  // host tag
    // Only the first 16 bytes of the host's X coordinate are used.
    out = put_field(out, request + request_host_x, 16);
    out = put_field(out, token_point_hash, 8);
    out = put_field(out, reply + reply_nonce, nonce_size);
    put_field(out, reply, 1);  // token tag
}

bool derive_session_keys(const std::uint8_t* private_key, const std::uint8_t* request,
                         const std::uint8_t* reply, session_keys& keys)
{
    std::uint8_t peer_point[point_size];
    peer_point[0] = uncompressed_point;
    // Rebuilds the uncompressed point from the raw X and Y in the reply.
    std::memcpy(peer_point + 1, reply + reply_token_point, 2 * coordinate_size);

    byte_buffer z;
    // Returning here leaves the key block untouched.
    if (!ecdh_agree(private_key, peer_point, z))
        return false;

    std::uint8_t other_info[kdf_other_info_size];
    build_kdf_other_info(request, reply, other_info);
    std::uint8_t derived[64];
    concat_kdf(derived, sizeof derived, z.data(), z.size(), other_info, sizeof other_info);
    zero_fill(z.data(), z.size());

    // Derived bytes 16-63 fill block bytes 0-47, so the AES key at block 16-31 is derived bytes
    // 32-47; derived bytes 0-15 are dropped.
    std::memcpy(keys.block.data(), derived + 16, 48);
    // The token's nonce fills block bytes 48-63 and becomes the initial counter block.
    std::memcpy(keys.block.data() + counter_offset, reply + reply_nonce, nonce_size);
    zero_fill(derived, sizeof derived);
    return true;
}

void ctr_encrypt(const session_keys& keys, const std::uint8_t* input, std::uint8_t* output,
                 std::size_t length)
{
    ctr_transform(keys, input, output, length);
}

// CTR is symmetric, so decryption runs the same transform as encryption.
void ctr_decrypt(const session_keys& keys, const std::uint8_t* input, std::uint8_t* output,
                 std::size_t length)
{
    ctr_transform(keys, input, output, length);
}

}  // namespace kr
