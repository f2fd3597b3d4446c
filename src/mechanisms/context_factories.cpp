/*
 * Turns a mechanism and, except for digests, a key handle into an operation record that owns a
 * newly built mechanism context. Each key entry runs start_key_operation. First, check_key
 * validates the mechanism, the handle and the token's key information in a fixed order and fills a
 * key_request. Next, a per-operation builder picks the concrete context class from the mechanism,
 * parsing OAEP or PSS parameters where needed, and hand_out wraps the result. make_for_hash maps
 * the four SHA mechanisms to Crypto++ hash types for every hash-templated context. Each public
 * entry runs its work inside guarded with its own fallback result.
 */
#include "context_factories.h"

#include <cstddef>
#include <limits>
#include <memory>

#include "common/entry_guard.h"
#include "cpp_digest_transformer.h"
#include "key_mechanism_rules.h"
#include "mechanism_table.h"
#include "mgf1_factory.h"
#include "pkcs1_block.h"
#include "pkcs1_v15_signer_context.h"
#include "pkcs1_v15_transform_signer_context.h"
#include "pkcs1_v15_transform_verifyer_context.h"
#include "pkcs1_v15_verifyer_context.h"
#include "raw_signer_context.h"
#include "raw_verifyer_context.h"
#include "rsa_modulus.h"
#include "rsa_oaep_decryptor_context.h"
#include "rsa_oaep_encryptor_context.h"
#include "rsa_pkcs_decryptor_context.h"
#include "rsa_pkcs_encryptor_context.h"
#include "rsa_pss_signer_context.h"
#include "rsa_pss_verifyer_context.h"
#include "rsa_raw_decryptor_context.h"
#include "rsa_raw_encryptor_context.h"
#include "status_table.h"
#include "token/object_record.h"
#include "token/token_link.h"
#include "transform_signer_context.h"
#include "transform_verifier_context.h"

