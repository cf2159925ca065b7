#!/usr/bin/python3
"""Every private key of a card computes with the key asked for, whatever the card's security
environment held before.

One table per card: each private key on the token, with each mechanism of its
CKA_ALLOWED_MECHANISMS that the slot offers for the key's size (C_GetMechanismInfo) and that the
key's attributes allow: signatures (CKA_SIGN), sign-recover (CKA_SIGN_RECOVER), decryption
(CKA_DECRYPT), and ECDH derivation for every key with CKA_DERIVE. Each case runs twice, each time in a fresh
process through the private pcscd: as the first operation after the login (the previous
process logged out, so the card was reset), and right after other keys of the card signed and
deciphered (chosen to leave another key of the same application in each template). Every
result is checked here with Python's cryptography against the key's public key: the token's
certificate with the key's CKA_ID, else its public-key object, else the simulated card's own
key (vela3-simcard --export-key).

Usage (inside pcscd-harness.sh --profile PROFILE): key_uses_e2e.py PROFILE MODULE SIMCARD
       key_uses_e2e.py --run MODULE   (one case: the steps as JSON on stdin, the results on stdout)
"""
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cryptoki_calls as ck  # noqa: E402

PIN = "123456"

# The keys each card must show with at least one case: a guard against a table that shrinks.
# None by the rules: the security card's ECC BP224 (224 bits, below the slot's ECDSA range).
EXPECTED_KEYS = {
    "morvel": ["Morvel Private Signature Key", "Morvel Private Encryption Key", "Morvel Private Auth. Key",
               "Morvel Private Enc. Key 1024", "Morvel Private Recovery Key 1"],
    "security": ["RSA Signature 2048 Private", "RSA Decipher 1024 Private", "RSA Spare 2048 Private",
                 "ECC P-256 Private", "ECC BP256 Private", "ECC BP384 Agreement Private", "ECC P-384 Private",
                 " Private"],
    "signature": ["Private Signature Key ECC", "Private Encryption Key ECC", "Private Authentication Key ECC",
                  "Private External Key ECC"],
    "dova": ["Dova Private Key"],
    "dova-m": ["Dova Private Key"],
    "dova-signature": ["Private eSign Signature Key ECC"],
}
EXPECTED_KEYS["morvel-full"] = EXPECTED_KEYS["morvel"] + ["MSCP Private Encryption Key %d" % k for k in range(1, 7)] + [
    "Ext. Private Encryption Key 1", "Ext. Private Encryption Key 3"]

# The cases the issue named: (key, mechanism, the key that deciphers just before it in the
# second run, or None).
ISSUE_CASES = {
    "morvel": [("Morvel Private Encryption Key", "CKM_RSA_9796", "Morvel Private Auth. Key"),
               ("Morvel Private Enc. Key 1024", "CKM_RSA_9796", "Morvel Private Auth. Key")],
    "dova-signature": [("Private eSign Signature Key ECC", "CKM_ECDSA", None),
                       ("Private eSign Signature Key ECC", "CKM_ECDSA_SHA1", None)],
}
ISSUE_CASES["morvel-full"] = ISSUE_CASES["morvel"]


# ---- one case in a fresh process ----

def run_steps(module):
    """Logs in, runs each step (the warm-up uses, then the case) and logs out."""
    steps = json.load(sys.stdin)
    lib = ck.Cryptoki(module)
    answer = {"login": None, "results": []}
    try:
        session = lib.open_session(lib.slots_with_token()[0])
        answer["login"] = lib.login(session, ck.CKU_USER, PIN)
        for step in steps:
            pin = PIN if step["context"] else None
            data = bytes.fromhex(step["data"])
            m = ck.mechanism(step["mechanism"], step["pss"])
            if step["kind"] == "sign":
                rv, out = lib.sign(session, m, step["handle"], data, pin)
            elif step["kind"] == "recover":
                rv, out = lib.sign_recover(session, m, step["handle"], data, pin)
            elif step["kind"] == "decrypt":
                rv, out = lib.decrypt(session, m, step["handle"], data, pin)
            else:
                rv, out = lib.derive_ecdh(session, step["handle"], data)
            answer["results"].append({"rv": rv, "out": out.hex()})
        lib.logout(session)
        lib.close_session(session)
    finally:
        lib.finalize()
    json.dump(answer, sys.stdout)


if len(sys.argv) == 3 and sys.argv[1] == "--run":
    run_steps(sys.argv[2])
    sys.exit(0)


