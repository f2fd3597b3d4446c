#!/usr/bin/env bash
# GnuTLS's p11tool as a client of the module: it lists the token, its
# mechanisms and objects (public ones without a login, all with one),
# exports certificates and public keys that match openssl's, signs on the
# token and verifies with its own code (RSA PKCS#1, RSA-PSS, ECDSA), and
# writes and deletes objects that pkcs11-tool and openssl then use.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin p11tool
kr_token_ready p11tool-test

kr_make_key rsa rsa:2048
kr_make_key ec ec:P-256
kr_make_key written ec:P-384
kr_import_key rsa 01
kr_import_key ec 02
setup openssl req -new -x509 -key rsa.pem -subj /CN=p11tool -days 1 -outform DER -out cert.der
setup p11_user --write-object cert.der --type cert --id 01 --label rsa
setup openssl req -new -x509 -key written.pem -subj /CN=written -days 1 -out written-cert.pem

p11t() { on_token p11tool --provider "$module" "$@"; }
# GnuTLS reads the PIN of --login from the environment.
export GNUTLS_PIN=$user_pin
token="pkcs11:token=p11tool-test"

echo "== the token and its mechanisms"
check "p11tool --list-tokens" p11t --list-tokens
for line in 'URL: pkcs11:model=KIRVA%20DADA;manufacturer=VELMO%20CORPORATION;serial=4b52454d00000001;token=p11tool-test$' \
    'Label: p11tool-test$' 'Manufacturer: VELMO CORPORATION$' 'Model: KIRVA DADA$' \
    'Serial: 4b52454d00000001$' 'Flags: RNG, Requires login$'; do
    grep -Eq "$line" "$work/out" && ok "  /$line/" || { fail "  no /$line/"; _show; }
done
check "p11tool --list-mechanisms" p11t --list-mechanisms "$token"
sed -n 's/^\[0x[0-9a-fA-F]*\] \(CKM_[A-Z0-9_]*\).*/\1/p' "$work/out" >listed
printf '%s\n' CKM_SHA_1 CKM_SHA256 CKM_SHA384 CKM_SHA512 CKM_RSA_X_509 CKM_RSA_PKCS \
    CKM_SHA1_RSA_PKCS CKM_SHA256_RSA_PKCS CKM_SHA384_RSA_PKCS CKM_SHA512_RSA_PKCS \
    CKM_RSA_PKCS_OAEP CKM_RSA_PKCS_PSS CKM_SHA1_RSA_PKCS_PSS CKM_SHA256_RSA_PKCS_PSS \
    CKM_SHA384_RSA_PKCS_PSS CKM_SHA512_RSA_PKCS_PSS CKM_ECDSA CKM_ECDSA_SHA1 \
    CKM_ECDSA_SHA256 CKM_ECDSA_SHA384 CKM_ECDSA_SHA512 >expected
check_same "  the 21 mechanisms in the module's order" expected listed

echo "== objects"
check "p11tool --list-all without a login" p11t --list-all "$token"
grep -c '^Object ' "$work/out" | grep -qx 3 && ok "  three objects: the certificate and two public keys" ||
    { fail "  not three objects without a login"; _show; }
grep -q 'Type: Private key' "$work/out" && fail "  a private key is visible without a login" ||
    ok "  no private key without a login"
check "p11tool --login --list-all" p11t --login --list-all "$token"
cp "$work/out" listing
for line in 'Type: Private key \(RSA-2048\)' 'Type: Public key \(RSA-2048\)' \
    'Type: Private key \(EC/ECDSA-SECP256R1\)' 'Type: Public key \(EC/ECDSA-SECP256R1\)' \
    'Type: X.509 Certificate \(RSA-2048\)' 'Flags: CKA_PRIVATE; CKA_SENSITIVE;' \
    'id=%01;object=rsa;type=private$' 'id=%02;object=ec;type=public$'; do
    grep -Eq "$line" listing && ok "  /$line/" || { fail "  no /$line/"; sed 's/^/    | /' listing; }
done
grep -c '^Object ' listing | grep -qx 5 && ok "  five objects with a login" || fail "  not five objects with a login"

echo "== exports match openssl's encodings"
# same_pem WHAT OPENSSL_PEM EXPORTED: the same PEM text (p11tool adds a blank line).
same_pem() { sed '/^$/d' "$3" >"$3.text"; check_same "$1" "$2" "$3.text"; }
setup openssl x509 -inform DER -in cert.der -out cert.pem
check "p11tool --export of the certificate" p11t --export "$token;object=rsa;type=cert" --outfile exported-cert.pem
same_pem "  the certificate, PEM, as openssl writes it" cert.pem exported-cert.pem
for key in rsa ec; do
    check "p11tool --export of the $key public key" p11t --export "$token;object=$key;type=public" --outfile "exported-$key.pem"
    same_pem "  the $key public key, as openssl writes it" "$key.pub.pem" "exported-$key.pem"
done
check "p11tool --export-pubkey of the RSA private key" \
    p11t --login --export-pubkey "$token;object=rsa;type=private" --outfile exported-from-private.pem
same_pem "  its public key, as openssl writes it" rsa.pub.pem exported-from-private.pem

echo "== GnuTLS signs on the token and verifies"
while read -r key params what; do
    [ "$params" = - ] && params=
    # shellcheck disable=SC2086
    check_out "p11tool --test-sign, $what" '^Verifying against public key in the token\.\.\. ok' \
        p11t --login --test-sign $params "$token;object=$key;type=private"
done <<'EOF'
rsa - RSA PKCS#1 v1.5
rsa --sign-params=rsa-pss RSA-PSS
ec - ECDSA P-256
EOF

echo "== p11tool writes, other clients use"
check "p11tool --write --load-certificate" \
    p11t --login --write --load-certificate written-cert.pem --label p11cert --id 0a "$token"
check "p11tool --write --load-privkey (P-384)" \
    p11t --login --write --load-privkey written.pem --label p11key --id 0b "$token"
check "p11tool --write --load-pubkey (P-384)" \
    p11t --login --write --load-pubkey written.pub.pem --label p11key --id 0b "$token"
setup openssl x509 -in written-cert.pem -outform DER -out written-cert.der
check "pkcs11-tool reads the certificate p11tool wrote" p11 --read-object --type cert --id 0a -o read.der
check_same "  byte for byte" written-cert.der read.der
check "pkcs11-tool signs with the key p11tool wrote (ECDSA-SHA384)" \
    p11_user --sign --id 0b -m ECDSA-SHA384 --signature-format openssl -i written-cert.pem -o sig
check "  openssl verifies it" openssl dgst -sha384 -verify written.pub.pem -signature sig written-cert.pem
check_out "p11tool --delete of the certificate" '1 objects deleted' \
    p11t --login --batch --delete "$token;object=p11cert;type=cert"
check "pkcs11-tool --list-objects" p11_user --list-objects
grep -q p11cert "$work/out" && fail "  the certificate is still there" || ok "  the certificate is gone"

kr_end
