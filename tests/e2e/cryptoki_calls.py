"""The cryptoki calls of the end-to-end scripts through ctypes, for what PyKCS11 lacks or hides:
C_SignRecover, C_DeriveKey with CK_ECDH1_DERIVE_PARAMS and a context login between an
operation's Init and its data call. Results come back as (CK_RV, bytes); buffers are ample, so
no call asks for a length first. CK_ULONG is the platform's unsigned long."""
import ctypes
from ctypes import byref, c_ubyte, c_ulong, c_void_p

CKR_OK, CKR_FUNCTION_FAILED = 0, 0x6
CKF_SERIAL_SESSION = 0x4
CKU_USER, CKU_CONTEXT_SPECIFIC = 1, 2
CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY = 1, 2, 3
CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_ID = 0x0, 0x3, 0x11, 0x102
CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE = 0x105, 0x108, 0x109, 0x10C
CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT = 0x120, 0x122, 0x180, 0x181
CKA_ALWAYS_AUTHENTICATE, CKA_ALLOWED_MECHANISMS = 0x202, 0x40000600
CKF_DECRYPT, CKF_SIGN, CKF_SIGN_RECOVER, CKF_DERIVE = 0x200, 0x800, 0x1000, 0x80000
CKD_NULL = 1
CKG_MGF1_SHA1, CKG_MGF1_SHA256, CKG_MGF1_SHA384, CKG_MGF1_SHA512 = 1, 2, 3, 4

MECHANISMS = {
    "CKM_RSA_PKCS": 0x1, "CKM_RSA_9796": 0x2, "CKM_SHA1_RSA_PKCS": 0x6, "CKM_RIPEMD160_RSA_PKCS": 0x8,
    "CKM_SHA1_RSA_PKCS_PSS": 0xE, "CKM_SHA256_RSA_PKCS": 0x40, "CKM_SHA384_RSA_PKCS": 0x41,
    "CKM_SHA512_RSA_PKCS": 0x42, "CKM_SHA256_RSA_PKCS_PSS": 0x43, "CKM_SHA384_RSA_PKCS_PSS": 0x44,
    "CKM_SHA512_RSA_PKCS_PSS": 0x45, "CKM_SHA_1": 0x220, "CKM_SHA256": 0x250, "CKM_SHA384": 0x260,
    "CKM_SHA512": 0x270, "CKM_RIPEMD160": 0x240, "CKM_ECDSA": 0x1041, "CKM_ECDSA_SHA1": 0x1042,
    "CKM_ECDH1_DERIVE": 0x1050,
}
MECHANISM_NAMES = {value: name for name, value in MECHANISMS.items()}


def mechanism_name(value):
    return MECHANISM_NAMES.get(value, "0x%X" % value)


class CK_MECHANISM(ctypes.Structure):
    _fields_ = [("mechanism", c_ulong), ("pParameter", c_void_p), ("ulParameterLen", c_ulong)]


class CK_ATTRIBUTE(ctypes.Structure):
    _fields_ = [("type", c_ulong), ("pValue", c_void_p), ("ulValueLen", c_ulong)]


class CK_MECHANISM_INFO(ctypes.Structure):
    _fields_ = [("ulMinKeySize", c_ulong), ("ulMaxKeySize", c_ulong), ("flags", c_ulong)]


class CK_RSA_PKCS_PSS_PARAMS(ctypes.Structure):
    _fields_ = [("hashAlg", c_ulong), ("mgf", c_ulong), ("sLen", c_ulong)]


class CK_ECDH1_DERIVE_PARAMS(ctypes.Structure):
    _fields_ = [("kdf", c_ulong), ("ulSharedDataLen", c_ulong), ("pSharedData", c_void_p),
                ("ulPublicDataLen", c_ulong), ("pPublicData", c_void_p)]


class CryptokiError(Exception):
    def __init__(self, call, rv):
        super().__init__("%s: 0x%X" % (call, rv))
        self.rv = rv


CALLS = ["C_Initialize", "C_Finalize", "C_GetSlotList", "C_GetMechanismInfo", "C_OpenSession", "C_CloseSession",
         "C_Login", "C_Logout", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue",
         "C_SignInit", "C_Sign", "C_SignRecoverInit", "C_SignRecover", "C_DecryptInit", "C_Decrypt", "C_DeriveKey"]


def _buffer(data):
    return (c_ubyte * max(len(data), 1)).from_buffer_copy(data or b"\0")


def _ulong(value):
    return value.to_bytes(ctypes.sizeof(c_ulong), "little")


def ulongs(raw):
    """A CK_ULONG array as bytes (CKA_ALLOWED_MECHANISMS) as a list of numbers."""
    size = ctypes.sizeof(c_ulong)
    return [int.from_bytes(raw[at:at + size], "little") for at in range(0, len(raw) - size + 1, size)]