# ---- the driver: the table, the runs, the checks ----

from cryptography import x509  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils  # noqa: E402

profile, module, simcard = sys.argv[1:4]
M = ck.MECHANISMS
failures = 0


def report(ok, what, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)), flush=True)
    failures += not ok


# DER, as far as the checks need it.
def der(tag, body):
    n = len(body)
    length = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else b"\x82" + n.to_bytes(2, "big")
    return bytes([tag]) + length + body


def der_oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        while p > 0x7F:
            p >>= 7
            chunk.insert(0, 0x80 | (p & 0x7F))
        body += bytes(chunk)
    return der(0x06, body)


def oid_text(encoded):
    """The dotted form of a DER OBJECT IDENTIFIER."""
    body = encoded[2:2 + encoded[1]]
    parts, value = [body[0] // 40, body[0] % 40], 0
    for b in body[1:]:
        value = value << 7 | (b & 0x7F)
        if not b & 0x80:
            parts.append(value)
            value = 0
    return ".".join(map(str, parts))


RIPEMD160_OID = "1.3.36.3.2.1"


def ripemd160(data):
    return hashlib.new("ripemd160", data).digest()


def digest_info(oid, digest):
    return der(0x30, der(0x30, der_oid(oid) + b"\x05\x00") + der(0x04, digest))


def iso9796_block(message):
    """The ISO/IEC 9796-2 block with RIPEMD-160 of a message of at most 63 bytes: 100 bytes."""
    head = b"\x4a" if len(message) == 63 else b"\x4b" + b"\xbb" * (62 - len(message)) + b"\xba"
    return head + message + digest_info(RIPEMD160_OID, ripemd160(message)) + b"\xbc"


# ---- the token: keys, their public halves, the slot's mechanisms ----

class Key:
    def __init__(self, lib, session, handle):
        self.handle = handle
        self.label = (lib.attribute(session, handle, ck.CKA_LABEL) or b"").decode()
        self.id = lib.attribute(session, handle, ck.CKA_ID) or b""
        self.sign = lib.flag(session, handle, ck.CKA_SIGN)
        self.sign_recover = lib.flag(session, handle, ck.CKA_SIGN_RECOVER)
        self.decrypt = lib.flag(session, handle, ck.CKA_DECRYPT)
        self.derive = lib.flag(session, handle, ck.CKA_DERIVE)
        self.context = lib.flag(session, handle, ck.CKA_ALWAYS_AUTHENTICATE)
        self.allowed = ck.ulongs(lib.attribute(session, handle, ck.CKA_ALLOWED_MECHANISMS) or b"")
        self.public, self.source, self.bits = public_key(lib, session, self)
        self.cases = []

    @property
    def app(self):
        return self.handle >> 16 & 0xFFFF

    @property
    def ref(self):
        return self.handle & 0xFF

def size_of(pub):
    """The key's size in bits as the module counts it: whole bytes of modulus or coordinate."""
    bits = pub.key_size if isinstance(pub, rsa.RSAPublicKey) else pub.curve.key_size
    return (bits + 7) // 8 * 8


def public_key(lib, session, key):
    """(public key, where it came from, size in bits). A point on a curve these checks cannot
    load gives no key, but still its size, which may keep the key out of the table."""
    for cert in lib.find(session, [(ck.CKA_CLASS, ck.CKO_CERTIFICATE), (ck.CKA_ID, key.id)]):
        value = lib.attribute(session, cert, ck.CKA_VALUE)
        if value:
            pub = x509.load_der_x509_certificate(value).public_key()
            return pub, "certificate", size_of(pub)
    for handle in lib.find(session, [(ck.CKA_CLASS, ck.CKO_PUBLIC_KEY), (ck.CKA_ID, key.id)]):
        modulus = lib.attribute(session, handle, ck.CKA_MODULUS)
        exponent = lib.attribute(session, handle, ck.CKA_PUBLIC_EXPONENT)
        if modulus and exponent:
            pub = rsa.RSAPublicNumbers(int.from_bytes(exponent, "big"), int.from_bytes(modulus, "big")).public_key()
            return pub, "public-key object", size_of(pub)
        params = lib.attribute(session, handle, ck.CKA_EC_PARAMS)
        point = lib.attribute(session, handle, ck.CKA_EC_POINT)
        if params and point and point[0] == 0x04 and point[1] == len(point) - 2:
            bits = (len(point) - 3) // 2 * 8
            try:
                curve = ec.get_curve_for_oid(x509.ObjectIdentifier(oid_text(params)))
            except LookupError:
                return None, "a curve the checks cannot load (%s)" % oid_text(params), bits
            return ec.EllipticCurvePublicKey.from_encoded_point(curve(), point[2:]), "public-key object", bits
    # Nothing on the token: the key the simulated card holds at the handle's DF and reference.
    exported = subprocess.run([simcard, "--export-key", profile, "%04X/%02X" % (key.app, key.ref)],
                              capture_output=True)
    if exported.returncode == 0:
        pub = serialization.load_pem_private_key(exported.stdout, None).public_key()
        return pub, "simulated card", size_of(pub)
    return None, "none on the token or the card", None


def read_token():
    lib = ck.Cryptoki(module)
    try:
        slot = lib.slots_with_token()[0]
        session = lib.open_session(slot)
        rv = lib.login(session, ck.CKU_USER, PIN)
        if rv != ck.CKR_OK:
            raise ck.CryptokiError("C_Login", rv)
        keys = [Key(lib, session, h) for h in lib.find(session, [(ck.CKA_CLASS, ck.CKO_PRIVATE_KEY)])]
        wanted = {m for key in keys for m in key.allowed} | {M["CKM_ECDH1_DERIVE"] for key in keys if key.derive}
        offers = {m: lib.mechanism_info(slot, m) for m in wanted}
        lib.logout(session)
        lib.close_session(session)
    finally:
        lib.finalize()
    return keys, offers


# ---- the table ----

# PSS: the mechanism's hash, MGF1 with the same hash, a salt as long as the hash.
PSS = {M["CKM_SHA1_RSA_PKCS_PSS"]: (hashes.SHA1, M["CKM_SHA_1"], ck.CKG_MGF1_SHA1),
       M["CKM_SHA256_RSA_PKCS_PSS"]: (hashes.SHA256, M["CKM_SHA256"], ck.CKG_MGF1_SHA256),
       M["CKM_SHA384_RSA_PKCS_PSS"]: (hashes.SHA384, M["CKM_SHA384"], ck.CKG_MGF1_SHA384),
       M["CKM_SHA512_RSA_PKCS_PSS"]: (hashes.SHA512, M["CKM_SHA512"], ck.CKG_MGF1_SHA512)}
PKCS1_HASHES = {M["CKM_SHA1_RSA_PKCS"]: hashes.SHA1, M["CKM_SHA256_RSA_PKCS"]: hashes.SHA256,
                M["CKM_SHA384_RSA_PKCS"]: hashes.SHA384, M["CKM_SHA512_RSA_PKCS"]: hashes.SHA512}
# What each kind of case needs: the key's attribute and the slot's flag for the mechanism.
KINDS = {"sign": ("sign", ck.CKF_SIGN), "recover": ("sign_recover", ck.CKF_SIGN_RECOVER),
         "decrypt": ("decrypt", ck.CKF_DECRYPT), "derive": ("derive", ck.CKF_DERIVE)}
VERBS = {"sign": "signs", "recover": "sign-recovers", "decrypt": "deciphers", "derive": "derives"}


def kinds_of(mechanism):
    if mechanism == M["CKM_RSA_9796"]:
        return ["recover"]
    if mechanism == M["CKM_ECDH1_DERIVE"]:
        return ["derive"]
    if mechanism == M["CKM_RSA_PKCS"]:
        return ["sign", "decrypt"]
    return ["sign"]


def offered(offers, key, mechanism, flag):
    """The module's rule: the size in bits within the slot's range; 256-bit keys always."""
    info = offers.get(mechanism)
    if info is None or not info[2] & flag or key.bits is None:
        return False
    low, high, _ = info
    return low <= key.bits <= high or key.bits == 256


def build_table(keys, offers):
    for key in keys:
        # A key with CKA_DERIVE derives by ECDH whether or not its mechanism list names it.
        derives = [M["CKM_ECDH1_DERIVE"]] if key.derive and M["CKM_ECDH1_DERIVE"] not in key.allowed else []
        for mechanism in list(key.allowed) + derives:
            for kind in kinds_of(mechanism):
                attribute, flag = KINDS[kind]
                if getattr(key, attribute) and offered(offers, key, mechanism, flag):
                    key.cases.append((kind, mechanism))
        # A key with uses but nothing to check them against fails; one without uses is no case.
        if key.cases and key.public is None:
            report(False, "%s: the public key of %s" % (profile, key.label), key.source)
            key.cases = []
    return [(key, kind, mechanism) for key in keys for kind, mechanism in key.cases]


def nearest(key, candidates, rank=lambda k: 0):
    """Of the other keys, one of the same application first, then by rank, then the closest
    key reference (the later one of two as close)."""
    others = [k for k in candidates if k is not key]
    if not others:
        return None
    return min(others, key=lambda k: (k.app != key.app, rank(k), abs(k.ref - key.ref), -k.ref))


def first_case(key, kinds):
    return next(((key, kind, m) for kind, m in key.cases if kind in kinds), None)


def warm_up(key, keys):
    """Uses before the case in the second run: another key signs (a signature-template key where
    there is one), then another key deciphers or derives, so that each template names another
    key. A card with no other signing key signs with the case's own key first."""
    signers = [k for k in keys if first_case(k, ["sign"])]
    signer = nearest(key, signers, rank=lambda k: k.decrypt) or (key if key in signers else None)
    decipherer = nearest(key, [k for k in keys if first_case(k, ["decrypt", "derive"])])
    uses = [first_case(signer, ["sign"]) if signer else None,
            first_case(decipherer, ["decrypt", "derive"]) if decipherer else None]
    return [u for u in uses if u]


# ---- inputs and checks ----

def ecdsa_hash(key):
    """CKM_ECDSA signs a ready hash: one as long as the key."""
    return {224: hashes.SHA224, 256: hashes.SHA256, 384: hashes.SHA384, 512: hashes.SHA512}[key.bits]


def make_step(key, kind, mechanism):
    """The step the case process runs, and the check of its output."""
    pub, pss = key.public, None
    if kind == "decrypt":
        plaintext = os.urandom(32)
        data = pub.encrypt(plaintext, padding.PKCS1v15())
        check = lambda out: out == plaintext  # noqa: E731
    elif kind == "derive":
        peer = ec.generate_private_key(pub.curve)
        data = peer.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        secret = peer.exchange(ec.ECDH(), pub)
        check = lambda out: out == secret  # noqa: E731
    elif kind == "recover":
        data = os.urandom(37)
        size = pub.key_size // 8
        expected = b"\x00\x01" + b"\xff" * (size - 103) + b"\x00" + iso9796_block(data)
        check = lambda out: (len(out) == size and  # noqa: E731
                             pow(int.from_bytes(out, "big"), pub.public_numbers().e,
                                 pub.public_numbers().n).to_bytes(size, "big") == expected)
    elif mechanism == M["CKM_ECDSA"]:
        message = os.urandom(100)
        algorithm = ecdsa_hash(key)
        digest = hashes.Hash(algorithm())
        digest.update(message)
        data = digest.finalize()
        check = lambda out: ecdsa_verifies(key, out, data, ec.ECDSA(utils.Prehashed(algorithm())))  # noqa: E731
    elif mechanism == M["CKM_ECDSA_SHA1"]:
        data = os.urandom(100)
        check = lambda out: ecdsa_verifies(key, out, data, ec.ECDSA(hashes.SHA1()))  # noqa: E731
    elif mechanism == M["CKM_RSA_PKCS"]:
        data = os.urandom(36)
        check = lambda out: pub.recover_data_from_signature(out, padding.PKCS1v15(), None) == data  # noqa: E731
    elif mechanism == M["CKM_RIPEMD160_RSA_PKCS"]:
        data = os.urandom(100)
        expected = digest_info(RIPEMD160_OID, ripemd160(data))
        check = lambda out: pub.recover_data_from_signature(out, padding.PKCS1v15(), None) == expected  # noqa: E731
    elif mechanism in PKCS1_HASHES:
        data = os.urandom(100)
        check = lambda out: verifies(pub, out, data, padding.PKCS1v15(), PKCS1_HASHES[mechanism]())  # noqa: E731
    elif mechanism in PSS:
        algorithm, hash_mechanism, mgf = PSS[mechanism]
        data = os.urandom(100)
        pss = (hash_mechanism, mgf, algorithm.digest_size)
        scheme = padding.PSS(mgf=padding.MGF1(algorithm()), salt_length=algorithm.digest_size)
        check = REFUSED if unfit(key, mechanism) else lambda out: verifies(pub, out, data, scheme, algorithm())
    else:
        data, check = b"", None  # a mechanism this table cannot check: the case fails
    step = {"handle": key.handle, "kind": kind, "mechanism": mechanism, "pss": pss, "data": data.hex(),
            "context": key.context}
    return step, check


# The check of a case that has no result: the module refuses it as an encoding failure.
REFUSED = "refused"


def unfit(key, mechanism):
    """A PSS block holds the hash, a salt as long and two more bytes: SHA-512 leaves no room in a
    1024-bit key's block, so no such signature exists."""
    return mechanism in PSS and key.public.key_size // 8 < 2 * PSS[mechanism][0].digest_size + 2


def verifies(pub, signature, data, scheme, algorithm):
    try:
        pub.verify(signature, data, scheme, algorithm)
        return True
    except (InvalidSignature, ValueError):
        return False


def ecdsa_verifies(key, out, data, algorithm):
    width = key.bits // 8
    if len(out) != 2 * width:
        return False
    der_signature = utils.encode_dss_signature(int.from_bytes(out[:width], "big"), int.from_bytes(out[width:], "big"))
    try:
        key.public.verify(der_signature, data, algorithm)
        return True
    except InvalidSignature:
        return False


def describe(key, kind, mechanism):
    return "%s %s %s" % (key.label, VERBS[kind], ck.mechanism_name(mechanism))


def run(uses):
    """The uses in one fresh process: (login result, [(ok, detail)] per use)."""
    steps, checks = zip(*(make_step(*use) for use in uses))
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--run", module],
                           input=json.dumps(list(steps)), capture_output=True, text=True, timeout=60)
    try:
        answer = json.loads(child.stdout)
    except ValueError:
        return None, [(False, "the case process failed: " + child.stderr.strip()[-400:])]
    return answer["login"], [outcome(r["rv"], bytes.fromhex(r["out"]), c) for r, c in zip(answer["results"], checks)]


