/*
 * Turns the runner's arguments into runner_options: flags without a value are handled inline,
 * flags with one go through a table of handlers that check and store it, and the fault shorthands
 * rewrite their value into the --fault syntax given to parse_fault. Parsing stops at "--", at the
 * first argument not starting with '-', or at the end, and what follows is the command. Errors
 * come back as parse_result::error with a message in error, and options set before the error stay
 * set.
 */
#include "runner_options.h"

#include <charconv>
#include <functional>
#include <map>

namespace kremu {

namespace {

// Reads decimal or, after a 0x or 0X prefix, hex, and the whole text must be used: "0x10" gives
// 16; "", "0x", "12a", "-1" and values beyond 2^64-1 fail, the last because from_chars reports out
// of range.
bool parse_u64(const std::string& text, std::uint64_t& out) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, out, hex ? 16 : 10);
    return first != last && ec == std::errc() && end == last;
}

// Prefixes parse_fault's reason with the offending text, so every fault flag reports errors the
// same way.
bool add_fault(const std::string& text, runner_options& options, std::string& error) {
    std::string why;
    if (parse_fault(text, options.faults, why)) return true;
    error = "bad fault '" + text + "': " + why;
    return false;
}

// Options that take a value: what each does with it.
using value_handler = std::function<bool(const std::string&, runner_options&, std::string&)>;

// Built once on the first call; each lambda writes to whichever options it is handed, so the table
// holds no state of its own.
const std::map<std::string, value_handler>& value_options() {
    static const std::map<std::string, value_handler> handlers{
        {"--state",
         [](const std::string& v, runner_options& o, std::string&) {
             o.state_file = v;
             return true;
         }},
        {"--packet-size",
         [](const std::string& v, runner_options& o, std::string& e) {
             // Only these exact strings pass, so "0x40" or "064" are refused even though they name
             // a valid size; after this check stoi cannot fail.
             if (v != "64" && v != "512") {
                 e = "--packet-size takes 64 or 512";
                 return false;
             }
             o.packet_size = static_cast<std::uint16_t>(std::stoi(v));
             return true;
         }},
        {"--deterministic-random",
         [](const std::string& v, runner_options& o, std::string& e) {
             // Accepts the same decimal or 0x-hex forms as every number the runner reads; zero is
             // a valid seed.
             std::uint64_t seed = 0;
             if (!parse_u64(v, seed)) {
                 e = "--deterministic-random takes a number";
                 return false;
             }
             o.random_seed = seed;
             return true;
         }},
        {"--fault", add_fault},
        {"--fault-vanish-at",
         [](const std::string& v, runner_options& o, std::string& e) { return add_fault("vanish-at=" + v, o, e); }},
        {"--fault-status",
         [](const std::string& v, runner_options& o, std::string& e) {
             // Splits at the first '=': "3=0x6A" becomes "status=0x6A:cmd=3". An empty side is
             // passed on as it is, for parse_fault to judge.
             const auto eq = v.find('=');
             if (eq == std::string::npos) {
                 e = "--fault-status takes CMD=STATUS";
                 return false;
             }
             return add_fault("status=" + v.substr(eq + 1) + ":cmd=" + v.substr(0, eq), o, e);
         }},
    };
    return handlers;
}

}  // namespace

parse_result parse_options(const std::vector<std::string>& args, runner_options& options, std::string& error) {
    std::size_t i = 0;
    // Flags are handled left to right, so a later --state or --packet-size overwrites an earlier
    // one.
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // Help wins only when it is reached before any error; arguments after it are not examined.
        if (arg == "-h" || arg == "--help") return parse_result::help;
        // A lone "-" starts with '-', so it is taken as an option and reported as unknown rather
        // than as the command.
        if (arg.rfind("-", 0) != 0) break;  // the command starts here
        if (arg == "--loopback") {
            options.loopback = true;
        } else if (arg == "--fault-busy-at-open") {
            ++options.faults.busy_opens;
        } else if (arg == "--fault-access-denied") {
            ++options.faults.denied_opens;
        } else if (auto h = value_options().find(arg); h != value_options().end()) {
            // The value is always the next argument, even one starting with '-': "--state
            // --loopback" stores the file name "--loopback".
            if (i + 1 == args.size()) {
                error = arg + " needs a value";
                return parse_result::error;
            }
            if (!h->second(args[++i], options, error)) return parse_result::error;
        } else {
            error = "unknown option " + arg;
            return parse_result::error;
        }
    }
    // i is now just past "--" or at the first non-option argument; everything from there on is the
    // command and its arguments, untouched.
    options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (options.command.empty()) {
        error = "no command given";
        return parse_result::error;
    }
    return parse_result::run;
}

// main prints this for -h and --help; it lists the same flags parse_options and value_options
// accept.
std::string usage_text() {
    return R"(Usage: krtoken-emu [OPTION...] -- COMMAND [ARG...]
Runs COMMAND with an emulated token plugged in: any libusb program it starts
(pkcs11-tool with libkrpkcs11.so, python3, ...) finds the token on USB bus 1,
device 2, through umockdev. Exits with COMMAND's status (128+N when signal N
ended it); SIGINT and SIGTERM sent to krtoken-emu go on to COMMAND.

Options:
  --state FILE              load the token from FILE (a factory-fresh token
                            when FILE does not exist) and write it back there
                            when COMMAND ends
  --packet-size 64|512      bulk packet size; 512 makes it a high-speed device
                            (default 64)
  --deterministic-random SEED
                            the token's random bytes come from SEED: the same
                            seed, the same keys and challenges
  --fault FAULT             make the token misbehave; may be repeated. FAULT:
      KIND[:cmd=N][:skip=N][:times=N]
                            spoil replies: KIND is fail, drop, bad-magic,
                            bad-sequence, short-header, short-payload,
                            long-reply, short-reply, short-record (a read-object
                            reply loses its last item, its count stays) or
                            bare-record (it loses every item); only for
                            command N, after N good ones, N times (0: always)
      status=S[:cmd=N][:skip=N][:times=N]
                            answer with device status S instead of running
      refuse-points=N       answer N key exchanges with a bad point
      never-halt | never-clear
                            link reset leaves the endpoints unhalted / halted
      vanish-at=N           the device is unplugged at USB transfer N
      busy-opens=N          the next N interface claims fail (busy)
      denied-opens=N        the next N opens of the device node fail (access)
  --fault-busy-at-open      same as --fault busy-opens=1
  --fault-access-denied     same as --fault denied-opens=1
  --fault-vanish-at N       same as --fault vanish-at=N
  --fault-status CMD=S      same as --fault status=S:cmd=CMD
  -h, --help                this text

Numbers are decimal or 0x-hex. Exit status 125: krtoken-emu itself failed;
126: COMMAND could not be run; 127: COMMAND not found.
)";
}

}  // namespace kremu
