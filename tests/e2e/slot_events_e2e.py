#!/usr/bin/python3
"""Card information and slot events of the Morvel module over the harness's pcscd.

C_GetCardInfo (a vendor function, called through ctypes) fills the record an application
reads at fixed offsets: the library texts, the ATR right-aligned as opensc-tool reads it, the
capability bits and the PIN states, which follow the user PIN's retry counter.

PyKCS11 blocked in C_WaitForSlotEvent learns of the card taken out and put back through the
simulator's control FIFO; with cards changed in both readers before it asks, it learns of both.
The same holds for an application that forbids the module threads (C_Initialize with
CKF_LIBRARY_CANT_CREATE_OS_THREADS, through ctypes: PyKCS11 sets no flags), whose blocked wait
watches the readers itself, also for a card that C_GetSlotList saw first; C_Finalize from
another thread ends such a wait.

Usage (inside pcscd-harness.sh --profile morvel): slot_events_e2e.py MORVEL_MODULE
"""
import ctypes
import os
import subprocess
import sys
import threading
import time

import PyKCS11

MODULE = sys.argv[1]
CONTROL = os.environ["VELA_SIM_CONTROL"]
READER = os.environ.get("VELA_SIM_READER", "Virtual PCD 00 00")
SLOT, SLOT2 = 0x1000, 0x1001
PIN = b"123456"
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)))
    if not ok:
        failures += 1


def simulator(*commands, after=0.0):
    """Sends control commands now, or from a process of its own after a pause (so that this
    process can block in the module meanwhile)."""
    script = "; ".join("echo '%s' > '%s'" % (c, CONTROL) for c in commands)
    proc = subprocess.Popen(["/bin/sh", "-c", "sleep %s; %s" % (after, script)])
    if after == 0:
        proc.wait()


def eventually(done, seconds=15):
    """A guard against a hang, not a measure of speed."""
    end = time.time() + seconds
    while not done() and time.time() < end:
        time.sleep(0.1)
    return done()


# ---- the card information record ----

def atr_of_reader():
    out = subprocess.run(["opensc-tool", "-r", READER, "-a"], capture_output=True, text=True).stdout
    return bytes.fromhex(out.strip().splitlines()[-1].replace(":", "").replace(" ", ""))


def card_information():
    atr = atr_of_reader()
    lib = ctypes.CDLL(MODULE)
    ulong = ctypes.c_ulong
    lib.C_Initialize.argtypes = [ctypes.c_void_p]
    lib.C_Finalize.argtypes = [ctypes.c_void_p]
    lib.C_OpenSession.argtypes = [ulong, ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ulong)]
    lib.C_Login.argtypes = [ulong, ulong, ctypes.c_char_p, ulong]
    lib.C_GetCardInfo.argtypes = [ulong, ctypes.c_char_p]
    for f in (lib.C_Initialize, lib.C_Finalize, lib.C_OpenSession, lib.C_Login, lib.C_GetCardInfo):
        f.restype = ulong
    check("C_Initialize", lib.C_Initialize(None) == 0)
    session = ulong()
    check("C_OpenSession", lib.C_OpenSession(SLOT, 4, None, None, ctypes.byref(session)) == 0)

    def record(when):
        raw = ctypes.create_string_buffer(b"\xa5" * 168, 168)
        rv = lib.C_GetCardInfo(session.value, raw)
        check("C_GetCardInfo " + when, rv == 0, hex(rv))
        return raw.raw

    info = record("on the Morvel card")
    check("library name at 0", info[0:32] == b"p11vela3morvel.dll".ljust(32), info[0:32])
    check("description at 32", info[32:96] == b"VELA 3.0 PKCS#11 Morvel 1.8.0.0".ljust(64), info[32:96])
    check("version at 96", info[96:128] == b"1.8.0.0".ljust(32), info[96:128])
    check("the %d-byte ATR right-aligned at 128" % len(atr), 0 < len(atr) <= 24 and
          info[128:152] == bytes(24 - len(atr)) + atr, info[128:152].hex() + " for " + atr.hex())
    # The Morvel flavour's bit; the vpcd reader is neither contactless nor a PACE reader.
    check("capabilities at 152", int.from_bytes(info[152:160], "little") == 0x04, info[152:160].hex())
    check("encryption-key application at 163", info[163] == 0, info[163])

    # user PIN initialised, user PIN state, SO PIN state after wrong PINs and a right one
    for step, pin, expected in (("three tries", None, (1, 3, 3)), ("a wrong PIN", b"000000", (1, 2, 3)),
                                ("two wrong PINs", b"000000", (1, 1, 3)), ("the right PIN", PIN, (1, 3, 3))):
        if pin is not None:
            lib.C_Login(session.value, 1, pin, len(pin))
        info = record("after " + step)
        check("PIN states after " + step, tuple(info[160:163]) == expected, tuple(info[160:163]))

    untouched = ctypes.create_string_buffer(b"\xa5" * 168, 168)
    rv = lib.C_GetCardInfo(0x10000099, untouched)
    check("an unknown session: CKR_SESSION_HANDLE_INVALID, the record untouched",
          rv == 0xB3 and untouched.raw == b"\xa5" * 168, hex(rv))
    lib.C_Finalize(None)


