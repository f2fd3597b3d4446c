#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<harness>/: well-formed inputs in
each harness's input layout (see the comment at the top of each harness), so
that the fuzzer starts from replies and templates the module accepts. Run it
again after changing a layout; the files are small and deterministic."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(harness, name, data):
    folder = os.path.join(HERE, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def le16(v):
    return struct.pack("<H", v)


def le32(v):
    return struct.pack("<I", v)


def item(tag, value):
    return bytes([tag]) + le16(len(value)) + value


def record(kind, flags, items):
    return bytes([kind]) + le16(flags) + bytes([len(items)]) + b"".join(items)


def pattern(n, seed=1):
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


P256_OID = bytes.fromhex("06082a8648ce3d030107")
MODULUS = b"\xc5" + pattern(255, 7)  # 2048 bits
EC_POINT = b"\x04" + pattern(64, 9)

# --- object records as the token returns them (command 20) ---
RECORDS = {
    "certificate": record(1, 0x14, [item(0, b"my cert"), item(2, b"\x01\x02"), item(4, pattern(40)),
                                    item(1, pattern(300, 3)), item(5, pattern(30, 4)), item(6, b"\x01\x00\x01")]),
    "rsa_public": record(2, 0x194, [item(3, b"\x01"), item(0, b"rsa pub"), item(2, b"\x07"),
                                    item(16, MODULUS), item(17, b"\x01\x00\x01")]),
    "rsa_private": record(3, 0x276, [item(3, b"\x01"), item(0, b"rsa key"), item(16, MODULUS),
                                     item(17, b"\x01\x00\x01")] + [item(t, b"") for t in range(18, 24)]),
    "rsa_private_hidden": bytes([3]) + le16(0x276) + bytes([4]) + item(3, b"\x01") + item(16, MODULUS)
    + bytes([18]) + le16(0xFFFF) + bytes([19]) + le16(0xFFFF),
    "ec_public": record(2, 0x94, [item(3, b"\x02"), item(24, P256_OID), item(25, EC_POINT)]),
    "ec_private": record(3, 0x56, [item(3, b"\x02"), item(24, P256_OID), item(1, pattern(32, 5))]),
    "storage": record(9, 0x1, [item(0, b"x"), item(200, b"yy")]),
    "empty": record(1, 0, []),
}


def reply_seeds():
    for name, rec in RECORDS.items():
        write("read_object_reply", name, bytes([0]) + rec)
        write("read_object_reply", name + "_secure", bytes([1]) + rec)
    write("read_object_reply", "modulus_only", bytes([2]) + record(2, 0x80, [item(16, MODULUS)]))

    for n in (0, 1, 3, 40):
        body = le32(n) + b"".join(le32(i * 3) for i in range(n))
        write("object_list_reply", f"list_{n}", bytes([6]) + body)
    write("object_list_reply", "list_high_ids", bytes([7]) + le32(3) + le32(0xFFFF) + le32(0x10000) + le32(0xFFFFFFFF))

    for kind in (1, 2, 3):
        write("object_info_reply", f"info_{kind}", bytes([kind & 1]) + bytes([kind]) + le16(0x16) + le16(4) + b"\x01")
    write("object_info_reply", "info_trailing", bytes([0]) + bytes([2, 0x80, 0, 3, 0, 2]) + b"tail")

    # control, mechanism choice, reply: kind, flags, key type, size
    for mech in range(15):
        rsa = bytes([3]) + le16(0x3C0) + bytes([1]) + le16(256)
        ec = bytes([3]) + le16(0x3C0) + bytes([2]) + le16(64)
        write("key_info_reply", f"rsa_{mech}", bytes([0, mech]) + rsa)
        write("key_info_reply", f"ec_{mech}", bytes([1, mech]) + ec)


def status_record(label=b"my token", serial=b""):
    rec = bytearray(108)
    rec[0] = 2
    rec[1] = 0x0D
    rec[4:4 + len(label)] = label
    rec[36:36 + 17] = b"VELMO CORPORATION"
    rec[68:68 + 10] = b"KIRVA DADA"
    rec[84:84 + len(serial)] = serial
    rec[100:104] = bytes([1, 2, 3, 4])
    rec[104:108] = bytes([10, 9, 10, 10])
    return bytes(rec)


def status_seeds():
    serial_reply = bytes.fromhex("4b52454d00000001")
    write("status_record_reply", "record", bytes([0, 0]) + status_record() + serial_reply)
    write("status_record_reply", "record_secure", bytes([1, 0]) + status_record() + serial_reply)
    write("status_record_reply", "record_with_serial", bytes([0, 0]) + status_record(serial=b"ABCDEF0123456789"))
    write("status_record_reply", "full_label", bytes([0, 0]) + status_record(label=b"L" * 32) + serial_reply)
    write("status_record_reply", "serial_fails", bytes([4, 0]) + status_record() + serial_reply)


def decoder_seeds():
    for n, content in (("short", b"\x04\x41" + EC_POINT), ("long", b"\x04\x81\x85" + pattern(133)),
                       ("two_byte", b"\x04\x82\x01\x00" + pattern(256)), ("empty", b"\x04\x00"),
                       ("indefinite", b"\x04\x80\x00\x00")):
        write("der_octet_string", n, content)
    write("hex_to_bytes", "even", b"00ff10Aa")
    write("hex_to_bytes", "odd", b"abc")
    write("hex_to_bytes", "bad", b"12g4")

    # 00 02 PS 00 M, the fuzzer's own prefix mode (bit 0) and the whole block.
    block = b"\x00\x02" + bytes(b | 1 for b in pattern(200)) + b"\x00" + b"secret message"
    write("pkcs1_v15_decode", "block", b"\x02" + block)
    write("pkcs1_v15_decode", "prefixed", b"\x03" + block[2:])
    write("pkcs1_v15_decode", "short_padding", b"\x00" + b"\x00\x02" + b"\x11" * 7 + b"\x00" + b"m" * 20)

    # OAEP, constructed mode: 00 || seed || lHash || PS || 01 || M, unmasked.
    for hash_index, name in enumerate(("sha1", "sha256", "sha384", "sha512")):
        h = hashlib.new(name)
        lhash = h.digest()
        k = 256
        message = b"oaep message"
        ps = b"\x00" * (k - len(message) - 2 * len(lhash) - 2)
        em = b"\x00" + pattern(len(lhash), 11) + lhash + ps + b"\x01" + message
        write("oaep_decode", f"{name}_valid", bytes([hash_index | 4 | 16]) + em)
        write("oaep_decode", f"{name}_raw", bytes([hash_index]) + pattern(k, 12))

    # PSS, constructed mode: DB (PS || 01 || salt) unmasked, then H, then BC.
    for hash_index, name in enumerate(("sha1", "sha256", "sha384", "sha512")):
        h_len = hashlib.new(name).digest_size
        em_bits = 2047
        em_len = (em_bits + 7) // 8
        for s_len in (0, h_len):
            m_hash = pattern(h_len, 21)
            salt = pattern(s_len, 22)
            m_prime = b"\x00" * 8 + m_hash + salt
            H = hashlib.new(name, m_prime).digest()
            db = b"\x00" * (em_len - s_len - h_len - 2) + b"\x01" + salt
            em = db + H + b"\xbc"
            head = bytes([hash_index | 4 | 8]) + le16(em_bits) + bytes([s_len])
            write("pss_check", f"{name}_salt{s_len}", head + m_hash + em)


# --- creation templates: entries of type index, form, value ---
TYPE = {name: i for i, name in enumerate((
    "CLASS", "KEY_TYPE", "CERTIFICATE_TYPE", "TOKEN", "PRIVATE", "TRUSTED", "LABEL", "ID", "SUBJECT",
    "VALUE", "ISSUER", "SERIAL_NUMBER", "MODULUS", "PUBLIC_EXPONENT", "PRIVATE_EXPONENT", "PRIME_1",
    "PRIME_2", "EXPONENT_1", "EXPONENT_2", "COEFFICIENT", "EC_PARAMS", "EC_POINT", "SENSITIVE",
    "EXTRACTABLE", "ENCRYPT", "DECRYPT", "SIGN", "VERIFY", "WRAP", "UNWRAP", "DERIVE", "MODIFIABLE",
    "COPYABLE", "DESTROYABLE"))}


def ulong(name, v):
    return bytes([TYPE[name], 2]) + struct.pack("<Q", v)


def value(name, v):
    return bytes([TYPE[name], 1]) + le16(len(v)) + v


def boolean(name, on):
    return value(name, b"\x01" if on else b"\x00")


def point(name, v):
    return bytes([TYPE[name], 3]) + le16(len(v)) + v


def template_seeds():
    cko_cert, cko_pub, cko_priv = 1, 2, 3
    ckk_rsa, ckk_ec = 0, 3
    common = boolean("TOKEN", False) + value("LABEL", b"fuzz") + value("ID", b"\x01")
    seeds = {
        "certificate": ulong("CLASS", cko_cert) + ulong("CERTIFICATE_TYPE", 0) + common
        + value("SUBJECT", pattern(40)) + value("VALUE", pattern(300, 2)) + value("ISSUER", pattern(30, 3))
        + value("SERIAL_NUMBER", b"\x01\x02"),
        "rsa_public": ulong("CLASS", cko_pub) + ulong("KEY_TYPE", ckk_rsa) + common + boolean("VERIFY", True)
        + boolean("ENCRYPT", True) + value("MODULUS", MODULUS) + value("PUBLIC_EXPONENT", b"\x01\x00\x01"),
        "rsa_private": ulong("CLASS", cko_priv) + ulong("KEY_TYPE", ckk_rsa) + common + boolean("SIGN", True)
        + boolean("DECRYPT", True) + value("MODULUS", MODULUS) + value("PUBLIC_EXPONENT", b"\x01\x00\x01")
        + value("PRIVATE_EXPONENT", pattern(256, 4)) + value("PRIME_1", pattern(128, 5))
        + value("PRIME_2", pattern(128, 6)) + value("EXPONENT_1", pattern(128, 7))
        + value("EXPONENT_2", pattern(128, 8)) + value("COEFFICIENT", pattern(128, 9)),
        "ec_public": ulong("CLASS", cko_pub) + ulong("KEY_TYPE", ckk_ec) + common + boolean("VERIFY", True)
        + value("EC_PARAMS", P256_OID) + point("EC_POINT", EC_POINT),
        "ec_private": ulong("CLASS", cko_priv) + ulong("KEY_TYPE", ckk_ec) + common + boolean("SIGN", True)
        + boolean("SENSITIVE", True) + value("EC_PARAMS", P256_OID) + value("VALUE", pattern(32, 10)),
        "ec_private_token": ulong("CLASS", cko_priv) + ulong("KEY_TYPE", ckk_ec) + boolean("TOKEN", True)
        + boolean("PRIVATE", True) + value("EC_PARAMS", P256_OID) + value("VALUE", pattern(32, 10)),
    }
    for name, data in seeds.items():
        write("create_object_template", name, data)


if __name__ == "__main__":
    reply_seeds()
    status_seeds()
    decoder_seeds()
    template_seeds()
