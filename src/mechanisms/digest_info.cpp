/*
 * Builds the PKCS#1 DigestInfo for a hash index and a digest. append_oid puts the chosen
 * identifier's encoded bytes into the inner algorithm SEQUENCE, and der_null follows them. The
 * digest becomes the content of a tag-4 element. Both are then added as children of the outer
 * SEQUENCE, whose encode writes out.
 */
#include "digest_info.h"

#include <array>

#include "der_encoder.h"

namespace kr {

namespace {

constexpr std::uint32_t octet_string_tag = 4;

// Tag, length and value of each algorithm identifier.
constexpr std::array<std::uint8_t, 7> sha1_oid{0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
constexpr std::array<std::uint8_t, 11> sha256_oid{0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 11> sha384_oid{0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x02};
constexpr std::array<std::uint8_t, 11> sha512_oid{0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x03};
constexpr std::array<std::uint8_t, 2> der_null{0x05, 0x00};

// Appends the stored bytes as raw content, not as a child node. Indexes 0 to 3 follow the same
// order as hash_traits, and any other index returns false with nothing appended.
bool append_oid(DER_Constructed_encoder& node, std::uint32_t hash_index) {
    switch (hash_index) {
        case 0: node.append_content(sha1_oid.data(), sha1_oid.size()); return true;
        case 1: node.append_content(sha256_oid.data(), sha256_oid.size()); return true;
        case 2: node.append_content(sha384_oid.data(), sha384_oid.size()); return true;
        case 3: node.append_content(sha512_oid.data(), sha512_oid.size()); return true;
        default: return false;
    }
}

}  // namespace

bool build_digest_info(std::uint32_t hash_index, const std::uint8_t* digest,
                       std::size_t digest_length, byte_buffer& out) {
    DER_SEQUENCE_encoder outer;
    DER_SEQUENCE_encoder algorithm;
    DER_encoder octets(octet_string_tag);
    // The index is tested before anything is built, and out is written only by the final encode,
    // so an unknown index leaves out untouched.
    if (!append_oid(algorithm, hash_index)) return false;
    algorithm.append_content(der_null.data(), der_null.size());
    octets.set_content(digest, digest_length);
    // The algorithm child is added before the digest child, as the DigestInfo layout requires.
    outer.append_child(algorithm);
    outer.append_child(octets);
    return outer.encode(out);
}

}  // namespace kr
