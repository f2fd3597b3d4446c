#!/usr/bin/env bash
# One client session (keys written, sign, decrypt, search, random bytes)
# with the token on 64-byte and on 512-byte bulk packets: RSA-4096 blocks,
# 8 KiB random chunks and 504-byte replies (a frame of exactly one 512-byte
# packet, closed by a zero-length packet) cross the packet boundaries of
# both sizes. openssl checks every signature and makes every ciphertext.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin packet_sizes

# Every client of lib.sh runs on a token with this packet size.
packet_size=64
on_token() { "$emu" --packet-size "$packet_size" --state "$state" -- "$@" </dev/null; }

kr_make_key rsa rsa:4096
kr_make_key ec ec:P-256
head -c 3000 /dev/urandom >message
printf 'forty-six bytes of plaintext for the RSA key.' >plain

for packet_size in 64 512; do
    echo "== $packet_size-byte packets"
    state=$work/token-$packet_size.state
    at="$packet_size-byte packets"
    kr_token_ready "packets-$packet_size"
    kr_import_key rsa 01
    kr_import_key ec 02

    # Sign on the token, check with openssl; PKCS#1 v1.5 is deterministic.
    rm -f sig sig.openssl
    check "$at: SHA256-RSA-PKCS signature with RSA-4096" \
        p11_user --sign --id 01 -m SHA256-RSA-PKCS -i message -o sig
    check "$at: openssl verifies it" openssl dgst -sha256 -verify rsa.pub.pem -signature sig message
    setup openssl dgst -sha256 -sign rsa.pem -out sig.openssl message
    check_same "$at: byte for byte openssl's signature" sig.openssl sig
    check "$at: SHA256-RSA-PKCS-PSS signature" \
        p11_user --sign --id 01 -m SHA256-RSA-PKCS-PSS --mgf MGF1-SHA256 --salt-len 32 -i message -o sig.pss
    check "$at: openssl verifies it" openssl dgst -sha256 -verify rsa.pub.pem \
        -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature sig.pss message
    check "$at: ECDSA-SHA256 signature with P-256" \
        p11_user --sign --id 02 -m ECDSA-SHA256 --signature-format openssl -i message -o sig.ec
    check "$at: openssl verifies it" openssl dgst -sha256 -verify ec.pub.pem -signature sig.ec message

    # Decrypt on the token what openssl encrypted. (Not into "out": that
    # file is the checks' own.)
    rm -f decrypted
    setup openssl pkeyutl -encrypt -pubin -inkey rsa.pub.pem -in plain -out ct.pkcs1
    check "$at: RSA-PKCS decryption of openssl's ciphertext" \
        p11_user --decrypt --id 01 -m RSA-PKCS -i ct.pkcs1 -o decrypted
    check_same "$at: the plaintext" plain decrypted
    rm -f decrypted
    setup openssl pkeyutl -encrypt -pubin -inkey rsa.pub.pem -pkeyopt rsa_padding_mode:oaep \
        -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in plain -out ct.oaep
    check "$at: RSA-PKCS-OAEP (SHA-256) decryption of openssl's ciphertext" \
        pyk crypt.py "$user_pin" decrypt rsa OAEP:sha256:sha256 ct.oaep decrypted
    check_same "$at: the plaintext" plain decrypted

    # Search: every object, every object of a class, one by class and label.
    check "$at: list the objects" p11_user --list-objects
    for kind in 'Private Key Object; RSA' 'Public Key Object; RSA 4096 bits' 'Private Key Object; EC' \
        'Public Key Object; EC'; do
        [ "$(grep -c "^$kind" "$work/out")" -eq 1 ] && ok "$at: one '$kind'" ||
            { fail "$at: not exactly one '$kind'"; _show; }
    done
    check "$at: list the private keys" p11_user --list-objects --type privkey
    [ "$(grep -c '^Private Key Object' "$work/out")" -eq 2 ] && ! grep -q '^Public Key Object' "$work/out" &&
        ok "$at: the two private keys and nothing else" || { fail "$at: not just the two private keys"; _show; }
    check_out "$at: C_FindObjects by class and label finds one public key" '^[0-9]+$' \
        pyk link_faults.py "$user_pin" session login handle=rsa

    # Random bytes: one byte, a reply of exactly one 512-byte packet, two
    # packets, one whole 8 KiB chunk and three chunks.
    for n in 1 504 1016 8192 20000; do
        rm -f random.bin
        if _run p11 --generate-random "$n" --output-file random.bin; then
            [ "$(stat -c %s random.bin)" -eq "$n" ] && ok "$at: $n random bytes" ||
                fail "$at: $n random bytes asked, $(stat -c %s random.bin) came"
        else fail "$at: $n random bytes"; _show; fi
    done
done

kr_end
