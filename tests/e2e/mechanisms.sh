#!/usr/bin/env bash
# Every one of the module's 21 mechanisms against OpenSSL: signatures made on
# the token verify with openssl and openssl's verify on the token (PKCS#1
# v1.5 ones are deterministic and must match byte for byte); data openssl
# encrypts decrypts on the token and the reverse; raw RSA both ways; digests
# match openssl dgst. Keys: RSA 1024/2048/4096 and ECDSA
# P-192/P-224/P-256/P-384/P-521 made by openssl and written to the token.
# Short inputs take pkcs11-tool's one-shot calls, inputs above 1 KiB its
# update/final calls.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin mechanisms
kr_token_ready mechanisms

declare -A id=([r1024]=11 [r2048]=10 [r4096]=12 [p192]=23 [p224]=24 [p256]=20 [p384]=21 [p521]=22)
for key in r1024 r2048 r4096; do kr_make_key "$key" "rsa:${key#r}"; done
for key in p192 p224 p256 p384 p521; do kr_make_key "$key" "ec:P-${key#p}"; done
for key in "${!id[@]}"; do kr_import_key "$key" "${id[$key]}"; done

head -c 100 /dev/urandom >msg-short
head -c 5000 /dev/urandom >msg-long
printf abc >abc
: >empty
head -c 100000 /dev/urandom >big

declare -A covered=()
sign() { p11_user --sign --id "${id[$1]}" -m "$2" -i "$3" -o "$4" "${@:5}"; }
# token_verifies WHAT KEY MECH DATA SIGNATURE [ARG...]: pkcs11-tool --verify
# exits 0 either way; its verdict line decides.
token_verifies() {
    check_out "$1" '^Signature is valid' p11_user --verify --id "${id[$2]}" -m "$3" -i "$4" --signature-file "$5" "${@:6}"
}
token_rejects() {
    check_out "$1" '^Invalid signature' p11_user --verify --id "${id[$2]}" -m "$3" -i "$4" --signature-file "$5" "${@:6}"
}
# flip FILE OUT: a copy of FILE with its byte 5 inverted.
flip() { "$py" -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[5] ^= 0xFF; open(sys.argv[2], "wb").write(b)' "$1" "$2"; }
# digest_info MD FILE OUT: the DER DigestInfo of FILE's MD digest.
digest_info() {
    local prefix
    case $1 in
        sha1) prefix=3021300906052b0e03021a05000414 ;;
        sha256) prefix=3031300d060960864801650304020105000420 ;;
        sha384) prefix=3041300d060960864801650304020205000430 ;;
        sha512) prefix=3051300d060960864801650304020305000440 ;;
    esac
    { "$py" -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$prefix"
      openssl dgst "-$1" -binary "$2"; } >"$3"
}
crypt() { pyk crypt.py "$user_pin" "$@"; }
# hash_name MD: pkcs11-tool's name of an openssl digest.
hash_name() { [ "$1" = sha1 ] && echo SHA-1 || echo "${1^^}"; }

echo "== digests: SHA-1, SHA-256, SHA-384, SHA-512 against openssl dgst"
while read -r mech md; do
    covered[$mech]=1
    for data in empty abc big; do
        if _run p11 --hash -m "$mech" -i "$data" -o "digest.$mech.$data"; then
            openssl dgst "-$md" -binary "$data" >expected.digest
            check_same "$mech of $data ($(stat -c %s "$data") bytes) equals openssl dgst -$md" \
                expected.digest "digest.$mech.$data"
        else fail "$mech of $data: pkcs11-tool --hash failed"; _show; fi
    done
done <<'EOF'
SHA-1 sha1
SHA256 sha256
SHA384 sha384
SHA512 sha512
EOF

echo "== RSA PKCS#1 v1.5 with hashing: deterministic, so equal to openssl's signature"
while read -r key mech md data; do
    covered[$mech]=1
    what="$mech, $key, $data"
    if _run sign "$key" "$mech" "$data" sig; then
        check "$what: openssl dgst -$md -verify accepts the token's signature" \
            openssl dgst "-$md" -verify "$key.pub.pem" -signature sig "$data"
        setup openssl dgst "-$md" -sign "$key.pem" -out sig.openssl "$data"
        check_same "$what: byte for byte openssl's signature" sig.openssl sig
    else fail "$what: the token did not sign"; _show; fi
    setup openssl dgst "-$md" -sign "$key.pem" -out sig.openssl "$data"
    token_verifies "$what: the token verifies openssl's signature" "$key" "$mech" "$data" sig.openssl
    flip sig.openssl sig.bad
    token_rejects "$what: the token rejects a corrupted signature" "$key" "$mech" "$data" sig.bad
