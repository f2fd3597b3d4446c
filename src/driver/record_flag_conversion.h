#pragma once
// The core's object_flags word and the token's record_flags word, both ways.
#include "common/object_templates.h"
#include "token/object_record.h"

namespace kr {

// Creation: the session-object bit is set when TOKEN is clear; the object_flags
// bits without a record bit are dropped.
record_flags record_flags_from_object_flags(object_flags flags);

// The inverse, as the core reads it back (TOKEN when the session-object bit is
// clear); record bits without an object_flags counterpart are dropped.
object_flags object_flags_from_record_flags(record_flags flags);

}  // namespace kr