def outcome(rv, out, check):
    if check is REFUSED:
        return rv == ck.CKR_FUNCTION_FAILED, "0x%X where no signature fits the key" % rv
    if rv != ck.CKR_OK:
        return False, "0x%X" % rv
    if check is None:
        return False, "no check for this mechanism"
    if check(out):
        return True, ""
    return False, "the key's public key does not confirm " + out.hex()[:32] + "..."


# ---- the run ----

try:
    keys, offers = read_token()
except ck.CryptokiError as e:
    report(False, "%s: the token's keys read" % profile, e)
    sys.exit(1)
table = build_table(keys, offers)
labels = {key.label for key, _, _ in table}
for label in EXPECTED_KEYS[profile]:
    report(label in labels, "%s: %s has cases" % (profile, label), sorted(labels))
report(len(table) > 0, "%s: %d cases" % (profile, len(table)), "none")
by_name = {(key.label, ck.mechanism_name(m)): key for key, _, m in table}
for label, mechanism, decipherer in ISSUE_CASES.get(profile, []):
    key = by_name.get((label, mechanism))
    report(key is not None, "%s: the issue's case %s %s is in the table" % (profile, label, mechanism))
    if key is not None and decipherer is not None:
        before = warm_up(key, keys)
        report(before and before[-1][0].label == decipherer and before[-1][1] == "decrypt",
               "%s: before it in the second run, %s deciphers" % (profile, decipherer),
               [describe(*use) for use in before])

for key, kind, mechanism in table:
    before = warm_up(key, keys)
    orders = [("first after the login", [])]
    if before:
        orders.append(("after " + ", ".join(describe(*use) for use in before), before))
    else:
        report(False, "%s: %s has a use of another key before it" % (profile, key.label), "no key signs or deciphers")
    for order, uses in orders:
        what = "%s: %s, %s" % (profile, describe(key, kind, mechanism), order)
        if unfit(key, mechanism):
            what += ": refused, no such signature fits the key"
        login, outcomes = run(uses + [(key, kind, mechanism)])
        if login is not None and login != ck.CKR_OK:
            report(False, what, "C_Login 0x%X" % login)
            continue
        bad = [detail for ok, detail in outcomes[:-1] if not ok]
        if bad:
            report(False, what, "an earlier use failed: " + "; ".join(bad))
            continue
        ok, detail = outcomes[-1]
        report(ok, what, detail)

print("%s: %d runs of %d cases, %d checks failed" % (profile, 2 * len(table), len(table), failures))
sys.exit(1 if failures else 0)
