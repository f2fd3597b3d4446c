#pragma once
// Shared by the benchmark programs: the module as an application sees it
// (function list from the static libraries, C_Initialize, one logged-in
// session on an in-process emulated token), keys made with OpenSSL, and a
// main() that prints a short summary after Google Benchmark's own table.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/pkcs11_types.h"
#include "emu_usb_enumerator.h"
#include "inprocess_token.h"
#include "key_openssl_handles.h"
#include "token/device_manager.h"
#include "usb/tk_usb_device.h"
#include "usb/tk_usb_enumerator.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace krbench {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view so_pin = "bench-so-pin";
inline constexpr std::string_view user_pin = "bench-user-pin";

inline void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("benchmark set-up failed: " + what);
}

inline void require_rv(CK_RV rv, const std::string& what) {
    if (rv != CKR_OK) {
        char code[32];
        std::snprintf(code, sizeof code, " (CK_RV 0x%lx)", static_cast<unsigned long>(rv));
        require(false, what + code);
    }
}

inline CK_UTF8CHAR_PTR utf8(std::string_view text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// Fixed pseudo-random bytes, so every run hashes and signs the same input.
inline bytes pattern_bytes(std::size_t n, std::uint32_t seed = 0x9E3779B9u) {
    bytes out(n);
    std::uint32_t x = seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Attribute templates that own their values.

class attrs {
public:
    attrs() = default;
    // Entries point into values_: a copy would point into the original, a
    // move keeps the deque's elements where they are.
    attrs(const attrs&) = delete;
    attrs& operator=(const attrs&) = delete;
    attrs(attrs&&) = default;
    attrs& operator=(attrs&&) = default;

    attrs& add(CK_ATTRIBUTE_TYPE type, bytes value) {
        values_.push_back(std::move(value));
        bytes& stored = values_.back();
        list_.push_back({type, stored.data(), static_cast<CK_ULONG>(stored.size())});
        return *this;
    }
    attrs& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        bytes raw(sizeof value);
        std::memcpy(raw.data(), &value, sizeof value);
        return add(type, std::move(raw));
    }
    attrs& flag(CK_ATTRIBUTE_TYPE type, bool on) { return add(type, bytes{static_cast<std::uint8_t>(on ? CK_TRUE : CK_FALSE)}); }

    CK_ATTRIBUTE_PTR data() { return list_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(list_.size()); }

private:
    std::deque<bytes> values_;  // stable addresses while entries are added
    std::vector<CK_ATTRIBUTE> list_;
};

// ---------------------------------------------------------------------------
// Keys from OpenSSL.

namespace ossl = kremu::ossl;
using md_ctx = std::unique_ptr<EVP_MD_CTX, ossl::deleter<EVP_MD_CTX_free>>;

inline bytes bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    require(EVP_PKEY_get_bn_param(key, name, &raw) > 0, name);
    ossl::bignum bn(raw);
    bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

struct rsa_key {
    bytes n, e, d, p, q, dp, dq, qinv;
    ossl::pkey pkey;
};

struct ec_key {
    bytes params;  // DER OBJECT IDENTIFIER of P-256
    bytes value;   // private scalar, 32 bytes
    ossl::pkey pkey;
};

inline rsa_key generate_rsa(unsigned bits) {
    ossl::pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    require(pkey != nullptr, "RSA key generation");
    const EVP_PKEY* k = pkey.get();
    return {bn_param(k, OSSL_PKEY_PARAM_RSA_N),         bn_param(k, OSSL_PKEY_PARAM_RSA_E),
            bn_param(k, OSSL_PKEY_PARAM_RSA_D),         bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
            bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2),   bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
            bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2), bn_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
            std::move(pkey)};
}

inline ec_key generate_p256() {
    ossl::pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(pkey != nullptr, "EC key generation");
    ASN1_OBJECT* oid = OBJ_nid2obj(NID_X9_62_prime256v1);
    const int length = i2d_ASN1_OBJECT(oid, nullptr);
    require(length > 0, "curve OID");
    bytes params(static_cast<std::size_t>(length));
    unsigned char* p = params.data();
    i2d_ASN1_OBJECT(oid, &p);
    bytes value = bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    value.insert(value.begin(), 32 - value.size(), 0x00);
    return {std::move(params), std::move(value), std::move(pkey)};
}

inline attrs rsa_private_template(const rsa_key& k) {
    attrs t;
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).flag(CKA_TOKEN, false);
    t.flag(CKA_SIGN, true);
    t.add(CKA_MODULUS, k.n).add(CKA_PUBLIC_EXPONENT, k.e).add(CKA_PRIVATE_EXPONENT, k.d);
    t.add(CKA_PRIME_1, k.p).add(CKA_PRIME_2, k.q).add(CKA_EXPONENT_1, k.dp);
    t.add(CKA_EXPONENT_2, k.dq).add(CKA_COEFFICIENT, k.qinv);
    return t;
}

