#!/usr/bin/python3
"""Writes that later applications reach: each step a PyKCS11 process of its own over the
harness's pcscd, so that nothing one process holds in memory can pass for what the card holds.

Data objects: one process writes a public and a private object, whose files on the card hold
the values; a second reads both back with the same values (the private one only after its
login) and destroys them; a third finds neither, and the card holds neither file. A card whose user PIN cannot guard the data-object application
(Dova: its PIN belongs to the Dova application) refuses the private one before any write.

RSA public key import: a key imported by one process is found by its modulus in the next; where
the token cannot keep it (the security card, the Dova flavour) the import is refused.

Certificates (Dova cards): "Dova Signature Certificate 2" is deleted and written back; a new
process reads the same DER, which the card's file holds too, and can delete it again (its file's
rules name the Dova PIN) and write it back once more.

Every refusal comes before the card is changed: the simulator's trace shows no CREATE FILE,
UPDATE BINARY, APPEND RECORD or UPDATE RECORD for it (their INS stays in clear under secure
messaging).

Usage (inside pcscd-harness.sh --profile PROFILE): card_writes_e2e.py PROFILE MODULE
"""
import json
import os
import subprocess
import sys
import time

import PyKCS11
from cryptography.hazmat.primitives.asymmetric import rsa

SLOT = 0x1000
PIN = "123456"
WRITES = {0xE0: "CREATE FILE", 0xD6: "UPDATE BINARY", 0xE2: "APPEND RECORD", 0xDC: "UPDATE RECORD"}
CERTIFICATE = "Dova Signature Certificate 2"
PUBLIC = {"label": "writes e2e public", "value": "7075626c69632076616c7565206f662074686520653265"}
PRIVATE = {"label": "writes e2e private", "value": "5ec2e7da7a00112233445566778899aabbccddeeff"}

# What each card kind does with the writes: whether it takes a private data object and an RSA
# public key, and whether it is a Dova card (its certificate rewritten).
CARDS = {
    "dova": {"private": False, "import": False, "dova": True},
    "dova-m": {"private": False, "import": False, "dova": True},
    "security": {"private": True, "import": False, "dova": False},
    "morvel-full": {"private": True, "import": True, "dova": False},
    "morvel": {"private": True, "import": True, "dova": False},
}


# ---- the steps, each run in a process of its own ----

class Token:
    def __init__(self, module, login=True):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(module)
        self.session = self.lib.openSession(SLOT, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        if login:
            self.session.login(PIN)

    def find(self, *template):
        return self.session.findObjects(list(template))

    def value(self, handle):
        return bytes(self.session.getAttributeValue(handle, [PyKCS11.CKA_VALUE], allAsBinary=True)[0]).hex()

    def data_objects(self, label):
        return self.find((PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, label))

    def certificate(self):
        return self.find((PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_LABEL, CERTIFICATE))

    def create(self, template):
        """The new handle, or the error code."""
        try:
            return {"handle": self.session.createObject(template).value()}
        except PyKCS11.PyKCS11Error as e:
            return {"error": e.value}

    def destroy(self, handle):
        try:
            self.session.destroyObject(handle)
            return 0
        except PyKCS11.PyKCS11Error as e:
            return e.value


def traced(action):
    """The action's result with the trace lines it added."""
    trace = os.environ["VELA_SIM_TRACE"]
    start = os.path.getsize(trace)
    result = action()
    with open(trace) as f:
        f.seek(start)
        result["trace"] = f.read().splitlines()
    return result


def write_data_objects(token, _):
    out = {}
    for name, obj in (("public", PUBLIC), ("private", PRIVATE)):
        template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
                    (PyKCS11.CKA_PRIVATE, name == "private"), (PyKCS11.CKA_LABEL, obj["label"]),
                    (PyKCS11.CKA_APPLICATION, "card writes e2e"), (PyKCS11.CKA_VALUE, bytes.fromhex(obj["value"]))]
        out[name] = traced(lambda: token.create(template))
    return out


def read_and_destroy_data_objects(module, _):
    before = Token(module, login=False)
    out = {"public before login": [before.value(h) for h in before.data_objects(PUBLIC["label"])],
           "private before login": len(before.data_objects(PRIVATE["label"]))}
    token = Token(module)
    for name, obj in (("public", PUBLIC), ("private", PRIVATE)):
        found = token.data_objects(obj["label"])
        out[name] = [token.value(h) for h in found]
        out[name + " destroyed"] = [token.destroy(h) for h in found]
    return out


def list_data_objects(token, _):
    return {name: len(token.data_objects(obj["label"])) for name, obj in (("public", PUBLIC), ("private", PRIVATE))}


def import_public_key(token, key):
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_ID, bytes.fromhex("77e2e0")),
                (PyKCS11.CKA_MODULUS, bytes.fromhex(key["modulus"])),
                (PyKCS11.CKA_PUBLIC_EXPONENT, bytes.fromhex(key["exponent"]))]
    return traced(lambda: token.create(template))


def find_public_key(token, key):
    found = token.find((PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_MODULUS, bytes.fromhex(key["modulus"])))
    return {"found": len(found)}


def certificates_valued(token, der):
    return token.find((PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_VALUE, bytes.fromhex(der)))


def read_certificate(token, der):
    return {"der": [token.value(h) for h in certificates_valued(token, der)]}


def delete_certificate(token, der):
    """By its value, or the one with the label when no value is given."""
    found = certificates_valued(token, der) if der else token.certificate()
    return {"der": [token.value(h) for h in found], "destroyed": [token.destroy(h) for h in found]}


def write_certificate(token, der):
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509),
                (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_VALUE, bytes.fromhex(der))]
    return traced(lambda: token.create(template))


