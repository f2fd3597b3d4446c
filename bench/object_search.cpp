// C_FindObjectsInit with a template, as clients search for a key or a
// certificate (class and CKA_ID), over 10, 100 and 1000 objects on the
// in-process emulated token. Prints the token commands and the time per
// listed object: every listed object has to be read from the token, so one
// command per object (plus the one listing) is the floor.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using krbench::bytes;

constexpr std::size_t certificate_size = 900;  // about what an X.509 certificate takes

bytes id_of(std::size_t index) {
    return {0x1D, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
}

// The token's objects: certificates with a label, an id and a value, added
// or removed so that exactly the number a benchmark asks for is on the token.
class object_population {
public:
    void resize(std::size_t count) {
        auto& module = krbench::shared_module();
        while (handles_.size() > count) {
            krbench::require_rv(module.p11->C_DestroyObject(module.session, handles_.back()),
                                "C_DestroyObject");
            handles_.pop_back();
        }
        while (handles_.size() < count) {
            const std::size_t index = handles_.size();
            krbench::attrs t;
            t.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
            t.flag(CKA_TOKEN, false);
            t.add(CKA_LABEL, bytes_of("certificate " + std::to_string(index)));
            t.add(CKA_ID, id_of(index));
            t.add(CKA_VALUE, krbench::pattern_bytes(certificate_size, static_cast<std::uint32_t>(index + 1)));
            handles_.push_back(module.create(t));
        }
    }

    CK_OBJECT_HANDLE at(std::size_t index) const { return handles_.at(index); }

private:
    static bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

    std::vector<CK_OBJECT_HANDLE> handles_;
};

object_population& population() { return krbench::shared_fixture<object_population>(); }

// One search by class and id that matches the object in the middle.
bool search_once(std::size_t target) {
    auto& module = krbench::shared_module();
    krbench::attrs t;
    t.ulong(CKA_CLASS, CKO_CERTIFICATE).add(CKA_ID, id_of(target));
    if (module.p11->C_FindObjectsInit(module.session, t.data(), t.size()) != CKR_OK) return false;
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    const bool ok = module.p11->C_FindObjects(module.session, found, 4, &n) == CKR_OK && n == 1 &&
                    found[0] == population().at(target);
    return module.p11->C_FindObjectsFinal(module.session) == CKR_OK && ok;
}

void search_by_class_and_id(benchmark::State& state, std::size_t count) {
    population().resize(count);
    const std::size_t target = count / 2;
    if (!search_once(target)) {
        state.SkipWithError("the search did not find its one object");
        return;
    }
    const std::uint64_t commands_before = krbench::device_clock::commands;
    const double device_before = krbench::device_clock::seconds();
    for (auto _ : state)
        if (!search_once(target)) {
            state.SkipWithError("the search failed");
            return;
        }
    const auto per_search = [](double v) { return benchmark::Counter(v, benchmark::Counter::kAvgIterations); };
    state.counters["commands"] =
        per_search(static_cast<double>(krbench::device_clock::commands - commands_before));
    state.counters["device_us"] = per_search((krbench::device_clock::seconds() - device_before) * 1e6);
    state.counters["objects"] = static_cast<double>(count);
}

constexpr std::size_t sizes[] = {10, 100, 1000};

std::string name_for(std::size_t count) { return "search_" + std::to_string(count) + "_objects"; }

void register_searches() {
    for (std::size_t count : sizes)
        benchmark::RegisterBenchmark(name_for(count).c_str(),
                                     [count](benchmark::State& s) { search_by_class_and_id(s, count); })
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(3)
            ->DisplayAggregatesOnly();
}

void summary(const krbench::recording_reporter& results) {
    std::printf("== C_FindObjectsInit(class + id) + C_FindObjects + C_FindObjectsFinal, "
                "in-process emulated token (medians)\n");
    std::printf("  %8s %12s %12s %12s %14s %14s\n", "objects", "us/search", "commands", "us/object",
                "commands/obj", "device us/obj");
    for (std::size_t count : sizes) {
        const auto r = results.find(name_for(count));
        if (!r) continue;
        const double n = static_cast<double>(count);
        const double commands = r->counters.at("commands");
        std::printf("  %8zu %12.1f %12.1f %12.2f %14.3f %14.2f\n", count, krbench::microseconds(*r),
                    commands, krbench::microseconds(*r) / n, commands / n,
                    r->counters.at("device_us") / n);
    }
    std::printf("  commands include the one object listing; each object is a %zu-byte certificate.\n",
                certificate_size);
}

}  // namespace

int main(int argc, char** argv) {
    register_searches();
    return krbench::run_and_summarise(argc, argv, summary);
}
