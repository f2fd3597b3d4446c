// C_SignInit + C_Sign through the module on the in-process emulated token.
// Each call is split into the time spent inside the emulated device (timed
// around its transfers) and the host-side rest: PKCS#11 layers, hashing,
// DigestInfo and padding, framing and AES-CTR of the two token commands
// (key information at init, sign). Beside it, the emulator's key operation
// on the very record the module stored, timed directly.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cryptopp/sha.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "key_operations.h"
#include "mechanisms/digest_info.h"
#include "mechanisms/pkcs1_block.h"
#include "object_store.h"

namespace {

using krbench::bytes;
using clock_type = std::chrono::steady_clock;

// Length of the message signed on every call; the summary prints it too.
constexpr std::size_t message_size = 256;
constexpr std::uint32_t sha256_digest_info_index = 1;

// Crypto++ SHA-256, kept apart from the module, so the expected inputs to the emulator's key
// operation do not depend on the code being measured.
bytes sha256(const bytes& data) {
    bytes out(CryptoPP::SHA256::DIGESTSIZE);
    CryptoPP::SHA256 hash;
    hash.Update(data.data(), data.size());
    hash.TruncatedFinal(out.data(), out.size());
    return out;
}

// Passes the whole message and lets EVP_DigestVerify hash it with SHA-256. The result is false
// when the context cannot be made or when either call returns anything other than 1.
bool openssl_verify(EVP_PKEY* key, const bytes& message, const bytes& signature) {
    krbench::md_ctx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// r || s as the token returns it, to the DER form OpenSSL verifies.
bytes ecdsa_der(const bytes& raw) {
    // The token's r || s has two equal halves. A P-256 signature of 64 bytes gives half = 32.
    const int half = static_cast<int>(raw.size() / 2);
    krbench::ossl::ecdsa_sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure they are
    // freed here and an empty vector is returned.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // The first i2d call only measures the DER length. The second writes into the sized buffer and
    // moves p past it.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0) return {};
    bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    i2d_ECDSA_SIG(sig.get(), &p);
    return out;
}

// The two keys, imported once with C_CreateObject, and what the emulator's
// key operation is fed for each.
struct signing_keys {
    // Member initialisers run before the constructor body, so both keys and the message exist
    // before they are imported. RSA 2048 generation is slow, which is one reason the struct is
    // built only once.
    krbench::rsa_key rsa = krbench::generate_rsa(2048);
    krbench::ec_key ec = krbench::generate_p256();
    bytes message = krbench::pattern_bytes(message_size, 0x5EED);
    CK_OBJECT_HANDLE rsa_handle = 0;
    CK_OBJECT_HANDLE ec_handle = 0;
    bytes rsa_block;  // 00 01 FF.. 00 DigestInfo(SHA-256(message)), as the module sends it
    bytes ec_digest;  // SHA-256(message), as the module sends it

    // The key templates set CKA_TOKEN to false, so the keys are session objects in the shared
    // module's logged-in session.
    signing_keys() {
        auto& module = krbench::shared_module();
        auto rsa_template = krbench::rsa_private_template(rsa);
        auto ec_template = krbench::ec_private_template(ec);
        rsa_handle = module.create(rsa_template);
        ec_handle = module.create(ec_template);

        // The same digest serves as the ECDSA input and as the content of the RSA DigestInfo.
        ec_digest = sha256(message);
        bytes digest_info;
        krbench::require(kr::build_digest_info(sha256_digest_info_index, ec_digest.data(),
                                               ec_digest.size(), digest_info),
                         "DigestInfo");
        // The block is as long as the modulus in bytes: 256 for a 2048-bit key, because
        // generate_rsa strips leading zero bytes from n.
        rsa_block.resize(rsa.n.size());
        krbench::require(kr::build_pkcs1_type1_block(rsa_block.data(), rsa_block.size(),
                                                     digest_info.data(), digest_info.size()),
                         "PKCS#1 block");
    }
};

// On first use the signing_keys constructor calls shared_module(), which registers the module's
// teardown before this fixture's. tear_down_fixtures runs the list from the back, so the keys go
// before C_Finalize.
signing_keys& keys() { return krbench::shared_fixture<signing_keys>(); }

// The record the emulator holds for a module handle (identifier = handle - 1),
// seen by the logged-in device session, exactly as the module created it.
const kremu::object_record& emulator_record(CK_OBJECT_HANDLE handle) {
    // When several device sessions are logged in as the user, the last one in the list is used.
    kremu::token_state& state = krbench::shared_module().emulator().state();
    kremu::session_view who;
    for (auto& session : state.sessions)
        if (session.login == kremu::login_state::user) who.session = &session;
    krbench::require(who.bound(), "a user-logged-in device session");
    kremu::object_store* store = kremu::object_store::of(state);
    krbench::require(store != nullptr, "the emulator's object store");
    // A failed require throws. run_and_summarise catches the exception, tears the fixtures down
    // and returns 1.
    const kremu::object_record* record = store->find(static_cast<std::uint32_t>(handle - 1), who);
    krbench::require(record != nullptr, "the key record on the emulated token");
    return *record;
}

// Each field is a sum in seconds over all successful calls. module_sign_loop turns the sums into
// per-call microseconds.
struct sign_times {
    double init = 0;    // C_SignInit
    double sign = 0;    // C_Sign
    double device = 0;  // of both, inside the emulated device
};

// One signature through the module: C_SignInit then C_Sign, each timed.
bool module_sign(benchmark::State& state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                 const bytes& message, bytes& signature, sign_times& times) {
    // A 512-byte buffer holds the 256-byte RSA 2048 signature and the 64-byte P-256 r || s. After
    // C_Sign it is shrunk to the returned length.
    auto& module = krbench::shared_module();
    CK_MECHANISM mechanism{type, nullptr, 0};
    signature.resize(512);
    CK_ULONG length = signature.size();
    // The device clock is read before C_SignInit, so device time covers the transfers of both
    // calls.
    const double device_before = krbench::device_clock::seconds();
    const auto t0 = clock_type::now();
    const CK_RV init = module.p11->C_SignInit(module.session, &mechanism, key);
    const auto t1 = clock_type::now();
    // When C_SignInit fails, C_Sign is not called and the init return value is reported instead.
    const CK_RV sign = init != CKR_OK ? init
                                      : module.p11->C_Sign(module.session,
                                                           const_cast<CK_BYTE*>(message.data()),
                                                           message.size(), signature.data(), &length);
    const auto t2 = clock_type::now();
    if (sign != CKR_OK) {
        state.SkipWithError(("C_SignInit/C_Sign failed, CK_RV " + std::to_string(sign)).c_str());
        return false;
    }
    signature.resize(length);
    // Times are added only after both calls succeed, so a failing call adds nothing.
    times.init += std::chrono::duration<double>(t1 - t0).count();
    times.sign += std::chrono::duration<double>(t2 - t1).count();
    times.device += krbench::device_clock::seconds() - device_before;
    return true;
}

void module_sign_loop(benchmark::State& state, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
                      EVP_PKEY* verifier, bool raw_ecdsa) {
    const bytes& message = keys().message;
    bytes signature;
    sign_times times;
    // A signature the verifier rejects would make the timing meaningless.
    if (!module_sign(state, type, key, message, signature, times)) return;
    if (!openssl_verify(verifier, message, raw_ecdsa ? ecdsa_der(signature) : signature)) {
        state.SkipWithError("the module's signature does not verify");
        return;
    }
    // Clears the verified first call, so only the timed loop's calls reach the counters.
    times = {};
    for (auto _ : state)
        if (!module_sign(state, type, key, message, signature, times)) break;
    // kAvgIterations divides each sum by the iteration count. For example, 1000 iterations with
    // 0.5 s spent in C_Sign give sign_us = 500.
    const auto per_call = [](double s) { return benchmark::Counter(s * 1e6, benchmark::Counter::kAvgIterations); };
    state.counters["init_us"] = per_call(times.init);
    state.counters["sign_us"] = per_call(times.sign);
    state.counters["device_us"] = per_call(times.device);
    // Host-side time is the wall time of both calls minus the time spent inside the device's
    // transfers.
    state.counters["host_us"] = per_call(times.init + times.sign - times.device);
}

// The record is looked up once, outside the timed loop. Each iteration then times only
// run_key_operation on the block or digest the module would send.
void emulator_key_op_loop(benchmark::State& state, CK_OBJECT_HANDLE key, const bytes& input) {
    const kremu::object_record& record = emulator_record(key);
    for (auto _ : state) {
        // What the token's sign command does after its session, login and
        // lookup checks; the emulator rebuilds the libcrypto key per command.
        kremu::device_reply reply = kremu::run_key_operation(
            record, kremu::key_use::sign, input, {}, kremu::ecdsa_nonce::random);
        // Any status other than ok stops the loop and marks this benchmark as failed, so the
        // summary leaves out its row.
        if (reply.status != kremu::device_status::ok) {
            state.SkipWithError("emulator key operation refused");
            break;
        }
        benchmark::DoNotOptimize(reply.payload.data());
    }
}

// The RSA key is verified with its OpenSSL key, and the signature is passed to OpenSSL as
// returned.
void module_sign_rsa2048_sha256(benchmark::State& state) {
    module_sign_loop(state, CKM_SHA256_RSA_PKCS, keys().rsa_handle, keys().rsa.pkey.get(), false);
}
void emulator_key_op_rsa2048(benchmark::State& state) {
    emulator_key_op_loop(state, keys().rsa_handle, keys().rsa_block);
}
// raw_ecdsa is true because the token returns r || s, which ecdsa_der converts before
// verification.
void module_sign_p256_ecdsa_sha256(benchmark::State& state) {
    module_sign_loop(state, CKM_ECDSA_SHA256, keys().ec_handle, keys().ec.pkey.get(), true);
}
void emulator_key_op_p256(benchmark::State& state) {
    emulator_key_op_loop(state, keys().ec_handle, keys().ec_digest);
}
// Eight repetitions each; the reporter keeps the median of each benchmark for the summary.
BENCHMARK(module_sign_rsa2048_sha256)->Unit(benchmark::kMicrosecond)->Repetitions(8)->DisplayAggregatesOnly();
BENCHMARK(emulator_key_op_rsa2048)->Unit(benchmark::kMicrosecond)->Repetitions(8)->DisplayAggregatesOnly();
BENCHMARK(module_sign_p256_ecdsa_sha256)->Unit(benchmark::kMicrosecond)->Repetitions(8)->DisplayAggregatesOnly();
BENCHMARK(emulator_key_op_p256)->Unit(benchmark::kMicrosecond)->Repetitions(8)->DisplayAggregatesOnly();

// Prints nothing unless the module benchmark ran. The key-operation line is left out when that
// benchmark is missing.
void print_row(const krbench::recording_reporter& results, const char* title, const char* module_name,
               const char* key_op_name) {
    const auto module = results.find(module_name);
    const auto key_op = results.find(key_op_name);
    if (!module) return;
    const auto& c = module->counters;
    const double total = krbench::microseconds(*module);
    std::printf("  %s\n", title);
    std::printf("    module C_SignInit + C_Sign     %8.1f us  (init %.1f, sign %.1f)\n", total,
                c.at("init_us"), c.at("sign_us"));
    std::printf("    inside the emulated device     %8.1f us\n", c.at("device_us"));
    if (key_op)
        std::printf("    emulator key op, timed alone   %8.1f us\n", krbench::microseconds(*key_op));
    // The share is host_us over init_us + sign_us: 40 us of host time in a 200 us call prints 20.0
    // %.
    std::printf("    host-side overhead per call    %8.1f us  (%.1f %% of the call)\n", c.at("host_us"),
                100.0 * c.at("host_us") / (c.at("init_us") + c.at("sign_us")));
}

void summary(const krbench::recording_reporter& results) {
    std::printf("== one signature over %zu bytes, in-process emulated token (medians)\n", message_size);
    print_row(results, "CKM_SHA256_RSA_PKCS, RSA 2048", "module_sign_rsa2048_sha256",
              "emulator_key_op_rsa2048");
    print_row(results, "CKM_ECDSA_SHA256, P-256", "module_sign_p256_ecdsa_sha256", "emulator_key_op_p256");
    std::printf("  host-side = call time outside the device's transfers: PKCS#11 layers, hashing,\n"
                "  DigestInfo and padding, framing and AES-CTR of the two token commands.\n");
}

}  // namespace

// Fixture teardown and the summary both happen inside run_and_summarise.
int main(int argc, char** argv) { return krbench::run_and_summarise(argc, argv, summary); }