done <<'EOF'
r2048 SHA1-RSA-PKCS sha1 msg-short
r2048 SHA256-RSA-PKCS sha256 msg-long
r2048 SHA384-RSA-PKCS sha384 msg-short
r2048 SHA512-RSA-PKCS sha512 msg-long
r1024 SHA256-RSA-PKCS sha256 msg-short
r4096 SHA512-RSA-PKCS sha512 msg-short
EOF

echo "== RSA-PKCS: the token pads the given DigestInfo, openssl checks it"
covered[RSA-PKCS]=1
while read -r key md; do
    digest_info "$md" msg-long di
    if _run sign "$key" RSA-PKCS di sig; then
        check "RSA-PKCS, $key, DigestInfo($md): openssl dgst -$md -verify accepts it" \
            openssl dgst "-$md" -verify "$key.pub.pem" -signature sig msg-long
        setup openssl pkeyutl -sign -inkey "$key.pem" -in di -out sig.openssl
        check_same "RSA-PKCS, $key: byte for byte openssl pkeyutl -sign" sig.openssl sig
    else fail "RSA-PKCS, $key: the token did not sign"; _show; fi
    setup openssl pkeyutl -sign -inkey "$key.pem" -in di -out sig.openssl
    token_verifies "RSA-PKCS, $key: the token verifies openssl's signature" "$key" RSA-PKCS di sig.openssl
    flip sig.openssl sig.bad
    token_rejects "RSA-PKCS, $key: the token rejects a corrupted one" "$key" RSA-PKCS di sig.bad
done <<'EOF'
r2048 sha256
r1024 sha1
EOF
head -c 245 /dev/urandom >block245
check "RSA-PKCS, r2048: 245 bytes of data (k - 11) sign" sign r2048 RSA-PKCS block245 sig
check "  openssl pkeyutl -verifyrecover gives the data back" \
    sh -c 'openssl pkeyutl -verifyrecover -pubin -inkey r2048.pub.pem -in sig | cmp - block245'

echo "== RSA PSS: explicit salt lengths, MGF1 hashes mixed"
# Rows: key mechanism hash mgf1-hash salt-length data. RSA-PKCS-PSS signs a
# digest computed outside; salt 0 makes PSS deterministic, so the token's
# signature must then equal openssl's.
while read -r key mech md mgf salt data; do
    covered[$mech]=1
    what="$mech, $key, hash $md, MGF1-$mgf, salt $salt"
    # pkcs11-tool takes a hash only for RSA-PKCS-PSS; the others imply theirs.
    params=(--mgf "MGF1-${mgf^^}" --salt-len "$salt")
    [ "$mech" = RSA-PKCS-PSS ] && params+=(--hash-algorithm "$(hash_name "$md")")
    pss=(rsa_padding_mode:pss "rsa_pss_saltlen:$salt" "rsa_mgf1_md:$mgf")
    if [ "$mech" = RSA-PKCS-PSS ]; then
        openssl dgst "-$md" -binary "$data" >pss-in
        ossl_sign() { openssl pkeyutl -sign -inkey "$key.pem" -pkeyopt "digest:$md" "${pss[@]/#/-pkeyopt=}" -in pss-in -out "$1"; }
        ossl_verify() { openssl pkeyutl -verify -pubin -inkey "$key.pub.pem" -pkeyopt "digest:$md" "${pss[@]/#/-pkeyopt=}" -in pss-in -sigfile "$1"; }
    else
        cp "$data" pss-in
        ossl_sign() { openssl dgst "-$md" -sign "$key.pem" "${pss[@]/#/-sigopt=}" -out "$1" pss-in; }
        ossl_verify() { openssl dgst "-$md" -verify "$key.pub.pem" "${pss[@]/#/-sigopt=}" -signature "$1" pss-in; }
    fi
    if _run sign "$key" "$mech" pss-in sig "${params[@]}"; then
        check "$what: openssl verifies the token's signature" ossl_verify sig
        if [ "$salt" -eq 0 ]; then
            setup ossl_sign sig.openssl
            check_same "$what: byte for byte openssl's signature" sig.openssl sig
        fi
    else fail "$what: the token did not sign"; _show; fi
    setup ossl_sign sig.openssl
    token_verifies "$what: the token verifies openssl's signature" "$key" "$mech" pss-in sig.openssl "${params[@]}"
    token_rejects "$what: verified with salt $((salt + 1)) it is invalid" "$key" "$mech" pss-in sig.openssl \
        "${params[@]}" --salt-len $((salt + 1))
