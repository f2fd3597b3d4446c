#pragma once
// The test program allocates through malloc so that a test can make one
// chosen allocation fail.

namespace kr::test {

// The next allocation of the process, whichever thread makes it, fails once.
void fail_next_allocation();

}  // namespace kr::test
