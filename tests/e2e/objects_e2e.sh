#!/bin/bash
# Objects written to and deleted from the simulated card through pkcs11-tool (and PyKCS11 for a
# vendor object), each step checked against the files the running card holds, which the
# simulator reports through its control FIFO ("dump PATH" answers in the trace file).
# Usage (inside pcscd-harness.sh with the morvel profile): objects_e2e.sh MORVEL_MODULE
set -u
module=$1
pin=123456
work=$(mktemp -d /tmp/vela-objects.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
check() {  # description, actual, expected
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: got '$2', expected '$3'"; fail=1; fi
}
contains() {  # description, text, expected fragment
  if grep -qF -- "$3" <<<"$2"; then echo "ok   $1"; else echo "FAIL $1: missing '$3' in:"; echo "$2"; fail=1; fi
}
p11() { pkcs11-tool --module "$module" --login --pin "$pin" "$@" 2>&1; }
hex() { od -An -v -tx1 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr a-f A-F; }
# The bytes the card holds now at PATH (hex file identifiers from the MF, a record EF's path
# ending in a record number), in hex, or "absent".
dump() {
  local before now
  before=$(grep -c "^= $1 " "$VELA_SIM_TRACE" 2>/dev/null)
  echo "dump $1" >"$VELA_SIM_CONTROL"
  for _ in $(seq 200); do
    now=$(grep -c "^= $1 " "$VELA_SIM_TRACE" 2>/dev/null)
    if [ "${now:-0}" -gt "${before:-0}" ]; then
      grep "^= $1 " "$VELA_SIM_TRACE" | tail -n 1 | cut -d' ' -f3-
      return
    fi
    sleep 0.05
  done
  echo "no answer from the simulator"
}
# The CKA_ID of the object with this label in a listing of pkcs11-tool --list-objects.
idIn() { grep -A4 -F "label:      $2" <<<"$1" | sed -n 's/^ *ID: *//p' | head -n 1; }

# ---- a certificate for a card key goes into the key's free certificate place ----
pkcs11-tool --module "$module" --read-object --type pubkey --label "Morvel Public Signature Key" -o key.der >/dev/null 2>&1
openssl pkey -pubin -inform DER -in key.der -out key.pem
openssl genrsa -out issuer.key 2048 2>/dev/null
printf 'subjectKeyIdentifier=hash\n' >ext.cnf
openssl x509 -new -subj "/CN=Objects E2E" -key issuer.key -force_pubkey key.pem -extfile ext.cnf -days 2 \
  -outform DER -out cert.der
check "certificate place free before" "$(dump DF02/4332)" "absent"
out=$(p11 --write-object cert.der --type cert)
contains "certificate written" "$out" "label:      Morvel Signature Certificate 3"
check "certificate file holds the DER" "$(dump DF02/4332)" "$(hex cert.der)"
objects=$(p11 --list-objects)
keyId=$(idIn "$objects" "Morvel Private Signature Key")
check "certificate shows its key's CKA_ID" "$(idIn "$objects" "Morvel Signature Certificate 3")" "$keyId"

# ---- data objects: the application DF is made, then files 4400 and 4401 ----
check "no data-object application before" "$(dump DF44/5345/1)" "absent"
printf 'public data' >public.bin
printf 'private data' >private.bin
p11 --write-object public.bin --type data --label e2e-public --application-label objects-e2e >/dev/null
p11 --write-object private.bin --type data --label e2e-private --application-label objects-e2e --private >/dev/null
check "security environment of the new DF" "$(dump DF44/5345/1)" "7B 0E 80 01 01 8A 01 05 A4 06 95 01 08 83 01 00"
# mask (label, application), each field as length and bytes, then the value
check "first data-object file" "$(dump DF44/4400)" \
  "03 0A $(printf e2e-public | hex /dev/stdin) 0B $(printf objects-e2e | hex /dev/stdin) $(hex public.bin)"
contains "second data-object file" "$(dump DF44/4401)" "$(hex private.bin)"
p11 --read-object --type data --label e2e-private -o private.out >/dev/null
check "private data object reads back after login" "$(hex private.out)" "$(hex private.bin)"

# ---- an RSA key imported into the key-recovery application (key 3) signs on the card ----
openssl genrsa -out import.key 2048 2>/dev/null
openssl rsa -in import.key -pubout -out import.pub 2>/dev/null
out=$(p11 --write-object import.key --type privkey --id 55)
contains "private key imported" "$out" "Private Import Key"
check "key file of key 3" "$(dump 4101/5105/6)" "01 00 01"
contains "descriptor of key 3 in the free record" "$(dump 4101/5183/2)" "60 51 05 01"
# The card keeps no CKA_ID: a fresh reading names the key by its application and public key file.
importId=$(idIn "$(p11 --list-objects --type privkey)" "Morvel Private Recovery Key 3")
check "imported key as the card shows it" "$importId" "41014e05"
p11 --write-object import.pub --type pubkey --id "$importId" >/dev/null
modulus=$(openssl rsa -in import.key -noout -modulus | cut -d= -f2 | sed 's/../& /g; s/ $//')
check "public key file of key 3" "$(dump 4101/4E05/1)" "$modulus"
printf 'message signed on the card' >message
p11 --sign --id "$importId" -m SHA1-RSA-PKCS -i message -o signature >/dev/null
check "OpenSSL verifies with the imported public key" \
  "$(openssl dgst -sha1 -verify import.pub -signature signature message 2>&1)" "Verified OK"

# ---- deleting each kind ----
p11 --delete-object --type privkey --id "$importId" >/dev/null
check "private key file deleted" "$(dump 4101/5105/1)" "absent"
check "its key directory record freed" "$(dump 4101/5183/2)" "A0 03 83 01 FE"
p11 --delete-object --type pubkey --id "$importId" >/dev/null
check "public key file deleted" "$(dump 4101/4E05/1)" "absent"
p11 --delete-object --type data --label e2e-public >/dev/null
check "data-object file deleted" "$(dump DF44/4400)" "absent"
contains "the other data object stays" "$(dump DF44/4401)" "$(hex private.bin)"
# pkcs11-tool deletes the first certificate with the ID: the card's own (C000), then the new one.
p11 --delete-object --type cert --id "$keyId" >/dev/null
check "first certificate of the key deleted" "$(dump DF02/C000) $(dump DF02/4332)" "absent $(hex cert.der)"
p11 --delete-object --type cert --id "$keyId" >/dev/null
check "new certificate file deleted" "$(dump DF02/4332)" "absent"
objects=$(p11 --list-objects)
contains "another key's certificate stays" "$objects" "Morvel Encryption Certificate 1"
for label in "Private Import Key" "Public Import Key" "Morvel Private Recovery Key 3" e2e-public \
  "Morvel Signature Certificate 1" "Morvel Signature Certificate 3"; do
  if grep -qF -- "$label" <<<"$objects"; then echo "FAIL deleted object '$label' still listed"; fail=1; fi
done

# ---- the vendor object cannot be deleted ----
vendor=$(/usr/bin/python3 - "$module" "$pin" <<'PY'
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login(sys.argv[2])
vendor = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_VENDOR_DEFINED)])
try:
    s.destroyObject(vendor[0])
    print("destroyed")
except PyKCS11.PyKCS11Error as e:
    print("refused:", e)
print("left:", len(s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_VENDOR_DEFINED)])))
PY
)
contains "vendor object refused" "$vendor" "refused: CKR_TOKEN_WRITE_PROTECTED"
contains "vendor object stays" "$vendor" "left: 1"
exit $fail
