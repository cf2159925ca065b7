#!/bin/bash
# The module's public-key and card-key operations through real clients over the private pcscd,
# checked with OpenSSL and the simulated card's own keys (vela3-simcard --export-key):
#   morvel:    pkcs11-tool --verify accepts OpenSSL's signatures for every verify mechanism the
#              token lists and refuses altered ones; OpenSSL decrypts what the module encrypts
#              (PyKCS11: pkcs11-tool encrypts with secret keys only) and pkcs11-tool --decrypt
#              decrypts what OpenSSL encrypted; an imported exponent-3 key takes no forged block;
#   signature: the same for the ECDSA mechanisms; pkcs11-tool --derive yields the secret that
#              openssl pkeyutl -derive computes, and PyKCS11 derives with every key derivation
#              function and value length as an X9.63 derivation computed here.
# Usage (inside pcscd-harness.sh): crypto_e2e.sh PROFILE MODULE SIMCARD
set -u
tools=$(cd "$(dirname "$0")/../tools" && pwd)
profile=$1 module=$2 simcard=$3
pin=123456
python=/usr/bin/python3
work=$(mktemp -d /tmp/vela-crypto.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0

. "$tools/e2e-checks.sh"
p11() { pkcs11-tool --module "$module" --login --pin "$pin" "$@" 2>&1; }
# The CKA_ID of the object with this label.
id_of() {
  p11 -O | awk -v want="$1" '
    $1 == "label:" { sub(/^[ \t]*label:[ \t]*/, ""); label = $0 }
    $1 == "ID:" && label == want { print $2; exit }'
}
# The file with one byte in its middle changed.
altered() {
  $python -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[len(b) // 2] ^= 1
sys.stdout.buffer.write(b)' "$1"
}
# An ECDSA signature in DER (OpenSSL) as r || s of the given width each (pkcs11-tool).
der_to_rs() {
  $python - "$1" "$2" <<'PY'
import sys
der, width = open(sys.argv[1], "rb").read(), int(sys.argv[2])
def integer(at):
    assert der[at] == 2
    n = der[at + 1]
    return der[at + 2:at + 2 + n].lstrip(b"\0").rjust(width, b"\0"), at + 2 + n
r, at = integer(2 if der[1] < 0x80 else 3)
s, _ = integer(at)
sys.stdout.buffer.write(r + s)
PY
}

# pkcs11-tool verifies OpenSSL's signature, then refuses it altered.
check_verify() {  # mechanism, data file, signature file, more pkcs11-tool options
  local mechanism=$1 data=$2 sig=$3 out
  shift 3
  out=$(p11 --verify -m "$mechanism" --id "$key_id" -i "$data" --signature-file "$sig" "$@")
  if grep -q "Signature is valid" <<<"$out"; then pass "$mechanism: OpenSSL's signature verifies"
  else failed "$mechanism: OpenSSL's signature verifies" "$out"; fi
  altered "$sig" >altered.sig
  out=$(p11 --verify -m "$mechanism" --id "$key_id" -i "$data" --signature-file altered.sig "$@")
  if grep -q "Invalid signature" <<<"$out"; then pass "$mechanism: an altered signature is refused"
  else failed "$mechanism: an altered signature is refused" "$out"; fi
}

# OpenSSL signs for the mechanism with the card's private key in key.pem.
sign_and_verify() {
  local mechanism=$1 hash mgf salt
  head -c 200 /dev/urandom >data
  case "$mechanism" in
    RSA-PKCS)  # 200 bytes, more than a hash, in a type-1 block
      openssl rsautl -sign -inkey key.pem -in data -out sig 2>/dev/null
      check_verify "$mechanism" data sig ;;
    SHA1-RSA-PKCS | SHA256-RSA-PKCS | SHA384-RSA-PKCS | SHA512-RSA-PKCS | RIPEMD160-RSA-PKCS)
      hash=$(tr 'A-Z' 'a-z' <<<"${mechanism%%-*}")
      openssl dgst -"$hash" -sign key.pem -out sig data
      check_verify "$mechanism" data sig ;;
    SHA1-RSA-PKCS-PSS | SHA256-RSA-PKCS-PSS | SHA384-RSA-PKCS-PSS | SHA512-RSA-PKCS-PSS)
      # A mask generation hash other than the message hash, a salt as long as the hash.
      hash=$(tr 'A-Z' 'a-z' <<<"${mechanism%%-*}")
      mgf=sha1; [ "$hash" = sha1 ] && mgf=sha512
      salt=$(( $(openssl dgst -"$hash" -binary data | wc -c) ))
      openssl dgst -"$hash" -sign key.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:"$salt" \
        -sigopt rsa_mgf1_md:"$mgf" -out sig data
      check_verify "$mechanism" data sig --mgf "MGF1-$(tr 'a-z' 'A-Z' <<<"$mgf")" --salt-len "$salt" ;;
    ECDSA)  # the caller's hash
      openssl dgst -sha256 -binary data >hash
      openssl pkeyutl -sign -inkey key.pem -in hash -out sig.der
      der_to_rs sig.der 32 >sig
      check_verify "$mechanism" hash sig ;;
    ECDSA-SHA1)
      openssl dgst -sha1 -sign key.pem -out sig.der data
      der_to_rs sig.der 32 >sig
      check_verify "$mechanism" data sig ;;
    *) failed "$mechanism: no OpenSSL signature for this mechanism" ;;
  esac
}