class Cryptoki:
    """One loaded module, initialised; calls that fail raise CryptokiError unless they return rv."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in CALLS:
            getattr(self.lib, name).restype = c_ulong
        self._check("C_Initialize", self.lib.C_Initialize(None))

    def _check(self, call, rv):
        if rv != CKR_OK:
            raise CryptokiError(call, rv)

    def finalize(self):
        self.lib.C_Finalize(None)

    def slots_with_token(self):
        count = c_ulong(0)
        self._check("C_GetSlotList", self.lib.C_GetSlotList(1, None, byref(count)))
        slots = (c_ulong * max(count.value, 1))()
        self._check("C_GetSlotList", self.lib.C_GetSlotList(1, slots, byref(count)))
        return list(slots[:count.value])

    def mechanism_info(self, slot, mechanism):
        """(min, max, flags), or None when the slot does not offer the mechanism."""
        info = CK_MECHANISM_INFO()
        if self.lib.C_GetMechanismInfo(c_ulong(slot), c_ulong(mechanism), byref(info)) != CKR_OK:
            return None
        return info.ulMinKeySize, info.ulMaxKeySize, info.flags

    def open_session(self, slot):
        session = c_ulong(0)
        self._check("C_OpenSession", self.lib.C_OpenSession(c_ulong(slot), c_ulong(CKF_SERIAL_SESSION), None, None,
                                                             byref(session)))
        return session.value

    def login(self, session, user_type, pin):
        pin = pin.encode()
        return self.lib.C_Login(c_ulong(session), c_ulong(user_type), _buffer(pin), c_ulong(len(pin)))

    def logout(self, session):
        return self.lib.C_Logout(c_ulong(session))

    def close_session(self, session):
        return self.lib.C_CloseSession(c_ulong(session))

    def find(self, session, template):
        """Handles of the objects matching [(type, value)], value an int (CK_ULONG) or bytes."""
        values = [_buffer(_ulong(v) if isinstance(v, int) else v) for _, v in template]
        attrs = (CK_ATTRIBUTE * max(len(template), 1))()
        for i, ((kind, value), buf) in enumerate(zip(template, values)):
            attrs[i] = CK_ATTRIBUTE(kind, ctypes.cast(buf, c_void_p),
                                    ctypes.sizeof(c_ulong) if isinstance(value, int) else len(value))
        self._check("C_FindObjectsInit", self.lib.C_FindObjectsInit(c_ulong(session), attrs, c_ulong(len(template))))
        found, handles, count = [], (c_ulong * 64)(), c_ulong(0)
        while True:
            self._check("C_FindObjects", self.lib.C_FindObjects(c_ulong(session), handles, c_ulong(64), byref(count)))
            if count.value == 0:
                break
            found += handles[:count.value]
        self._check("C_FindObjectsFinal", self.lib.C_FindObjectsFinal(c_ulong(session)))
        return found

    def attribute(self, session, handle, kind):
        """The attribute's bytes, or None when the object has it not or will not show it."""
        attr = CK_ATTRIBUTE(kind, None, 0)
        if self.lib.C_GetAttributeValue(c_ulong(session), c_ulong(handle), byref(attr), c_ulong(1)) != CKR_OK:
            return None
        if attr.ulValueLen == c_ulong(-1).value:
            return None
        buf = (c_ubyte * max(attr.ulValueLen, 1))()
        attr.pValue = ctypes.cast(buf, c_void_p)
        if self.lib.C_GetAttributeValue(c_ulong(session), c_ulong(handle), byref(attr), c_ulong(1)) != CKR_OK:
            return None
        return bytes(buf[:attr.ulValueLen])

    def flag(self, session, handle, kind):
        value = self.attribute(session, handle, kind)
        return bool(value and value[0])

    # ---- operations with a private key: Init, a context login when given a PIN, the data call ----

    def _run(self, init, call, session, mechanism, key, data, context_pin):
        rv = init(c_ulong(session), byref(mechanism), c_ulong(key))
        if rv == CKR_OK and context_pin is not None:
            rv = self.login(session, CKU_CONTEXT_SPECIFIC, context_pin)
        if rv != CKR_OK:
            return rv, b""
        out, length = (c_ubyte * 1024)(), c_ulong(1024)
        rv = call(c_ulong(session), _buffer(data), c_ulong(len(data)), out, byref(length))
        return rv, bytes(out[:length.value]) if rv == CKR_OK else b""

    def sign(self, session, mechanism, key, data, context_pin=None):
        return self._run(self.lib.C_SignInit, self.lib.C_Sign, session, mechanism, key, data, context_pin)

    def sign_recover(self, session, mechanism, key, data, context_pin=None):
        return self._run(self.lib.C_SignRecoverInit, self.lib.C_SignRecover, session, mechanism, key, data,
                         context_pin)

    def decrypt(self, session, mechanism, key, data, context_pin=None):
        return self._run(self.lib.C_DecryptInit, self.lib.C_Decrypt, session, mechanism, key, data, context_pin)

    def derive_ecdh(self, session, key, peer_point):
        """CKM_ECDH1_DERIVE with CKD_NULL: (rv, the derived key's CKA_VALUE, or b"" when unreadable)."""
        point = _buffer(peer_point)
        params = CK_ECDH1_DERIVE_PARAMS(CKD_NULL, 0, None, len(peer_point), ctypes.cast(point, c_void_p))
        mechanism = CK_MECHANISM(MECHANISMS["CKM_ECDH1_DERIVE"], ctypes.cast(byref(params), c_void_p),
                                 ctypes.sizeof(params))
        derived = c_ulong(0)
        rv = self.lib.C_DeriveKey(c_ulong(session), byref(mechanism), c_ulong(key), None, c_ulong(0), byref(derived))
        if rv != CKR_OK:
            return rv, b""
        return rv, self.attribute(session, derived.value, CKA_VALUE) or b""


def mechanism(value, pss=None):
    """A CK_MECHANISM; pss = (hashAlg, mgf, sLen) for the PSS mechanisms. The parameter record
    lives as long as the mechanism."""
    m = CK_MECHANISM(value, None, 0)
    if pss is not None:
        m._params = CK_RSA_PKCS_PSS_PARAMS(*pss)
        m.pParameter = ctypes.cast(byref(m._params), c_void_p)
        m.ulParameterLen = ctypes.sizeof(m._params)
    return m