inline attrs ec_private_template(const ec_key& k) {
    attrs t;
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).flag(CKA_TOKEN, false);
    t.flag(CKA_SIGN, true).add(CKA_EC_PARAMS, k.params).add(CKA_VALUE, k.value);
    return t;
}

// ---------------------------------------------------------------------------
// Time spent inside the emulated device. The in-process adapter runs the
// token synchronously: a bulk write returns once the token has handled the
// frame (decryption, command, key operation, encrypted reply), and a bulk
// read only copies the queued reply out. Wrapping the device the module
// opens splits every call into device time and host-side time.

struct device_clock {
    static inline std::chrono::steady_clock::duration spent{};
    static inline std::uint64_t transfers = 0;
    // Bulk writes: one per token command (a frame goes out in one write).
    static inline std::uint64_t commands = 0;

    static double seconds() { return std::chrono::duration<double>(spent).count(); }
};

class timed_device final : public kr::TkUsbDevice {
public:
    explicit timed_device(std::unique_ptr<kr::TkUsbDevice> inner) : inner_(std::move(inner)) {}

    void close() override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    std::uint32_t out_endpoint_count() const override { return inner_->out_endpoint_count(); }
    std::uint32_t in_endpoint_count() const override { return inner_->in_endpoint_count(); }
    std::uint8_t out_endpoint_address(std::uint32_t index) const override {
        return inner_->out_endpoint_address(index);
    }
    std::uint8_t in_endpoint_address(std::uint32_t index) const override {
        return inner_->in_endpoint_address(index);
    }
    bool enable_zero_length_packets(std::uint8_t address) override {
        return inner_->enable_zero_length_packets(address);
    }
    bool set_timeout(std::uint8_t address, std::uint32_t ms) override {
        return inner_->set_timeout(address, ms);
    }
    bool control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint16_t length, std::uint8_t* data) override {
        return timed([&] { return inner_->control_transfer(type, request, value, index, length, data); });
    }
    bool bulk_write(std::uint32_t out_index, const std::uint8_t* data, std::uint32_t length) override {
        ++device_clock::commands;
        return timed([&] { return inner_->bulk_write(out_index, data, length); });
    }
    bool bulk_read(std::uint32_t in_index, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override {
        return timed([&] { return inner_->bulk_read(in_index, buffer, length, transferred); });
    }
    bool is_halted(std::uint8_t address) override { return inner_->is_halted(address); }
    bool discard_input(std::uint8_t address) override { return inner_->discard_input(address); }
    bool clear_halt(std::uint8_t address) override { return inner_->clear_halt(address); }
    bool open(libusb_device* device, std::uint8_t zlp) override { return inner_->open(device, zlp); }
    kr::usb_open_result open_with_result(libusb_device* device, std::uint8_t zlp) override {
        return inner_->open_with_result(device, zlp);
    }
    bool get_endpoint_status(std::uint8_t address, std::uint8_t status[2]) override {
        return inner_->get_endpoint_status(address, status);
    }
    bool get_interface_status(std::uint8_t number, std::uint8_t status[2]) override {
        return inner_->get_interface_status(number, status);
    }
    bool get_device_status(std::uint8_t status[2]) override { return inner_->get_device_status(status); }
    void forget() override { inner_->forget(); }

private:
    template <class Fn>
    static bool timed(Fn&& fn) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = fn();
        device_clock::spent += std::chrono::steady_clock::now() - start;
        ++device_clock::transfers;
        return ok;
    }

    std::unique_ptr<kr::TkUsbDevice> inner_;
};

class timed_enumerator final : public kr::TkUsbEnumerator {
public:
    explicit timed_enumerator(std::unique_ptr<kr::TkUsbEnumerator> inner) : inner_(std::move(inner)) {}

    bool scan() override { return inner_->scan(); }
    bool empty() const override { return inner_->empty(); }
    std::size_t device_count() const override { return inner_->device_count(); }
    std::unique_ptr<kr::TkUsbDevice> open_device(std::size_t index) override {
        auto device = inner_->open_device(index);
        return device ? std::make_unique<timed_device>(std::move(device)) : nullptr;
    }
    kr::usb_open_result open_device_with_result(std::size_t index,
                                                std::unique_ptr<kr::TkUsbDevice>& out) override {
        const kr::usb_open_result result = inner_->open_device_with_result(index, out);
        if (out) out = std::make_unique<timed_device>(std::move(out));
        return result;
    }
    void release_devices() override { inner_->release_devices(); }
    void forget_devices() override { inner_->forget_devices(); }

private:
    std::unique_ptr<kr::TkUsbEnumerator> inner_;
};