namespace kr {

namespace {

using context_ptr = std::unique_ptr<context_base>;

// Handles run from 1 to 0x10000 and become token key ids 0 to 0xFFFF through key - 1 in check_key.
constexpr CK_OBJECT_HANDLE max_key_handle = 0x10000;
// Largest label the SHA-1 input limit leaves room for.
constexpr CK_ULONG sha1_label_limit = 0x0FFFFFFFFFFFFFFFULL;
// No object, a label included, is longer than PTRDIFF_MAX bytes.
constexpr CK_ULONG largest_label =
    static_cast<CK_ULONG>(std::numeric_limits<std::ptrdiff_t>::max());

// Builds Context<H> for the hash mechanism that names H; NULL for any other.
template <template <class> class Context, class... Args>
context_ptr make_for_hash(CK_MECHANISM_TYPE hash, Args&&... args) {
    // A type outside these four gives nullptr; hand_out then reports CKR_MECHANISM_INVALID, so no
    // builder has to check the hash itself.
    switch (hash) {
        case CKM_SHA_1:
            return std::make_unique<Context<CryptoPP::SHA1>>(std::forward<Args>(args)...);
        case CKM_SHA256:
            return std::make_unique<Context<CryptoPP::SHA256>>(std::forward<Args>(args)...);
        case CKM_SHA384:
            return std::make_unique<Context<CryptoPP::SHA384>>(std::forward<Args>(args)...);
        case CKM_SHA512:
            return std::make_unique<Context<CryptoPP::SHA512>>(std::forward<Args>(args)...);
        default: return nullptr;
    }
}

// Lists exactly the hashes make_for_hash can build, so a type accepted here always yields a
// context.
bool is_digest_mechanism(CK_MECHANISM_TYPE type) {
    return type == CKM_SHA_1 || type == CKM_SHA256 || type == CKM_SHA384 || type == CKM_SHA512;
}

// The hash a hash-then-sign mechanism uses; 0 for the others.
CK_MECHANISM_TYPE hash_of(CK_MECHANISM_TYPE mechanism) {
    // Only the hash-then-sign forms map to a hash; the 0 answer for the rest matches no case in
    // make_for_hash and so ends as a null context.
    switch (mechanism) {
        case CKM_SHA1_RSA_PKCS:
        case CKM_SHA1_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA1: return CKM_SHA_1;
        case CKM_SHA256_RSA_PKCS:
        case CKM_SHA256_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA256: return CKM_SHA256;
        case CKM_SHA384_RSA_PKCS:
        case CKM_SHA384_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA384: return CKM_SHA384;
        case CKM_SHA512_RSA_PKCS:
        case CKM_SHA512_RSA_PKCS_PSS:
        case CKM_ECDSA_SHA512: return CKM_SHA512;
        default: return 0;
    }
}

// What the context builders learn at the start of a key operation.
struct key_request {
    token_link* link;
    const CK_MECHANISM* mechanism;
    // Handle minus one, e.g. handle 1 is token key 0.
    std::uint32_t key_id;
    // Filled by get_key_info; key_size is passed on to every context as its length (k for RSA, the
    // key length for EC).
    key_info info;
};

// The parts of key_accepts, each with its own answer and in this order:
// mechanism table, handle range, key information, usage bit, key type.
CK_RV check_key(token_link* link, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                const key_operation& operation, key_request& request) {
    // The mechanism is checked before the handle, so an unknown mechanism is reported even with a
    // bad handle.
    const mechanism_row* row = find_mechanism(mechanism->mechanism);
    if (row == nullptr || !mechanism_serves(*row, operation)) return CKR_MECHANISM_INVALID;
    // Handle 0 is refused, and the upper bound keeps key - 1 within 16 bits before it is narrowed
    // to uint32_t.
    if (key == 0 || key > max_key_handle) return CKR_KEY_HANDLE_INVALID;
    // info starts zeroed and is written only by the device query that follows.
    request = {link, mechanism, static_cast<std::uint32_t>(key - 1), {}};
    const command_status status =
        link->get_key_info(link->session_id, request.key_id, request.info);
    // A device that did not answer has said nothing about the key.
    if (status != command_result::ok)
        return is_device_failure(status) ? CKR_DEVICE_ERROR : CKR_KEY_HANDLE_INVALID;
    // Usage is checked before type, so a key lacking both the usage bit and the right type gives
    // CKR_KEY_FUNCTION_NOT_PERMITTED.
    if (!key_permits(request.info.flags, operation)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!mechanism_fits_key(*row, request.info.key_type)) return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

// --- OAEP ---

struct oaep_choice {
    // Stays 0 until parsing succeeds, then holds one of the four SHA mechanisms.
    CK_MECHANISM_TYPE hash = 0;
    std::unique_ptr<MGF1_base> mgf;
    // Left empty when the label length is 0, whatever pSourceData points to.
    byte_buffer label;
};

CK_RV parse_oaep_parameters(const CK_MECHANISM* mechanism, oaep_choice& choice) {
    // The parameter block must have exactly the size of the standard structure before it is cast
    // and read.
    if (mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    const auto* params = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mechanism->pParameter);
    // Only a label supplied directly as data is accepted.
    if (params->source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
    // An MGF that make_mgf1 cannot build gives a null pointer and is refused here.
    choice.mgf = make_mgf1(params->mgf);
    if (!choice.mgf) return CKR_MECHANISM_PARAM_INVALID;
    if (params->hashAlg == CKM_SHA_1 && params->ulSourceDataLen > sha1_label_limit)
        return CKR_MECHANISM_PARAM_INVALID;
    if (!is_digest_mechanism(params->hashAlg)) return CKR_MECHANISM_PARAM_INVALID;
    // A label that cannot be read is refused rather than read or ignored,
    // and so is an impossible length, before any arithmetic on it.
    if (params->pSourceData == nullptr && params->ulSourceDataLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    if (params->ulSourceDataLen > largest_label) return CKR_MECHANISM_PARAM_INVALID;
    choice.hash = params->hashAlg;
    const auto* label = static_cast<const std::uint8_t*>(params->pSourceData);
    if (params->ulSourceDataLen != 0) choice.label.assign(label, label + params->ulSourceDataLen);
    return CKR_OK;
}

template <template <class> class Context>
CK_RV build_oaep(const key_request& request, context_ptr& context) {
    // Parsing fails before any context is built, so nothing is allocated on a parameter error.
    oaep_choice choice;
    const CK_RV rv = parse_oaep_parameters(request.mechanism, choice);
    if (rv != CKR_OK) return rv;
    // Ownership of the MGF and the label passes into the context, and key_size is widened to 64
    // bits as the modulus length.
    context = make_for_hash<Context>(choice.hash, request.link, request.key_id,
                                     std::uint64_t{request.info.key_size}, std::move(choice.mgf),
                                     std::move(choice.label));
    return CKR_OK;
}

// --- PSS ---

struct pss_choice {
    CK_MECHANISM_TYPE hash = 0;
    std::unique_ptr<MGF1_base> mgf;
    // Bit length of the modulus read from the token, not the byte count in key_size.
    std::uint64_t mod_bits = 0;
    std::uint64_t s_len = 0;
    // 1 for the hashing forms (CKM_SHAx_RSA_PKCS_PSS), 0 for CKM_RSA_PKCS_PSS, as set by
    // parse_pss_parameters.
    std::uint8_t hash_input = 0;
};

bool is_pss_mechanism(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS_PSS || type == CKM_SHA1_RSA_PKCS_PSS ||
           type == CKM_SHA256_RSA_PKCS_PSS || type == CKM_SHA384_RSA_PKCS_PSS ||
           type == CKM_SHA512_RSA_PKCS_PSS;
}

CK_RV parse_pss_parameters(const key_request& request, pss_choice& choice) {
    const CK_MECHANISM* mechanism = request.mechanism;
    if (mechanism->pParameter == nullptr ||
        mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    const auto* params = static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mechanism->pParameter);
    {
        // The modulus is read from the token before the MGF and hash are checked, so a read
        // failure is reported ahead of any parameter error. Only its bit length outlives this
        // block.
        byte_buffer modulus;
        if (CK_RV rv = read_rsa_modulus(request.link, request.key_id, modulus); rv != CKR_OK)
            return rv;
        choice.mod_bits = modulus_bit_length(modulus);
        // A modulus whose bit length comes out as 0 is reported as a bad key handle.
        if (choice.mod_bits == 0) return CKR_KEY_HANDLE_INVALID;
    }
    choice.mgf = make_mgf1(params->mgf);
    if (!choice.mgf) return CKR_MECHANISM_PARAM_INVALID;
    // CKM_RSA_PKCS_PSS takes any of the four hashes. Each hashing form requires hashAlg to equal
    // its own hash, so CKM_SHA256_RSA_PKCS_PSS with hashAlg CKM_SHA384 is refused.
    const bool any_hash = mechanism->mechanism == CKM_RSA_PKCS_PSS;
    const bool hash_ok = any_hash ? is_digest_mechanism(params->hashAlg)
                                  : params->hashAlg == hash_of(mechanism->mechanism);
    if (!hash_ok) return CKR_MECHANISM_PARAM_INVALID;
    choice.hash = params->hashAlg;
    choice.s_len = params->sLen;
    choice.hash_input = any_hash ? 0 : 1;
    return CKR_OK;
}

template <template <class> class Context>
CK_RV build_pss(const key_request& request, context_ptr& context) {
    pss_choice choice;
    const CK_RV rv = parse_pss_parameters(request, choice);
    if (rv != CKR_OK) return rv;
    context = make_for_hash<Context>(choice.hash, request.link, request.key_id, choice.mod_bits,
                                     choice.s_len, choice.hash_input, std::move(choice.mgf));
    return CKR_OK;
}

// --- builders per operation ---

// Encryption and decryption come in the same three forms: CKM_RSA_X_509,
// CKM_RSA_PKCS and CKM_RSA_PKCS_OAEP.
template <class Raw, class Pkcs, template <class> class Oaep>
CK_RV build_cipher(const key_request& request, context_ptr& context) {
    // key_size is the modulus length k handed to each cipher context.
    const std::uint64_t k = request.info.key_size;
    switch (request.mechanism->mechanism) {
        case CKM_RSA_X_509:
            context = std::make_unique<Raw>(request.link, request.key_id, k);
            return CKR_OK;
        case CKM_RSA_PKCS:
            context = std::make_unique<Pkcs>(request.link, request.key_id, k);
            return CKR_OK;
        case CKM_RSA_PKCS_OAEP: return build_oaep<Oaep>(request, context);
        // Any other mechanism that passed the table check for this operation ends here.
        default: return CKR_MECHANISM_INVALID;
    }
}

CK_RV build_encryptor(const key_request& request, context_ptr& context) {
    return build_cipher<RSA_raw_encryptor_context, RSA_pkcs_encryptor_context,
                        RSA_OAEP_encryptor_context>(request, context);
}

CK_RV build_decryptor(const key_request& request, context_ptr& context) {
    return build_cipher<RSA_raw_decryptor_context, RSA_pkcs_decryptor_context,
                        RSA_OAEP_decryptor_context>(request, context);
}

// A modulus shorter than the type-1 framing cannot carry any block.
template <class Context>
CK_RV build_pkcs1_v15(const key_request& request, context_ptr& context) {
    const std::uint64_t k = request.info.key_size;
    // The size check comes before construction, so an undersized key leaves nothing allocated.
    if (k < pkcs1_overhead) return CKR_KEY_SIZE_RANGE;
    context = std::make_unique<Context>(request.link, request.key_id, k);
    return CKR_OK;
}

CK_RV build_rsa_signer(const key_request& request, context_ptr& context) {
    const CK_MECHANISM_TYPE type = request.mechanism->mechanism;
    const std::uint64_t k = request.info.key_size;
    // PSS is tested first because its hashing forms would otherwise fall to the final branch and
    // be built as PKCS#1 v1.5 contexts.
    if (is_pss_mechanism(type)) return build_pss<RSA_PSS_signer_context>(request, context);
    // CKM_RSA_X_509 gets a raw signer given k for both of its lengths. Every remaining RSA
    // mechanism is treated as hash-then-sign PKCS#1 v1.5, with the hash taken from hash_of.
    if (type == CKM_RSA_X_509)
        context = std::make_unique<raw_signer_context>(request.link, request.key_id, k, k,
                                                       signature_form::rsa);
    else if (type == CKM_RSA_PKCS)
        return build_pkcs1_v15<PKCS1_v15_signer_context>(request, context);
    else
        context = make_for_hash<PKCS1_v15_transform_signer_context>(hash_of(type), request.link,
                                                                    request.key_id, k);
    // Returned even when make_for_hash gave a null context; hand_out turns that into
    // CKR_MECHANISM_INVALID.
    return CKR_OK;
}

CK_RV build_ec_signer(const key_request& request, context_ptr& context) {
    const CK_MECHANISM_TYPE type = request.mechanism->mechanism;
    const std::uint64_t length = request.info.key_size;
    // Plain ECDSA gets the raw signer with 0 in the place where the RSA raw form passes k a second
    // time. The hashing ECDSA forms get a transform signer for their hash.
    if (type == CKM_ECDSA)
        context = std::make_unique<raw_signer_context>(request.link, request.key_id, length, 0,
                                                       signature_form::ecdsa);
    else
        context = make_for_hash<transform_signer_context>(hash_of(type), request.link,
                                                          request.key_id, length);
    return CKR_OK;
}

CK_RV build_rsa_verifier(const key_request& request, context_ptr& context) {
    const CK_MECHANISM_TYPE type = request.mechanism->mechanism;
    const std::uint64_t k = request.info.key_size;
    if (is_pss_mechanism(type)) return build_pss<RSA_PSS_verifyer_context>(request, context);
    if (type == CKM_RSA_X_509)
        context = std::make_unique<raw_verifyer_context>(request.link, request.key_id, k, k);
    else if (type == CKM_RSA_PKCS)
        return build_pkcs1_v15<PKCS1_v15_verifyer_context>(request, context);
    else
        context = make_for_hash<PKCS1_v15_transform_verifyer_context>(hash_of(type), request.link,
                                                                      request.key_id, k);
    return CKR_OK;
}

CK_RV build_ec_verifier(const key_request& request, context_ptr& context) {
    const CK_MECHANISM_TYPE type = request.mechanism->mechanism;
    const std::uint64_t length = request.info.key_size;
    if (type == CKM_ECDSA)
        context = std::make_unique<raw_verifyer_context>(request.link, request.key_id, length, 0);
    else
        context = make_for_hash<transform_verifier_context>(hash_of(type), request.link,
                                                            request.key_id, length);
    return CKR_OK;
}

using family_builder = CK_RV (*)(const key_request&, context_ptr&);

// The key type has been matched with the mechanism before.
CK_RV build_by_key_family(const key_request& request, context_ptr& context, family_builder rsa,
                          family_builder ec) {
    // Any key type other than rsa goes to the EC builder; mechanism_fits_key in check_key has
    // already matched the type against the mechanism.
    return request.info.key_type == token_key_type::rsa ? rsa(request, context)
                                                        : ec(request, context);
}

CK_RV build_signer(const key_request& request, context_ptr& context) {
    return build_by_key_family(request, context, build_rsa_signer, build_ec_signer);
}

CK_RV build_verifier(const key_request& request, context_ptr& context) {
    return build_by_key_family(request, context, build_rsa_verifier, build_ec_verifier);
}

CK_RV hand_out(std::uint32_t kind, CK_MECHANISM_TYPE mechanism, context_ptr context,
               operation_record** out) {
    // A null context never reaches make_operation_record, and *out is left unwritten.
    if (!context) return CKR_MECHANISM_INVALID;
    *out = make_operation_record(kind, mechanism, std::move(context));
    return CKR_OK;
}

CK_RV start_key_operation(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                          operation_record** out, const key_operation& operation,
                          family_builder build) {
    // A missing link is reported before bad arguments, and both are reported before any device
    // traffic.
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    // Value-initialised so that no field holds garbage before check_key assigns it.
    key_request request{};
    CK_RV rv = check_key(link, mechanism, key, operation, request);
    if (rv != CKR_OK) return rv;
    context_ptr context;
    rv = build(request, context);
    if (rv != CKR_OK) return rv;
    return hand_out(operation.kind, mechanism->mechanism, std::move(context), out);
}

}  // namespace

CK_RV driver_digest_init(token_link* link, CK_MECHANISM* mechanism, operation_record** out) {
    // No mechanism table is consulted for digests: any mechanism other than the four SHA types
    // yields a null context, and hand_out reports CKR_MECHANISM_INVALID.
    return guarded(CKR_FUNCTION_FAILED, [&]() -> CK_RV {
        if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
        if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
        return hand_out(operation_digest, mechanism->mechanism,
                        make_for_hash<cpp_digest_transformer>(mechanism->mechanism), out);
    });
}

CK_RV driver_encrypt_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                          operation_record** out) {
    // Passes CKR_MECHANISM_INVALID to guarded, where the other four entries pass
    // CKR_FUNCTION_FAILED.
    return guarded(CKR_MECHANISM_INVALID, [&] {
        return start_key_operation(link, mechanism, key, out, encrypting, build_encryptor);
    });
}

CK_RV driver_decrypt_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                          operation_record** out) {
    return guarded(CKR_FUNCTION_FAILED, [&] {
        return start_key_operation(link, mechanism, key, out, decrypting, build_decryptor);
    });
}

CK_RV driver_sign_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                       operation_record** out) {
    return guarded(CKR_FUNCTION_FAILED, [&] {
        return start_key_operation(link, mechanism, key, out, signing, build_signer);
    });
}

CK_RV driver_verify_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                         operation_record** out) {
    return guarded(CKR_FUNCTION_FAILED, [&] {
        return start_key_operation(link, mechanism, key, out, verifying, build_verifier);
    });
}

}  // namespace kr
