// EMSA-PSS verification (the host's half of RSA-PSS verification) against a
// plain reference, for each hash, and encode/check round trips.
//
// Input: byte 0: bits 0-1 the hash, bit 2 the encoded message is built from
// an unmasked DB and H in the input (so the fuzzer reaches the padding,
// separator and hash comparison), bit 3 round trip; bytes 1-2 emBits
// (little-endian, up to 4103), byte 3 the salt length (255: a huge one); then
// mHash (hLen bytes), then the encoded message.
#include <cryptopp/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz_support.h"
#include "mechanisms/emsa_pss.h"
#include "mechanisms/mgf1_factory.h"

namespace {

using krfuzz::bytes;
using krfuzz::expect;

void mask(kr::MGF1_base& mgf, std::uint8_t* target, std::size_t length, const std::uint8_t* seed,
          std::size_t seed_length) {
    bytes m(length);
    mgf.generate(m.data(), length, seed, seed_length);
    for (std::size_t i = 0; i < length; ++i) target[i] ^= m[i];
}

// RFC 8017 9.1.2 steps 3-14, written plainly.
template <class H>
bool reference_check(kr::MGF1_base& mgf, const bytes& m_hash, const bytes& em, std::size_t em_bits,
                     std::size_t s_len) {
    constexpr std::size_t h = H::DIGESTSIZE;
    const std::size_t em_len = (em_bits + 7) / 8;
    if (em.size() != em_len || em_len < h + 2 || s_len > em_len - h - 2) return false;
    if (em[em_len - 1] != 0xBC) return false;
    const std::size_t db_len = em_len - h - 1;
    const std::size_t unused = 8 * em_len - em_bits;
    const std::uint8_t top = static_cast<std::uint8_t>(0xFF << (8 - unused));
    if (unused != 0 && (em[0] & top) != 0) return false;
    bytes db(em.begin(), em.begin() + static_cast<std::ptrdiff_t>(db_len));
    mask(mgf, db.data(), db_len, em.data() + db_len, h);
    if (unused != 0) db[0] &= static_cast<std::uint8_t>(~top);
    const std::size_t ps = em_len - h - s_len - 2;
    for (std::size_t i = 0; i < ps; ++i)
        if (db[i] != 0) return false;
    if (db[ps] != 1) return false;
    H hash;
    const std::uint8_t zeros[8] = {};
    hash.Update(zeros, 8);
    hash.Update(m_hash.data(), h);
    if (s_len != 0) hash.Update(db.data() + db_len - s_len, s_len);
    bytes h_prime(h);
    hash.TruncatedFinal(h_prime.data(), h);
    return std::memcmp(h_prime.data(), em.data() + db_len, h) == 0;
}

template <class H>
void run(const std::uint8_t* data, std::size_t size, CK_RSA_PKCS_MGF_TYPE mgf_type) {
    constexpr std::size_t h = H::DIGESTSIZE;
    if (size < 4 + h) return;
    const std::uint8_t mode = data[0];
    const std::size_t em_bits = (data[1] | (data[2] << 8)) % 4104;
    const std::size_t s_len = data[3] == 255 ? std::numeric_limits<std::size_t>::max() - 1 : data[3];
    const bytes m_hash(data + 4, data + 4 + h);
    bytes em(data + 4 + h, data + size);
    auto mgf = kr::make_mgf1(mgf_type);
    expect(mgf != nullptr, "no MGF1 for a supported hash");

    const std::size_t em_len = (em_bits + 7) / 8;
    if ((mode & 4) && em.size() == em_len && em_len >= h + 2) {
        // em = DB || H || BC with DB unmasked in the input: mask it under H.
        const std::size_t db_len = em_len - h - 1;
        mask(*mgf, em.data(), db_len, em.data() + db_len, h);
        em[em_len - 1] = 0xBC;
        if (em_bits % 8 != 0) em[0] &= static_cast<std::uint8_t>(0xFF >> (8 - em_bits % 8));
    }

    H hash;
    const bool ok = kr::emsa_pss_check(hash, *mgf, m_hash.data(), em, em_bits, s_len);
    expect(ok == reference_check<H>(*mgf, m_hash, em, em_bits, s_len), "disagrees with the reference");

    if ((mode & 8) == 0 || s_len > 1024) return;
    // Round trip with a salt from the input.
    bytes salt(s_len);
    for (std::size_t i = 0; i < s_len; ++i) salt[i] = data[(i * 13) % size];
    kr::byte_buffer encoded;
    const bool fits = kr::pss_fits(em_len, h, s_len);
    expect(kr::emsa_pss_encode_with_salt(hash, *mgf, encoded, em_bits, m_hash.data(), salt.data(), s_len) == fits,
           "encoder and pss_fits disagree");
    if (fits) {
        expect(encoded.size() == em_len, "encoded message of the wrong length");
        expect(kr::emsa_pss_check(hash, *mgf, m_hash.data(), encoded, em_bits, s_len), "own encoding refused");
    }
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
