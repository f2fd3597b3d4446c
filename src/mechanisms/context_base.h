#pragma once
// The polymorphic interfaces through which the driver entries drive the
// mechanism contexts. Each concrete context derives from exactly one of the
// five operation bases; the bases hold no data.
#include <cstddef>
#include <cstdint>

#include "common/pkcs11_types.h"

namespace kr {

class context_base {
public:
    virtual ~context_base() = default;

protected:
    context_base() = default;
    context_base(const context_base&) = delete;
    context_base& operator=(const context_base&) = delete;
};

class digest_context : public context_base {
public:
    virtual std::uint32_t digest_size() const = 0;
    // Never called with length 0 by the driver entries.
    virtual void update(const std::uint8_t* data, std::size_t length) = 0;
    // Writes digest_size() bytes and restarts the hash (as for an empty message).
    virtual void finalize(std::uint8_t* out) = 0;
};

class encryptor_context : public context_base {
public:
    // Bytes the caller must provide for that input; 0 = input length not acceptable.
    virtual std::size_t output_length(std::size_t input_length) const = 0;
    virtual CK_RV encrypt(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out,
                          std::size_t out_capacity, std::size_t* out_length) = 0;
};

class decryptor_context : public context_base {
public:
    virtual std::size_t output_length(std::size_t input_length) const = 0;
    virtual CK_RV decrypt(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out,
                          std::size_t out_capacity, std::size_t* out_length) = 0;
};

class signer_context : public context_base {
public:
    virtual bool supports_multi_part() const = 0;
    virtual bool accepts_data_length(std::size_t length) const = 0;
    virtual CK_RV update(const std::uint8_t* data, std::size_t length) = 0;
    virtual CK_RV sign() = 0;
    // Known before any data; the stored signature never exceeds it.
    virtual std::size_t signature_length() const = 0;
    virtual std::size_t produced_length() const = 0;
    // Copies produced_length() bytes.
    virtual void copy_signature(std::uint8_t* out) const = 0;
};

class verifier_context : public context_base {
public:
    virtual bool supports_multi_part() const = 0;
    virtual bool accepts_data_length(std::size_t length) const = 0;
    virtual bool accepts_signature_length(std::size_t length) const = 0;
    virtual CK_RV update(const std::uint8_t* data, std::size_t length) = 0;
    // CKR_OK valid, CKR_SIGNATURE_INVALID invalid, anything else: the check failed.
    virtual CK_RV verify(const std::uint8_t* signature, std::size_t length) = 0;
};

}  // namespace kr
