#!/usr/bin/python3
"""Several applications on one card: PyKCS11 processes over the harness's pcscd, each driven
line by line through a pipe, as signers that run beside each other.

Morvel card: one application's end (C_Finalize, its last session closed, or the process gone
without C_Finalize) ends its own login only: the others go on signing, OpenSSL verifies their
signatures against the token's certificate, and the card keeps the PIN verified for them. One
that ends its login alone with the card still leaves no PIN in force on the card. Both show in
the PIN status that a newcomer's C_GetTokenInfo reads from the card (the simulator's trace).
One that ends while another connection is inside a transaction waits for it, without a hang.

Dova card: the card holds one secure-messaging session, so each application's device
authentication ends the other's. Two applications take turns, in several orders, also with a
third that only lists the token: every turn gets random bytes, the token flags it saw after
its login, a session still logged in and a signature (after the context login the Dova key
wants) that OpenSSL verifies.

Usage (inside pcscd-harness.sh --profile PROFILE): sharing_e2e.py PROFILE MODULE
(PROFILE morvel with the Morvel module; dova or dova-m with the Dova module)
"""
import ctypes
import os
import select
import subprocess
import sys
import tempfile
import time

import PyKCS11

SLOT = 0x1000
PIN = "123456"
PROFILE, MODULE = sys.argv[-2], sys.argv[-1]
DOVA = PROFILE.startswith("dova")
KEY_LABEL = "Dova Private Key" if DOVA else "Morvel Private Signature Key"
MESSAGE = b"signed beside other applications"
ANSWER_SECONDS = 60  # a guard against a hang, not a measure of speed


# ---- a worker: one application, one process ----

def sign(session, key, mechanism):
    """C_Sign; a key that wants the PIN for every use gets the context login after C_SignInit."""
    if not session.getAttributeValue(key, [PyKCS11.CKA_ALWAYS_AUTHENTICATE])[0]:
        return bytes(session.sign(key, MESSAGE, mechanism))
    for rv in (session.lib.C_SignInit(session.session, mechanism.to_native(), key),
               session.lib.C_Login(session.session, PyKCS11.CKU_CONTEXT_SPECIFIC, PyKCS11.ckbytelist(PIN.encode()))):
        if rv != PyKCS11.CKR_OK:
            raise PyKCS11.PyKCS11Error(rv)
    signature = PyKCS11.ckbytelist()
    for _ in range(2):  # the length, then the signature
        rv = session.lib.C_Sign(session.session, PyKCS11.ckbytelist(MESSAGE), signature)
        if rv != PyKCS11.CKR_OK:
            raise PyKCS11.PyKCS11Error(rv)
    return bytes(signature)


def worker():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    session = key = None
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)

    def find(*template):
        return session.findObjects(list(template))

    for line in sys.stdin:
        command = line.split()[0]
        answer = "ok"
        try:
            if command == "login":
                session = lib.openSession(SLOT)
                session.login(PIN)
                key = find((PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, KEY_LABEL))[0]
            elif command == "sign":
                answer = "ok " + sign(session, key, mechanism).hex()
            elif command == "random":
                answer = "ok " + bytes(session.generateRandom(16)).hex()
            elif command == "flags":
                answer = "ok %#x" % lib.getTokenInfo(SLOT).flags
            elif command == "list":
                answer = "ok %s %#x" % (lib.getSlotList(tokenPresent=True), lib.getTokenInfo(SLOT).flags)
            elif command == "certificate":
                key_id = bytes(session.getAttributeValue(key, [PyKCS11.CKA_ID])[0])
                certificate = find((PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_ID, key_id))[0]
                answer = "ok " + bytes(session.getAttributeValue(certificate, [PyKCS11.CKA_VALUE])[0]).hex()
            elif command == "state":
                answer = "ok %d" % session.getSessionInfo().state
            elif command == "open":
                session = lib.openSession(SLOT)
            elif command == "close":
                session.closeSession()
            elif command == "tokeninfo":
                lib.getTokenInfo(SLOT)
            elif command == "finalize":
                rv = lib.lib.C_Finalize()
                answer = "ok" if rv == PyKCS11.CKR_OK else "err %#x" % rv
            elif command == "exit":
                os._exit(0)  # no C_Finalize: the process just goes
        except PyKCS11.PyKCS11Error as e:
            answer = "err %#x" % e.value
        except (IndexError, TypeError) as e:
            answer = "err %s" % e
        print(answer, flush=True)
    os._exit(0)


if len(sys.argv) == 4 and sys.argv[1] == "--worker":
    worker()


# ---- the driver ----

failures = 0
work = tempfile.mkdtemp(prefix="vela-sharing-")


def check(what, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)), flush=True)
    if not ok:
        failures += 1