verify_every_mechanism() {
  local mechanisms mechanism
  mechanisms=$(pkcs11-tool --module "$module" -M 2>&1 |
    awk -F', ' '/^  / { for (i = 2; i <= NF; ++i) if ($i == "verify") { sub(/^ +/, "", $1); print $1 } }')
  [ -n "$mechanisms" ] || failed "the token lists verify mechanisms"
  for mechanism in $mechanisms; do
    # The slot lists ECDH with the flags of the EC signature mechanisms; it signs nothing.
    [ "$mechanism" = ECDH1-DERIVE ] && continue
    sign_and_verify "$mechanism"
  done
}

case "$profile" in
  morvel)
    "$simcard" --export-key morvel DF02/81 >key.pem || failed "the card's key 81"
    openssl pkey -in key.pem -pubout -out public.pem
    key_id=$(id_of "Morvel Public Encryption Key")
    verify_every_mechanism

    head -c 48 /dev/urandom >plain
    openssl pkeyutl -encrypt -pubin -inkey public.pem -in plain -out cipher
    out=$(p11 --decrypt -m RSA-PKCS --id "$key_id" -i cipher -o decrypted)
    if cmp -s decrypted plain; then pass "pkcs11-tool --decrypt of OpenSSL's cryptogram"
    else failed "pkcs11-tool --decrypt of OpenSSL's cryptogram" "$out"; fi

    out=$($python - "$module" "$pin" plain module-cipher <<'PY'
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
session.login(sys.argv[2])
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                           (PyKCS11.CKA_LABEL, "Morvel Public Encryption Key")])[0]
cipher = session.encrypt(key, open(sys.argv[3], "rb").read(), PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))
open(sys.argv[4], "wb").write(bytes(cipher))
PY
2>&1)
    if openssl pkeyutl -decrypt -inkey key.pem -in module-cipher -out opened 2>/dev/null && cmp -s opened plain
    then pass "OpenSSL decrypts the module's cryptogram"
    else failed "OpenSSL decrypts the module's cryptogram" "$out"; fi

    # A public key of exponent 3 imported: 2^56 cubed, 01 and 21 zero bytes, is no signature of
    # twenty zero bytes; OpenSSL's signature with the key is.
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out e3.pem 2>/dev/null
    head -c 20 /dev/zero >zeros
    openssl pkeyutl -sign -inkey e3.pem -pkeyopt rsa_padding_mode:pkcs1 -in zeros -out genuine
    openssl rsa -in e3.pem -noout -modulus 2>/dev/null | sed 's/^Modulus=//' >e3.modulus
    out=$($python - "$module" "$pin" e3.modulus genuine <<'PY'
import sys, PyKCS11
module, pin, modulus, genuine = sys.argv[1:]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                            (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_ID, b"\x33"),
                            (PyKCS11.CKA_MODULUS, bytes.fromhex(open(modulus).read().strip())),
                            (PyKCS11.CKA_PUBLIC_EXPONENT, b"\x03")])
