/*
 * Runs the key commands 24 to 28 against stored key records. Each handler parses its arguments,
 * checks login where the use needs the private key, and looks the key up through the object store
 * with the session's visibility rules. run_key_operation then checks the record's kind, key type
 * and usage bits, builds an rsa_key or ec_key from the record, and dispatches on the use.
 * describe_key gives a fixed six-byte summary of a key, and key_commands exposes the handler table
 * to the command dispatcher.
 */
#include "key_operations.h"

#include <array>

#include "byte_order.h"
#include "object_store.h"
#include "object_wire.h"
#include "rsa_key.h"

namespace kremu {
namespace {

// Only these two uses require a private_key record; verify and public_operation accept either key
// kind and load only the public part.
bool needs_private_key(key_use use) {
    return use == key_use::sign || use == key_use::private_operation;
}

// The key type of a key record, or 0 for anything that is not one.
std::uint8_t key_type_of(const object_record& key) {
    // Because key_kind values start at 1, a result of 0 can stand for "not a usable key", whether
    // the kind is wrong or the key-type item names an unknown type.
    if (key.kind != object_kind::public_key && key.kind != object_kind::private_key) return 0;
    const auto type = key.key_type();
    return type == key_kind::rsa || type == key_kind::ec ? type : 0;
}

// An empty optional means the key refused its input; the caller picks the status, argument_invalid
// for RSA and device_fault for an EC signature.
device_reply bytes_or(std::optional<std::vector<std::uint8_t>> out, device_status refusal) {
    return out ? device_reply::ok(std::move(*out)) : device_reply::refuse(refusal);
}

// A failed verification is still an ok reply carrying 0, so the host can tell a bad signature from
// a refused request.
device_reply verdict(bool valid) {
    return device_reply::ok({valid ? std::uint8_t{1} : std::uint8_t{0}});
}

// RSA signing and the private operation share one raw private-key call on the block; verify is the
// only use that reads the signature span.
device_reply run_rsa(const rsa_key& key, key_use use, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> signature) {
    switch (use) {
    case key_use::sign:
    case key_use::private_operation:
        return bytes_or(key.private_operation(data), device_status::argument_invalid);
    case key_use::public_operation:
        return bytes_or(key.public_operation(data), device_status::argument_invalid);
    case key_use::verify:
        return verdict(key.verify(data, signature));
    }
    // Reached only for a key_use value outside the enumerators.
    return device_reply::refuse(device_status::device_fault);
}

// EC keys support only sign and verify; the other uses are refused here with key_invalid. Because
// run_key_operation checks the usage bits first, an EC key without encrypt or verify gets
// usage_not_permitted for public_operation instead.
device_reply run_ec(const ec_key& key, key_use use, std::span<const std::uint8_t> digest,
                    std::span<const std::uint8_t> signature, ecdsa_nonce nonce) {
    switch (use) {
    case key_use::sign:
        return bytes_or(key.sign(digest, nonce), device_status::device_fault);
    case key_use::verify:
        return verdict(key.verify(digest, signature));
    default:
        return device_reply::refuse(device_status::key_invalid);
    }
}

}  // namespace

// Any one of the returned bits is enough, because the caller tests for a non-zero intersection.
// For example, public_operation yields 0x180, so a key whose flags hold only verify (0x80) passes.
std::uint16_t usage_bits(key_use use) {
    switch (use) {
    case key_use::sign:
        return record_flag::sign;
    case key_use::verify:
        return record_flag::verify;
    case key_use::public_operation:
        return record_flag::encrypt | record_flag::verify;
    case key_use::private_operation:
        return record_flag::decrypt;
    }
    // A zero mask makes every record fail the usage check.
    return 0;
}

device_reply run_key_operation(const object_record& key, key_use use,
                               std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> signature, ecdsa_nonce nonce) {
    const auto type = key_type_of(key);
    const bool with_private = needs_private_key(use);
    // Checks run in this order: key kind and type, then private-key kind for private uses, then
    // usage bits, so a key of the wrong kind never reports usage_not_permitted.
    if (type == 0 || (with_private && key.kind != object_kind::private_key))
        return device_reply::refuse(device_status::key_invalid);
    if ((key.flags & usage_bits(use)) == 0)
        return device_reply::refuse(device_status::usage_not_permitted);

    if (type == key_kind::rsa) {
        // with_private asks the record for private items as well; a null result covers missing or
        // malformed key items.
        const auto rsa = rsa_key::from_record(key, with_private);
        if (!rsa) return device_reply::refuse(device_status::key_invalid);
        return run_rsa(*rsa, use, data, signature);
    }
    // The type can only be EC here, since key_type_of returns RSA, EC or 0 and 0 was refused
    // above.
    const auto ec = ec_key::from_record(key, with_private);
    if (!ec) return device_reply::refuse(device_status::key_invalid);
    return run_ec(*ec, use, data, signature, nonce);
}

// Only the public part is loaded. For example, an RSA key with a 256-byte modulus gives kind,
// flags, 1, then 00 01.
device_reply describe_key(const object_record& key) {
    const auto type = key_type_of(key);
    std::size_t size = 0;
    if (type == key_kind::rsa) {
        if (const auto rsa = rsa_key::from_record(key, false)) size = rsa->modulus_bytes();
    } else if (type == key_kind::ec) {
        if (const auto ec = ec_key::from_record(key, false)) size = ec->signature_bytes();
    }
    // Zero covers both an unknown type and a record that did not build into a key, so both give
    // key_invalid.
    if (size == 0) return device_reply::refuse(device_status::key_invalid);
    std::vector<std::uint8_t> out{key.kind};
    append_le16(out, key.flags);
    out.push_back(type);
    append_le16(out, static_cast<std::uint16_t>(size));
    return device_reply::ok(std::move(out));
}

namespace {

// The key a command names: visible to the session, else key_invalid.
const object_record* find_key(token_state& state, const session_view& who, std::uint32_t id) {
    // A missing store reads as an unknown key and gives key_invalid, whereas the object commands
    // report device_fault.
    auto* store = object_store::of(state);
    return store ? store->find(id, who) : nullptr;
}

// Only the private key's operations need the user. A public key that is a
// public object serves anyone, as applications expect of public objects; a
// private one stays invisible until the user logs in (find_key).
bool needs_login(key_use use, const session_view& who) {
    return needs_private_key(use) && !who.user_logged_in();
}

ecdsa_nonce nonce_mode(const token_state& state) {
    // ECDSA nonces are deterministic exactly when the token's random source is.
    return state.random.deterministic() ? ecdsa_nonce::deterministic : ecdsa_nonce::random;
}

// Commands 24, 26 and 27: key identifier, then the input block.
device_reply block_command(token_state& state, session_view& who,
                           std::span<const std::uint8_t> args, key_use use) {
    // Only the 4-byte identifier is required; an empty input block is passed on unchanged.
    if (args.size() < 4) return device_reply::refuse(device_status::length_invalid);
    // The login check comes before the lookup, so a logged-out session gets not_logged_in rather
    // than key_invalid. verify never makes this check.
    if (needs_login(use, who)) return device_reply::refuse(device_status::not_logged_in);
    const auto* key = find_key(state, who, load_le32(args, 0));
    if (!key) return device_reply::refuse(device_status::key_invalid);
    // These uses never read a signature, so an empty span is passed.
    return run_key_operation(*key, use, args.subspan(4), {}, nonce_mode(state));
}

device_reply sign(token_state& state, session_view& who, std::span<const std::uint8_t> args) {
    return block_command(state, who, args, key_use::sign);
}

device_reply public_operation(token_state& state, session_view& who,
                              std::span<const std::uint8_t> args) {
    return block_command(state, who, args, key_use::public_operation);
}

device_reply private_operation(token_state& state, session_view& who,
                               std::span<const std::uint8_t> args) {
    return block_command(state, who, args, key_use::private_operation);
}

// Key identifier, 16-bit signature length, the signature, then the data.
device_reply verify(token_state& state, session_view& who, std::span<const std::uint8_t> args) {
    // For example, the arguments 01 00 00 00, 02 00, AA BB, CC give key 1, signature AA BB and
    // data CC. The data is whatever follows and may be empty.
    object_wire_reader in(args);
    std::uint32_t id = 0;
    std::uint16_t length = 0;
    std::span<const std::uint8_t> signature;
    if (!in.u32(id) || !in.u16(length) || !in.bytes(length, signature))
        return device_reply::refuse(device_status::length_invalid);
    const auto* key = find_key(state, who, id);
    if (!key) return device_reply::refuse(device_status::key_invalid);
    return run_key_operation(*key, key_use::verify, in.rest(), signature, nonce_mode(state));
}

device_reply key_information(token_state& state, session_view& who,
                             std::span<const std::uint8_t> args) {
    // Exactly the identifier is accepted; unlike the block commands, trailing bytes are refused.
    if (args.size() != 4) return device_reply::refuse(device_status::length_invalid);
    const auto* key = find_key(state, who, load_le32(args, 0));
    if (!key) return device_reply::refuse(device_status::key_invalid);
    return describe_key(*key);
}

// Each entry holds the command number, its channel rule, a flag and the handler; all five key
// commands need the secure channel.
constexpr std::array<command_entry, 5> table{{
    {24, channel_rule::secure_only, true, sign},
    {25, channel_rule::secure_only, true, verify},
    {26, channel_rule::secure_only, true, public_operation},
    {27, channel_rule::secure_only, true, private_operation},
    {28, channel_rule::secure_only, true, key_information},
}};

}  // namespace

// The span views a static table, so it stays valid for the life of the program.
std::span<const command_entry> key_commands() { return table; }

}  // namespace kremu
