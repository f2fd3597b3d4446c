/*
 * Builds key material and object records for the key command tests with OpenSSL. RSA and EC keys
 * are generated, their numbers are read out as minimal big-endian bytes, and these go into
 * object_record items in a fixed order: the key type, three empty naming items, then the key's
 * numbers. Reference operations let tests compare the token with OpenSSL: raw unpadded RSA, ECDSA
 * signing and verifying that convert between DER and a fixed-width r followed by s, and SHA
 * digests. Every failed OpenSSL step goes through require and throws std::runtime_error, so a test
 * stops instead of going on with a null object.
 */
#include "key_records.h"

#include <stdexcept>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace kremu::test {
namespace {

// Throws with the given text when a step failed. It is checked after each OpenSSL call here, so no
// helper returns a null or partial result.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

object_item item(std::uint8_t tag, bytes value) { return {tag, std::move(value)}; }

// The naming items every record carries, empty as the host sends them when
// the template has none.
void add_naming_items(object_record& record) {
    // Label, id and subject come right after the key type and in this order. Tests that compare
    // payloads byte for byte, or reach items by position, depend on it.
    record.items.push_back(item(item_tag::label, {}));
    record.items.push_back(item(item_tag::id, {}));
    record.items.push_back(item(item_tag::subject, {}));
}

// Runs RSA with RSA_NO_PADDING, so the block must be exactly the modulus size and numerically
// below the modulus. The public path uses the encrypt call and the private path uses the decrypt
// call. The output buffer is sized to the input, and the result must fill it exactly, so a
// 256-byte block gives 256 bytes or a throw.
bytes run_rsa(EVP_PKEY* key, bool public_op, const bytes& block) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(
        ctx &&
            (public_op ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) > 0,
        "rsa ctx");
    bytes out(block.size());
    std::size_t len = out.size();
    const int rc = public_op
                       ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, block.data(), block.size())
                       : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size());
    require(rc > 0 && len == block.size(), "rsa op");
    return out;
}

// Splits a fixed-width signature into r (the first half) and s (the second half); a 64-byte P-256
// signature gives two 32-byte numbers. On success ECDSA_SIG_set0 takes ownership of r and s, so
// they are not freed here.
ossl::ecdsa_sig split_signature(const bytes& r_s) {
    const auto w = static_cast<int>(r_s.size() / 2);
    ossl::ecdsa_sig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(r_s.data(), w, nullptr);
    BIGNUM* s = BN_bin2bn(r_s.data() + w, w, nullptr);
    require(sig && r && s && ECDSA_SIG_set0(sig.get(), r, s), "ecdsa sig");
    return sig;
}

// Plain OpenSSL RSA key generation for the requested modulus size. It throws if any step fails.
ossl::pkey openssl_rsa_keygen(int bits) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    require(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) > 0 &&
                EVP_PKEY_generate(ctx.get(), &key) > 0,
            "rsa keygen");
    return ossl::pkey(key);
}

// Allocates a BIGNUM held by the wrapper and throws if the allocation fails.
ossl::bignum new_bn() {
    ossl::bignum bn(BN_new());
    require(bn != nullptr, "bn");
    return bn;
}

