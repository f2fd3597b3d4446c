/*
 * Implements the test host's side of the token protocol over raw bulk and control transfers. A
 * request goes through frame, write, read_reply and decode; exchange chains the four and returns
 * nullopt as soon as any step fails. Every frame starts with the magic KRVW, a sequence byte that
 * sequence_ counts up once per frame, a code byte whose top bit marks encryption, and a
 * little-endian payload length. agree_keys runs the P-256 exchange in clear and fills keys_, after
 * which exchange encrypts by default and decode decrypts flagged replies. reset_link drops the
 * keys again, so start must run reset_link before agree_keys.
 */
#include "test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

namespace kremu::test {
namespace {

// These deleters let unique_ptr free OpenSSL keys and contexts on every return path.
struct pkey_deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ctx_deleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, ctx_deleter>;

// Imports an uncompressed P-256 point as a public key. It returns null when OpenSSL refuses the
// data or the public-key check fails, so a point off the curve makes agree_keys return false.
pkey point_key(const bytes& point) {
    // OSSL_PARAM takes non-const pointers, hence the writable array here and the const_cast on the
    // point, which is only read.
    char group[] = "P-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    pkey_ctx ctx{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return nullptr;
    pkey key{raw};
    pkey_ctx check{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
    return EVP_PKEY_public_check(check.get()) == 1 ? std::move(key) : nullptr;
}

bytes sha256(const bytes& data) {
    bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

// There is no bounds check, so callers must keep at + n within b; agree_keys confirms the reply is
// 97 bytes before slicing up to byte 97.
bytes slice(const bytes& b, std::size_t at, std::size_t n) {
    return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

}  // namespace

bytes to_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Little-endian order: le16(0x1234) gives {0x34, 0x12}.
bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

xfer_status test_host::write(std::span<const std::uint8_t> data, bool zlp) {
    const xfer_status status = device_.bulk_out(data.data(), data.size(), false);
    // The zero-length packet follows only a successful write of a non-empty, whole-packet length:
    // with 64-byte packets, 128 bytes get one and 130 bytes do not.
    if (status != xfer_status::ok || !zlp || data.empty() || data.size() % device_.max_packet_size() != 0)
        return status;
    return device_.bulk_out(nullptr, 0, false);
}

std::optional<bytes> test_host::read_reply() {
    // The room covers the 8-byte header, the largest length the 16-bit field can hold, and 512
    // bytes more, so one call takes any single reply.
    in_result r = device_.bulk_in(8 + 65535 + 512);
    if (r.status != xfer_status::ok) return std::nullopt;
    return std::move(r.data);
}

// Without keys, or with no data, the input comes back unchanged. CTR mode is its own inverse, so
// this one function both encrypts requests and decrypts replies; each call starts from the stored
// initial counter.
bytes test_host::ctr(std::span<const std::uint8_t> data) const {
    bytes out(data.begin(), data.end());
    if (!keys_ || out.empty()) return out;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, keys_->aes.data(), keys_->counter.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, out.data(), static_cast<int>(out.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

bytes test_host::frame(std::uint8_t code, std::span<const std::uint8_t> payload, bool encrypt) {
    // sequence_ is post-incremented and wraps from 255 to 0; bit 7 of the code byte flags an
    // encrypted body.
    bytes f{'K', 'R', 'V', 'W', sequence_++, static_cast<std::uint8_t>(code | (encrypt ? 0x80 : 0))};
    // The length is cast to 16 bits, so it is exact only for payloads up to 65535 bytes.
    const bytes length = le16(static_cast<std::uint16_t>(payload.size()));
    f.insert(f.end(), length.begin(), length.end());
    const bytes body = encrypt ? ctr(payload) : bytes(payload.begin(), payload.end());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::optional<frame_reply> test_host::decode(const bytes& raw) {
    // std::equal compares the first four characters of the literal against the magic.
    if (raw.size() < 8 || !std::equal(raw.begin(), raw.begin() + 4, "KRVW")) return std::nullopt;
    frame_reply r;
    r.sequence = raw[4];
    r.status = raw[5] & 0x3F;
    r.link_sync = (raw[5] & 0x40) != 0;
    r.encrypted = (raw[5] & 0x80) != 0;
    const std::size_t length = raw[6] | (raw[7] << 8);
    // The frame must be exactly the header plus the declared length; one byte too many or too few
    // is rejected, not trimmed.
    if (raw.size() != 8 + length) return std::nullopt;
    r.payload.assign(raw.begin() + 8, raw.end());
    // A reply flagged as encrypted is returned as received when no keys are held.
    if (r.encrypted && secure()) r.payload = ctr(r.payload);
    return r;
}

std::optional<frame_reply> test_host::exchange(std::uint8_t code, std::span<const std::uint8_t> payload,
                                               std::optional<bool> encrypt) {
    // encrypt defaults to secure(), so once keys exist every request is encrypted unless the
    // caller passes false.
    const bytes request = frame(code, payload, encrypt.value_or(secure()));
    if (write(request) != xfer_status::ok) return std::nullopt;
    const auto raw = read_reply();
    if (!raw) return std::nullopt;
    return decode(*raw);
}

void test_host::reset_link() {
    // Request type 0x21 is a host-to-device class request to an interface, here with request code
    // 0xFF and no data stage.
    const std::uint8_t setup[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> none;
    EXPECT_EQ(device_.control(setup, none), xfer_status::ok);
    // 0x01 and 0x81 are the OUT and IN bulk endpoints that the descriptors announce.
    EXPECT_EQ(device_.clear_halt(0x01), xfer_status::ok);
    EXPECT_EQ(device_.clear_halt(0x81), xfer_status::ok);
    // Keys are dropped so that later frames go in clear until agree_keys runs again.
    keys_.reset();
}

bool test_host::agree_keys() {
    // The keys are cleared first so that a failed exchange leaves none and the reply below is
    // never decrypted.
    keys_.reset();
    pkey own{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    bytes point(65);
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n);
    // The 73-byte request is one zero byte, eight zero bytes, then X and Y without the leading
    // 0x04 of the 65-byte uncompressed point.
    const bytes request = concat({{0}, bytes(8, 0), slice(point, 1, 64)});

    const auto reply = exchange(4, request, false);
    // The 97-byte reply is read as byte 0, bytes 1 to 16, and the token's X and Y at bytes 33 to
    // 96; bytes 17 to 32 are not used here.
    if (!reply || reply->status != 0 || reply->encrypted || reply->payload.size() != 97) {
        ADD_FAILURE() << "key exchange refused";
        return false;
    }
    const bytes& r = reply->payload;
    // The 0x04 prefix is put back so that point_key can import and check the token's point.
    const pkey peer = point_key(concat({{0x04}, slice(r, 33, 64)}));
    if (!peer) return false;

    pkey_ctx derive{EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr)};
    bytes z(32);
    std::size_t z_length = z.size();
    EVP_PKEY_derive_init(derive.get());
    EVP_PKEY_derive_set_peer(derive.get(), peer.get());
    EVP_PKEY_derive(derive.get(), z.data(), &z_length);

    // Each field is preceded by its length: 5 + 9 + 2 + 17 + 9 + 17 + 2 gives the 61 bytes checked
    // below.
    const bytes info = concat({{4, 9, 9, 9, 9}, {8}, slice(request, 1, 8), {1, request[0]}, {16},
                               slice(request, 9, 16), {8}, slice(sha256(slice(r, 33, 64)), 0, 8),
                               {16}, slice(r, 1, 16), {1, r[0]}});
    EXPECT_EQ(info.size(), 61u);
    // Two SHA-256 blocks with big-endian counters 1 and 2 over the shared secret z and info give
    // 64 bytes. The AES key is bytes 32 to 47, the first half of the second block; the first block
    // is not used here.
    const bytes k = concat({sha256(concat({{0, 0, 0, 1}, z, info})), sha256(concat({{0, 0, 0, 2}, z, info}))});
    keys installed{};
    std::copy_n(k.begin() + 32, 16, installed.aes.begin());
    // The initial counter is the 16 bytes at offset 1 of the token's reply.
    std::copy_n(r.begin() + 1, 16, installed.counter.begin());
    keys_ = installed;
    return true;
}

void test_host::start() {
    reset_link();
    EXPECT_TRUE(agree_keys());
}

bytes test_host::open_session() {
    const auto reply = exchange(8, bytes{});
    // Session handles are 16 bytes; with no reply an empty handle is returned after the failure is
    // recorded.
    EXPECT_TRUE(reply && reply->status == 0 && reply->payload.size() == 16);
    return reply ? reply->payload : bytes{};
}

std::uint8_t test_host::login(const bytes& session, std::uint8_t user, std::string_view pin) {
    const auto reply = exchange(10, concat({session, {user}, to_bytes(pin)}));
    EXPECT_TRUE(reply.has_value());
    // With no reply the result is 0xFF, and the test has already failed on the line above.
    return reply ? reply->status : 0xFF;
}

bytes test_host::status_record() {
    // Command 3 with argument 16 yields the 108-byte record.
    const auto reply = exchange(3, le32(16));
    EXPECT_TRUE(reply && reply->status == 0 && reply->payload.size() == 108);
    return reply ? reply->payload : bytes{};
}

}  // namespace kremu::test
