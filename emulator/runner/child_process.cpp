/*
 * Runs the wrapped command as a child process and maps how it ended to a shell-style status. The
 * signal handler and run_command share child_pid and early_signal. A signal that arrives before a
 * child exists is held and sent once the child has been spawned. LD_PRELOAD is split the way the
 * dynamic loader splits it and is rewritten in place.
 */
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kremu {

namespace {

std::atomic<pid_t> child_pid{0};
std::atomic<int> early_signal{0};

// Signals sent by another process are forwarded. With no child yet only the latest such signal is
// kept, to be sent after the next spawn.
void forward_signal(int sig, siginfo_t* info, void*) {
    // A terminal's Ctrl-C already reaches the command: it is in our process group.
    if (info && info->si_code == SI_KERNEL) return;
    const pid_t pid = child_pid.load();
    if (pid > 0)
        kill(pid, sig);
    else
        early_signal.store(sig);
}

int wait_for(pid_t pid) {
    int status = 0;
    // A wait interrupted by a signal is retried; any other failure becomes 125.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return exit_runner_failed;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Example: a child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return exit_runner_failed;
}

// ld.so splits LD_PRELOAD at colons and blanks.
std::vector<std::string> preload_list() {
    std::vector<std::string> list;
    const char* value = std::getenv("LD_PRELOAD");
    std::string item;
    // Example: "a.so: b.so::c.so" gives a.so, b.so and c.so; empty items are dropped, and an unset
    // variable gives an empty list.
    for (const char* p = value ? value : ""; ; ++p) {
        if (*p == ':' || *p == ' ' || *p == '\0') {
            if (!item.empty()) list.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return list;
}

}  // namespace

void forward_termination_signals() {
    struct sigaction action {};
    action.sa_sigaction = forward_signal;
    // SA_RESTART lets system calls interrupted by a forwarded signal resume instead of failing
    // with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int run_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno.
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        std::fprintf(stderr, "krtoken-emu: %s: %s\n", args[0], std::strerror(rc));
        return rc == ENOENT ? exit_not_found : exit_cannot_execute;
    }
    child_pid.store(pid);
    // exchange clears the held signal, so it is sent to this child only once.
    if (const int sig = early_signal.exchange(0)) kill(pid, sig);
    const int status = wait_for(pid);
    // Reset so signals arriving between commands are held for the next one.
    child_pid.store(0);
    return status;
}


// Existing items keep their order, minus any of the given libraries, which are appended. Example:
// "asan.so:emu.so:x.so" with emu.so gives "asan.so:x.so:emu.so".
void set_preload_tail(const std::vector<std::string>& libraries) {
    std::string value;
    for (const auto& item : preload_list()) {
        if (std::find(libraries.begin(), libraries.end(), item) == libraries.end()) value += item + ":";
    }
    for (const auto& library : libraries) value += library + ":";
    if (!value.empty()) value.pop_back();
    setenv("LD_PRELOAD", value.c_str(), 1);
}

bool preloaded(const std::string& library) {
    const auto list = preload_list();
    return std::find(list.begin(), list.end(), library) != list.end();
}

}  // namespace kremu
