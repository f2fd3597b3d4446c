// Round trip of token commands through the built module under krtoken-emu,
// that is through the real libusb and the umockdev runner:
//
//   krtoken-emu [--packet-size 512] -- bench_emu_round_trip MODULE [CALLS]
//
// Loads MODULE the way an application does (dlopen, C_GetFunctionList),
// opens the token once, then times CALLS calls each of C_VendorQuery(16)
// (one command), C_GenerateRandom(16) (one command) and C_GetTokenInfo (two
// commands) and prints microseconds per call (median, mean, 90th percentile). Exit status 0 on success.
#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using vendor_query_fn = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

bool check(CK_RV rv, const char* what) {
    if (rv == CKR_OK) return true;
    std::fprintf(stderr, "%s failed: CK_RV 0x%lx\n", what, static_cast<unsigned long>(rv));
    return false;
}

struct call_times {
    bool ok = false;
    double median = 0, mean = 0, p90 = 0;  // microseconds
};

// Each call timed on its own: the runner's poll loop makes single calls
// jitter, so the median says more than the mean.
call_times time_calls(unsigned calls, const std::function<CK_RV()>& call) {
    call_times out;
    // Untimed warm-up: the first few hundred transfers through the runner
    // are markedly slower than the steady state.
    for (unsigned i = 0; i < calls / 5 + 1; ++i)
        if (call() != CKR_OK) return out;
    std::vector<double> us(calls);
    for (double& t : us) {
        const auto start = clock_type::now();
        if (call() != CKR_OK) return out;
        t = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
    }
    out.mean = std::accumulate(us.begin(), us.end(), 0.0) / calls;
    std::sort(us.begin(), us.end());
    out.median = us[calls / 2];
    out.p90 = us[calls * 9 / 10];
    out.ok = true;
    return out;
}

void print_row(const char* what, int commands, const call_times& t) {
    if (!t.ok)
        std::printf("  %-24s failed\n", what);
    else
        std::printf("  %-24s median %8.1f us  mean %8.1f us  p90 %8.1f us  (%d command%s)\n", what,
                    t.median, t.mean, t.p90, commands, commands == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s MODULE [CALLS]\n", argv[0]);
        return 2;
    }
    const unsigned calls = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 200;
    if (calls == 0) return 2;

    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    auto vendor_query = reinterpret_cast<vendor_query_fn>(dlsym(module, "C_VendorQuery"));
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    if (get_function_list == nullptr || vendor_query == nullptr ||
        !check(get_function_list(&p11), "C_GetFunctionList"))
        return 1;

    if (!check(p11->C_Initialize(nullptr), "C_Initialize")) return 1;
    int status = 1;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE session = 0;
    const auto open_start = clock_type::now();
    if (check(p11->C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList") && count == 1 &&
        check(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              "C_OpenSession")) {
        const double open_us =
            std::chrono::duration<double, std::micro>(clock_type::now() - open_start).count();
        CK_BYTE record[256];
        CK_BYTE random[16];
        CK_TOKEN_INFO info;
        const call_times query_us = time_calls(calls, [&] {
            CK_ULONG length = sizeof record;
            return vendor_query(slot, 16, record, &length);
        });
        const call_times random_us =
            time_calls(calls, [&] { return p11->C_GenerateRandom(session, random, sizeof random); });
        const call_times info_us = time_calls(calls, [&] { return p11->C_GetTokenInfo(slot, &info); });

        std::printf("krtoken-emu round trip, %u calls each:\n", calls);
        std::printf("  %-24s %8.1f us  (link reset, key agreement, status record, device session)\n",
                    "token open + session", open_us);
        print_row("C_VendorQuery(16)", 1, query_us);
        print_row("C_GenerateRandom(16)", 1, random_us);
        print_row("C_GetTokenInfo", 2, info_us);
        status = query_us.ok && random_us.ok && info_us.ok ? 0 : 1;
        p11->C_CloseSession(session);
    }
    p11->C_Finalize(nullptr);
    // The module stays loaded: its device manager is torn down at exit.
    return status;
}