// Primes of (bits + 1) / 2 and bits / 2 bits, whose two top bits are set, so
// that their product has exactly `bits` bits; the CRT key with e = 65537.
ossl::pkey rsa_from_primes(int bits) {
    ossl::bn_ctx ctx(BN_CTX_new());
    auto p = new_bn(), q = new_bn(), n = new_bn(), e = new_bn(), d = new_bn();
    auto p1 = new_bn(), q1 = new_bn(), phi = new_bn(), dp = new_bn(), dq = new_bn(),
         qinv = new_bn();
    require(BN_set_word(e.get(), 65537), "e");
    // Makes up to 100 tries. A try is dropped when the product misses the requested size, when p
    // equals q, or when e has no inverse modulo phi.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For 2048 bits both primes have 1024 bits; for 2049 bits p has 1025 bits and q has 1024.
        require(
            BN_generate_prime_ex2(p.get(), (bits + 1) / 2, 0, nullptr, nullptr, nullptr,
                                  ctx.get()) &&
                BN_generate_prime_ex2(q.get(), bits / 2, 0, nullptr, nullptr, nullptr, ctx.get()) &&
                BN_mul(n.get(), p.get(), q.get(), ctx.get()),
            "primes");
        if (BN_num_bits(n.get()) != bits || BN_cmp(p.get(), q.get()) == 0) continue;
        require(BN_sub(p1.get(), p.get(), BN_value_one()) &&
                    BN_sub(q1.get(), q.get(), BN_value_one()) &&
                    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()),
                "phi");
        // BN_mod_inverse fails when e shares a factor with (p-1)(q-1). No d exists then, so new
        // primes are drawn.
        if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) continue;
        // The CRT values are dp = d mod (p-1), dq = d mod (q-1) and qinv = q^-1 mod p.
        require(BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) &&
                    BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) &&
                    BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()),
                "crt");
        ossl::param_bld bld(OSSL_PARAM_BLD_new());
        // All eight numbers go into one parameter array, so the imported key carries its CRT
        // values as well as n, e and d.
        const std::pair<const char*, const BIGNUM*> values[] = {
            {OSSL_PKEY_PARAM_RSA_N, n.get()},
            {OSSL_PKEY_PARAM_RSA_E, e.get()},
            {OSSL_PKEY_PARAM_RSA_D, d.get()},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()}};
        for (const auto& [name, value] : values)
            require(OSSL_PARAM_BLD_push_BN(bld.get(), name, value), name);
        ossl::params params(OSSL_PARAM_BLD_to_param(bld.get()));
        ossl::pkey_ctx from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* key = nullptr;
        // EVP_PKEY_KEYPAIR imports both halves, so the key works for private and public operations
        // alike.
        require(params && from && EVP_PKEY_fromdata_init(from.get()) > 0 &&
                    EVP_PKEY_fromdata(from.get(), &key, EVP_PKEY_KEYPAIR, params.get()) > 0,
                "rsa fromdata");
        return ossl::pkey(key);
    }
    // Reached only after 100 dropped tries.
    throw std::runtime_error("no key of that size");
}

}  // namespace

ossl::pkey generate_rsa(int bits) {
    auto key = openssl_rsa_keygen(bits);
    // Keeps OpenSSL's key when its size in bits matches the request. Only otherwise is a key built
    // from primes drawn here.
    return EVP_PKEY_get_bits(key.get()) == bits ? std::move(key) : rsa_from_primes(bits);
}

ossl::pkey generate_ec(const std::string& curve) {
    // The curve name, such as "P-256", is passed to OpenSSL as the EC group name. A name OpenSSL
    // does not know gives null and throws.
    ossl::pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
    require(key != nullptr, "ec keygen");
    return key;
}

// Returns the named number as minimal big-endian bytes with no leading zeros; e = 65537 comes out
// as 0x01 0x00 0x01. An EC private scalar whose top byte is zero is therefore shorter than the
// curve size.
bytes bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    require(EVP_PKEY_get_bn_param(key, name, &raw) > 0, name);
    ossl::bignum bn(raw);
    bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// Returns fixed encoded parameters for each named curve. Any name the first four branches do not
// match gets the last encoding.
bytes ec_params_der(const std::string& curve) {
    if (curve == "P-192") return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
    if (curve == "P-224") return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21};
    if (curve == "P-256") return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    if (curve == "P-384") return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
}

// The first call asks only for the length. The second call fills a buffer of that length with
// OpenSSL's encoding of the public point.
bytes ec_public_point(const EVP_PKEY* key) {
    std::size_t len = 0;
    require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) > 0,
            "pub");
    bytes out(len);
    require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                            &len) > 0,
            "pub");
    return out;
}

// Item order is key type, label, id, subject, modulus, public exponent. Tests that alter a record
// use the key type as the first item and the public exponent as the last.
object_record rsa_public_record(const EVP_PKEY* key, std::uint16_t flags) {
    object_record record{
        object_kind::public_key, flags, {item(item_tag::key_type, {key_kind::rsa})}};
    add_naming_items(record);
    record.items.push_back(item(item_tag::modulus, bn_param(key, OSSL_PKEY_PARAM_RSA_N)));
    record.items.push_back(item(item_tag::public_exponent, bn_param(key, OSSL_PKEY_PARAM_RSA_E)));
    return record;
}

