/*
 * Converts a flag word between the object_flags and record_flags encodings, in both directions.
 * Both functions walk one table of eight bits that mean the same on each side, so the two
 * directions stay in step. The TOKEN bit and the session-object bit are each set only when the
 * other is absent.
 */
#include "record_flag_conversion.h"

#include <array>

namespace kr {

namespace {

struct flag_pair {
    object_flags object_bit;
    record_flags record_bit;
};

// TOKEN and the session-object bit are each other's negation and handled apart.
constexpr std::array<flag_pair, 8> same_sense_flags{{
    {object_flag::private_, record_flag::private_},
    {object_flag::modifiable, record_flag::modifiable},
    {object_flag::destroyable, record_flag::destroyable},
    {object_flag::sensitive, record_flag::sensitive},
    {object_flag::encrypt, record_flag::encrypt},
    {object_flag::decrypt, record_flag::decrypt},
    {object_flag::sign, record_flag::sign},
    {object_flag::verify, record_flag::verify},
}};

}  // namespace

record_flags record_flags_from_object_flags(object_flags flags) {
    // Example: flags holding only sign give session_object | sign, because TOKEN is clear.
    record_flags out = (flags & object_flag::token) ? 0 : record_flag::session_object;
    for (const flag_pair& pair : same_sense_flags)
        if (flags & pair.object_bit) out = static_cast<record_flags>(out | pair.record_bit);
    return out;
}

object_flags object_flags_from_record_flags(record_flags flags) {
    object_flags out = (flags & record_flag::session_object) ? 0 : object_flag::token;
    for (const flag_pair& pair : same_sense_flags)
        if (flags & pair.record_bit) out |= pair.object_bit;
    return out;
}

}  // namespace kr
