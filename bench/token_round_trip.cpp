// The round trip of one token command through the in-process adapter: the
// query command on a bare token_link (encrypted, and in the clear before
// any key agreement), and through the module's entry points (the vendor
// query, C_GenerateRandom of 16 bytes, C_GetTokenInfo, which sends two
// queries). Each call is split into time inside the emulated device and
// host-side time.
#include <cstdio>
#include <memory>

#include "bench_support.h"
#include "emu_usb_device.h"
#include "pkcs11/vendor_functions.h"
#include "token/token_link.h"

namespace {

// Selector passed to every query in this file. The two link benchmarks also require the reply to
// be exactly 108 bytes.
constexpr std::uint32_t status_record_selector = 16;

// A token_link on its own emulated token, opened the way the device manager
// opens one, with the link reset done. Separate from the module's token, whose
// channel keys a second key agreement would replace.
class bare_link {
public:
    // The emulated device is built over the same shared_token kept in token_, so this fixture has
    // its own token for as long as it exists.
    explicit bare_link(bool secure) : token_(std::make_shared<kremu::shared_token>()) {
        auto device = std::make_unique<kremu::emu_usb_device>(token_);
        // The open must report opened; require checks this under the given message.
        krbench::require(device->open_with_result(nullptr, 0) == kr::usb_open_result::opened,
                         "emulated device open");
        // Zero-length packets are enabled on every OUT and IN endpoint. The bulk pipes end a
        // transfer that fills whole packets only with such a packet.
        for (std::uint32_t i = 0; i < device->out_endpoint_count(); ++i)
            device->enable_zero_length_packets(device->out_endpoint_address(i));
        for (std::uint32_t i = 0; i < device->in_endpoint_count(); ++i)
            device->enable_zero_length_packets(device->in_endpoint_address(i));
        // Wrapping the device in timed_device lets device_clock count the time and transfers spent
        // inside it, which timed_calls reads.
        link.device = std::make_unique<krbench::timed_device>(std::move(device));
        // The link reset has to succeed before any key agreement is tried.
        krbench::require(link.reset(), "link reset");
        // With secure false no key agreement runs, so queries go in the clear.
        if (secure) krbench::require(link.agree_keys() == kr::command_result::ok, "key agreement");
    }

    kr::token_link link;

private:
    std::shared_ptr<kremu::shared_token> token_;
};

// Distinct default-constructible types let shared_fixture hold an encrypted link and a clear link
// apart.
struct encrypted_link : bare_link {
    encrypted_link() : bare_link(true) {}
};
struct clear_link : bare_link {
    clear_link() : bare_link(false) {}
};

// Runs call once per iteration and reports device and host time per call.
template <class Call>
void timed_calls(benchmark::State& state, Call&& call) {
    // One untimed call comes first, and a failing call skips the benchmark before anything is
    // measured.
    if (!call()) {
        state.SkipWithError("the call failed");
        return;
    }
    // The baselines are taken after the first call, so it counts in none of the reported numbers.
    const double device_before = krbench::device_clock::seconds();
    const std::uint64_t transfers_before = krbench::device_clock::transfers;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError("the call failed");
            return;
        }
    }
    // total covers every iteration, and subtracting device time leaves the host-side share.
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double device = krbench::device_clock::seconds() - device_before;
    // kAvgIterations divides by the iteration count. For example, 0.5 s of device time over 1000
    // iterations becomes 500000 us, reported as 500 us per call.
    const auto per_call = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
    state.counters["device_us"] = per_call(device * 1e6);
    state.counters["host_us"] = per_call((total - device) * 1e6);
    state.counters["transfers"] =
        per_call(static_cast<double>(krbench::device_clock::transfers - transfers_before));
}

void link_query_encrypted(benchmark::State& state) {
    auto& link = krbench::shared_fixture<encrypted_link>().link;
    kr::byte_buffer reply;
    timed_calls(state, [&] {
        // A call counts as good only with an ok result and a 108-byte reply.
        return link.query(status_record_selector, reply) == kr::command_result::ok && reply.size() == 108;
    });
}

void link_query_clear(benchmark::State& state) {
    auto& link = krbench::shared_fixture<clear_link>().link;
    kr::byte_buffer reply;
    timed_calls(state, [&] {
        return link.query(status_record_selector, reply) == kr::command_result::ok && reply.size() == 108;
    });
}

void module_vendor_query(benchmark::State& state) {
    auto& module = krbench::shared_module();
    CK_BYTE record[256];
    timed_calls(state, [&] {
        // length is reset on every call because C_VendorQuery is given its address.
        CK_ULONG length = sizeof record;
        return C_VendorQuery(module.slot, status_record_selector, record, &length) == CKR_OK;
    });
}

void module_generate_random_16(benchmark::State& state) {
    auto& module = krbench::shared_module();
    CK_BYTE random[16];
    timed_calls(state, [&] {
        return module.p11->C_GenerateRandom(module.session, random, sizeof random) == CKR_OK;
    });
}

void module_get_token_info(benchmark::State& state) {
    auto& module = krbench::shared_module();
    CK_TOKEN_INFO info{};
    // This counts as two commands per call in the summary's transfer column.
    timed_calls(state, [&] { return module.p11->C_GetTokenInfo(module.slot, &info) == CKR_OK; });
}

// Five repetitions with only the aggregates shown; summary prints the median rows.
BENCHMARK(link_query_encrypted)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(link_query_clear)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(module_vendor_query)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(module_generate_random_16)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(module_get_token_info)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly();

void summary(const krbench::recording_reporter& results) {
    std::printf("== one token command through the in-process adapter (medians, us per call)\n");
    std::printf("  %-44s %9s %9s %9s %10s\n", "", "total", "device", "host", "transfers");
    const auto row = [&](const char* title, const char* name) {
        const auto r = results.find(name);
        // A benchmark with no result, for instance one left out by a filter, prints no row.
        if (!r) return;
        // The total column comes from the run's time, while the other three are the per-call
        // counters set in timed_calls.
        std::printf("  %-44s %9.2f %9.2f %9.2f %10.1f\n", title, krbench::microseconds(*r),
                    r->counters.at("device_us"), r->counters.at("host_us"), r->counters.at("transfers"));
    };
    row("token_link::query(16), encrypted", "link_query_encrypted");
    row("token_link::query(16), clear channel", "link_query_clear");
    row("C_VendorQuery(16)            [1 command]", "module_vendor_query");
    row("C_GenerateRandom(16)         [1 command]", "module_generate_random_16");
    row("C_GetTokenInfo               [2 commands]", "module_get_token_info");
}

}  // namespace

// Runs the registered benchmarks, then hands their results to summary.
int main(int argc, char** argv) { return krbench::run_and_summarise(argc, argv, summary); }
