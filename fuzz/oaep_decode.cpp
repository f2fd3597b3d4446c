// EME-OAEP decoding (RSA-OAEP decryption) against a plain reference, for
// each hash, and encode/decode round trips.
//
// Input: byte 0: bits 0-1 the hash (SHA-1, -256, -384, -512), bit 2 the
// block is built from an unmasked seed and DB in the input (so the fuzzer
// reaches the label, padding and separator checks), bit 3 the label hash is
// taken from the input instead of hashing an empty label, bit 4 round trip.
#include <cryptopp/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "mechanisms/mgf1_factory.h"
#include "mechanisms/oaep_encoding.h"

namespace {

using krfuzz::bytes;
using krfuzz::expect;

template <class H>
bytes digest(const bytes& in) {
    bytes out(H::DIGESTSIZE);
    H h;
    if (!in.empty()) h.Update(in.data(), in.size());
    h.TruncatedFinal(out.data(), out.size());
    return out;
}

void mask(kr::MGF1_base& mgf, std::uint8_t* target, std::size_t length, const std::uint8_t* seed,
          std::size_t seed_length) {
    bytes m(length);
    mgf.generate(m.data(), length, seed, seed_length);
    for (std::size_t i = 0; i < length; ++i) target[i] ^= m[i];
}

// RFC 8017 7.1.2 step 3, written plainly over an unmasked copy.
bool reference_decode(kr::MGF1_base& mgf, bytes em, const bytes& lhash, std::size_t& offset,
                      std::size_t& length) {
    const std::size_t h = lhash.size();
    const std::size_t k = em.size();
    if (k < 2 * h + 2) return false;
    mask(mgf, em.data() + 1, h, em.data() + 1 + h, k - h - 1);
    mask(mgf, em.data() + 1 + h, k - h - 1, em.data() + 1, h);
    if (em[0] != 0 || std::memcmp(em.data() + 1 + h, lhash.data(), h) != 0) return false;
    std::size_t i = 1 + 2 * h;
    while (i < k && em[i] == 0) ++i;
    if (i == k || em[i] != 1) return false;
    offset = i + 1;
    length = k - offset;
    return true;
}

template <class H>
void run(const std::uint8_t* data, std::size_t size, CK_RSA_PKCS_MGF_TYPE mgf_type) {
    const std::uint8_t mode = data[0];
    constexpr std::size_t h = H::DIGESTSIZE;
    auto mgf = kr::make_mgf1(mgf_type);
    expect(mgf != nullptr, "no MGF1 for a supported hash");

    std::size_t pos = 1;
    bytes lhash = digest<H>({});
    if ((mode & 8) && size - pos >= h) {
        lhash.assign(data + pos, data + pos + h);
        pos += h;
    }
    bytes em(data + pos, data + size);
    if ((mode & 4) && em.size() >= 2 * h + 2) {
        // em = 00 || seed || DB unmasked in the input: mask DB, then the seed.
        mask(*mgf, em.data() + 1 + h, em.size() - h - 1, em.data() + 1, h);
        mask(*mgf, em.data() + 1, h, em.data() + 1 + h, em.size() - h - 1);
    }

    const std::size_t k = em.size();
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[k]);
    if (k != 0) std::memcpy(block.get(), em.data(), k);
    std::size_t offset = 0, length = 0;
    const bool ok = kr::eme_oaep_decode(*mgf, k != 0 ? block.get() : nullptr, k, lhash.data(), h, &offset, &length);
    std::size_t ref_offset = 0, ref_length = 0;
    const bool ref_ok = reference_decode(*mgf, em, lhash, ref_offset, ref_length);
    expect(ok == ref_ok, "accepts what the reference refuses, or not");
    if (ok) {
        expect(offset == ref_offset && length == ref_length, "a different message than the reference");
        expect(offset + length == k, "message does not end the block");
    }

    if ((mode & 16) == 0) return;
    // Round trip: a message and seed from the input in a block of k bytes.
    const std::size_t message_length = std::min<std::size_t>(size - 1, data[size - 1]);
    bytes seed(h);
    for (std::size_t i = 0; i < h; ++i) seed[i] = data[(i * 31) % size];
    std::unique_ptr<std::uint8_t[]> built(new std::uint8_t[std::max<std::size_t>(k, 1)]);
    const bool fits = kr::oaep_fits(k, h, message_length);
    expect(kr::eme_oaep_encode(*mgf, built.get(), k, lhash.data(), h, data + 1, message_length, seed.data()) == fits,
           "encoder and oaep_fits disagree");
    if (!fits) return;
    expect(kr::eme_oaep_decode(*mgf, built.get(), k, lhash.data(), h, &offset, &length), "own block refused");
    expect(length == message_length && std::memcmp(built.get() + offset, data + 1, length) == 0,
           "own block decodes to another message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    switch (data[0] & 3) {
        case 0: run<CryptoPP::SHA1>(data, size, CKG_MGF1_SHA1); break;
        case 1: run<CryptoPP::SHA256>(data, size, CKG_MGF1_SHA256); break;
        case 2: run<CryptoPP::SHA384>(data, size, CKG_MGF1_SHA384); break;
        case 3: run<CryptoPP::SHA512>(data, size, CKG_MGF1_SHA512); break;
    }
    return 0;
}
