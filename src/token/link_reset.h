#pragma once
// Helpers of the link reset that tests look at directly.

namespace kr {

// Kernels up to 4.16 need a bare frame header written and an 8-byte answer
// read while the endpoints are being cleared. The release must start with
// "major.minor"; anything else sends nothing.
bool kernel_needs_bare_header(const char* release);

}  // namespace kr
