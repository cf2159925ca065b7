#!/bin/bash
# The Dova flavour through real clients over the private pcscd of the harness:
#   dova:           pkcs11-tool lists the token, its key, certificates and the root-key
#                   information; it signs with the Dova key after a login and OpenSSL verifies the
#                   signature with the certificate's key; the simulator's trace shows every
#                   command after a device authentication protected and the PIN never in the
#                   clear; PyKCS11 gets CKR_PIN_INCORRECT for a wrong PIN, an error and no crash
#                   for an answer whose MAC the simulator spoiled, and 300 logins in a row.
#   dova-signature: the signature-type card in a Dova slot shows its eSign key and certificate.
# Usage (inside pcscd-harness.sh --profile PROFILE): dova_e2e.sh PROFILE DOVA_MODULE
set -u
profile=$1 module=$2
pin=123456
python=/usr/bin/python3
work=$(mktemp -d /tmp/vela-dova-e2e.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0

ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; [ -n "${2:-}" ] && echo "$2"; fail=1; }
check() {  # description, text, expected fragment
  if grep -qF -- "$3" <<<"$2"; then ok "$1"; else bad "$1: missing '$3' in:" "$2"; fi
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }

if [ "$profile" = dova-signature ]; then
  listing=$(p11 -L)
  check "the signature card's token in a Dova slot" "$listing" "VELA 3.0 Dova"
  objects=$(p11 --login --pin "$pin" -O)
  check "its eSign key" "$objects" "Private eSign Signature Key ECC"
  check "its eSign certificate" "$objects" "ECC eSign Signature Certificate"
  if grep -q "^> .. 88 " "$VELA_SIM_TRACE"; then bad "no device authentication on the signature card"
  else ok "no device authentication on the signature card"; fi
  exit $fail
fi

# ---- the token as pkcs11-tool shows it ----
listing=$(p11 -L)
check "the Dova token" "$listing" "VELA 3.0 Dova"
public=$(p11 -O)
for label in "Dova Public Key" "Dova Signature Certificate 1" "Dova Signature Certificate 2" \
             "Dova PublicRootKeyInfo"; do
  check "object '$label'" "$public" "$label"
done
private=$(p11 --login --pin "$pin" -O)
check "the Dova key after a login" "$private" "Dova Private Key"

# ---- signing, checked with the certificate's key ----
: >"$VELA_SIM_TRACE"
head -c 300 /dev/urandom >data
out=$(p11 --login --pin "$pin" --sign -m SHA256-RSA-PKCS --label "Dova Private Key" -i data -o signature)
cp "$VELA_SIM_TRACE" sign-trace
p11 --read-object --type cert --label "Dova Signature Certificate 1" -o cert.der >/dev/null
openssl x509 -inform DER -in cert.der -pubkey -noout >public.pem 2>/dev/null
if openssl dgst -sha256 -verify public.pem -signature signature data >/dev/null 2>&1; then
  ok "OpenSSL verifies the Dova key's signature with the certificate"
else
  bad "OpenSSL verifies the Dova key's signature with the certificate" "$out"
fi

# After each EXTERNAL AUTHENTICATE every command is protected until the next authentication
# starts (its plain SELECT MF); VERIFY and COMPUTE DIGITAL SIGNATURE come only protected; the
# PIN's bytes never appear.
verdict=$($python - sign-trace "$(printf %s "$pin" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)" <<'PY'
import sys
lines = [l.split() for l in open(sys.argv[1]) if l.startswith("> ")]
commands = [bytes.fromhex("".join(l[1:])) for l in lines]
pin = sys.argv[2]
problems = []
protected = lambda c: c[0] & 0x0C == 0x0C
after_auth, authentications, signatures = False, 0, 0
for c in commands:
    if c.hex().upper().find(pin) >= 0:
        problems.append("PIN in the clear: " + c.hex())
    if len(c) >= 4 and c[:4] == bytes.fromhex("00A4000C"):
        after_auth = False
    if after_auth and not protected(c):
        problems.append("plain after authentication: " + c.hex())
    # VERIFY with a PIN (without one it only asks for the PIN's state).
    if ((c[1] == 0x20 and len(c) > 5) or (c[1] == 0x2A and c[2] == 0x9E)) and not protected(c):
        problems.append("VERIFY or signature in the clear: " + c.hex())
    signatures += c[1] == 0x2A and c[2] == 0x9E
    if c[1] == 0x82 and not protected(c):
        after_auth, authentications = True, authentications + 1
print("authentications=%d signatures=%d" % (authentications, signatures))
print("\n".join(problems) if problems else "clean")
PY
)
check "the trace shows authentications and a signature" "$verdict" "signatures=1"
if grep -q "authentications=0" <<<"$verdict"; then bad "a device authentication took place" "$verdict"; fi
check "every command after an authentication protected, no PIN in the clear" "$verdict" "clean"

