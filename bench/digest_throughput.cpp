// SHA-256 over 1 MiB: C_Digest through the module's function list against
// Crypto++ called directly, in the same process. The digest runs on the host
// alone, so the two should differ only by the per-call cost of the PKCS#11
// layers (lock, session lookup, operation record), which 1 MiB hides.
#include <cryptopp/sha.h>

#include <cstdio>

#include "bench_support.h"

namespace {

using krbench::bytes;

constexpr std::size_t message_size = 1 << 20;

const bytes& message() {
    static const bytes data = krbench::pattern_bytes(message_size);
    return data;
}

void set_throughput(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * message_size);
}

bytes cryptopp_digest(const bytes& data) {
    bytes out(CryptoPP::SHA256::DIGESTSIZE);
    CryptoPP::SHA256 hash;
    hash.Update(data.data(), data.size());
    hash.TruncatedFinal(out.data(), out.size());
    return out;
}

void module_sha256_1MiB(benchmark::State& state) {
    auto& module = krbench::shared_module();
    CK_FUNCTION_LIST_PTR p11 = module.p11;
    const bytes& data = message();
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    CK_BYTE digest[32];

    // The module must agree with Crypto++ before its speed means anything.
    {
        CK_ULONG length = sizeof digest;
        krbench::require_rv(p11->C_DigestInit(module.session, &mechanism), "C_DigestInit");
        krbench::require_rv(p11->C_Digest(module.session, const_cast<CK_BYTE*>(data.data()),
                                          data.size(), digest, &length),
                            "C_Digest");
        if (length != sizeof digest || bytes(digest, digest + length) != cryptopp_digest(data)) {
            state.SkipWithError("module digest differs from Crypto++");
            return;
        }
    }

    for (auto _ : state) {
        CK_ULONG length = sizeof digest;
        if (p11->C_DigestInit(module.session, &mechanism) != CKR_OK ||
            p11->C_Digest(module.session, const_cast<CK_BYTE*>(data.data()), data.size(), digest,
                          &length) != CKR_OK) {
            state.SkipWithError("C_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    set_throughput(state);
}

void cryptopp_sha256_1MiB(benchmark::State& state) {
    const bytes& data = message();
    std::uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
    for (auto _ : state) {
        // A fresh hash object per message, as each C_DigestInit makes one.
        CryptoPP::SHA256 hash;
        hash.Update(data.data(), data.size());
        hash.TruncatedFinal(digest, sizeof digest);
        benchmark::DoNotOptimize(digest);
    }
    set_throughput(state);
}

// Repetitions, interleaved by run_and_summarise: the medians are compared.
BENCHMARK(module_sha256_1MiB)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly();
BENCHMARK(cryptopp_sha256_1MiB)->Unit(benchmark::kMicrosecond)->Repetitions(7)->DisplayAggregatesOnly();

void summary(const krbench::recording_reporter& results) {
    const auto module = results.find("module_sha256_1MiB");
    const auto direct = results.find("cryptopp_sha256_1MiB");
    const auto mb_per_s = [](const krbench::result& r) { return message_size / 1e6 / r.seconds; };
    std::printf("== SHA-256 over 1 MiB (median of repetitions, wall time)\n");
    if (module) std::printf("  module C_DigestInit+C_Digest : %8.1f MB/s\n", mb_per_s(*module));
    if (direct) std::printf("  Crypto++ SHA256 directly     : %8.1f MB/s\n", mb_per_s(*direct));
    if (module && direct) {
        std::printf("  module / Crypto++            : %8.1f %%  (per-call difference %+.2f us)\n",
                    100.0 * direct->seconds / module->seconds, (module->seconds - direct->seconds) * 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) { return krbench::run_and_summarise(argc, argv, summary); }
