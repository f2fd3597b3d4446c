// SHA-1 and SHA-2 digests against FIPS 180-4 examples and the NIST CAVP
// byte-oriented message files.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <string>

#include "mechanisms/context_factories.h"
#include "mechanisms/cpp_digest_transformer.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using test::hex;
using test::to_hex;

// Runs one update over the whole input and finalizes into a buffer of digest_size bytes; the hex
// string makes failures readable.
template <class H>
std::string digest_of(const byte_buffer& data) {
    cpp_digest_transformer<H> context;
    context.update(data.data(), data.size());
    byte_buffer out(context.digest_size());
    context.finalize(out.data());
    return to_hex(out);
}

// The bytes of the string, without its terminator.
byte_buffer text(const std::string& s) { return byte_buffer(s.begin(), s.end()); }

// 56 bytes with the 0x80 byte and 8 length bytes no longer fit one 64-byte block, so SHA-1 and
// SHA-256 run over two.
const std::string two_block_short = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes play the same role for the 128-byte blocks of SHA-384 and SHA-512, which append a
// 16-byte length.
const std::string two_block_long =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";

TEST(digest, fips_180_4_examples) {
    EXPECT_EQ(digest_of<CryptoPP::SHA1>(text("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digest_of<CryptoPP::SHA1>(text(two_block_short)),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(digest_of<CryptoPP::SHA256>(text("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of<CryptoPP::SHA256>(text(two_block_short)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(
        digest_of<CryptoPP::SHA384>(text("abc")),
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
        "a134c825a7");
    EXPECT_EQ(
        digest_of<CryptoPP::SHA384>(text(two_block_long)),
        "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9"
        "fa91746039");
    EXPECT_EQ(
        digest_of<CryptoPP::SHA512>(text("abc")),
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
        "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(
        digest_of<CryptoPP::SHA512>(text(two_block_long)),
        "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99"
        "dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

// Only the padding block is hashed.
TEST(digest, empty_message) {
    EXPECT_EQ(digest_of<CryptoPP::SHA1>({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(digest_of<CryptoPP::SHA256>({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(
        digest_of<CryptoPP::SHA384>({}),
        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2"
        "f14898b95b");
    EXPECT_EQ(
        digest_of<CryptoPP::SHA512>({}),
        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318"
        "d2877eec2f63b931bd47417a81a538327af927da3e");
}

// One million 'a', fed in parts whose sizes are odd and never line up with
// the hash block.
template <class H>
std::string million_a_in_odd_parts() {
    // Part sizes stay between 1 and 4099, since each is (part * 7 + 3) % 4099 + 1: 1, 11, 81, 571,
    // 4001 and so on.
    const byte_buffer data(1000000, 'a');
    cpp_digest_transformer<H> context;
    std::size_t done = 0;
    for (std::size_t part = 1; done < data.size(); part = (part * 7 + 3) % 4099 + 1) {
        // The last part is cut to what remains.
        const std::size_t n = std::min(part, data.size() - done);
        context.update(data.data() + done, n);
        done += n;
    }
    byte_buffer out(context.digest_size());
    context.finalize(out.data());
    return to_hex(out);
}

TEST(digest, million_a_in_odd_sized_parts) {
    EXPECT_EQ(million_a_in_odd_parts<CryptoPP::SHA1>(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(million_a_in_odd_parts<CryptoPP::SHA256>(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(
        million_a_in_odd_parts<CryptoPP::SHA384>(),
        "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97dd"
        "d87f3d8985");
    EXPECT_EQ(
        million_a_in_odd_parts<CryptoPP::SHA512>(),
        "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb043"
        "2ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(digest, one_mebibyte_in_parts_equals_one_piece) {
    byte_buffer data(1 << 20);
    // Each byte is i * 131 + 7 cut to 8 bits; as 131 is odd the pattern repeats only every 256
    // bytes, longer than a 64-byte block.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    cpp_digest_transformer<CryptoPP::SHA256> whole, parts;
    whole.update(data.data(), data.size());
    // Parts are 3, 5, 7 and so on, growing by 2, so their edges fall at many offsets within the
    // block; done advancing past the end on the cut last part only ends the loop.
    for (std::size_t done = 0, part = 3; done < data.size(); done += part, part += 2)
        parts.update(data.data() + done, std::min(part, data.size() - done));
    byte_buffer a(32), b(32);
    whole.finalize(a.data());
    parts.finalize(b.data());
    EXPECT_EQ(a, b);
}

// finalize leaves the context empty, so the second call hashes nothing and yields the
// empty-message SHA-256.
TEST(digest, finalize_restarts_the_hash) {
    cpp_digest_transformer<CryptoPP::SHA256> context;
    const byte_buffer abc = text("abc");
    context.update(abc.data(), abc.size());
    byte_buffer first(32), second(32);
    context.finalize(first.data());
    context.finalize(second.data());
    EXPECT_EQ(to_hex(first), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(second), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every message of the CAVP short and long message files (lengths in bits;
// only whole bytes occur in the byte-oriented files).
template <class H>
void check_cavp_file(const std::string& path) {
    const auto entries = test::read_rsp(path);
    ASSERT_FALSE(entries.empty()) << path;
    std::size_t bits = 0, checked = 0;
    byte_buffer message;
    for (const auto& [name, value] : entries) {
        if (name == "Len") bits = std::stoul(value);
        // A Len 0 entry still has a Msg line that is not part of the message, so an empty buffer
        // is used.
        if (name == "Msg") message = bits == 0 ? byte_buffer{} : hex(value);
        if (name == "MD") {
            // MD is parsed and printed again so that letter case in the file does not matter.
            EXPECT_EQ(digest_of<H>(message), to_hex(hex(value))) << path << " len " << bits;
            ++checked;
        }
    }
    // More than 10 digests guard against an empty or misread file; the assertion above already
    // catches one with no entries.
    EXPECT_GT(checked, 10u);
}

TEST(digest, nist_cavp_message_files) {
    const std::string root = test::vectors_root + "hashes/";
    check_cavp_file<CryptoPP::SHA1>(root + "SHA1/SHA1ShortMsg.rsp");
    check_cavp_file<CryptoPP::SHA1>(root + "SHA1/SHA1LongMsg.rsp");
    check_cavp_file<CryptoPP::SHA256>(root + "SHA2/SHA256ShortMsg.rsp");
    check_cavp_file<CryptoPP::SHA256>(root + "SHA2/SHA256LongMsg.rsp");
    check_cavp_file<CryptoPP::SHA384>(root + "SHA2/SHA384ShortMsg.rsp");
    check_cavp_file<CryptoPP::SHA384>(root + "SHA2/SHA384LongMsg.rsp");
    check_cavp_file<CryptoPP::SHA512>(root + "SHA2/SHA512ShortMsg.rsp");
    check_cavp_file<CryptoPP::SHA512>(root + "SHA2/SHA512LongMsg.rsp");
}

// The digest factory needs no token: any link pointer stands for an open one.
token_link* const some_link = reinterpret_cast<token_link*>(0x1);

// Each digest mechanism yields an operation record of kind 0 that keeps the mechanism and whose
// context is a digest_context with the hash's output size; destroy_operation frees it.
TEST(digest_factory, builds_each_digest_and_refuses_the_rest) {
    struct row {
        CK_MECHANISM_TYPE type;
        std::uint32_t size;
    };
    for (const row r :
         {row{CKM_SHA_1, 20}, row{CKM_SHA256, 32}, row{CKM_SHA384, 48}, row{CKM_SHA512, 64}}) {
        CK_MECHANISM mechanism{r.type, nullptr, 0};
        operation_record* record = nullptr;
        ASSERT_EQ(driver_digest_init(some_link, &mechanism, &record), CKR_OK);
        EXPECT_EQ(record->kind, 0u);
        EXPECT_EQ(record->mechanism, r.type);
        EXPECT_EQ(static_cast<digest_context*>(record->context)->digest_size(), r.size);
        destroy_operation(record);
    }
    // SHA-224, a raw RSA mechanism and a hash-then-sign mechanism are refused with
    // CKR_MECHANISM_INVALID, and the record pointer stays null.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_SHA224, CKM_SHA256_RSA_PKCS}) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        operation_record* record = nullptr;
        EXPECT_EQ(driver_digest_init(some_link, &mechanism, &record), CKR_MECHANISM_INVALID);
        EXPECT_EQ(record, nullptr);
    }
}

TEST(digest_factory, argument_checks) {
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    operation_record* record = nullptr;
    // The link is checked first: with everything null the answer is CKR_TOKEN_NOT_PRESENT, not
    // CKR_ARGUMENTS_BAD.
    EXPECT_EQ(driver_digest_init(nullptr, nullptr, nullptr), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_digest_init(some_link, nullptr, &record), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_digest_init(some_link, &mechanism, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace kr
