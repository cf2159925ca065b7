#!/bin/bash
# The security card's token through pkcs11-tool: the model, the keys of its PKI directory with
# the curve OpenSSL names for each, the certificates named after their key and equal to the
# card's files (vela3-simcard --dump), and a signature made on the card after a login with the
# 8-byte PIN field on logical channel 1, checked with OpenSSL against the card's certificate.
# Usage (inside pcscd-harness.sh --profile security): security_card_e2e.sh MODULE SIMCARD
set -u
module=$1 simcard=$2
pin=123456
work=$(mktemp -d /tmp/vela-security.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
check() {  # description, text, expected fragment
  if grep -qF -- "$3" <<<"$2"; then ok "$1"; else bad "$1: missing '$3' in:"; echo "$2"; fi
}
p11() { pkcs11-tool --module "$module" --slot 0x1000 "$@" 2>&1; }
hexdump() { od -An -v -tx1 | tr -d ' \n'; }
# "label|EC_PARAMS" for every public key of a pkcs11-tool -O listing (RSA keys: "label|RSA").
public_keys() {
  awk '/^[^ ]/ {k = ""} /^Public Key Object; RSA/ {k = "RSA"} /^Public Key Object; EC/ {k = "EC"}
       /^  EC_PARAMS:/ && k == "EC" {k = $2} /^  label:/ {sub(/^  label:      /, ""); l = $0}
       /^  Usage:/ && k != "" {print l "|" k; k = ""}' <<<"$1"
}
curve() { openssl ecparam -name "$1" -outform DER | hexdump; }

# What the card's directory holds (profile "security"): label | curve ("RSA" for RSA keys).
keys="RSA Signature 2048|RSA
RSA Decipher 1024|RSA
ECC P-256|$(curve prime256v1)
ECC BP256|$(curve brainpoolP256r1)
ECC BP384 Agreement|$(curve brainpoolP384r1)
ECC P-384|$(curve secp384r1)
|$(curve brainpoolP512r1)
ECC BP224|$(curve brainpoolP224r1)"
# label | file: the certificates, numbered per key in their descriptors' order.
certificates="RSA Signature 2048 Certificate 1|7F92/C001
RSA Signature 2048 Certificate 2|7F92/C002
RSA Decipher 1024 Certificate 1|7F92/C003
ECC P-256 Certificate 1|7F92/C004
ECC BP256 Certificate 1|7F92/C005
ECC P-384 Certificate 1|7F92/C008
 Certificate 1|7F92/C009"

# The CKA_ID of key k: k, then the subject key identifier of the certificate in `file`.
key_id() {
  printf '%02x' "$1"
  "$simcard" --dump security "$2" | openssl x509 -inform DER -noout -ext subjectKeyIdentifier |
    sed -n 's/^ *\([0-9A-F:]*\)$/\1/p' | tr -d ':\n' | tr A-F a-f
}
"$simcard" --dump security 7F92/C001 | openssl x509 -inform DER -pubkey -noout >rsa.pem
"$simcard" --dump security 7F92/C008 | openssl x509 -inform DER -pubkey -noout >p384.pem

# One run: token information, every object after the login, and a signature by the first key.
head -c 300 /dev/urandom >data
seen=$(cat "$VELA_SIM_TRACE" 2>/dev/null | wc -l)
listing=$(pkcs11-tool --module "$module" --slot 0x1000 -L -O --login --pin "$pin" --sign -m SHA256-RSA-PKCS \
  --id "$(key_id 1 7F92/C001)" -i data -o sig 2>errors)
trace=$(tail -n +"$((seen + 1))" "$VELA_SIM_TRACE" | grep '^> ')

check "model is the 16-character field" "$listing" "token model        : VELA Security Ca"
listed=$(public_keys "$listing")
while IFS="|" read -r label params; do
  check "$label Public with its curve" "$listed" "$label Public|$params"
done <<<"$keys"
[ "$(wc -l <<<"$listed")" = "$(wc -l <<<"$keys")" ] && ok "no other public key" || bad "public keys: $listed"
for label in "RSA Signature 2048" "RSA Decipher 1024" "RSA Spare 2048" "ECC P-256" "ECC BP256" "ECC BP384 Agreement" \
  "ECC P-384" "" "ECC BP224"; do
  check "$label Private after the login" "$listing" "label:      $label Private"
done
[ "$(grep -c '^Private Key Object' <<<"$listing")" = 9 ] && ok "no other private key" ||
  bad "private keys: $(grep -A1 '^Private Key Object' <<<"$listing")"

# Each certificate by its label, with the serial number of the card's file.
while IFS="|" read -r label file; do
  serial=$("$simcard" --dump security "$file" | openssl x509 -inform DER -noout -serial | cut -d= -f2)
  shown=$(grep -A3 -F "label:      $label" <<<"$listing" | sed -n 's/^  serial: *//p' | tr a-f A-F)
  [ -n "$serial" ] && [ "$shown" = "$serial" ] && ok "$label is the file $file" ||
    bad "$label: serial '$shown', $file has '$serial'"
done <<<"$certificates"
[ "$(grep -c '^Certificate Object' <<<"$listing")" = "$(wc -l <<<"$certificates")" ] && ok "no other certificate" ||
  bad "certificates: $(grep -A1 '^Certificate Object' <<<"$listing")"

# The signatures checked with the keys of the card's certificates.
if openssl dgst -sha256 -verify rsa.pem -signature sig data >/dev/null 2>&1; then
  ok "the card's SHA256-RSA-PKCS signature verifies with the certificate's key"
else
  bad "the card's signature does not verify: $(cat errors)"
fi
check "login with the PIN in an 8-byte field" "$trace" "> 00 20 00 01 08 31 32 33 34 35 36 FF FF"
check "signature on logical channel 1" "$trace" "> 01 2A 9E 9A"

# The P-384 key, whose curve has no domain-parameter descriptor, signs a SHA-384 hash.
openssl dgst -sha384 -binary data >hash
out=$(p11 --login --pin "$pin" --sign -m ECDSA --id "$(key_id 8 7F92/C008)" -i hash -o ecsig --signature-format openssl)
if openssl dgst -sha384 -verify p384.pem -signature ecsig data >/dev/null 2>&1; then
  ok "the P-384 key's ECDSA signature verifies with the certificate's key"
else
  bad "the P-384 key's signature does not verify: $out"
fi
exit $fail
