#!/usr/bin/env bash
# OpenSSL's PKCS#11 engine (libp11) on the module: token keys sign digests,
# PSS blocks and certificates and decrypt openssl's ciphertexts; plain
# openssl, which never sees the token, checks every result.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin engine
kr_token_ready engine-test

kr_make_key rsa rsa:2048
kr_make_key ec ec:P-384
kr_import_key rsa 01
kr_import_key ec 02
head -c 3000 /dev/urandom >data
openssl dgst -sha256 -binary data >data.sha256

# The engine finds the module through an openssl configuration.
cat >openssl.cnf <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine_so
MODULE_PATH = $module
init = 0
EOF
# ossl_engine ARG...: openssl with the configuration above, under the token.
ossl_engine() { OPENSSL_CONF=$work/openssl.cnf on_token openssl "$@"; }
rsa_key="pkcs11:object=rsa;type=private;pin-value=$user_pin"
ec_key="pkcs11:object=ec;type=private;pin-value=$user_pin"

check_out "openssl engine pkcs11 -t: the engine loads the module" 'available' \
    ossl_engine engine pkcs11 -t

echo "== signatures"
check "openssl dgst -sha256 -sign with the token's RSA key" \
    ossl_engine dgst -sha256 -engine pkcs11 -keyform engine -sign "$rsa_key" -out rsa.sig data
check "  plain openssl verifies it" openssl dgst -sha256 -verify rsa.pub.pem -signature rsa.sig data
setup openssl dgst -sha256 -sign rsa.pem -out rsa.openssl.sig data
check_same "  byte for byte openssl's own PKCS#1 v1.5 signature" rsa.openssl.sig rsa.sig
check "openssl dgst -sha384 -sign with the token's P-384 key" \
    ossl_engine dgst -sha384 -engine pkcs11 -keyform engine -sign "$ec_key" -out ec.sig data
check "  plain openssl verifies it" openssl dgst -sha384 -verify ec.pub.pem -signature ec.sig data
pss=(-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt rsa_mgf1_md:sha256)
check "openssl pkeyutl -sign, RSA-PSS, with the token's key" \
    ossl_engine pkeyutl -engine pkcs11 -keyform engine -inkey "$rsa_key" -sign "${pss[@]}" -in data.sha256 -out pss.sig
check_out "  plain openssl verifies it" 'Signature Verified Successfully' \
    openssl pkeyutl -verify -pubin -inkey rsa.pub.pem "${pss[@]}" -in data.sha256 -sigfile pss.sig

echo "== decryption"
printf 'a secret for the token' >secret
setup openssl pkeyutl -encrypt -pubin -inkey rsa.pub.pem -in secret -out secret.pkcs1
check "openssl pkeyutl -decrypt (PKCS#1 v1.5) with the token's key" \
    ossl_engine pkeyutl -engine pkcs11 -keyform engine -inkey "$rsa_key" -decrypt -in secret.pkcs1 -out secret.out
check_same "  the secret comes back" secret secret.out
oaep=(-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256)
setup openssl pkeyutl -encrypt -pubin -inkey rsa.pub.pem "${oaep[@]}" -in secret -out secret.oaep
check "openssl pkeyutl -decrypt (OAEP, SHA-256) with the token's key" \
    ossl_engine pkeyutl -engine pkcs11 -keyform engine -inkey "$rsa_key" -decrypt "${oaep[@]}" -in secret.oaep -out secret.out2
check_same "  the secret comes back" secret secret.out2

echo "== certificates"
check "openssl req -x509: a self-signed certificate from the RSA key on the token" \
    ossl_engine req -new -x509 -engine pkcs11 -keyform engine -key "$rsa_key" -subj /CN=engine-rsa -days 1 -out rsa-cert.pem
check_out "  openssl verify accepts it" 'rsa-cert.pem: OK' openssl verify -CAfile rsa-cert.pem rsa-cert.pem
check "  its public key is the token's" sh -c 'openssl x509 -in rsa-cert.pem -pubkey -noout | cmp - rsa.pub.pem'
check "openssl req: a request signed by the P-384 key on the token" \
    ossl_engine req -new -engine pkcs11 -keyform engine -key "$ec_key" -subj /CN=engine-ec -out ec.csr
check_out "  openssl req -verify accepts it" 'verify OK|Certificate request self-signature verify OK' \
    openssl req -in ec.csr -verify -noout
check "openssl x509 -req: the token's RSA key, as CA, signs that request" \
    ossl_engine x509 -req -in ec.csr -engine pkcs11 -CAkeyform engine -CA rsa-cert.pem -CAkey "$rsa_key" \
        -CAcreateserial -days 1 -out ec-cert.pem
check_out "  openssl verify accepts the chain" 'ec-cert.pem: OK' openssl verify -CAfile rsa-cert.pem ec-cert.pem

echo "== the module through PKCS11_MODULE_PATH instead of a configuration"
check "openssl dgst -sign, engine found by id, module from the environment" \
    env PKCS11_MODULE_PATH="$module" OPENSSL_CONF=/dev/null "$emu" --state "$state" -- \
        openssl dgst -sha256 -engine pkcs11 -keyform engine -sign "$rsa_key" -out rsa2.sig data
check_same "  the same signature" rsa.sig rsa2.sig

kr_end