// Same as the public record plus the private exponent. With with_crt false it stops there;
// otherwise the two primes, the two CRT exponents and the coefficient follow.
object_record rsa_private_record(const EVP_PKEY* key, std::uint16_t flags, bool with_crt) {
    object_record record{
        object_kind::private_key, flags, {item(item_tag::key_type, {key_kind::rsa})}};
    add_naming_items(record);
    record.items.push_back(item(item_tag::modulus, bn_param(key, OSSL_PKEY_PARAM_RSA_N)));
    record.items.push_back(item(item_tag::public_exponent, bn_param(key, OSSL_PKEY_PARAM_RSA_E)));
    record.items.push_back(item(item_tag::private_exponent, bn_param(key, OSSL_PKEY_PARAM_RSA_D)));
    if (!with_crt) return record;
    record.items.push_back(item(item_tag::prime_1, bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1)));
    record.items.push_back(item(item_tag::prime_2, bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2)));
    record.items.push_back(
        item(item_tag::exponent_1, bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)));
    record.items.push_back(
        item(item_tag::exponent_2, bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)));
    record.items.push_back(
        item(item_tag::coefficient, bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)));
    return record;
}

// Key type, naming items, the curve parameters, then the encoded public point.
object_record ec_public_record(const EVP_PKEY* key, const std::string& curve, std::uint16_t flags) {
    object_record record{
        object_kind::public_key, flags, {item(item_tag::key_type, {key_kind::ec})}};
    add_naming_items(record);
    record.items.push_back(item(item_tag::ec_params, ec_params_der(curve)));
    record.items.push_back(item(item_tag::ec_point, ec_public_point(key)));
    return record;
}

// The private scalar is stored in the value item, after the curve parameters.
object_record ec_private_record(const EVP_PKEY* key, const std::string& curve,
                                std::uint16_t flags) {
    object_record record{
        object_kind::private_key, flags, {item(item_tag::key_type, {key_kind::ec})}};
    add_naming_items(record);
    record.items.push_back(item(item_tag::ec_params, ec_params_der(curve)));
    record.items.push_back(item(item_tag::value, bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY)));
    return record;
}

bytes openssl_rsa_public(const EVP_PKEY* key, const bytes& block) {
    // run_rsa needs a non-const pointer for EVP_PKEY_CTX_new_from_pkey; the public path only reads
    // the key.
    return run_rsa(const_cast<EVP_PKEY*>(key), true, block);
}

bytes openssl_rsa_private(EVP_PKEY* key, const bytes& block) { return run_rsa(key, false, block); }

// EVP verification takes DER, so the r-then-s signature is split, encoded with i2d_ECDSA_SIG and
// checked against the digest. The result is true only when EVP_PKEY_verify returns 1; a mismatch
// and an error both give false.
bool openssl_ecdsa_verify(EVP_PKEY* key, const bytes& digest, const bytes& r_s) {
    auto sig = split_signature(r_s);
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    // Holds the buffer that i2d allocated for the rest of the function.
    ossl::bytes owner(der);
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    require(der_len > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) > 0, "ecdsa verify");
    return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest.data(),
                           digest.size()) == 1;
}

// Signs the digest with OpenSSL and decodes the DER signature. It then writes r and s, each
// left-padded with zeros to width bytes, so the result is always 2 * width bytes; width 32 gives
// 64 bytes for P-256.
bytes openssl_ecdsa_sign(EVP_PKEY* key, const bytes& digest, std::size_t width) {
    ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t len = 0;
    // Called with a null buffer, EVP_PKEY_sign only reports the largest DER length, which sizes
    // the buffer for the real call.
    require(ctx && EVP_PKEY_sign_init(ctx.get()) > 0 &&
                EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) > 0,
            "ecdsa sign");
    bytes der(len);
    require(EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) > 0,
            "ecdsa sign");
    const unsigned char* p = der.data();
    ossl::ecdsa_sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    require(sig != nullptr, "ecdsa der");
    bytes out(2 * width);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), static_cast<int>(width));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + width, static_cast<int>(width));
    return out;
}

// Digests with the named algorithm into a buffer of the largest digest size, then shrinks it to
// the real length: "SHA256" gives 32 bytes and "SHA384" gives 48.
bytes sha(const std::string& name, const bytes& data) {
    bytes out(EVP_MAX_MD_SIZE);
    std::size_t len = 0;
    require(EVP_Q_digest(nullptr, name.c_str(), nullptr, data.data(), data.size(), out.data(),
                         &len) > 0,
            "digest");
    out.resize(len);
    return out;
}

// Reads two characters per byte, and a trailing odd character is ignored. A pair whose first
// character is not a hex digit makes std::stoi throw.
bytes from_hex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace kremu::test