# ---- slot events without the module's thread ----

class InitArgs(ctypes.Structure):
    _fields_ = [("CreateMutex", ctypes.c_void_p), ("DestroyMutex", ctypes.c_void_p),
                ("LockMutex", ctypes.c_void_p), ("UnlockMutex", ctypes.c_void_p),
                ("flags", ctypes.c_ulong), ("pReserved", ctypes.c_void_p)]


CKF_DONT_BLOCK = 1
CKF_LIBRARY_CANT_CREATE_OS_THREADS = 1
CKR_NO_EVENT = 0x8
CKR_CRYPTOKI_NOT_INITIALIZED = 0x190


def slot_events_without_threads():
    lib = ctypes.CDLL(MODULE)
    ulong = ctypes.c_ulong
    lib.C_Initialize.argtypes = [ctypes.c_void_p]
    lib.C_Finalize.argtypes = [ctypes.c_void_p]
    lib.C_GetSlotList.argtypes = [ctypes.c_ubyte, ctypes.POINTER(ulong), ctypes.POINTER(ulong)]
    lib.C_WaitForSlotEvent.argtypes = [ulong, ctypes.POINTER(ulong), ctypes.c_void_p]
    for f in (lib.C_Initialize, lib.C_Finalize, lib.C_GetSlotList, lib.C_WaitForSlotEvent):
        f.restype = ulong
    args = InitArgs(flags=CKF_LIBRARY_CANT_CREATE_OS_THREADS)
    check("C_Initialize forbidding threads", lib.C_Initialize(ctypes.byref(args)) == 0)
    finalized = []

    def finalize():
        if not finalized:
            finalized.append(lib.C_Finalize(None))
        return finalized[0]

    def wait(flags=0):
        slot = ulong()
        rv = lib.C_WaitForSlotEvent(flags, ctypes.byref(slot), None)
        return rv, slot.value

    def blocked_wait(before_finalize=None):
        """A blocking wait on a thread of its own. Without an answer within the guard (a hang,
        not a measure of speed), or after before_finalize(), C_Finalize ends it."""
        answer = []
        waiter = threading.Thread(target=lambda: answer.append(wait()))
        waiter.start()
        if before_finalize is not None:
            before_finalize()
            finalize()
        waiter.join(15)
        if waiter.is_alive():
            finalize()
            waiter.join()
        return answer[0]

    def present():
        count = ulong(8)
        slots = (ulong * 8)()
        lib.C_GetSlotList(1, slots, ctypes.byref(count))
        return set(slots[:count.value])

    simulator("remove", after=1)
    answer = blocked_wait()
    check("without threads a blocked wait learns of the card taken out",
          answer == (0, SLOT) and SLOT not in present(), (answer, present()))
    simulator("insert")
    seen = eventually(lambda: SLOT in present())
    answer = blocked_wait()
    check("without threads a wait learns of the card put back that C_GetSlotList saw first",
          seen and answer == (0, SLOT), answer)
    check("without threads the event is reported once", wait(CKF_DONT_BLOCK)[0] == CKR_NO_EVENT)
    answer = blocked_wait(before_finalize=lambda: time.sleep(0.5))
    check("C_Finalize ends a blocked wait without threads",
          finalized == [0] and answer[0] == CKR_CRYPTOKI_NOT_INITIALIZED, (finalized, answer))


# ---- slot events ----

def slot_events():
    p11 = PyKCS11.PyKCS11Lib()
    p11.load(MODULE)

    def pending():
        slots = set()
        while True:
            try:
                slots.add(p11.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK))
            except PyKCS11.PyKCS11Error:
                return slots

    def present():
        return set(p11.getSlotList(tokenPresent=True))

    pending()
    simulator("remove", after=1)
    slot = p11.waitForSlotEvent(0)
    check("a blocked wait learns of the card taken out", slot == SLOT and SLOT not in present(), (hex(slot), present()))
    simulator("insert", after=0.5)
    slot = p11.waitForSlotEvent(0)
    check("a blocked wait learns of the card put back",
          slot == SLOT and eventually(lambda: SLOT in present()), (hex(slot), present()))
    pending()

    # Both readers change before the application asks.
    for commands, after in ((("connect2 morvel", "remove"), {SLOT2}), (("disconnect2", "insert"), {SLOT})):
        simulator(*commands)
        settled = eventually(lambda: present() == after)
        time.sleep(1)  # the monitor has looked more than once
        reported = pending()
        check("%s: both slots reported" % " and ".join(commands), settled and reported == {SLOT, SLOT2},
              (present(), reported))


card_information()
slot_events_without_threads()
slot_events()
sys.exit(1 if failures else 0)
