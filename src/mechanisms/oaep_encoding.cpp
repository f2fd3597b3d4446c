/*
 * Implements EME-OAEP over the layout 00 || seed || DB. Encoding builds DB in a secret_buffer,
 * masks it with MGF1 of the seed, and then masks the seed with MGF1 of maskedDB. Decoding undoes
 * both masks in place in the reverse order. It then checks the result with constant-time masks, so
 * every failure gives the same single verdict.
 */
#include "oaep_encoding.h"

#include <cstring>

#include "common/secret_buffer.h"
#include "constant_time.h"

namespace kr {

namespace {

void xor_into(std::uint8_t* target, const std::uint8_t* mask, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) target[i] ^= mask[i];
}

}  // namespace

bool eme_oaep_encode(MGF1_base& mgf, std::uint8_t* em, std::size_t k, const std::uint8_t* lhash,
                     std::size_t h_len, const std::uint8_t* message, std::size_t length,
                     const std::uint8_t* seed) {
    // message may be NULL only for an empty message.
    if (!oaep_fits(k, h_len, length) || (message == nullptr && length != 0)) return false;
    const std::size_t db_length = k - h_len - 1;
    secret_buffer db(db_length, 0x00);  // holds the message
    std::memcpy(db.data(), lhash, h_len);
    // The 01 separator sits just before the message, and the zeros between lHash and the separator
    // form PS. For example, with k = 128 and h_len = 32, db_length is 95. A 10-byte message then
    // fills 85..94, the separator is at 84, and PS runs from 32 to 83.
    db[db_length - length - 1] = 0x01;
    if (length != 0) std::memcpy(db.data() + (db_length - length), message, length);

    std::uint8_t* masked_seed = em + 1;
    std::uint8_t* masked_db = em + 1 + h_len;
    em[0] = 0x00;
    // maskedDB must be complete before the seed mask is drawn from it, so the two generate calls
    // cannot swap.
    mgf.generate(masked_db, db_length, seed, h_len);
    xor_into(masked_db, db.data(), db_length);
    mgf.generate(masked_seed, h_len, masked_db, db_length);
    xor_into(masked_seed, seed, h_len);
    return true;
}

bool eme_oaep_decode(MGF1_base& mgf, std::uint8_t* em, std::size_t k, const std::uint8_t* lhash,
                     std::size_t h_len, std::size_t* offset, std::size_t* length) {
    // k and h_len are public: no valid block exists below this size.
    if (em == nullptr || k < oaep_minimum_length(h_len)) return false;
    const std::size_t db_length = k - h_len - 1;
    std::uint8_t* seed = em + 1;
    std::uint8_t* db = em + 1 + h_len;

    secret_buffer mask(db_length);  // unmasks the message
    // The seed mask comes from the still-masked DB, so the seed is unmasked first. The db_length
    // buffer is reused for both masks, since k >= 2 * h_len + 2 makes h_len < db_length.
    mgf.generate(mask.data(), h_len, db, db_length);
    xor_into(seed, mask.data(), h_len);
    mgf.generate(mask.data(), db_length, seed, h_len);
    xor_into(db, mask.data(), db_length);

    ct::mask good = ct::is_zero(em[0]) & ct::bytes_equal(db, lhash, h_len);
    ct::mask looking = ~static_cast<ct::mask>(0);
    std::size_t separator = 0;
    // Every DB byte is visited whatever the data holds. looking stays all-ones until the first 01
    // byte, and any non-zero byte seen while looking clears good.
    for (std::size_t i = h_len; i < db_length; ++i) {
        const ct::mask is_one = ct::eq(db[i], 0x01);
        const ct::mask is_zero = ct::is_zero(db[i]);
        separator = ct::select(looking & is_one, i, separator);
        looking &= ~is_one;
        good &= ~(looking & ~is_zero);
    }
    // If no 01 byte was found, looking is still set and the block fails.
    good &= ~looking;

    *offset = ct::select(good, 1 + h_len + separator + 1, 0);
    *length = ct::select(good, db_length - separator - 1, 0);
    return good != 0;
}

}  // namespace kr
