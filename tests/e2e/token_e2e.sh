#!/bin/bash
# The token of the harness's simulated card through real clients: OpenSC's pkcs11-tool lists
# the token, its mechanisms and objects, reads certificates and public keys, which must equal
# the files on the card (vela3-simcard --dump); PyKCS11 compares every value and walks the
# session table (token_e2e.py). The morvel run also puts a foreign card in the second reader.
# Usage (inside pcscd-harness.sh --profile PROFILE):
#   token_e2e.sh PROFILE MORVEL_MODULE SIMCARD WAIT_CARD
set -u
profile=$1 module=$2 simcard=$3 waitcard=$4
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d /tmp/vela-token-e2e.XXXXXX) || exit 1
foreign_pid=""
cleanup() {
  if [ -n "$foreign_pid" ]; then kill "$foreign_pid" 2>/dev/null; wait "$foreign_pid" 2>/dev/null; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
check() {  # description, text, expected fragment
  if grep -qF -- "$3" <<<"$2"; then ok "$1"; else bad "$1: missing '$3' in:"; echo "$2"; fi
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
hex() { od -An -v -tx1 | tr -d ' \n'; }
# The line after the one holding $2 in $1.
line_after() { grep -A1 -F -- "$2" <<<"$1" | sed -n 2p; }
# pkcs11-tool -O output as "class|label|ID" lines (class: cert, pubkey, privkey).
objects_of() {
  awk '/^Certificate Object/ {c="cert"} /^Public Key Object/ {c="pubkey"} /^Private Key Object/ {c="privkey"}
       /^  label:/ {sub(/^  label: +/, ""); l=$0} /^  ID:/ {print c "|" l "|" $2}' <<<"$1"
}

# What the card holds: "class|label|file" for certificates and public keys (the file as
# vela3-simcard --dump names it), "privkey|label|label of its public key" for private keys.
case "$profile" in
  morvel)
    model="VELA 3.0 Morvel"
    objects="cert|Morvel Signature Certificate 1|DF02/C000
cert|Morvel Signature Certificate 2|DF02/4331
cert|Morvel Encryption Certificate 1|DF02/C200
cert|Morvel Authentication Cert. 2|DF02/4371
cert|Morvel KeyRecovery Certificate 1|4101/4352
pubkey|Morvel Public Signature Key|DF02/4531
pubkey|Morvel Public Encryption Key|DF02/45B1
pubkey|Morvel Public Auth. Key|DF02/4571
pubkey|Morvel Public Enc. Key 1024|DF02/45B2
pubkey|Morvel Public Recovery Key 1|4101/4E03
pubkey|Morvel Public Recovery Key 2|4101/4E04
privkey|Morvel Private Signature Key|Morvel Public Signature Key
privkey|Morvel Private Encryption Key|Morvel Public Encryption Key
privkey|Morvel Private Auth. Key|Morvel Public Auth. Key
privkey|Morvel Private Enc. Key 1024|Morvel Public Enc. Key 1024
privkey|Morvel Private Recovery Key 1|Morvel Public Recovery Key 1" ;;
  signature)
    model="VELA ECC Card"
    objects="cert|ECC Signature Certificate|DF02/C000
cert|ECC Reserve Signature Certificate|DF02/4331
cert|ECC Encryption Certificate|DF02/C200
cert|ECC Reserve Authentication Certificate|DF02/4371
pubkey|Public Signature Key ECC|DF02/4531
pubkey|Public Encryption Key ECC|DF02/45B1
pubkey|Public Authentication Key ECC|DF02/4571
pubkey|Public External Key ECC|DF02/45B2
privkey|Private Signature Key ECC|Public Signature Key ECC
privkey|Private Encryption Key ECC|Public Encryption Key ECC
privkey|Private Authentication Key ECC|Public Authentication Key ECC
privkey|Private External Key ECC|Public External Key ECC" ;;
  *) echo "token_e2e: no table for profile $profile" >&2; exit 2 ;;
esac
reader2=${VELA_SIM_READER2:-Virtual PCD 00 01}

# ---- token information, mechanisms and public objects in one run ----
listing=$(p11 --slot 0x1000 -L -M -O)
check "label is the card number" "$listing" "token label        : 9276000123456789012"
check "manufacturer" "$listing" "token manufacturer : Brannicke Card Works Limited"
check "model" "$listing" "token model        : $model"
check "serial number from the sixth digit" "$listing" "serial num         : 00123456789012"
check "login required" "$listing" "login required"
check "PIN initialized" "$listing" "PIN initialized"
check "the empty reader" "$(line_after "$listing" "Slot 1 (0x1001): $reader2")" "(empty)"