def verdict(signature):
    try:
        ok = session.verify(key, b"\0" * 20, signature, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))
        return "CKR_OK" if ok else "CKR_SIGNATURE_INVALID"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value]
print("forged:", verdict((1 << 56).to_bytes(256, "big")))
print("genuine:", verdict(open(genuine, "rb").read()))
PY
2>&1)
    if grep -q "forged: CKR_SIGNATURE_INVALID" <<<"$out"; then pass "a forged block for an exponent-3 key is invalid"
    else failed "a forged block for an exponent-3 key is invalid" "$out"; fi
    if grep -q "genuine: CKR_OK" <<<"$out"; then pass "OpenSSL's signature with the exponent-3 key verifies"
    else failed "OpenSSL's signature with the exponent-3 key verifies" "$out"; fi
    ;;

  signature)
    "$simcard" --export-key signature DF02/80 >key.pem || failed "the card's key 80"
    key_id=$(id_of "Public Signature Key ECC")
    verify_every_mechanism

    # ECDH with key 81 and an OpenSSL peer key.
    "$simcard" --export-key signature DF02/81 | openssl pkey -pubout -out card81.pem
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out peer.pem
    openssl pkey -in peer.pem -pubout -outform DER -out peer.der
    openssl pkeyutl -derive -inkey peer.pem -peerkey card81.pem -out expected
    out=$(p11 --derive -m ECDH1-DERIVE --id "$(id_of "Private Encryption Key ECC")" -i peer.der -o secret)
    if [ -s expected ] && cmp -s secret expected; then pass "pkcs11-tool --derive equals openssl pkeyutl -derive"
    else failed "pkcs11-tool --derive equals openssl pkeyutl -derive" "$out"; fi

    out=$($python - "$module" "$pin" peer.der expected <<'PY'
import hashlib, sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
session.login(sys.argv[2])
base = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                            (PyKCS11.CKA_LABEL, "Private Encryption Key ECC")])[0]
point = open(sys.argv[3], "rb").read()[-65:]
z = open(sys.argv[4], "rb").read()

def x963(hash_name, shared, length):
    out, counter = b"", 1
    while len(out) < length:
        out += hashlib.new(hash_name, z + counter.to_bytes(4, "big") + shared).digest()
        counter += 1
    return out[:length]

cases = [("CKD_NULL", PyKCS11.CKD_NULL, None, None, b"", z)]
for name, kdf, hash_name, size in (("SHA-1", PyKCS11.CKD_SHA1_KDF, "sha1", 20),
                                   ("SHA-256", PyKCS11.CKD_SHA256_KDF, "sha256", 32),
                                   ("SHA-384", PyKCS11.CKD_SHA384_KDF, "sha384", 48),
                                   ("SHA-512", PyKCS11.CKD_SHA512_KDF, "sha512", 64)):
    cases.append((name, kdf, hash_name, None, b"", x963(hash_name, b"", size)))
    cases.append((name + " CKA_VALUE_LEN 16", kdf, hash_name, 16, b"", x963(hash_name, b"", 16)))
    cases.append((name + " CKA_VALUE_LEN 100 with shared data", kdf, hash_name, 100, b"vela",
                  x963(hash_name, b"vela", 100)))
for name, kdf, hash_name, length, shared, want in cases:
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_SENSITIVE, False), (PyKCS11.CKA_EXTRACTABLE, True)]
    if length is not None:
        template.append((PyKCS11.CKA_VALUE_LEN, length))
    key = session.deriveKey(base, template, PyKCS11.ECDH1_DERIVE_Mechanism(point, kdf, shared or None))
    value, value_len = session.getAttributeValue(key, [PyKCS11.CKA_VALUE, PyKCS11.CKA_VALUE_LEN])
    good = bytes(value) == want and value_len == len(want)
    print(("ok   " if good else "FAIL ") + "PyKCS11 derives with " + name)
PY
2>&1)
    status=$?
    echo "$out"
    [ $status -eq 0 ] && [ "$(grep -c '^ok   PyKCS11' <<<"$out")" -eq 13 ] || failed "PyKCS11 key derivation"
    ;;

  *)
    echo "usage: $0 morvel|signature MODULE SIMCARD" >&2
    exit 2 ;;
esac
exit $fail
