#!/usr/bin/python3
# One whole PyKCS11 session against the Morvel module over the harness's pcscd, as an
# application runs it: open, login, find the signature key with its public key and
# certificate, read their attributes, digest (one and several parts), random numbers, sign,
# verify on the token, logout, close. Attributes and signatures are checked against the
# token's certificate with OpenSSL.
#   morvel:    the RSA signature key, SHA256-RSA-PKCS over the message
#   signature: the EC signature key, ECDSA over the token's own SHA-256 digest
# Usage (inside pcscd-harness.sh --profile PROFILE): pykcs11_session_e2e.py PROFILE MODULE
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import PyKCS11

SLOT = 0x1000
USER_PIN = "123456"
PRIME256V1 = bytes.fromhex("06082a8648ce3d030107")
profile, module = sys.argv[1:3]
KEY_LABEL = {"morvel": "Morvel Private Signature Key", "signature": "Private Signature Key ECC"}[profile]
failed = False
work = tempfile.mkdtemp(prefix="vela-pykcs11-")


def report(ok, what, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)))
    failed |= not ok


def error_of(call):
    try:
        call()
    except PyKCS11.PyKCS11Error as e:
        return e.value
    return PyKCS11.CKR_OK


def file_of(name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True)


def der_length(n):
    return bytes([n]) if n < 0x80 else bytes([0x81, n])


def octet_string(value):
    return b"\x04" + der_length(len(value)) + value


def ecdsa_der(rs):
    """r || s as OpenSSL takes an ECDSA signature: SEQUENCE of two INTEGERs."""
    def integer(b):
        b = b.lstrip(b"\0")
        if not b or b[0] & 0x80:
            b = b"\0" + b
        return b"\x02" + der_length(len(b)) + b
    half = len(rs) // 2
    body = integer(rs[:half]) + integer(rs[half:])
    return b"\x30" + der_length(len(body)) + body


def state(session):
    return session.getSessionInfo().state


def find(session, *pairs):
    return session.findObjects(list(pairs))


lib = PyKCS11.PyKCS11Lib()
lib.load(module)

# ---- open and login ----
session = lib.openSession(SLOT)
report(state(session) == PyKCS11.CKS_RO_PUBLIC_SESSION, "the session opens public")
report(not find(session, (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)), "no private key before the login")
session.login(USER_PIN)
report(state(session) == PyKCS11.CKS_RO_USER_FUNCTIONS, "the login makes it a user session")

# ---- find the key, its public key and its certificate by CKA_ID ----
keys = find(session, (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, KEY_LABEL))
report(len(keys) == 1, "the private key '%s' found once" % KEY_LABEL, len(keys))
if not keys:
    sys.exit(1)
key = keys[0]
key_id = bytes(session.getAttributeValue(key, [PyKCS11.CKA_ID])[0])
publics = find(session, (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, key_id))
certificates = find(session, (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_ID, key_id))
report(len(publics) == 1 and len(certificates) == 1, "its public key and certificate found by CKA_ID",
       (len(publics), len(certificates)))
if not publics or not certificates:
    sys.exit(1)
public, certificate = publics[0], certificates[0]

# ---- attributes, against the certificate as OpenSSL reads it ----
cert_file = file_of("cert.der", bytes(session.getAttributeValue(certificate, [PyKCS11.CKA_VALUE])[0]))
pubkey_pem = os.path.join(work, "public.pem")
openssl("x509", "-inform", "DER", "-in", cert_file, "-pubkey", "-noout", "-out", pubkey_pem)
spki = openssl("pkey", "-pubin", "-in", pubkey_pem, "-outform", "DER").stdout
sign_flag, sensitive, extractable, key_type = session.getAttributeValue(
    key, [PyKCS11.CKA_SIGN, PyKCS11.CKA_SENSITIVE, PyKCS11.CKA_EXTRACTABLE, PyKCS11.CKA_KEY_TYPE])
report((sign_flag, sensitive, extractable) == (True, True, False), "the private key signs, sensitive, not extractable",
       (sign_flag, sensitive, extractable))
if profile == "morvel":
    report(key_type == PyKCS11.CKK_RSA, "an RSA key", key_type)
    modulus, bits = session.getAttributeValue(public, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_MODULUS_BITS])
    want = openssl("rsa", "-pubin", "-in", pubkey_pem, "-modulus", "-noout").stdout.decode().strip()
    report("Modulus=" + bytes(modulus).hex().upper() == want, "CKA_MODULUS is the certificate's", want[:40])
    report(bits == 2048, "CKA_MODULUS_BITS", bits)
else:
    report(key_type == PyKCS11.CKK_EC, "an EC key", key_type)
    for obj, name in ((public, "public"), (key, "private")):
        params, point = session.getAttributeValue(obj, [PyKCS11.CKA_EC_PARAMS, PyKCS11.CKA_EC_POINT])
        report(bytes(params) == PRIME256V1, "the %s key's CKA_EC_PARAMS name prime256v1" % name, bytes(params).hex())
        # A P-256 SubjectPublicKeyInfo ends with the 65-byte uncompressed point.
        report(len(spki) > 65 and bytes(point) == octet_string(spki[-65:]),
               "the %s key's CKA_EC_POINT is the certificate's point in an OCTET STRING" % name, bytes(point).hex())

# ---- digests and random numbers ----
message = os.urandom(3000)
sha256 = PyKCS11.Mechanism(PyKCS11.CKM_SHA256)
digest = bytes(session.digest(message, sha256))
report(digest == hashlib.sha256(message).digest(), "C_Digest equals hashlib's SHA-256")
parts = session.digestSession(sha256)
for at in range(0, len(message), 700):
    parts.update(message[at:at + 700])
report(bytes(parts.final()) == digest, "C_DigestUpdate in five parts and C_DigestFinal give the same")
first, second = bytes(session.generateRandom(48)), bytes(session.generateRandom(48))
report(len(first) == 48 and len(second) == 48 and first != second, "two random 48-byte strings differ")

# ---- sign on the card, verify on the token and with OpenSSL ----
if profile == "morvel":
    mechanism, signed = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS), message
else:
    mechanism, signed = PyKCS11.Mechanism(PyKCS11.CKM_ECDSA), digest
signature = bytes(session.sign(key, signed, mechanism))
report(session.verify(public, signed, signature, mechanism), "C_Verify accepts the signature")
altered = bytearray(signature)
altered[len(altered) // 2] ^= 1
report(not session.verify(public, signed, bytes(altered), mechanism), "C_Verify refuses it altered")
if profile == "morvel":
    check = openssl("dgst", "-sha256", "-verify", pubkey_pem, "-signature", file_of("sig", signature),
                    file_of("message", message))
else:
    check = openssl("pkeyutl", "-verify", "-pubin", "-inkey", pubkey_pem, "-in", file_of("digest", digest),
                    "-sigfile", file_of("sig.der", ecdsa_der(signature)))
report(check.returncode == 0, "OpenSSL verifies the signature against the certificate", check.stdout + check.stderr)

# ---- logout and close ----
session.logout()
report(state(session) == PyKCS11.CKS_RO_PUBLIC_SESSION, "the logout makes it public again")
report(not find(session, (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)), "no private key after the logout")
rv = error_of(lambda: session.sign(key, signed, mechanism))
report(rv != PyKCS11.CKR_OK, "no signature after the logout", hex(rv))
session.closeSession()
rv = error_of(session.getSessionInfo)
report(rv == PyKCS11.CKR_SESSION_CLOSED, "the closed session is gone", hex(rv))

shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failed else 0)