class Application:
    """A PyKCS11 process with the module loaded, answering one line per command."""

    def __init__(self, name):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker", PROFILE, MODULE], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(self, command):
        try:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
        except OSError:
            pass  # gone: answer() tells

    def answer(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], ANSWER_SECONDS)
        return self.proc.stdout.readline().strip() if ready else "no answer"

    def ask(self, command):
        self.send(command)
        return self.answer()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Transaction:
    """A connection of this process to the card, inside a PC/SC transaction until ended."""

    def __init__(self):
        pcsc = ctypes.CDLL("libpcsclite.so.1")
        for name in ("SCardEstablishContext", "SCardConnect", "SCardBeginTransaction", "SCardEndTransaction",
                     "SCardDisconnect", "SCardReleaseContext"):
            getattr(pcsc, name).restype = ctypes.c_long
        self.pcsc, self.context, self.card = pcsc, ctypes.c_long(), ctypes.c_long()
        protocol = ctypes.c_ulong()
        reader = os.environ.get("VELA_SIM_READER", "Virtual PCD 00 00").encode()
        SCARD_SCOPE_SYSTEM, SCARD_SHARE_SHARED, T0_OR_T1 = 2, 2, 3
        self.ok = (pcsc.SCardEstablishContext(ctypes.c_ulong(SCARD_SCOPE_SYSTEM), None, None,
                                              ctypes.byref(self.context)) == 0 and
                   pcsc.SCardConnect(self.context, reader, ctypes.c_ulong(SCARD_SHARE_SHARED),
                                     ctypes.c_ulong(T0_OR_T1), ctypes.byref(self.card), ctypes.byref(protocol)) == 0 and
                   pcsc.SCardBeginTransaction(self.card) == 0)

    def end(self):
        SCARD_LEAVE_CARD = ctypes.c_ulong(0)
        self.pcsc.SCardEndTransaction(self.card, SCARD_LEAVE_CARD)
        self.pcsc.SCardDisconnect(self.card, SCARD_LEAVE_CARD)
        self.pcsc.SCardReleaseContext(self.context)


def verifies(signature_hex, certificate_hex):
    """OpenSSL's verdict on the signature of MESSAGE under the certificate's key."""
    paths = {name: os.path.join(work, name) for name in ("cert.der", "public.pem", "message", "sig")}
    for name, data in (("cert.der", certificate_hex), ("sig", signature_hex)):
        with open(paths[name], "wb") as f:
            f.write(bytes.fromhex(data))
    with open(paths["message"], "wb") as f:
        f.write(MESSAGE)
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", paths["cert.der"], "-pubkey", "-noout", "-out",
                    paths["public.pem"]], capture_output=True)
    return subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths["public.pem"], "-signature", paths["sig"],
                           paths["message"]], capture_output=True).returncode == 0


certificate = None


def signs(app, when):
    """The application's C_Sign succeeds, OpenSSL verifies it, and its session is still logged in."""
    global certificate
    answer = app.ask("sign")
    ok = answer.startswith("ok ")
    if ok and certificate is None:
        got = app.ask("certificate")
        certificate = got[3:] if got.startswith("ok ") else None
    check("%s signs %s" % (app.name, when), ok and certificate is not None and verifies(answer[3:], certificate),
          answer[:40])
    state = app.ask("state")
    check("%s's session is still logged in %s" % (app.name, when), state == "ok %d" % PyKCS11.CKS_RO_USER_FUNCTIONS,
          state)


def trace_size():
    return os.path.getsize(os.environ["VELA_SIM_TRACE"])


def user_pin_status_since(offset):
    """The card's answer to the first PIN status query (VERIFY without data) traced since offset."""
    with open(os.environ["VELA_SIM_TRACE"]) as f:
        f.seek(offset)
        lines = f.read().splitlines()
    for i, line in enumerate(lines[:-1]):
        fields = line.split()
        if fields[:4] == [">", "00", "20", "00"] and len(fields) == 5 and lines[i + 1].startswith("<"):
            return lines[i + 1][2:]
    return "none traced"


def pin_status(asker):
    """The user PIN status that the application's C_GetTokenInfo reads from the card."""
    offset = trace_size()
    answer = asker.ask("tokeninfo")
    return answer if answer != "ok" else user_pin_status_since(offset)


def card_forgot_the_pin(asker, when):
    status = pin_status(asker)
    check("the card holds no verified PIN %s" % when, status.startswith("63 C"), status)


def newcomer_finds_the_pin_verified(when):
    newcomer = Application("E")
    try:
        status = pin_status(newcomer)
        check("the card keeps A's verified PIN %s" % when, status == "90 00", status)
    finally:
        newcomer.stop()


def ends(app, how):
    if how == "exit":
        app.send("exit")
        app.proc.wait()
        check("%s's process is gone without C_Finalize" % app.name, app.proc.returncode == 0, app.proc.returncode)
        return
    answer = app.ask(how)
    check("%s's %s answers CKR_OK" % (app.name, how), answer == "ok", answer)


def logged_in(*apps):
    for app in apps:
        answer = app.ask("login")
        check("%s logs in" % app.name, answer == "ok", answer)


def run(title, scenario, *names):
    print("---- " + title, flush=True)
    apps = [Application(name) for name in names]
    try:
        scenario(*apps)
    finally:
        for app in apps:
            app.stop()


