#!/bin/bash
# The module under GnuTLS's p11tool and behind p11-kit's proxy, over the harness's private
# pcscd; keys and signatures are checked with OpenSSL against the certificate file on the card
# (vela3-simcard --dump). One part per run:
#   p11tool (morvel: the RSA signature key; signature: the EC signature key): the token and
#           its public objects listed, --test-sign (signs on the card, verifies against the
#           private key's parameters and the token's public key), the public key exported
#   p11kit  (morvel): the module named in a p11-kit module file of a private module directory;
#           p11-kit list-modules shows the token, pkcs11-tool and p11tool reach it through the
#           proxy and pkcs11-tool signs through it
# Usage (inside pcscd-harness.sh --profile PROFILE): gnutls_p11kit_e2e.sh PART PROFILE MODULE SIMCARD
set -u
tools=$(cd "$(dirname "$0")/../tools" && pwd)
part=$1 profile=$2 module=$3 simcard=$4
pin=123456
proxy=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so
work=$(mktemp -d /tmp/vela-gnutls.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0

. "$tools/e2e-checks.sh"
# PKCS#11 URIs take no plain spaces.
uri_text() { sed 's/ /%20/g' <<<"$1"; }

case "$profile" in
  morvel) model="VELA 3.0 Morvel" public_label="Morvel Public Signature Key" key_type="RSA-2048" algorithm=RSA-SHA256 ;;
  signature)
    model="VELA ECC Card" public_label="Public Signature Key ECC" key_type="EC/ECDSA-SECP256R1" algorithm=ECDSA-SHA256 ;;
  *) echo "gnutls_p11kit_e2e: unknown profile $profile" >&2; exit 2 ;;
esac
# The signature key's certificate as the card holds it, and its public key.
"$simcard" --dump "$profile" DF02/C000 >card-cert.der
openssl x509 -inform DER -in card-cert.der -pubkey -noout >card-public.pem 2>/dev/null ||
  { failed "the card's signature certificate"; exit 1; }

p11tool_part() {
  local out listing url id
  p() { p11tool --provider "$module" "$@" 2>&1 </dev/null; }
  out=$(p --list-tokens)
  expect "p11tool lists the token" "$out" "Label: 9276000123456789012"
  expect "p11tool: the token's model" "$out" "Model: $model"
  expect "p11tool: the token's URL" "$out" \
    "URL: pkcs11:model=$(uri_text "$model");manufacturer=Brannicke%20Card%20Works%20Limited;serial=00123456789012;token=9276000123456789012"

  listing=$(p --list-all)
  expect "p11tool --list-all: the public key's type" "$(grep -A2 "object=$(uri_text "$public_label");type=public" <<<"$listing")" \
    "Type: Public key ($key_type)"
  expect "p11tool --list-all: the certificate" "$listing" "Type: X.509 Certificate ($key_type)"
  url=$(grep -m1 -o "URL: pkcs11:.*object=$(uri_text "$public_label");type=public" <<<"$listing")
  id=$(sed -n 's/.*;\(id=[^;]*\);.*/\1/p' <<<"$url")
  [ -n "$id" ] && pass "the public key's ID in its URL" || failed "the public key's ID in its URL" "$listing"

  # The private key of that ID signs; p11tool checks the signature with the private key's
  # parameters and with the public key object of the same ID.
  out=$(p --login --set-pin "$pin" --test-sign "pkcs11:$id;type=private")
  local status=$?
  expect "p11tool --test-sign signs" "$out" "Signing using $algorithm... ok"
  expect "p11tool --test-sign: the private key's parameters verify" "$out" "Verifying against private key parameters... ok"
  expect "p11tool --test-sign: the token's public key verifies" "$out" "Verifying against public key in the token... ok"
  [ $status = 0 ] && pass "p11tool --test-sign succeeds" || failed "p11tool --test-sign succeeds ($status)" "$out"

  out=$(p --export "pkcs11:$id;type=public" --outfile exported.pem)
  if [ -s exported.pem ] && [ "$(openssl pkey -pubin -in exported.pem 2>&1)" = "$(openssl pkey -pubin -in card-public.pem)" ]; then
    pass "p11tool --export: the public key is the card certificate's"
  else
    failed "p11tool --export: the public key is the card certificate's" "$out"
  fi
}

p11kit_part() {
  local out
  # Root ignores per-user p11-kit files: the module file goes in a private module directory
  # mounted over the packaged one (only in this run's mount namespace), so no other module loads.
  mkdir modules
  printf 'module: %s\n' "$module" >modules/vela3.module
  mount --bind "$work/modules" /usr/share/p11-kit/modules || { failed "a private p11-kit module directory"; return; }
  [ -d /etc/pkcs11/modules ] && mount -t tmpfs tmpfs /etc/pkcs11/modules

  out=$(p11-kit list-modules 2>&1)
  expect "p11-kit list-modules: the module file" "$out" "vela3: $module"
  expect "p11-kit list-modules: the library" "$out" "library-description: VELA 3.0 PKCS#11 Morvel 1.8.0.0"
  expect "p11-kit list-modules: the token" "$out" "token: 9276000123456789012"

  out=$(pkcs11-tool --module "$proxy" -L 2>&1)
  expect "pkcs11-tool through the proxy: the reader" "$out" "${VELA_SIM_READER:-Virtual PCD 00 00}"
  expect "pkcs11-tool through the proxy: the token" "$out" "token label        : 9276000123456789012"
  out=$(p11tool --list-tokens 2>&1 </dev/null)
  expect "p11tool through p11-kit's configuration: the token" "$out" "Label: 9276000123456789012"

  head -c 300 /dev/urandom >data
  local id
  id=$(pkcs11-tool --module "$proxy" -O 2>&1 | awk -v want="$public_label" '
    $1 == "label:" { sub(/^[ \t]*label:[ \t]*/, ""); label = $0 }
    $1 == "ID:" && label == want { print $2; exit }')
  out=$(pkcs11-tool --module "$proxy" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id "$id" -i data -o sig 2>&1)
  if openssl dgst -sha256 -verify card-public.pem -signature sig data >/dev/null 2>&1; then
    pass "a signature through the proxy: OpenSSL verifies it"
  else
    failed "a signature through the proxy: OpenSSL verifies it" "$out"
  fi
}

# Missing clients fail the run: scripts/install-deps.sh installs them.
needs() { for tool in "$@"; do [ -e "$tool" ] || command -v "$tool" >/dev/null || failed "$tool is not installed"; done; }
case "$part" in
  p11tool) needs p11tool; [ $fail = 0 ] && p11tool_part ;;
  p11kit) needs p11-kit p11tool pkcs11-tool "$proxy"; [ $fail = 0 ] && p11kit_part ;;
  *) echo "gnutls_p11kit_e2e: unknown part $part" >&2; exit 2 ;;
esac
exit $fail
