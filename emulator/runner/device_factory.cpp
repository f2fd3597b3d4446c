/*
 * Builds the runner's emulated device behind the emulated_device interface. The device is either a
 * loopback device or a token_device built from the runner's packet size, seed and faults. The
 * token variant maps the token's open refusals to open answers, loads saved state when a state
 * file is given, and saves by writing a temporary file and renaming it over the target.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "emulated_device.h"
#include "loopback_device.h"
#include "token_device.h"

namespace kremu {

namespace {

// Reads errno when called, so it must come straight after the failing operation.
std::runtime_error file_error(const std::string& what, const std::string& file) {
    return std::runtime_error(what + " " + file + ": " + std::strerror(errno));
}

class token final : public emulated_device {
public:
    explicit token(const token_options& options) : device_(options) {}

    usb_function& usb() override { return device_; }

    open_answer take_open_refusal() override {
        switch (device_.take_open_refusal()) {
        case open_refusal::busy:
            return open_answer::busy;
        case open_refusal::access_denied:
            return open_answer::access_denied;
        case open_refusal::none:
            break;
        }
        return open_answer::granted;
    }

    // A missing file leaves the factory-fresh token.
    void load(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            // Only a missing file is tolerated; any other failure to open it throws.
            if (errno == ENOENT) return;
            throw file_error("cannot read", file);
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        // Bytes the token cannot load are rejected instead of starting from a partial state.
        if (!device_.load_state(bytes)) throw std::runtime_error(file + " does not hold a token's state");
    }

    // Through a temporary file and rename: a crash never leaves half a state.
    void save(const std::string& file) override {
        const std::vector<std::uint8_t> bytes = device_.save_state();
        // The temporary file sits beside the target, so the rename stays within one filesystem,
        // where POSIX rename replaces the target in one step.
        const std::string temporary = file + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            // The stream is closed at the end of this block, before the rename.
            if (!out.flush()) throw file_error("cannot write", temporary);
        }
        if (std::rename(temporary.c_str(), file.c_str()) != 0) throw file_error("cannot replace", file);
    }

private:
    token_device device_;
};

class loopback final : public emulated_device {
public:
    explicit loopback(std::uint16_t packet_size) : device_(packet_size) {}
    usb_function& usb() override { return device_; }
    // A loopback device has no state to keep.
    void save(const std::string&) override {}

private:
    loopback_device device_;
};

}  // namespace

std::unique_ptr<emulated_device> make_device(const runner_options& options) {
    // Loopback uses only the packet size; the seed, faults and state file are ignored.
    if (options.loopback) return std::make_unique<loopback>(options.packet_size);
    token_options settings;
    settings.packet_size = options.packet_size;
    settings.random_seed = options.random_seed;
    settings.faults = options.faults;
    auto device = std::make_unique<token>(settings);
    // Loading after construction overwrites the fresh token. Load errors leave make_device as
    // exceptions.
    if (options.state_file) device->load(*options.state_file);
    return device;
}

}  // namespace kremu