def other_ends(how):
    def scenario(a, b):
        logged_in(a)
        signs(a, "alone")
        logged_in(b)
        signs(b, "beside A")
        ends(b, how)
        signs(a, "after B's %s" % how)
        newcomer_finds_the_pin_verified("after B's %s" % how)
        ends(a, "finalize")
    return scenario


def first_ends(a, b):
    logged_in(a, b)
    ends(a, "finalize")
    signs(b, "after A's finalize")
    ends(b, "finalize")


def closing_leaves_a_public_session(a, b):
    logged_in(a, b)
    ends(b, "close")
    signs(a, "after B closed its last session")
    answer = b.ask("open") + "," + b.ask("state")
    check("B's next session is public", answer == "ok,ok %d" % PyKCS11.CKS_RO_PUBLIC_SESSION, answer)
    ends(b, "finalize")
    ends(a, "finalize")


def ends_during_a_transaction(a, b):
    logged_in(a, b)
    held = Transaction()
    check("another connection is inside a transaction", held.ok)
    b.send("finalize")
    time.sleep(1)  # B is waiting for the transaction by now; it ends
    held.end()
    answer = b.answer()
    check("B's finalize answers CKR_OK once the transaction ended", answer == "ok", answer)
    signs(a, "after B's finalize")
    ends(a, "finalize")


def three_signers(a, b, c):
    logged_in(a, b, c)
    for app in (a, b, c):
        signs(app, "beside the others")
    ends(c, "finalize")
    signs(a, "after C's finalize")
    signs(b, "after C's finalize")
    ends(b, "finalize")
    signs(a, "after B's finalize")
    ends(a, "finalize")
    d = Application("D")
    try:
        card_forgot_the_pin(d, "after the last signer finalized alone")
    finally:
        d.stop()


def alone_closing(a):
    logged_in(a)
    ends(a, "close")
    card_forgot_the_pin(a, "after the only application closed its last session")
    answer = a.ask("open") + "," + a.ask("state")
    check("its next session opens public", answer == "ok,ok %d" % PyKCS11.CKS_RO_PUBLIC_SESSION, answer)
    ends(a, "finalize")


# ---- Dova: turns on one secure-messaging session ----

ACTIONS = ("random", "flags", "state", "sign")


def turn(app, order, flags_after_login, when):
    """One application's turn: the four actions in the order given, none failing."""
    for action in order:
        if action == "sign":
            signs(app, when)
        elif action == "state":
            state = app.ask("state")
            check("%s's session is still logged in %s" % (app.name, when),
                  state == "ok %d" % PyKCS11.CKS_RO_USER_FUNCTIONS, state)
        elif action == "random":
            answer = app.ask("random")
            check("%s gets random bytes %s" % (app.name, when), answer.startswith("ok ") and len(answer) == 35, answer)
        else:
            answer = app.ask("flags")
            check("%s reads the token flags of its login %s" % (app.name, when), answer == flags_after_login[app],
                  "%s, after the login %s" % (answer, flags_after_login[app]))


def lister_looks(when):
    """A third application only lists the token and reads its information."""
    c = Application("C")
    try:
        answer = c.ask("list")
        check("a third application lists the token %s" % when, answer.startswith("ok [%d] " % SLOT), answer)
    finally:
        c.stop()


def turns(first_only_random):
    def scenario(a, b):
        flags_after_login = {}
        for app in (a, b):
            logged_in(app)
            flags_after_login[app] = app.ask("flags")
            if first_only_random and app is b:
                turn(b, ("random",), flags_after_login, "right after its login")
        for n in range(4):
            # The four actions in another order each round; one round also with the third application.
            order = ACTIONS[n:] + ACTIONS[:n]
            for app in (a, b):
                turn(app, order, flags_after_login, "in round %d" % (n + 1))
            if n == 1:
                lister_looks("between the rounds")
        for app in (a, b):
            ends(app, "finalize")
    return scenario


SCENARIOS = {
    "morvel": [
        ("B finalizes without C_Logout, A signs on", other_ends("finalize"), "A", "B"),
        ("A finalizes first, B signs on", first_ends, "A", "B"),
        ("B closes its last session without C_Logout, A signs on", closing_leaves_a_public_session, "A", "B"),
        ("B's process goes without C_Finalize, A signs on", other_ends("exit"), "A", "B"),
        ("B finalizes while another connection is inside a transaction", ends_during_a_transaction, "A", "B"),
        ("three signers end one after another; the last alone resets the card", three_signers, "A", "B", "C"),
        ("an application alone closes its last session: the card is reset", alone_closing, "A"),
    ],
    "dova": [
        ("A and B take turns, each with every action", turns(False), "A", "B"),
        ("B only logs in and gets random bytes, then A and B take turns", turns(True), "A", "B"),
    ],
}

try:
    for scenario in SCENARIOS["dova" if DOVA else "morvel"]:
        run(*scenario)
finally:
    subprocess.run(["rm", "-rf", work])
print("%d failed" % failures)
sys.exit(1 if failures else 0)
