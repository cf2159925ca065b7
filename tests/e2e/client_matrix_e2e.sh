#!/bin/bash
# The generic clients a new user reaches for, each run as its manual says, against one card
# over the harness's private pcscd; every request they sign is checked by OpenSSL and its key
# compared with the certificate file on the card (vela3-simcard --dump). One client per run:
#   pkcs11_tool: pkcs11-tool --test --login (digests, random numbers, and for RSA keys
#                signatures checked with the token's public keys, and decryption)
#   engine:      openssl req through OpenSSL's pkcs11 engine with the card's signature key
#   p11tool:     GnuTLS's p11tool --test-sign with that key
#   nss:         a fresh NSS database with the module added by modutil; certutil lists the token's
#                keys and signs a certificate request with that key
# A key that wants the PIN for every signature (the Dova key) gets it the way each client asks:
# pkcs11-tool and p11tool reuse the PIN they were given, the engine prompts on standard input,
# NSS reads the password file again.
# Usage (inside pcscd-harness.sh --profile PROFILE): client_matrix_e2e.sh CLIENT PROFILE MODULE SIMCARD
set -u
tools=$(cd "$(dirname "$0")/../tools" && pwd)
engine_conf=$tools/pkcs11-engine.cnf
client=$1 profile=$2 module=$3 simcard=$4
pin=123456
work=$(mktemp -d /tmp/vela-client-matrix.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0

. "$tools/e2e-checks.sh"

# The token's label, the private key that signs, and the card file of its certificate.
case "$profile" in
  morvel) token=9276000123456789012 key="Morvel Private Signature Key" cert=DF02/C000 ;;
  signature) token=9276000123456789012 key="Private Signature Key ECC" cert=DF02/C000 ;;
  security) token=9276000234567890123 key="RSA Signature 2048 Private" cert=7F92/C001 ;;
  dova) token=9276006601234567890 key="Dova Private Key" cert=DF01/C000 ;;
  *) echo "client_matrix_e2e: unknown profile $profile" >&2; exit 2 ;;
esac
"$simcard" --dump "$profile" "$cert" | openssl x509 -inform DER -pubkey -noout >card-public.pem 2>/dev/null ||
  { failed "the card's certificate $cert"; exit 1; }

# A PEM request that openssl req -verify accepts and that carries the card certificate's key.
check_request() {  # client, request file, client output
  if [ ! -s "$2" ]; then failed "$1 writes a certificate request with '$key'" "$3"; return; fi
  expect "$1: openssl req -verify accepts the request" "$(openssl req -in "$2" -verify -noout 2>&1)" "verify OK"
  if [ "$(openssl req -in "$2" -pubkey -noout)" = "$(openssl pkey -pubin -in card-public.pem)" ]; then
    pass "$1: the request carries the key of the card's certificate"
  else
    failed "$1: the request carries the key of the card's certificate"
  fi
}

pkcs11_tool_client() {
  local out status unexpected
  out=$(pkcs11-tool --module "$module" --test --login --pin "$pin" 2>&1)
  status=$?
  echo "$out"
  [ $status = 0 ] && pass "pkcs11-tool --test exits 0" || failed "pkcs11-tool --test exits 0 ($status)"
  # A zero-length C_GenerateRandom is refused with CKR_ARGUMENTS_BAD by design; pkcs11-tool
  # counts that as its one error. Any other error or failure fails.
  unexpected=$(grep -iE 'err|fail|invalid|CKR_' <<<"$out" |
    grep -vxF '  ERR: C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD (0x7)' | grep -vxE '(1|No) errors')
  [ -z "$unexpected" ] && pass "pkcs11-tool --test reports no other error" ||
    failed "pkcs11-tool --test reports no other error" "$unexpected"
  if grep -qx 'No errors' <<<"$out"; then
    pass "pkcs11-tool --test: no errors"
  else
    expect "pkcs11-tool --test: only the zero-length random request counted" "$out" "1 errors"
  fi
  expect "pkcs11-tool --test: digests" "$out" "all 4 digest functions seem to work"
  # Its signature test takes RSA keys only.
  case "$profile" in
    signature) expect "pkcs11-tool --test: no RSA key, no signature test" "$out" "Signatures: not implemented" ;;
    *) expect "pkcs11-tool --test signs with '$key'" "$out" "testing key 0 ($key)"
       expect "pkcs11-tool --test: its signature functions" "$out" "all 4 signature functions seem to work" ;;
  esac
}