# ---- PyKCS11: wrong PIN, the key's PIN for every signature, a spoiled MAC, 300 logins ----
py=$($python - "$module" "$pin" "$VELA_SIM_CONTROL" "$VELA_SIM_TRACE" <<'PY'
import sys, time, PyKCS11
from PyKCS11 import LowLevel
module, pin, control, trace = sys.argv[1:]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot)
other = lib.openSession(slot)

def rv_of(call):
    try:
        call()
        return "CKR_OK"
    except PyKCS11.PyKCS11Error as e:
        return PyKCS11.CKR[e.value]

def checked(rv):
    if rv != PyKCS11.CKR_OK:
        raise PyKCS11.PyKCS11Error(rv)

def signatures():
    return sum(1 for l in open(trace) if l.startswith("> ") and l.split()[2:4] == ["2A", "9E"])

print("wrong PIN:", rv_of(lambda: session.login("654321")))

# The simulator takes control commands in order: once the dump shows, badmac is armed.
def arm_bad_mac():
    before = open(trace).read().count("= 2F02 ")
    with open(control, "w") as f:
        f.write("badmac\ndump 2F02\n")
    for _ in range(200):
        if open(trace).read().count("= 2F02 ") > before:
            return
        time.sleep(0.05)

# C_SignInit, the context login with the PIN given (none: no login), then C_Sign.
def sign(context_pin, before_sign=lambda: None):
    checked(session.lib.C_SignInit(session.session, mechanism.to_native(), key))
    if context_pin is not None:
        session.login(context_pin, PyKCS11.CKU_CONTEXT_SPECIFIC)
    before_sign()
    data, signature = PyKCS11.ckbytelist(b"data"), PyKCS11.ckbytelist()
    checked(session.lib.C_Sign(session.session, data, signature))
    checked(session.lib.C_Sign(session.session, data, signature))

session.login(pin)
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])[0]
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
before = signatures()
print("without a context login:", rv_of(lambda: sign(None)), "card signatures", signatures() - before)
print("wrong context PIN:", rv_of(lambda: sign("654321")), "card signatures", signatures() - before)
print("other session after it:", PyKCS11.CKS[other.getSessionInfo().state])
print("right context PIN:", rv_of(lambda: sign(pin)), "card signatures", signatures() - before)
print("spoiled MAC:", rv_of(lambda: sign(pin, arm_bad_mac)))
print("next signature:", rv_of(lambda: sign(pin)))
session.logout()

failures = 0
for i in range(300):
    try:
        session.login(pin)
        session.logout()
    except PyKCS11.PyKCS11Error as e:
        failures += 1
        print("login", i, "failed:", e)
print("300 logins, failures:", failures)
session.closeSession()
PY
)
check "PyKCS11: a wrong PIN is CKR_PIN_INCORRECT" "$py" "wrong PIN: CKR_PIN_INCORRECT"
check "PyKCS11: no signature without the key's context login" "$py" \
  "without a context login: CKR_USER_NOT_LOGGED_IN card signatures 0"
check "PyKCS11: a wrong context PIN signs nothing" "$py" "wrong context PIN: CKR_PIN_INCORRECT card signatures 0"
check "PyKCS11: a wrong context PIN harms no other session" "$py" "other session after it: CKS_RO_USER_FUNCTIONS"
check "PyKCS11: the right context PIN signs" "$py" "right context PIN: CKR_OK card signatures 1"
if grep -q "spoiled MAC: CKR_OK" <<<"$py" || ! grep -q "spoiled MAC: CKR_" <<<"$py"; then
  bad "PyKCS11: a spoiled MAC is an error" "$py"
else
  ok "PyKCS11: a spoiled MAC is an error"
fi
check "PyKCS11: the next signature works" "$py" "next signature: CKR_OK"
check "PyKCS11: 300 logins in a row" "$py" "300 logins, failures: 0"
exit $fail
