#!/bin/bash
# The data objects of the morvel-data card through pkcs11-tool: no private object before a
# login; after it every 44xx file of the card as one object with the label and value its
# content gives (the value of the 12000-byte object cut to 10240 bytes), and nothing for 4500.
# The values, read with PyKCS11, are compared with the card's files (vela3-simcard --dump). A
# data object created without CKA_PRIVATE leaves no byte of its value in the Morvel log.
# Usage (inside pcscd-harness.sh --profile morvel-data): data_objects_e2e.sh MODULE SIMCARD
set -u
module=$1 simcard=$2
pin=123456
work=$(mktemp -d /tmp/vela-data.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }
p11() { pkcs11-tool --module "$module" --slot 0x1000 "$@" 2>&1; }
labels() { sed -n "s/^  label: *'\(.*\)'$/\1/p" <<<"$1"; }
# The value of a file of the card after its first `skip` bytes (mask and fields), at most 10240.
card_value() { "$simcard" --dump morvel-data "DF44/$1" | tail -c +"$(($2 + 1))" | head -c 10240; }

before=$(labels "$(p11 -O --type data)")
grep -qxF "Private Note" <<<"$before" && bad "a private object before the login: $before" ||
  ok "no private object before the login"

after=$(p11 --login --pin "$pin" -O --type data)
count=$(grep -c '^Data object' <<<"$after")
[ "$count" = 14 ] && ok "14 data objects after the login (4400 to 440D)" || bad "$count data objects: $after"
labels "$after" | grep -qxF "Other" && bad "4500 became a data object" || ok "4500 is no data object"

# Every value in one PyKCS11 run after the login, as "label|hex"; the card's file from the byte
# where its fields end.
values=$(/usr/bin/python3 - "$module" "$pin" <<'PY'
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(0x1000)
session.login(sys.argv[2])
for o in session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)]):
    label, value = session.getAttributeValue(o, [PyKCS11.CKA_LABEL, PyKCS11.CKA_VALUE], allAsBinary=True)
    print(bytes(label).decode() + "|" + bytes(value).hex())
PY
)
# label | file | bytes before the value: the mask, then a length byte and the bytes of each field
while IFS="|" read -r label file skip; do
  value=$(grep -F "$label|" <<<"$values" | head -n 1 | cut -d'|' -f2)
  card=$(card_value "$file" "$skip" | od -An -v -tx1 | tr -d ' \n')
  [ -n "$card" ] && [ "$value" = "$card" ] && ok "$label: the value of $file ($(( ${#value} / 2 )) bytes)" ||
    bad "$label: ${#value} hex digits differ from $file"
done <<'FILES'
Public Note|4400|27
Private Note|4401|22
Large Object|4403|14
abc|4408|5
hi|440C|4
FILES

# A data object created without CKA_PRIVATE is private: with the Morvel log on, neither its
# creation nor a search naming its value writes a byte of it. (/etc is the harness's own.)
echo "Log=$work/p11.log" >/etc/pkcs11_vela3.conf
secret="private value 5ec2e7da7a0011"
/usr/bin/python3 - "$module" "$pin" "$secret" <<'PY'
import sys, PyKCS11
module, pin, secret = sys.argv[1:]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(0x1000, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                      (PyKCS11.CKA_LABEL, "unmarked"), (PyKCS11.CKA_VALUE, secret.encode())])
session.findObjects([(PyKCS11.CKA_VALUE, secret.encode())])
session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_VALUE, secret.encode())])
PY
rm -f /etc/pkcs11_vela3.conf
hex=$(printf %s "$secret" | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F)
spaced=$(sed 's/../& /g' <<<"$hex")
if ! grep -q "C_CreateObject" "$work/p11.log" 2>/dev/null; then bad "the log was written"
elif grep -qF -e "${hex:0:16}" -e "${spaced:0:24}" "$work/p11.log"; then bad "the private value stays out of the log"
else ok "the private value stays out of the log"; fi
exit $fail