engine_client() {
  local out
  # The engine asks for the key's PIN before each signature of a key that wants it every time;
  # without a terminal (setsid) OpenSSL reads the answer from standard input.
  out=$(printf '%s\n' "$pin" | OPENSSL_CONF=$engine_conf VELA_ENGINE_MODULE=$module setsid -w openssl req -new -engine pkcs11 -keyform engine \
    -key "pkcs11:object=$key;type=private;pin-value=$pin" -sha256 \
    -subj "/O=Simcard Test Cards/CN=Client matrix $profile" -out req.pem 2>&1)
  check_request "openssl req through the engine" req.pem "$out"
}

p11tool_client() {
  local out status id
  p() { p11tool --provider "$module" "$@" 2>&1 </dev/null; }
  # p11tool pairs the private key with the public key of the same URL: name it by its ID.
  id=$(p --login --set-pin "$pin" --list-privkeys |
    sed -n "s/.*URL: pkcs11:.*;\(id=[^;]*\);object=$(sed 's/ /%20/g' <<<"$key");type=private.*/\1/p" | head -1)
  [ -n "$id" ] && pass "p11tool lists '$key'" || { failed "p11tool lists '$key'" "$(p --login --set-pin "$pin" --list-privkeys)"; return; }
  out=$(p --login --set-pin "$pin" --test-sign "pkcs11:$id;type=private")
  status=$?
  echo "$out"
  [ $status = 0 ] && pass "p11tool --test-sign exits 0" || failed "p11tool --test-sign exits 0 ($status)"
  grep -qE '^Signing using .+\.\.\. ok$' <<<"$out" && pass "p11tool --test-sign signs" || failed "p11tool --test-sign signs"
  expect "p11tool --test-sign: the private key's parameters verify" "$out" "Verifying against private key parameters... ok"
  expect "p11tool --test-sign: the token's public key verifies" "$out" "Verifying against public key in the token... ok"
  p --export "pkcs11:$id;type=public" --outfile exported.pem >/dev/null
  if [ -s exported.pem ] && [ "$(openssl pkey -pubin -in exported.pem)" = "$(openssl pkey -pubin -in card-public.pem)" ]; then
    pass "p11tool: the token's public key is the card certificate's"
  else
    failed "p11tool: the token's public key is the card certificate's"
  fi
}

nss_client() {
  local out id listed
  mkdir db
  printf '%s\n' "$pin" >pin.txt
  out=$(certutil -N --empty-password -d sql:db 2>&1) || { failed "certutil -N: a fresh NSS database" "$out"; return; }
  out=$(modutil -force -dbdir sql:db -add vela3 -libfile "$module" 2>&1)
  expect "modutil -add" "$out" 'Module "vela3" added to database.'
  out=$(modutil -dbdir sql:db -list 2>&1)
  expect "modutil -list: the library" "$out" "library name: $module"
  expect "modutil -list: the token" "$out" "token: $token"
  # certutil -K shows a key's ID cut to 20 bytes (the security card's are 21): the whole CKA_ID,
  # as pkcs11-tool reads it, names the key for -k.
  id=$(pkcs11-tool --module "$module" --login --pin "$pin" -O --type privkey 2>&1 | awk -v want="$key" '
    $1 == "label:" { sub(/^[ \t]*label:[ \t]*/, ""); label = $0 }
    $1 == "ID:" && label == want { print $2; exit }')
  out=$(certutil -K -d sql:db -h "$token" -f pin.txt 2>&1 </dev/null)
  # "< 0> rsa      ID   label": the ID on the key's line starts its CKA_ID.
  listed=$(sed -n 's/^< *[0-9]*> *[a-z]* *\([0-9a-f]*\)  *\(.*\)$/\2|\1/p' <<<"$out" |
    awk -F'|' -v want="$key" '$1 == want { print $2 }')
  if [ -n "$id" ] && [ -n "$listed" ] && [ "${id#"$listed"}" != "$id" ]; then
    pass "certutil -K lists '$key'"
  else
    failed "certutil -K lists '$key' (ID $id)" "$out"; return
  fi
  out=$(certutil -R -d sql:db -h "$token" -k "$id" -s "O=Simcard Test Cards,CN=Client matrix $profile" \
    -f pin.txt -o req.pem -a 2>&1 </dev/null)
  check_request "certutil -R" req.pem "$out"
}

# Missing clients fail the run: scripts/install-deps.sh installs them.
needs() { for tool in "$@"; do command -v "$tool" >/dev/null || failed "$tool is not installed"; done; }
case "$client" in
  pkcs11_tool) needs pkcs11-tool ;;
  engine) needs openssl setsid; [ -e /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so ] || failed "the pkcs11 engine is not installed" ;;
  p11tool) needs p11tool ;;
  nss) needs certutil modutil ;;
  *) echo "client_matrix_e2e: unknown client $client" >&2; exit 2 ;;
esac
[ $fail = 0 ] && "${client}_client"
exit $fail
