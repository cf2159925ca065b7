#!/bin/bash
# Signing, PINs, random numbers and digests of the module through real clients over the
# harness's private pcscd; every signature is checked with OpenSSL against the certificate
# that pkcs11-tool read from the token. One part per run, so the runs stay short:
#   sign_pkcs1 (morvel):    pkcs11-tool --sign with each PKCS #1 v1.5 mechanism the token
#                           lists, RSA-PKCS over a DigestInfo built here
#   sign_pss   (morvel):    the PSS mechanisms with their --mgf and --salt-len (encryption key)
#   sign_ecdsa (signature): ECDSA over a hash and ECDSA-SHA1, a CSR signed through the pkcs11
#                           engine as below
#   pins       (morvel):    wrong PINs with the token's count-low / final-try / locked flags,
#                           the lock, C_InitToken refused, the PUK reset through the module's
#                           own C_ResetPIN (ctypes), C_SetPIN with pkcs11-tool --change-pin
#   engine_random_digest (morvel): a CSR signed through the pkcs11 engine that openssl req
#                           -verify accepts, GET CHALLENGE per 128 random bytes, a digest
#                           equal to sha256sum
# Usage (inside pcscd-harness.sh): signing_pins_e2e.sh PART MODULE SIMCARD
set -u
tools=$(cd "$(dirname "$0")/../tools" && pwd)
engine_conf=$tools/pkcs11-engine.cnf
part=$1 module=$2 simcard=$3
pin=123456 puk=12345678
python=/usr/bin/python3
work=$(mktemp -d /tmp/vela-signing.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0

. "$tools/e2e-checks.sh"
refuse() {  # description, text, fragment that must not be there
  if grep -qF -- "$3" <<<"$2"; then failed "$1: found '$3'" "$2"; else pass "$1"; fi
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
# The token flags line of pkcs11-tool -L output.
flags_of() { grep -m1 'token flags' <<<"$1"; }
# The CKA_ID of the object with this label in pkcs11-tool -O output.
id_in() {
  awk -v want="$2" '
    $1 == "label:" { sub(/^[ \t]*label:[ \t]*/, ""); label = $0 }
    $1 == "ID:" && label == want { print $2; exit }' <<<"$1"
}

# Reads the certificate with pkcs11-tool, its public key to public.pem, its ID (that of the key
# pair) to $key_id and the mechanisms the token lists to $mechanisms, in one run. A private key
# of another ID would not be found by --sign; one of another key pair fails OpenSSL's check.
read_key() {  # certificate label
  local out
  out=$(p11 -M -O --read-object --type cert --label "$1" -o cert.der)
  key_id=$(id_in "$out" "$1")
  mechanisms=$(sed -n '/^Supported mechanisms:/,/Object;/p' <<<"$out" | grep '^  [A-Z0-9]' | cut -d, -f1 | tr -d ' ')
  if [ -n "$key_id" ] && openssl x509 -inform DER -in cert.der -pubkey -noout >public.pem 2>/dev/null; then
    pass "the certificate '$1' and its ID read"
  else
    failed "the certificate '$1' and its ID read" "$out"
    exit 1
  fi
}
listed() { grep -qx -- "$1" <<<"$mechanisms"; }
sign() {  # mechanism, input file, output file, more pkcs11-tool options
  local mechanism=$1 in=$2 out=$3
  shift 3
  p11 --login --pin "$pin" --sign -m "$mechanism" --id "$key_id" -i "$in" -o "$out" "$@"
}

sign_pkcs1() {
  read_key "Morvel Signature Certificate 1"
  head -c 300 /dev/urandom >data
  local mechanism hash out count=0
  for mechanism in SHA1-RSA-PKCS SHA256-RSA-PKCS SHA384-RSA-PKCS SHA512-RSA-PKCS RIPEMD160-RSA-PKCS; do
    listed "$mechanism" || continue
    count=$((count + 1))
    hash=$(tr 'A-Z' 'a-z' <<<"${mechanism%%-*}")
    out=$(sign "$mechanism" data sig)
    if openssl dgst -"$hash" -verify public.pem -signature sig data >/dev/null 2>&1; then
      pass "$mechanism: OpenSSL verifies the signature"
    else
      failed "$mechanism: OpenSSL verifies the signature" "$out"
    fi
  done
  [ "$count" = 5 ] && pass "five hash-and-sign mechanisms listed" || failed "hash-and-sign mechanisms: $mechanisms"

  # RSA-PKCS signs what it is given: a SHA-256 DigestInfo built here.
  listed RSA-PKCS || failed "RSA-PKCS listed"
  { printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
    openssl dgst -sha256 -binary data; } >digestinfo
  out=$(sign RSA-PKCS digestinfo sig)
  if openssl dgst -sha256 -verify public.pem -signature sig data >/dev/null 2>&1; then
    pass "RSA-PKCS over a DigestInfo: OpenSSL verifies it as SHA-256 with RSA"
  else
    failed "RSA-PKCS over a DigestInfo: OpenSSL verifies it as SHA-256 with RSA" "$out"
  fi
}

sign_pss() {
  # The signature key lists no PSS mechanism; the encryption key signs with them.
  read_key "Morvel Encryption Certificate 1"
  head -c 300 /dev/urandom >data
  local mechanism hash mgf salt out count=0
  # Mask hashes other than the message hash, so that a parameter the module dropped shows; the
  # token takes salts as long as the hash only.
  while read -r mechanism mgf salt; do
    listed "$mechanism" || continue
    count=$((count + 1))
    hash=$(tr 'A-Z' 'a-z' <<<"${mechanism%%-*}")
    out=$(sign "$mechanism" data sig --mgf "MGF1-$(tr 'a-z' 'A-Z' <<<"$mgf")" --salt-len "$salt")
    if openssl dgst -"$hash" -verify public.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:"$salt" \
      -sigopt rsa_mgf1_md:"$mgf" -signature sig data >/dev/null 2>&1; then
      pass "$mechanism with MGF1-$mgf and a $salt-byte salt: OpenSSL verifies the signature"
    else
      failed "$mechanism with MGF1-$mgf and a $salt-byte salt: OpenSSL verifies the signature" "$out"
    fi
  done <<'PSS'
SHA1-RSA-PKCS-PSS sha512 20
SHA256-RSA-PKCS-PSS sha384 32
SHA384-RSA-PKCS-PSS sha1 48
SHA512-RSA-PKCS-PSS sha256 64
PSS
  [ "$count" = 4 ] && pass "four PSS mechanisms listed" || failed "PSS mechanisms: $mechanisms"
}

sign_ecdsa() {
  read_key "ECC Signature Certificate"
  head -c 300 /dev/urandom >data
  local out
  listed ECDSA && listed ECDSA-SHA1 || failed "ECDSA and ECDSA-SHA1 listed" "$mechanisms"
  openssl dgst -sha256 -binary data >hash
  out=$(sign ECDSA hash sig --signature-format openssl)
  if openssl pkeyutl -verify -pubin -inkey public.pem -in hash -sigfile sig >/dev/null 2>&1; then
    pass "ECDSA over a SHA-256 hash: OpenSSL verifies the signature"
  else
    failed "ECDSA over a SHA-256 hash: OpenSSL verifies the signature" "$out"
  fi
  out=$(sign ECDSA-SHA1 data sig --signature-format openssl)
  if openssl dgst -sha1 -verify public.pem -signature sig data >/dev/null 2>&1; then
    pass "ECDSA-SHA1: OpenSSL verifies the signature"
  else
    failed "ECDSA-SHA1: OpenSSL verifies the signature" "$out"
  fi
  engine_request "Private Signature Key ECC" signature DF02/C000
}

pins() {
  local out flags
  # pkcs11-tool lists the slot before it logs in: each run shows the flags the try before left.
  out=$(p11 -L --login --pin 000000 -O)
  expect "a wrong PIN is CKR_PIN_INCORRECT" "$out" "CKR_PIN_INCORRECT"
  refuse "no warning before a wrong PIN" "$(flags_of "$out")" "user PIN count low"
  out=$(p11 -L --login --pin 000000 -O)
  expect "one wrong PIN: count low" "$(flags_of "$out")" "user PIN count low"
  expect "the second wrong PIN is CKR_PIN_INCORRECT" "$out" "CKR_PIN_INCORRECT"
  out=$(p11 -L --login --pin 000000 -O)
  expect "two wrong PINs: final try" "$(flags_of "$out")" "final user PIN try"
  expect "the third wrong PIN locks" "$out" "CKR_PIN_LOCKED"

  out=$(p11 -L --init-token --label refused --so-pin "$puk")
  expect "three wrong PINs: locked" "$(flags_of "$out")" "user PIN locked"
  expect "C_InitToken is refused" "$out" "CKR_FUNCTION_NOT_SUPPORTED"

  # The module's own C_ResetPIN (mode 1: the user PIN with the PUK) beside the function list.
  out=$("$python" - "$module" "$pin" "$puk" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
ul = ctypes.c_ulong
pin, puk = sys.argv[2].encode(), sys.argv[3].encode()
lib.C_ResetPIN.argtypes = [ul, ul, ctypes.c_char_p, ul, ctypes.c_char_p, ul]
lib.C_Login.argtypes = [ul, ul, ctypes.c_char_p, ul]
print("initialize 0x%x" % lib.C_Initialize(None))
session = ul(0)
print("open 0x%x" % lib.C_OpenSession(ul(0x1000), ul(6), None, None, ctypes.byref(session)))
h = session.value
print("right PIN while locked 0x%x" % lib.C_Login(h, 1, pin, len(pin)))
print("reset with a wrong PUK 0x%x" % lib.C_ResetPIN(h, 1, b"87654321", 8, b"246810", 6))
print("reset with the PUK 0x%x" % lib.C_ResetPIN(h, 1, puk, len(puk), b"246810", 6))
print("login with the new PIN 0x%x" % lib.C_Login(h, 1, b"246810", 6))
print("finalize 0x%x" % lib.C_Finalize(None))
PY
)
  expect "the right PIN on a locked token is CKR_PIN_LOCKED" "$out" "right PIN while locked 0xa4"
  expect "C_ResetPIN with a wrong PUK is CKR_PIN_INCORRECT" "$out" "reset with a wrong PUK 0xa0"
  expect "C_ResetPIN with the PUK unlocks" "$out" "reset with the PUK 0x0"
  expect "the new PIN logs in" "$out" "login with the new PIN 0x0"

  out=$(p11 -L --change-pin --pin 246810 --new-pin 135790)
  flags=$(flags_of "$out")
  refuse "after the reset: not locked" "$flags" "user PIN locked"
  refuse "after the reset: no count low" "$flags" "count low"
  expect "C_SetPIN through --change-pin" "$out" "PIN successfully changed"
  out=$(p11 --login --pin 246810 -O)
  expect "the old PIN is refused" "$out" "CKR_PIN_INCORRECT"
  out=$(p11 --login --pin 135790 -O)
  expect "the changed PIN logs in" "$out" "Private Key Object"
}

# A certificate request signed by the card through OpenSSL's pkcs11 engine, checked by openssl
# req -verify and against the public key of the key's certificate file on the card.
engine_request() {  # private key label, card profile, certificate file
  local out
  rm -f req.pem
  out=$(OPENSSL_CONF=$engine_conf VELA_ENGINE_MODULE=$module openssl req -new -engine pkcs11 -keyform engine \
    -key "pkcs11:object=$1;type=private;pin-value=$pin" -sha256 \
    -subj "/O=Simcard Test Cards/CN=Signed through the module" -out req.pem 2>&1)
  if [ -s req.pem ]; then pass "openssl req signs through the engine with '$1'"; else failed "openssl req signs through the engine with '$1'" "$out"; fi
  out=$(openssl req -in req.pem -verify -noout 2>&1)
  expect "openssl req -verify accepts the request of '$1'" "$out" "verify OK"
  "$simcard" --dump "$2" "$3" >card-cert.der
  if [ -s card-cert.der ] &&
    [ "$(openssl req -in req.pem -pubkey -noout)" = "$(openssl x509 -inform DER -in card-cert.der -pubkey -noout)" ]; then
    pass "the request carries the public key of '$1'"
  else
    failed "the request carries the public key of '$1'"
  fi
}

through_openssl() {
  local out
  engine_request "Morvel Private Signature Key" morvel DF02/C000

  # ---- 300 random bytes: three GET CHALLENGE for 128 bytes ----
  local before after
  before=$(grep -c '^> 00 84 00 00 80$' "$VELA_SIM_TRACE")
  out=$(p11 --login --pin "$pin" --generate-random 300 -o random.bin)
  after=$(grep -c '^> 00 84 00 00 80$' "$VELA_SIM_TRACE")
  [ "$(stat -c %s random.bin 2>/dev/null)" = 300 ] && pass "300 random bytes" || failed "300 random bytes" "$out"
  [ $((after - before)) = 3 ] && pass "three GET CHALLENGE for 128 bytes" ||
    failed "three GET CHALLENGE for 128 bytes: $((after - before))"

  # ---- a digest on the token equals sha256sum ----
  head -c 5000 /dev/urandom >data
  out=$(p11 --login --pin "$pin" --hash -m SHA256 -i data -o digest.bin)
  if [ "$(od -An -v -tx1 digest.bin | tr -d ' \n')" = "$(sha256sum data | cut -d' ' -f1)" ]; then
    pass "SHA256 on the token equals sha256sum"
  else
    failed "SHA256 on the token equals sha256sum" "$out"
  fi
}

case "$part" in
  sign_pkcs1) sign_pkcs1 ;;
  sign_pss) sign_pss ;;
  sign_ecdsa) sign_ecdsa ;;
  pins) pins ;;
  engine_random_digest) through_openssl ;;
  *) echo "signing_pins_e2e: unknown part $part" >&2; exit 2 ;;
esac
exit $fail