done <<'EOF'
r2048 SHA1-RSA-PKCS-PSS sha1 sha1 20 msg-short
r2048 SHA256-RSA-PKCS-PSS sha256 sha256 32 msg-long
r2048 SHA256-RSA-PKCS-PSS sha256 sha1 0 msg-short
r2048 SHA384-RSA-PKCS-PSS sha384 sha512 206 msg-long
r2048 SHA512-RSA-PKCS-PSS sha512 sha256 17 msg-short
r1024 SHA512-RSA-PKCS-PSS sha512 sha512 62 msg-short
r4096 SHA256-RSA-PKCS-PSS sha256 sha384 32 msg-long
r2048 RSA-PKCS-PSS sha256 sha384 32 msg-short
r2048 RSA-PKCS-PSS sha512 sha1 64 msg-long
r2048 RSA-PKCS-PSS sha1 sha1 0 msg-short
r4096 RSA-PKCS-PSS sha384 sha256 48 msg-short
EOF
# A salt longer than the key allows (2048-bit key, SHA-256: at most 222).
check_fails "SHA256-RSA-PKCS-PSS, r2048: salt 223 does not fit" 'failed' \
    sign r2048 SHA256-RSA-PKCS-PSS msg-short sig --mgf MGF1-SHA256 --salt-len 223

echo "== ECDSA on P-192, P-224, P-256, P-384, P-521"
while read -r key mech md data; do
    covered[$mech]=1
    what="$mech, $key, $data"
    if [ "$mech" = ECDSA ]; then
        openssl dgst "-$md" -binary "$data" >ec-in
        ossl_sign() { openssl pkeyutl -sign -inkey "$key.pem" -in ec-in -out "$1"; }
        ossl_verify() { openssl pkeyutl -verify -pubin -inkey "$key.pub.pem" -in ec-in -sigfile "$1"; }
        what="$what, $md digest"
    else
        cp "$data" ec-in
        ossl_sign() { openssl dgst "-$md" -sign "$key.pem" -out "$1" ec-in; }
        ossl_verify() { openssl dgst "-$md" -verify "$key.pub.pem" -signature "$1" ec-in; }
    fi
    if _run sign "$key" "$mech" ec-in sig --signature-format openssl; then
        check "$what: openssl verifies the token's signature" ossl_verify sig
    else fail "$what: the token did not sign"; _show; fi
    setup ossl_sign sig.openssl
    token_verifies "$what: the token verifies openssl's signature" "$key" "$mech" ec-in sig.openssl \
        --signature-format openssl
    flip ec-in ec-in.bad
    token_rejects "$what: ... but not for other data" "$key" "$mech" ec-in.bad sig.openssl --signature-format openssl
done <<'EOF'
p256 ECDSA-SHA1 sha1 msg-short
p256 ECDSA-SHA256 sha256 msg-long
p256 ECDSA-SHA384 sha384 msg-short
p256 ECDSA-SHA512 sha512 msg-short
p384 ECDSA-SHA1 sha1 msg-long
p384 ECDSA-SHA256 sha256 msg-short
p384 ECDSA-SHA384 sha384 msg-long
p384 ECDSA-SHA512 sha512 msg-short
p521 ECDSA-SHA1 sha1 msg-short
p521 ECDSA-SHA256 sha256 msg-short
p521 ECDSA-SHA384 sha384 msg-short
p521 ECDSA-SHA512 sha512 msg-long
p192 ECDSA-SHA1 sha1 msg-short
p192 ECDSA-SHA256 sha256 msg-long
p192 ECDSA-SHA512 sha512 msg-short
p224 ECDSA-SHA256 sha256 msg-short
p224 ECDSA-SHA384 sha384 msg-long
p224 ECDSA-SHA512 sha512 msg-short
p256 ECDSA sha256 msg-short
p256 ECDSA sha512 msg-short
p384 ECDSA sha384 msg-short
p521 ECDSA sha512 msg-short
p521 ECDSA sha1 msg-short
p192 ECDSA sha256 msg-short
p224 ECDSA sha224 msg-short
EOF
# pkcs11-tool's default output is the token's r || s: 24, 28, 32, 48, 66 bytes each.
while read -r key size; do
    if _run sign "$key" ECDSA-SHA256 msg-short sig; then
        n=$(stat -c %s sig)
        [ "$n" -eq "$size" ] && ok "ECDSA-SHA256, $key: r || s is $size bytes" || fail "ECDSA-SHA256, $key: $n bytes of r || s, expected $size"
    else fail "ECDSA-SHA256, $key: the token did not sign"; _show; fi
