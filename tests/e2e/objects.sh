#!/usr/bin/env bash
# Objects: a certificate, an RSA-2048 and a P-256 key pair made with openssl
# are written with pkcs11-tool, listed, read back byte for byte, changed with
# PyKCS11's C_SetAttributeValue, and deleted. PyKCS11 also makes session keys
# from openssl's EC key to check CKA_EXTRACTABLE and the values a creation
# template may not set.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin objects
kr_token_ready objects

kr_make_key objrsa rsa:2048
kr_make_key objec ec:P-256
setup openssl req -new -x509 -key objrsa.pem -subj "/CN=KIRVA object test/O=e2e" -days 30 -outform DER -out cert.der
setup openssl req -new -x509 -key objec.pem -subj "/CN=second certificate" -days 30 -outform DER -out cert2.der

echo "== writing"
check_out "--write-object cert.der --type cert" 'Created certificate' \
    p11_user --write-object cert.der --type cert --id 01 --label objcert
check_out "--write-object RSA-2048 private key" 'Private Key Object; RSA' \
    p11_user --write-object objrsa.pem --type privkey --id 02 --label objrsa --usage-sign --usage-decrypt
check_out "--write-object RSA-2048 public key" 'Public Key Object; RSA 2048 bits' \
    p11_user --write-object objrsa.pub.pem --type pubkey --id 02 --label objrsa --usage-sign --usage-decrypt
check_out "--write-object P-256 private key" 'Private Key Object; EC' \
    p11_user --write-object objec.pem --type privkey --id 03 --label objec --usage-sign
check_out "--write-object P-256 public key" 'EC_POINT 256 bits' \
    p11_user --write-object objec.pub.pem --type pubkey --id 03 --label objec --usage-sign
check_fails "writing a private key needs a login" 'CKR_USER_NOT_LOGGED_IN|C_Login|login' \
    p11 --write-object objec.pem --type privkey --id 09 --label nologin

echo "== listing"
check "--list-objects, logged in" p11_user --list-objects
cp "$work/out" listing
# pkcs11-tool warns about every standard key attribute a key does not answer
# (CKA_NEVER_EXTRACTABLE among them).
if grep -qi 'warning' listing; then
    fail "the listing carries warnings"; grep -i 'warning' listing | sed 's/^/    | /'
else
    ok "the listing carries no warnings"
fi
# Each object shows up once, with its type, label and id.
while IFS='|' read -r header label id; do
    if awk -v h="$header" -v l="$label" -v i="$id" '
        index($0, h) == 1 { inside = 1; seen_l = seen_i = 0; next }
        /^[A-Z]/ { if (inside && seen_l && seen_i) found++; inside = 0 }
        inside && $1 == "label:" && $2 == l { seen_l = 1 }
        inside && $1 == "ID:" && $2 == i { seen_i = 1 }
        END { if (inside && seen_l && seen_i) found++; exit found == 1 ? 0 : 1 }' listing; then
        ok "listed once: $header, label $label, id $id"
    else
        fail "not listed once: $header, label $label, id $id"; sed 's/^/    | /' listing
    fi
done <<'EOF'
Certificate Object; type = X.509 cert|objcert|01
Private Key Object; RSA|objrsa|02
Public Key Object; RSA 2048 bits|objrsa|02
Private Key Object; EC|objec|03
Public Key Object; EC  EC_POINT 256 bits|objec|03
EOF
n=$(grep -c ' Object;' listing || true)
[ "$n" -eq 5 ] && ok "five objects in all" || fail "$n objects listed, expected 5"
serial=$(openssl x509 -inform DER -in cert.der -noout -serial | cut -d= -f2)
grep -Eq "serial: +$serial$" listing && ok "the certificate's serial as openssl reads it" ||
    fail "certificate serial $serial not listed"
grep -Eq 'subject: +DN: CN ?= ?KIRVA object test, ?O ?= ?e2e' listing && ok "the certificate's subject" ||
    fail "certificate subject not listed"
check "--list-objects without a login" p11 --list-objects
grep -q 'Private Key Object' "$work/out" && fail "private keys visible without a login" ||
    ok "without a login the private keys stay hidden"
n=$(grep -c ' Object;' "$work/out" || true)
[ "$n" -eq 3 ] && ok "without a login: the certificate and two public keys" || fail "$n objects without a login, expected 3"

echo "== reading back"
check "--read-object --type cert --id 01" p11 --read-object --type cert --id 01 -o read.der
check_same "the certificate's DER comes back byte for byte" cert.der read.der
for name in objrsa objec; do
    setup openssl pkey -pubin -in "$name.pub.pem" -outform DER -out "$name.pub.der"
done
# pkcs11-tool 0.23 cannot turn an EC public key into an OpenSSL 3 key for
# --read-object; attributes.py compares the EC point with openssl's instead.
check "--read-object --type pubkey --id 02" p11 --read-object --type pubkey --id 02 -o read-objrsa.der
check_same "RSA: the public key comes back as openssl's SubjectPublicKeyInfo" objrsa.pub.der read-objrsa.der

echo "== attributes through PyKCS11"
check_shown "PyKCS11: read, change and refuse attributes" \
    pyk attributes.py "$user_pin" "$work/cert2.der" "$work/objec.pub.der"
setup openssl ec -in objec.pem -no_public -outform DER -out objec.sec1.der
check_shown "PyKCS11: CKA_EXTRACTABLE and the values a creation template may not set" \
    pyk key_creation.py "$user_pin" "$work/objec.sec1.der"
check "--list-objects after the changes" p11_user --list-objects
for want in 'label: +renamed-cert' 'ID: +0a0b' 'label: +renamed-rsa' 'ID: +222222' 'ID: +33$'; do
    grep -Eq "$want" "$work/out" && ok "a new run lists /$want/" || fail "no /$want/ in a new run"
done
check "--read-object of the certificate by its new id" p11 --read-object --type cert --id 0a0b -o read2.der
check_same "the replaced certificate value comes back" cert2.der read2.der

echo "== deleting"
check "--delete-object --type cert --id 0a0b" p11_user --delete-object --type cert --id 0a0b
check "--delete-object --type privkey --id 03" p11_user --delete-object --type privkey --id 03
check "--list-objects after deleting" p11_user --list-objects
grep -q 'Certificate Object' "$work/out" && fail "the certificate is still listed" || ok "the certificate is gone"
grep -q 'Private Key Object; EC' "$work/out" && fail "the EC private key is still listed" || ok "the EC private key is gone"
grep -q 'Public Key Object; EC' "$work/out" && ok "its public key stays" || fail "the EC public key went too"
check_fails "--read-object of the deleted certificate" 'not found|error' \
    p11 --read-object --type cert --id 0a0b -o gone.der

kr_end