mechanisms=$(sed -n '/^Supported mechanisms:/,/Object;/p' <<<"$listing" | grep '^  [A-Z0-9]' | cut -d, -f1)
twice=$(sort <<<"$mechanisms" | uniq -d)
if [ -n "$mechanisms" ] && [ -z "$twice" ]; then ok "each mechanism listed once"; else bad "mechanisms listed twice: $twice"; fi
if [ "$profile" = signature ]; then
  check "ECDH1-DERIVE derives" "$(grep '^  ECDH1-DERIVE,' <<<"$listing")" " derive"
  # pkcs11-tool takes the key size from CKA_EC_POINT read as a DER OCTET STRING.
  check "pkcs11-tool reads a 256-bit EC point" "$listing" "Public Key Object; EC  EC_POINT 256 bits"
fi

public=$(objects_of "$listing")
while IFS="|" read -r kind label file; do
  [ "$kind" = privkey ] && continue
  check "$label listed" "$public" "$kind|$label|"
done <<<"$objects"
if grep -q '^privkey' <<<"$public"; then bad "private keys listed before a login"; else ok "no private key before a login"; fi

# ---- one certificate and one public key read with pkcs11-tool ----
IFS="|" read -r _ cert_label cert_file < <(grep '^cert|' <<<"$objects" | head -1)
p11 --slot 0x1000 --read-object --type cert --label "$cert_label" -o "$scratch/cert.der" >/dev/null
"$simcard" --dump "$profile" "$cert_file" >"$scratch/card-cert.der"
if cmp -s "$scratch/cert.der" "$scratch/card-cert.der"; then ok "$cert_label read is the card file"; else bad "$cert_label differs from $cert_file"; fi
if openssl x509 -inform DER -in "$scratch/cert.der" -noout 2>/dev/null; then ok "$cert_label parses"; else bad "$cert_label does not parse"; fi

IFS="|" read -r _ key_label key_file < <(grep '^pubkey|' <<<"$objects" | head -1)
p11 --slot 0x1000 --read-object --type pubkey --label "$key_label" -o "$scratch/key.der" >/dev/null
if [ "$profile" = signature ]; then
  # The point closes the key's SubjectPublicKeyInfo; on the card it is the 86 element after
  # the fixed P-256 domain parameters of the 7F49 template.
  read_point=$(openssl pkey -pubin -inform DER -in "$scratch/key.der" -outform DER | tail -c 65 | hex)
  card_point=$("$simcard" --dump "$profile" "$key_file" | hex | grep -o '864104[0-9a-f]\{128\}' | cut -c5-)
  [ -n "$card_point" ] && [ "$read_point" = "$card_point" ] && ok "$key_label point is the card's" ||
    bad "$key_label point $read_point, card $card_point"
else
  read_modulus=$(openssl rsa -pubin -inform DER -in "$scratch/key.der" -noout -modulus | cut -d= -f2)
  card_modulus=$("$simcard" --dump "$profile" "$key_file/1" | hex | tr a-f A-F)
  [ -n "$card_modulus" ] && [ "$read_modulus" = "$card_modulus" ] && ok "$key_label modulus is the card's" ||
    bad "$key_label modulus differs from $key_file"
fi

# ---- private keys after the user login, with their public keys' CKA_ID ----
all=$(objects_of "$(p11 --slot 0x1000 --login --pin 123456 -O)")
while IFS="|" read -r kind label public_label; do
  [ "$kind" = privkey ] || continue
  id=$(grep -F "privkey|$label|" <<<"$all" | cut -d'|' -f3)
  public_id=$(grep -F "pubkey|$public_label|" <<<"$all" | cut -d'|' -f3)
  [ -n "$id" ] && [ "$id" = "$public_id" ] && ok "$label after login, ID $id" ||
    bad "$label: ID '$id', its public key '$public_id'"
done <<<"$objects"
expected_private=$(grep -c '^privkey|' <<<"$objects")
[ "$(grep -c '^privkey|' <<<"$all")" = "$expected_private" ] && ok "$expected_private private keys" ||
  bad "private keys: $(grep '^privkey|' <<<"$all")"

# ---- every value and the session table through PyKCS11 ----
/usr/bin/python3 "$here/token_e2e.py" "$module" "$profile" "$simcard" <<<"$objects" || fail=1

# ---- a card of another operating system in the second reader ----
if [ "$profile" = morvel ]; then
  "$simcard" --port $((VELA_SIM_PORT + 1)) --profile foreign >"$scratch/foreign.log" 2>&1 &
  foreign_pid=$!
  if "$waitcard" "$reader2" 15 2>/dev/null; then
    check "a foreign card is present but not recognised" \
      "$(line_after "$(p11 -L)" "Slot 1 (0x1001): $reader2")" "(token not recognized)"
  else
    bad "the foreign card did not appear"
  fi
fi
exit $fail