done <<'EOF'
p192 48
p224 56
p256 64
p384 96
p521 132
EOF
check_fails "ECDSA with an RSA key is refused" 'CKR_MECHANISM_INVALID' sign r2048 ECDSA-SHA256 msg-short sig
check_fails "RSA-PKCS with an EC key is refused" 'CKR_MECHANISM_INVALID' sign p256 SHA256-RSA-PKCS msg-short sig

echo "== RSA-X-509: raw RSA both ways"
covered[RSA-X-509]=1
# openssl's raw private-key operation is pkeyutl -decrypt without padding:
# its -sign refuses a block longer than a digest.
for key in r1024 r2048; do
    k=$((${key#r} / 8))
    { printf '\0'; head -c $((k - 1)) /dev/urandom; } >raw
    if _run sign "$key" RSA-X-509 raw sig; then
        setup openssl pkeyutl -decrypt -inkey "$key.pem" -pkeyopt rsa_padding_mode:none -in raw -out sig.openssl
        check_same "RSA-X-509, $key: the token's private-key operation equals openssl's" sig.openssl sig
        check "RSA-X-509, $key: openssl -verifyrecover gives the block back" \
            sh -c "openssl pkeyutl -verifyrecover -pubin -inkey $key.pub.pem -pkeyopt rsa_padding_mode:none -in sig | cmp - raw"
    else fail "RSA-X-509, $key: the token did not sign"; _show; fi
    setup openssl pkeyutl -decrypt -inkey "$key.pem" -pkeyopt rsa_padding_mode:none -in raw -out sig.openssl
    token_verifies "RSA-X-509, $key: the token verifies openssl's raw signature" "$key" RSA-X-509 raw sig.openssl
    setup openssl pkeyutl -encrypt -pubin -inkey "$key.pub.pem" -pkeyopt rsa_padding_mode:none -in raw -out ct
    check "RSA-X-509, $key: the token decrypts openssl's raw encryption" \
        p11_user --decrypt --id "${id[$key]}" -m RSA-X-509 -i ct -o pt
    check_same "RSA-X-509, $key: the block comes back" raw pt
    check "RSA-X-509, $key: the token encrypts (PyKCS11)" crypt encrypt "$key" RSA_X_509 raw ct
    check "RSA-X-509, $key: openssl decrypts it" \
        sh -c "openssl pkeyutl -decrypt -inkey $key.pem -pkeyopt rsa_padding_mode:none -in ct | cmp - raw"
done

echo "== RSA-PKCS encryption both ways"
while read -r key size; do
    head -c "$size" /dev/urandom >pt.in
    what="RSA-PKCS, $key, $size bytes"
    setup openssl pkeyutl -encrypt -pubin -inkey "$key.pub.pem" -in pt.in -out ct
    check "$what: the token decrypts openssl's ciphertext" p11_user --decrypt --id "${id[$key]}" -m RSA-PKCS -i ct -o pt
    check_same "$what: the message comes back" pt.in pt
    if _run crypt encrypt "$key" RSA_PKCS pt.in ct; then
        check "$what: openssl decrypts the token's ciphertext" \
            sh -c "openssl pkeyutl -decrypt -inkey $key.pem -in ct | cmp - pt.in"
    else fail "$what: the token did not encrypt"; _show; fi
done <<'EOF'
r2048 1
r2048 245
r1024 117
r4096 501
EOF
head -c 32 /dev/urandom >pt.in
crypt encrypt r2048 RSA_PKCS pt.in ct1 >/dev/null && crypt encrypt r2048 RSA_PKCS pt.in ct2 >/dev/null &&
    ! cmp -s ct1 ct2 && ok "RSA-PKCS: two encryptions of one message differ (random padding)" ||
    fail "RSA-PKCS: two encryptions of one message are equal or failed"
head -c 118 /dev/urandom >pt.in
check_fails "RSA-PKCS, r1024: 118 bytes are too long" 'CKR_DATA_LEN_RANGE' crypt encrypt r1024 RSA_PKCS pt.in ct
# Blocks that are not PKCS#1 encryption blocks, encrypted raw by openssl.
{ printf '\0\3'; head -c 254 /dev/zero | tr '\0' '\7'; } >bad-block
setup openssl pkeyutl -encrypt -pubin -inkey r2048.pub.pem -pkeyopt rsa_padding_mode:none -in bad-block -out ct
# (PyKCS11: after a failed C_Decrypt pkcs11-tool retries with C_DecryptUpdate
# and reports that call's code.)
check_fails "RSA-PKCS: a block of type 3 is CKR_ENCRYPTED_DATA_INVALID" 'CKR_ENCRYPTED_DATA_INVALID' \
    crypt decrypt r2048 RSA_PKCS ct pt

echo "== RSA-PKCS-OAEP both ways, OAEP and MGF1 hashes mixed"
covered[RSA-PKCS-OAEP]=1
# Rows: key hash mgf1-hash label(hex, - for none) message-length.
while read -r key md mgf label size; do
    head -c "$size" /dev/urandom >pt.in
    mech="OAEP:$md:$mgf" lab=()
    [ "$label" = - ] || { mech="$mech:$label"; lab=(-pkeyopt "rsa_oaep_label:$label"); }
    oaep=(-pkeyopt rsa_padding_mode:oaep -pkeyopt "rsa_oaep_md:$md" -pkeyopt "rsa_mgf1_md:$mgf" "${lab[@]}")
    what="OAEP, $key, hash $md, MGF1-$mgf, label $label, $size bytes"
    setup openssl pkeyutl -encrypt -pubin -inkey "$key.pub.pem" "${oaep[@]}" -in pt.in -out ct
    check "$what: the token decrypts openssl's ciphertext" crypt decrypt "$key" "$mech" ct pt
    check_same "$what: the message comes back" pt.in pt
    if _run crypt encrypt "$key" "$mech" pt.in ct; then
        check "$what: openssl decrypts the token's ciphertext" \
            sh -c 'openssl pkeyutl -decrypt -inkey "$0.pem" "$@" -in ct | cmp - pt.in' "$key" "${oaep[@]}"
    else fail "$what: the token did not encrypt"; _show; fi
done <<'EOF'
r2048 sha1 sha1 - 64
r2048 sha256 sha256 - 190
r2048 sha256 sha1 6c6162656c 32
r2048 sha384 sha512 - 10
r2048 sha512 sha1 - 1
r1024 sha1 sha256 - 86
r4096 sha512 sha384 00ff 300
EOF
head -c 32 /dev/urandom >pt.in
setup openssl pkeyutl -encrypt -pubin -inkey r2048.pub.pem -pkeyopt rsa_padding_mode:oaep \
    -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_oaep_label:6c6162656c -in pt.in -out ct
check_fails "OAEP: another label does not decrypt (CKR_FUNCTION_FAILED)" 'CKR_FUNCTION_FAILED' \
    crypt decrypt r2048 OAEP:sha256:sha256:6c6162656d ct pt
head -c 191 /dev/urandom >pt.in
check_fails "OAEP, r2048, SHA-256: 191 bytes are too long" 'CKR_DATA_LEN_RANGE' crypt encrypt r2048 OAEP:sha256:sha256 pt.in ct
check_fails "OAEP, r1024 with SHA-512 cannot work (CKR_FUNCTION_FAILED)" 'CKR_FUNCTION_FAILED' \
    crypt encrypt r1024 OAEP:sha512:sha1 abc ct
# pkcs11-tool 0.23 sends its OAEP parameters with source 0, not
# CKZ_DATA_SPECIFIED; the module refuses them.
setup openssl pkeyutl -encrypt -pubin -inkey r2048.pub.pem -pkeyopt rsa_padding_mode:oaep -in abc -out ct
check_fails "pkcs11-tool's OAEP parameters (source 0) are refused" 'CKR_MECHANISM_PARAM_INVALID' \
    p11_user --decrypt --id 10 -m RSA-PKCS-OAEP --hash-algorithm SHA-1 --mgf MGF1-SHA1 -i ct -o pt

echo "== every mechanism the token lists was exercised"
check "pkcs11-tool -M" p11 -M
listed=$(sed -n 's/^  \([A-Z0-9-]*\),.*/\1/p' "$work/out" | sort)
exercised=$(printf '%s\n' "${!covered[@]}" | sort)
if [ "$listed" = "$exercised" ]; then ok "all $(wc -l <<<"$listed") listed mechanisms exercised"
else fail "listed and exercised mechanisms differ"; diff <(echo "$listed") <(echo "$exercised") | sed 's/^/    | /'; fi

kr_end