// Lists the fixture's tokens through timed devices. Call right after the
// fixture is made; its destructor puts the libusb enumerator back.
inline void time_device_calls(kremu::inprocess_token& token) {
    std::vector<std::shared_ptr<kremu::shared_token>> tokens;
    for (std::size_t i = 0; i < token.size(); ++i) tokens.push_back(token.shared(i));
    kr::device_manager_replace_enumerator_for_testing(
        std::make_unique<timed_enumerator>(std::make_unique<kremu::emu_usb_enumerator>(tokens)));
}

// ---------------------------------------------------------------------------
// The module over one emulated token: initialised, one read-write session
// logged in as the user. The token is attached before C_Initialize and
// detached after C_Finalize, as the in-process fixture requires.

class module_session {
public:
    module_session() : token_(ready_token()) {
        time_device_calls(token_);
        require_rv(C_GetFunctionList(&p11), "C_GetFunctionList");
        require_rv(p11->C_Initialize(nullptr), "C_Initialize");
        initialized_ = true;
        CK_ULONG count = 1;
        require_rv(p11->C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
        require(count == 1, "one slot");
        require_rv(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session),
                   "C_OpenSession");
        require_rv(p11->C_Login(session, CKU_USER, utf8(user_pin), user_pin.size()), "C_Login");
    }
    ~module_session() {
        if (initialized_) p11->C_Finalize(nullptr);
    }
    module_session(const module_session&) = delete;
    module_session& operator=(const module_session&) = delete;

    CK_OBJECT_HANDLE create(attrs& t) {
        CK_OBJECT_HANDLE handle = 0;
        require_rv(p11->C_CreateObject(session, t.data(), t.size(), &handle), "C_CreateObject");
        return handle;
    }

    kremu::token_device& emulator() { return token_.device(); }

    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;

private:
    static kremu::token_options ready_token() {
        kremu::token_options options;
        options.profile = kremu::token_profile::ready(std::string(so_pin), std::string(user_pin),
                                                      "benchmark token");
        return options;
    }

    kremu::inprocess_token token_;
    bool initialized_ = false;
};

// Fixtures live from first use until the benchmarks have run: Google
// Benchmark calls each benchmark several times, and the module must be
// finalised (and the emulated token detached) before the program exits.
inline std::vector<std::function<void()>>& teardowns() {
    static std::vector<std::function<void()>> list;
    return list;
}

template <class T>
T& shared_fixture() {
    static std::unique_ptr<T> fixture;
    if (!fixture) {
        fixture = std::make_unique<T>();
        teardowns().push_back([] { fixture.reset(); });
    }
    return *fixture;
}

inline module_session& shared_module() { return shared_fixture<module_session>(); }

inline void tear_down_fixtures() {
    auto& list = teardowns();
    while (!list.empty()) {
        list.back()();
        list.pop_back();
    }
}

// ---------------------------------------------------------------------------
// Results for the summary: seconds per iteration of each benchmark, the
// median over repetitions when there are any.

struct result {
    double seconds = 0;  // real time per iteration
    std::map<std::string, double> counters;
};

class recording_reporter final : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal: bench.sh output is read in logs.
    recording_reporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            // The family name, without /repeats:N or other suffixes.
            const std::string name = run.run_name.function_name;
            // A median, once there, wins over the single repetitions.
            if (!aggregate && medians_.count(name) != 0) continue;
            if (aggregate) medians_.insert(name);
            result r;
            r.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [key, counter] : run.counters) r.counters[key] = counter.value;
            results_[name] = r;
        }
    }

    // Nothing when the benchmark did not run (filtered out or failed).
    std::optional<result> find(const std::string& name) const {
        auto it = results_.find(name);
        if (it == results_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, result> results_;
    std::set<std::string> medians_;
};

// main() of every benchmark program: runs the registered benchmarks, then
// hands the results to the program's summary printer.
// Repetitions are interleaved at random unless the caller says otherwise:
// the machine is shared, and drift then hits every benchmark alike instead
// of whichever ran during it.
inline int run_and_summarise(int argc, char** argv,
                             const std::function<void(const recording_reporter&)>& summary) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    bool chosen = false;
    for (char* a : args)
        chosen = chosen || std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
    if (!chosen) args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    recording_reporter reporter;
    try {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        tear_down_fixtures();
        return 1;
    }
    tear_down_fixtures();
    benchmark::Shutdown();
    std::printf("\n");
    summary(reporter);
    std::fflush(stdout);
    return 0;
}

inline double microseconds(const result& r) { return r.seconds * 1e6; }

}  // namespace krbench
