#pragma once
// The command tests' token: a token_link over a scripted device, secure
// channel down, so that request payloads can be checked byte for byte.
#include "support/scripted_link_test.h"

namespace kr::testing {

using bytes = test_support::bytes;
using CommandTest = test_support::ScriptedLinkTest;
using test_support::cat;
using test_support::scripted_device;
using test_support::scripted_reply;
using test_support::session_bytes;
using test_support::test_session;

}  // namespace kr::testing
