#pragma once
// The driver tests' token: a token_link over a scripted device, secure
// channel down, so that request payloads can be read as sent.
#include "support/scripted_link_test.h"

namespace kr::driver_test {

using bytes = test_support::bytes;
using scripted_token_device = test_support::scripted_device;
using ScriptedTokenTest = test_support::ScriptedLinkTest;
using test_support::cat;
using test_support::scripted_reply;
using test_support::le32;
using test_support::session_bytes;
using test_support::test_session;

}  // namespace kr::driver_test