STEPS = {f.__name__: f for f in (write_data_objects, read_and_destroy_data_objects, list_data_objects,
                                 import_public_key, find_public_key, read_certificate, delete_certificate,
                                 write_certificate)}
OWN_LOGINS = {read_and_destroy_data_objects}

if len(sys.argv) == 4 and sys.argv[1] == "--step":
    step = STEPS[sys.argv[2]]
    argument = json.loads(sys.stdin.read())
    try:
        result = step(sys.argv[3] if step in OWN_LOGINS else Token(sys.argv[3]), argument)
    except PyKCS11.PyKCS11Error as e:
        result = {"failed": e.value}
    print(json.dumps(result))
    sys.exit(0)


# ---- the driver ----

PROFILE, MODULE = sys.argv[1], sys.argv[2]
CARD = CARDS[PROFILE]
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)), flush=True)
    if not ok:
        failures += 1


def run(step, argument=None):
    """The step in a new process; its result."""
    done = subprocess.run([sys.executable, __file__, "--step", step, MODULE], input=json.dumps(argument),
                          capture_output=True, text=True, timeout=120)
    try:
        return json.loads(done.stdout)
    except ValueError:
        return {"failed": (done.stdout + done.stderr)[-400:]}


def writes_in(lines):
    """The card-changing commands among the traced lines, by name."""
    names = []
    for line in lines:
        fields = line.split()
        if len(fields) >= 3 and fields[0] == ">" and int(fields[2], 16) in WRITES:
            names.append(WRITES[int(fields[2], 16)])
    return names


def dump(path):
    """The bytes the running card holds at PATH, in hex, or "absent" (the simulator's control FIFO)."""
    trace = os.environ["VELA_SIM_TRACE"]
    marker = "= %s " % path

    def answers():  # whole lines only: a long one may still be on its way
        with open(trace) as f:
            return [line for line in f if line.startswith(marker) and line.endswith("\n")]

    before = len(answers())
    with open(os.environ["VELA_SIM_CONTROL"], "w") as f:
        f.write("dump %s\n" % path)
    for _ in range(200):
        now = answers()
        if len(now) > before:
            return now[-1][len(marker):].strip().replace(" ", "").lower()
        time.sleep(0.05)
    return "no answer"


def refused_before_writing(what, result, code):
    check("%s refused with %#x" % (what, code), result.get("error") == code, result)
    check("%s: nothing written to the card" % what, not writes_in(result.get("trace", [])),
          writes_in(result.get("trace", [])))


# Data objects.
written = run("write_data_objects")
check("the public data object is written", "handle" in written.get("public", {}), written)
if CARD["private"]:
    check("the private data object is written", "handle" in written.get("private", {}), written)
else:
    refused_before_writing("a private data object", written.get("private", {}), PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID)
# The card's file of each object written: its content ends with the value.
files = {"DF44/%04X" % (written[name]["handle"] & 0xFFFF): obj["value"]
         for name, obj in (("public", PUBLIC), ("private", PRIVATE)) if "handle" in written.get(name, {})}
for path, value in files.items():
    check("the card's file %s holds the value" % path, dump(path).endswith(value))
read = run("read_and_destroy_data_objects")
check("a new process reads the public object before a login", read.get("public before login") == [PUBLIC["value"]],
      read)
check("it shows no private object before a login", read.get("private before login") == 0, read)
check("after its login it reads the public object", read.get("public") == [PUBLIC["value"]], read)
check("and destroys it", read.get("public destroyed") == [0], read)
if CARD["private"]:
    check("after its login it reads the private object", read.get("private") == [PRIVATE["value"]], read)
    check("and destroys it", read.get("private destroyed") == [0], read)
listed = run("list_data_objects")
check("a third process lists neither", listed == {"public": 0, "private": 0}, listed)
for path in files:
    check("the card no longer holds %s" % path, dump(path) == "absent")

# RSA public key import.
numbers = rsa.generate_private_key(public_exponent=65537, key_size=1024).public_key().public_numbers()
key = {"modulus": "%0256x" % numbers.n, "exponent": "010001"}
imported = run("import_public_key", key)
if CARD["import"]:
    check("an RSA public key is imported", "handle" in imported, imported)
    check("a new process finds it by its modulus", run("find_public_key", key) == {"found": 1})
else:
    refused_before_writing("an RSA public key import", imported, PyKCS11.CKR_TOKEN_WRITE_PROTECTED)
    check("a new process finds no such key", run("find_public_key", key) == {"found": 0})

# Certificates of a Dova card. The certificate written back takes the first free certificate
# place of the key; its file is the one its handle names.
if CARD["dova"]:
    deleted = run("delete_certificate")
    der = (deleted.get("der") or [""])[0]
    check("%s is deleted" % CERTIFICATE, der != "" and deleted.get("destroyed") == [0], deleted)
    for turn in ("written back", "written back once more"):
        rewritten = run("write_certificate", der)
        check("the same DER is %s" % turn, "handle" in rewritten,
              {k: v for k, v in rewritten.items() if k != "trace"})
        path = "DF01/%04X" % (rewritten.get("handle", 0) & 0xFFFF)
        held = dump(path)
        check("the card's file %s holds it" % path, held == der, held[:80])
        if turn == "written back":
            again = run("delete_certificate", der)
            check("a new process reads identical DER", again.get("der") == [der], again.get("der", ""))
            check("and deletes it again: the new file's rules let the Dova PIN delete it",
                  again.get("destroyed") == [0], again)
            check("the card no longer holds %s" % path, dump(path) == "absent")
    check("the next process reads identical DER", run("read_certificate", der) == {"der": [der]})

sys.exit(1 if failures else 0)
