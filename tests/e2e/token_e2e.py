#!/usr/bin/python3
# PyKCS11 against the Morvel module over the harness's pcscd: every certificate and public key
# of slot 0x1000 equals the file on the simulated card, and the session table behaves (states
# after logins, a read-only session refused beside an SO session, closed handles, the session
# counts of the token information).
# Usage: token_e2e.py MODULE PROFILE SIMCARD < "class|label|file" lines (see token_e2e.sh)
import subprocess
import sys

import PyKCS11

SLOT = 0x1000
USER_PIN, SO_PIN = "123456", "12345678"
module, profile, simcard = sys.argv[1:4]
failed = False


def report(ok, what, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail))
    failed |= not ok


def card_file(path):
    """The bytes of a file (or record) of the profile's card."""
    return subprocess.run([simcard, "--dump", profile, path], check=True, capture_output=True).stdout


def ec_point(template):
    """The public point (tag 86) of a 7F49 public key template."""
    def length(data, at):
        first = data[at]
        if first < 0x80:
            return first, at + 1
        n = first & 0x7F
        return int.from_bytes(data[at + 1:at + 1 + n], "big"), at + 1 + n
    outer, at = length(template, 2)
    while at < len(template):
        tag = template[at]
        size, start = length(template, at + 1)
        if tag == 0x86:
            return template[start:start + size]
        at = start + size
    return b""


def octet_string(value):
    """value as a DER OCTET STRING (as CKA_EC_POINT carries a point)."""
    n = len(value)
    length = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else b"\x82" + n.to_bytes(2, "big")
    return b"\x04" + length + value


def error_of(call):
    try:
        call()
    except PyKCS11.PyKCS11Error as e:
        return e.value
    return PyKCS11.CKR_OK


lib = PyKCS11.PyKCS11Lib()
lib.load(module)

# ---- values against the card ----
session = lib.openSession(SLOT)
for line in sys.stdin.read().splitlines():
    kind, label, path = line.split("|")
    if kind not in ("cert", "pubkey"):
        continue
    cls = PyKCS11.CKO_CERTIFICATE if kind == "cert" else PyKCS11.CKO_PUBLIC_KEY
    found = session.findObjects([(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_LABEL, label)])
    if len(found) != 1:
        report(False, label, "%d objects" % len(found))
        continue
    if kind == "cert":
        value = bytes(session.getAttributeValue(found[0], [PyKCS11.CKA_VALUE])[0])
        report(value == card_file(path), label + " is the card's certificate file")
        continue
    key_type = session.getAttributeValue(found[0], [PyKCS11.CKA_KEY_TYPE])[0]
    if key_type == PyKCS11.CKK_EC:
        point = bytes(session.getAttributeValue(found[0], [PyKCS11.CKA_EC_POINT])[0])
        report(point == octet_string(ec_point(card_file(path))), label + " point is the card's, in an OCTET STRING")
    else:
        modulus, exponent = session.getAttributeValue(found[0], [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT])
        report(bytes(modulus) == card_file(path + "/1") and bytes(exponent) == card_file(path + "/2"),
               label + " modulus and exponent are the card's")
session.closeSession()

# ---- the session table ----
def state(s):
    return s.getSessionInfo().state


def counts():
    info = lib.getTokenInfo(SLOT)
    return info.ulSessionCount, info.ulRwSessionCount


ro = lib.openSession(SLOT)
rw = lib.openSession(SLOT, PyKCS11.CKF_RW_SESSION)
report((state(ro), state(rw)) == (PyKCS11.CKS_RO_PUBLIC_SESSION, PyKCS11.CKS_RW_PUBLIC_SESSION), "sessions start public")
report(counts() == (1, 1), "token information counts one read-only and one read/write session", str(counts()))

ro.login(USER_PIN)
report((state(ro), state(rw)) == (PyKCS11.CKS_RO_USER_FUNCTIONS, PyKCS11.CKS_RW_USER_FUNCTIONS),
       "a user login covers every session", str((state(ro), state(rw))))
late = lib.openSession(SLOT)
report(state(late) == PyKCS11.CKS_RO_USER_FUNCTIONS, "a later session starts logged in")
ro.logout()
report(state(late) == PyKCS11.CKS_RO_PUBLIC_SESSION, "a logout covers every session")
late.closeSession()

rw.login(SO_PIN, PyKCS11.CKU_SO)
report(state(rw) == PyKCS11.CKS_RW_SO_FUNCTIONS, "SO login", str(state(rw)))
rv = error_of(lambda: lib.openSession(SLOT))
report(rv == PyKCS11.CKR_SESSION_READ_WRITE_SO_EXISTS, "no read-only session beside an SO session", hex(rv))
rw.logout()

ro.closeSession()
report(error_of(ro.closeSession) == PyKCS11.CKR_SESSION_CLOSED, "closing twice: CKR_SESSION_CLOSED")
report(error_of(ro.getSessionInfo) == PyKCS11.CKR_SESSION_CLOSED, "a closed session's information: CKR_SESSION_CLOSED")
report(counts() == (0, 1), "the closed session is no longer counted", str(counts()))
lib.closeAllSessions(SLOT)
report(counts() == (0, 0), "no session counted after C_CloseAllSessions", str(counts()))
report(error_of(rw.getSessionInfo) == PyKCS11.CKR_SESSION_CLOSED, "C_CloseAllSessions closes the handles")

sys.exit(1 if failed else 0)
