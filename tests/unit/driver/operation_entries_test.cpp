/*
 * Unit tests for the driver's digest, cipher, sign and verify entry points, each driven through an
 * operation_record that owns a fake context. Each fake records what it is fed and how often it is
 * called. The held template builds a record of a given kind around a fresh fake and keeps a raw
 * pointer to that fake, so a test can change its answers and read its counters after an entry
 * call. The tests pin down argument refusals, the length-query convention and that refused calls
 * never reach the context. A null output asks only for the size; a too-small buffer gets
 * CKR_BUFFER_TOO_SMALL plus the size.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/cipher_entries.h"
#include "driver/digest_entries.h"
#include "driver/signature_entries.h"
#include "mechanisms/operation_record.h"
#include "token/token_link.h"

namespace kr {
namespace {

using bytes = std::vector<std::uint8_t>;

// Contexts that record what the entries feed them.
struct fake_digest : digest_context {
    // Every byte given to update is appended here, and finalize clears it, so a digest reflects
    // only the bytes since the last finalize.
    bytes fed;
    int finals = 0;
    std::uint32_t digest_size() const override { return 4; }
    void update(const std::uint8_t* d, std::size_t n) override { fed.insert(fed.end(), d, d + n); }
    void finalize(std::uint8_t* out) override {
        ++finals;
        // The output encodes how many bytes were fed: after ten bytes out is {10, 11, 12, 13},
        // which lets a test read back exactly how much data reached the context.
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(fed.size() + i);
        fed.clear();
    }
};

struct fake_encryptor : encryptor_context {
    // bound is what output_length reports for any input, while produces is how many bytes a
    // successful encrypt writes. By default produces is smaller, so a test can see the written
    // length replace the announced bound.
    std::size_t bound = 16;
    std::size_t produces = 10;
    CK_RV result = CKR_OK;
    int calls = 0;
    // Holds the capacity encrypt was last handed, so a test can check that the caller's buffer
    // size is passed through rather than the bound.
    std::size_t seen_capacity = 0;
    std::size_t output_length(std::size_t) const override { return bound; }
    CK_RV encrypt(const std::uint8_t*, std::size_t, std::uint8_t* out, std::size_t capacity,
                  std::size_t* written) override {
        ++calls;
        seen_capacity = capacity;
        // A failing result returns before out or *written is touched.
        if (result != CKR_OK) return result;
        std::fill_n(out, produces, 0xCC);
        *written = produces;
        return CKR_OK;
    }
};

struct fake_decryptor : decryptor_context {
    int calls = 0;
    // Inputs longer than 16 bytes get 0, which the entries treat as out of range; any other input
    // gets 16 - 5 = 11.
    std::size_t output_length(std::size_t in) const override { return in > 16 ? 0 : 16 - 5; }
    CK_RV decrypt(const std::uint8_t*, std::size_t, std::uint8_t* out, std::size_t,
                  std::size_t* written) override {
        ++calls;
        // Always writes a single byte, so a successful decrypt reports length 1 even though 11 was
        // announced.
        out[0] = 0xDD;
        *written = 1;
        return CKR_OK;
    }
};

// multi gates multi-part use and max_data caps one-shot data length. announced is the length
// promised before signing, while signature is what is actually produced, so the two can be set to
// disagree.
struct fake_signer : signer_context {
    bool multi = true;
    std::size_t max_data = 100;
    std::size_t announced = 8;
    bytes signature = bytes(8, 0x51);
    CK_RV sign_result = CKR_OK;
    bytes fed;
    // Counts sign calls; sign answers sign_result whatever was fed.
    int signs = 0;
    bool supports_multi_part() const override { return multi; }
    bool accepts_data_length(std::size_t n) const override { return n <= max_data; }
    CK_RV update_result = CKR_OK;  // what update answers; data is kept only on CKR_OK
    CK_RV update(const std::uint8_t* d, std::size_t n) override {
        if (update_result == CKR_OK) fed.insert(fed.end(), d, d + n);
        return update_result;
    }
    CK_RV sign() override {
        ++signs;
        return sign_result;
    }
    std::size_t signature_length() const override { return announced; }
    // Taken from the real signature vector, so a 9-byte signature with announced left at 8 makes
    // produced exceed the promise.
    std::size_t produced_length() const override { return signature.size(); }
    void copy_signature(std::uint8_t* out) const override {
        std::copy(signature.begin(), signature.end(), out);
    }
};

struct fake_verifier : verifier_context {
    bool multi = true;
    std::size_t signature_size = 8;
    bytes fed;
    int verifies = 0;
    bool supports_multi_part() const override { return multi; }
    bool accepts_data_length(std::size_t n) const override { return n <= 100; }
    // Only a signature of exactly signature_size bytes passes, so 7 or 0 bytes is refused with the
    // default of 8.
    bool accepts_signature_length(std::size_t n) const override { return n == signature_size; }
    CK_RV update_result = CKR_OK;
    CK_RV update(const std::uint8_t* d, std::size_t n) override {
        if (update_result == CKR_OK) fed.insert(fed.end(), d, d + n);
        return update_result;
    }
    CK_RV verify(const std::uint8_t* s, std::size_t) override {
        ++verifies;
        // The outcome depends only on the first signature byte being 1; the length argument is
        // ignored.
        return s[0] == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
};

// Owns the record with destroy_operation as deleter. context points at the fake now owned by that
// record and is valid only while record is alive.
template <class Context>
struct held {
    std::unique_ptr<operation_record, void (*)(operation_record*)> record{nullptr,
                                                                          destroy_operation};
    Context* context = nullptr;

    explicit held(std::uint32_t kind) {
        auto owned = std::make_unique<Context>();
        // The raw pointer must be taken before the move, after which owned is empty.
        context = owned.get();
        // make_operation_record takes ownership of the fake context.
        record.reset(make_operation_record(kind, 0, std::move(owned)));
    }
    operation_record* get() { return record.get(); }
};

class OperationEntries : public ::testing::Test {
protected:
    token_link link;  // only tested for presence: the contexts carry their own
    bytes data = bytes(10, 0x42);
};

TEST_F(OperationEntries, PrologueRefusesWrongOperations) {
    held<fake_digest> digest(operation_digest);
    held<fake_signer> signer(operation_sign);
    CK_ULONG n = 4;
    CK_BYTE out[4];
    // A missing link is reported as CKR_TOKEN_NOT_PRESENT even though the record itself is valid.
    EXPECT_EQ(driver_digest(nullptr, digest.get(), nullptr, 0, out, &n), CKR_TOKEN_NOT_PRESENT);
    // A null record and a record of another kind both count as no operation in progress.
    EXPECT_EQ(driver_digest(&link, nullptr, nullptr, 0, out, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(driver_digest(&link, signer.get(), nullptr, 0, out, &n),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(driver_verify_final(&link, signer.get(), out, 4), CKR_OPERATION_NOT_INITIALIZED);
    // A record whose kind does not match its context is never driven.
    signer.get()->kind = operation_verify;
    EXPECT_EQ(driver_verify_final(&link, signer.get(), out, 4), CKR_OPERATION_NOT_INITIALIZED);
    // A sign record whose pointers are all null is refused the same way.
    operation_record empty{operation_sign, 0, nullptr, nullptr};
    EXPECT_EQ(driver_sign_final(&link, &empty, out, &n), CKR_OPERATION_NOT_INITIALIZED);
    // None of the refused calls reached the signer.
    EXPECT_EQ(signer.context->signs, 0);
}

TEST_F(OperationEntries, DigestLengthQueryFeedsNothing) {
    held<fake_digest> op(operation_digest);
    CK_BYTE out[8] = {};
    CK_ULONG n = 0;
    // A null output makes this a length query; n is set to the context's digest_size of 4.
    EXPECT_EQ(driver_digest(&link, op.get(), data.data(), data.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    n = 3;
    // n = 3 is one short: the size is written back and the context neither sees data nor
    // finalizes, so the caller can retry with the same operation.
    EXPECT_EQ(driver_digest(&link, op.get(), data.data(), data.size(), out, &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(op.context->fed.empty());
    EXPECT_EQ(op.context->finals, 0);
    n = 8;
    // With 8 bytes of room, n shrinks to the 4 written; out[0] is 10 from the fake's encoding, and
    // out[4] stays zero.
    EXPECT_EQ(driver_digest(&link, op.get(), data.data(), data.size(), out, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[0], 10);  // saw exactly the ten bytes once
    EXPECT_EQ(out[4], 0);

    // Null data with a nonzero length is refused even when only the length is asked for.
    EXPECT_EQ(driver_digest(&link, op.get(), nullptr, 5, nullptr, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_digest(&link, op.get(), nullptr, 0, out, &n), CKR_OK);  // the empty message
    // A null length pointer is refused for any output.
    EXPECT_EQ(driver_digest(&link, op.get(), nullptr, 0, out, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(OperationEntries, DigestInParts) {
    held<fake_digest> op(operation_digest);
    // Digest parts of zero length are refused as CKR_ARGUMENTS_BAD, unlike the cipher and
    // signature entries, which use data-length codes.
    EXPECT_EQ(driver_digest_update(&link, op.get(), data.data(), 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_digest_update(&link, op.get(), nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_digest_update(&link, op.get(), data.data(), 3), CKR_OK);
    EXPECT_EQ(driver_digest_update(&link, op.get(), data.data(), 4), CKR_OK);
    CK_BYTE out[4];
    CK_ULONG n = 2;
    // The too-small final keeps the fed parts, so the retry below still digests 3 + 4 = 7 bytes.
    EXPECT_EQ(driver_digest_final(&link, op.get(), out, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(driver_digest_final(&link, op.get(), out, &n), CKR_OK);
    EXPECT_EQ(out[0], 7);
}

TEST_F(OperationEntries, EncryptPassesTheCallersCapacity) {
    held<fake_encryptor> op(operation_encrypt);
    bytes out(32, 0);
    CK_ULONG n = 0;
    // The query reports the context's bound of 16 without calling encrypt.
    EXPECT_EQ(driver_encrypt(&link, op.get(), data.data(), data.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 16u);
    n = 15;
    EXPECT_EQ(driver_encrypt(&link, op.get(), data.data(), data.size(), out.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(op.context->calls, 0);
    n = 32;
    // With 32 bytes of room, encrypt sees capacity 32 and n becomes the 10 written, not the bound.
    EXPECT_EQ(driver_encrypt(&link, op.get(), data.data(), data.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(op.context->seen_capacity, 32u);
    EXPECT_EQ(n, 10u);

    // A context failure is passed through unchanged.
    op.context->result = CKR_DATA_LEN_RANGE;
    n = 16;
    EXPECT_EQ(driver_encrypt(&link, op.get(), data.data(), data.size(), out.data(), &n),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(n, 16u);  // the bound stays

    // Null data with length 3 is CKR_DATA_INVALID here, where the digest entry answered
    // CKR_ARGUMENTS_BAD.
    EXPECT_EQ(driver_encrypt(&link, op.get(), nullptr, 3, out.data(), &n), CKR_DATA_INVALID);
    EXPECT_EQ(driver_encrypt(&link, op.get(), data.data(), 3, out.data(), nullptr),
              CKR_ARGUMENTS_BAD);
    // With a bound of 0, even an empty message is refused as out of range.
    op.context->bound = 0;
    EXPECT_EQ(driver_encrypt(&link, op.get(), nullptr, 0, out.data(), &n), CKR_DATA_LEN_RANGE);
}

TEST_F(OperationEntries, DecryptRefusalsAndSizes) {
    held<fake_decryptor> op(operation_decrypt);
    bytes out(16, 0);
    CK_ULONG n = 0;
    // Decrypt refusals use the encrypted-data codes: zero length is out of range and null input is
    // invalid.
    EXPECT_EQ(driver_decrypt(&link, op.get(), data.data(), 0, out.data(), &n),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(driver_decrypt(&link, op.get(), nullptr, 4, out.data(), &n),
              CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(driver_decrypt(&link, op.get(), data.data(), 4, out.data(), nullptr),
              CKR_ARGUMENTS_BAD);
    bytes long_input(17, 1);
    // 17 bytes makes output_length answer 0, which is refused as out of range.
    EXPECT_EQ(driver_decrypt(&link, op.get(), long_input.data(), 17, out.data(), &n),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    // For 10 bytes the query reports 11 from the fake's 16 - 5.
    EXPECT_EQ(driver_decrypt(&link, op.get(), data.data(), 10, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 11u);
    // The real call reports the single byte written; only this call reached the context.
    EXPECT_EQ(driver_decrypt(&link, op.get(), data.data(), 10, out.data(), &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(op.context->calls, 1);
}

TEST_F(OperationEntries, SingleUseCiphersRefuseParts) {
    held<fake_encryptor> enc(operation_encrypt);
    held<fake_decryptor> dec(operation_decrypt);
    CK_BYTE out[4];
    CK_ULONG n = 4;
    // Update and final on these ciphers run the usual argument checks first, each with its own
    // code, then answer CKR_FUNCTION_FAILED.
    EXPECT_EQ(driver_encrypt_update(&link, enc.get(), data.data(), 0, out, &n), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(driver_encrypt_update(&link, enc.get(), nullptr, 1, out, &n), CKR_DATA_INVALID);
    EXPECT_EQ(driver_encrypt_update(&link, enc.get(), data.data(), 1, out, nullptr),
              CKR_ARGUMENTS_BAD);
    // A length query on an update is refused as well.
    EXPECT_EQ(driver_encrypt_update(&link, enc.get(), data.data(), 1, nullptr, &n),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(driver_encrypt_final(&link, enc.get(), out, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_encrypt_final(&link, enc.get(), out, &n), CKR_FUNCTION_FAILED);
    EXPECT_EQ(driver_decrypt_update(&link, dec.get(), data.data(), 0, out, &n),
              CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(driver_decrypt_update(&link, dec.get(), nullptr, 1, out, &n),
              CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(driver_decrypt_update(&link, dec.get(), data.data(), 1, out, &n),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(driver_decrypt_final(&link, dec.get(), out, &n), CKR_FUNCTION_FAILED);
    // None of these calls reached either context.
    EXPECT_EQ(enc.context->calls + dec.context->calls, 0);
}

TEST_F(OperationEntries, SignLengthQueryFeedsNothing) {
    held<fake_signer> op(operation_sign);
    bytes out(8, 0);
    CK_ULONG n = 0;
    // The query reports the announced length of 8 and feeds nothing.
    EXPECT_EQ(driver_sign(&link, op.get(), data.data(), data.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 8u);
    n = 7;
    EXPECT_EQ(driver_sign(&link, op.get(), data.data(), data.size(), out.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 8u);
    EXPECT_TRUE(op.context->fed.empty());
    EXPECT_EQ(op.context->signs, 0);
    n = 8;
    // With room, the whole message is passed to the signer's update and the produced signature is
    // copied out.
    EXPECT_EQ(driver_sign(&link, op.get(), data.data(), data.size(), out.data(), &n), CKR_OK);
    EXPECT_EQ(op.context->fed, data);
    EXPECT_EQ(out, bytes(8, 0x51));

    // Zero length, null data with a length, and 101 bytes over max_data of 100 are each refused
    // even as a length query.
    struct {
        const CK_BYTE* p;
        CK_ULONG len;
        CK_RV rv;
    } refusals[] = {{data.data(), 0, CKR_DATA_LEN_RANGE},
                    {nullptr, 4, CKR_DATA_INVALID},
                    {data.data(), 101, CKR_DATA_LEN_RANGE}};
    for (const auto& r : refusals) {
        n = 0;
        EXPECT_EQ(driver_sign(&link, op.get(), const_cast<CK_BYTE*>(r.p), r.len, nullptr, &n),
                  r.rv);
    }
    // A null length pointer is refused.
    EXPECT_EQ(driver_sign(&link, op.get(), data.data(), 4, out.data(), nullptr), CKR_ARGUMENTS_BAD);
}

// The token's signature may never be copied past the caller's buffer.
TEST_F(OperationEntries, OverlongSignaturesAreNotCopied) {
    held<fake_signer> op(operation_sign);
    op.context->signature = bytes(9, 0x77);  // one byte more than announced
    bytes out(8, 0);
    CK_ULONG n = 8;
    // The 9 produced bytes do not fit the caller's 8, so the call fails with CKR_DEVICE_ERROR,
    // leaving out and n as they were.
    EXPECT_EQ(driver_sign(&link, op.get(), data.data(), data.size(), out.data(), &n),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(out, bytes(8, 0));
    EXPECT_EQ(n, 8u);
    bytes roomy(9, 0);
    n = 9;  // a caller buffer that happens to hold it is fine
    // The same operation can still finish through sign_final, and n becomes the 9 produced.
    EXPECT_EQ(driver_sign_final(&link, op.get(), roomy.data(), &n), CKR_OK);
    EXPECT_EQ(n, 9u);
}

TEST_F(OperationEntries, SignFailureLeavesTheCallersLength) {
    held<fake_signer> op(operation_sign);
    // The signer's own error is returned, and n keeps the caller's 20.
    op.context->sign_result = CKR_KEY_HANDLE_INVALID;
    bytes out(20, 0);
    CK_ULONG n = 20;
    EXPECT_EQ(driver_sign_final(&link, op.get(), out.data(), &n), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(n, 20u);
}

TEST_F(OperationEntries, SignAndVerifyInParts) {
    held<fake_signer> signer(operation_sign);
    // Sign parts use the data-length and data-invalid codes.
    EXPECT_EQ(driver_sign_update(&link, signer.get(), data.data(), 0), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(driver_sign_update(&link, signer.get(), nullptr, 2), CKR_DATA_INVALID);
    bytes large(200, 0x24);
    EXPECT_EQ(driver_sign_update(&link, signer.get(), large.data(), large.size()),
              CKR_OK);  // parts are not limited
    // A context without multi-part support refuses updates with CKR_FUNCTION_FAILED.
    signer.context->multi = false;
    EXPECT_EQ(driver_sign_update(&link, signer.get(), data.data(), 2), CKR_FUNCTION_FAILED);

    held<fake_verifier> verifier(operation_verify);
    EXPECT_EQ(driver_verify_update(&link, verifier.get(), data.data(), 3), CKR_OK);
    CK_BYTE good[3] = {1, 0, 0}, bad[8] = {0};
    EXPECT_EQ(driver_verify_final(&link, verifier.get(), good, 3), CKR_OK);  // no length test here
    // A zero-length signature is still refused, and a null one is CKR_SIGNATURE_INVALID.
    EXPECT_EQ(driver_verify_final(&link, verifier.get(), good, 0), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(driver_verify_final(&link, verifier.get(), nullptr, 3), CKR_SIGNATURE_INVALID);
    verifier.context->multi = false;
    EXPECT_EQ(driver_verify_update(&link, verifier.get(), data.data(), 3), CKR_FUNCTION_FAILED);
    // One-shot verify still runs when parts are not supported; bad starts with 0, so the context
    // answers invalid.
    EXPECT_EQ(driver_verify(&link, verifier.get(), data.data(), 3, bad, 8), CKR_SIGNATURE_INVALID);
}

// A part the context refuses (raw RSA past k in total) is answered with the
// context's code, so the application learns it at the update.
TEST_F(OperationEntries, APartTheContextRefusesIsReported) {
    held<fake_signer> signer(operation_sign);
    // The refused part must not be kept, which fed being empty confirms.
    signer.context->update_result = CKR_DATA_LEN_RANGE;
    EXPECT_EQ(driver_sign_update(&link, signer.get(), data.data(), data.size()),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(signer.context->fed.empty());
    held<fake_verifier> verifier(operation_verify);
    verifier.context->update_result = CKR_DATA_LEN_RANGE;
    EXPECT_EQ(driver_verify_update(&link, verifier.get(), data.data(), data.size()),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(verifier.context->fed.empty());
}

TEST_F(OperationEntries, VerifyChecksBeforeTheToken) {
    held<fake_verifier> op(operation_verify);
    // sig starts with 1, so it verifies once every check passes.
    CK_BYTE sig[8] = {1};
    struct {
        CK_BYTE* d;
        CK_ULONG dl;
        CK_BYTE* s;
        CK_ULONG sl;
        CK_RV rv;
    } cases[] = {
        {data.data(), 0, sig, 8, CKR_DATA_LEN_RANGE},
        {nullptr, 3, sig, 8, CKR_DATA_INVALID},
        {data.data(), 3, sig, 0, CKR_SIGNATURE_LEN_RANGE},
        {data.data(), 3, nullptr, 8, CKR_SIGNATURE_INVALID},
        {data.data(), 101, sig, 8, CKR_DATA_LEN_RANGE},
        {data.data(), 3, sig, 7, CKR_SIGNATURE_LEN_RANGE},
    };
    // Each case breaks one rule in data or signature length or pointer, including 101 bytes of
    // data and a 7-byte signature.
    for (const auto& c : cases)
        EXPECT_EQ(driver_verify(&link, op.get(), c.d, c.dl, c.s, c.sl), c.rv);
    // The checks all happen before the context is fed or asked to verify.
    EXPECT_EQ(op.context->verifies, 0);
    EXPECT_TRUE(op.context->fed.empty());
    // The successful call feeds the 3 data bytes through update before verifying.
    EXPECT_EQ(driver_verify(&link, op.get(), data.data(), 3, sig, 8), CKR_OK);
    EXPECT_EQ(op.context->fed.size(), 3u);
}

}  // namespace
}  // namespace kr
