#pragma once
// The command line of krtoken-emu.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault_plan.h"

namespace kremu {

struct runner_options {
    std::optional<std::string> state_file;
    std::uint16_t packet_size = 64;
    std::optional<std::uint64_t> random_seed;
    fault_plan faults;
    bool loopback = false;  // test tooling: an echo device instead of the token
    std::vector<std::string> command;
};

enum class parse_result { run, help, error };

// Fills options from argv; on parse_result::error, error says why.
parse_result parse_options(const std::vector<std::string>& args, runner_options& options, std::string& error);

std::string usage_text();

}  // namespace kremu
