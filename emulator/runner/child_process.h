#pragma once
// Runs the wrapped command and reports its exit status the way a shell does.
#include <string>
#include <vector>

namespace kremu {

// Exit statuses of the runner itself, as env(1) and timeout(1) use them.
inline constexpr int exit_runner_failed = 125;
inline constexpr int exit_cannot_execute = 126;
inline constexpr int exit_not_found = 127;

// From now on SIGINT and SIGTERM sent to the runner go on to the command
// (to the next one started when none runs yet) instead of ending the runner,
// so it always gets to clean up and save the token's state.
void forward_termination_signals();

// Starts argv (searched in PATH) with this process's environment and waits
// for it. Returns its exit status, 128 + N when signal N ended it.
int run_command(const std::vector<std::string>& argv);

// LD_PRELOAD with libraries at its end, in this order, each listed once: a
// sanitizer runtime already listed has to stay first.
void set_preload_tail(const std::vector<std::string>& libraries);

// True when LD_PRELOAD lists library.
bool preloaded(const std::string& library);

}  // namespace kremu
