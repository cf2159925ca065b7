/*
 * Drives the PKCS #11 module as an application would and aborts when its answers contradict each
 * other. runTokenSession initializes the module, lists up to eight slots that have a token and
 * passes each one to useSlot. useSlot reads the slot, token and mechanism information and opens a
 * session. It reads every object's attributes, then logs in with the fixed user PIN to read them
 * again, use one key of each kind, write and delete a data object, and change the PIN. Each
 * two-call length query is checked so that the second call never reports more than the first
 * announced.
 */
#include "fuzz/tokenSession.h"

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkcs11_vl3x/cardInfo.h"
#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/scSlot.h"
#include "pkcs11_vl3x/slotManager.h"

// C_GetCardInfo is not a standard PKCS #11 function, so it is declared here with C linkage for the
// call in useSlot.
extern "C" CK_RV C_GetCardInfo(CK_SESSION_HANDLE hSession, CK_CARD_INFO* pInfo);

namespace fuzzcard {

namespace {

// The simulated cards' user PIN; the scripted card answers whatever comes.
const char kUserPin[] = "123456";
// Size of the slot array given to C_GetSlotList; a larger count coming back is a contradiction.
constexpr CK_ULONG kMaxSlots = 8;
// Handles asked for per C_FindObjects call, so a search over more than five objects takes several
// calls.
constexpr CK_ULONG kSearchBatch = 5;
// More objects than any card holds: a search that goes on past it does not end.
constexpr std::size_t kMaxObjects = 4096;
// Upper bound on any announced attribute, signature or cryptogram length. It is checked before a
// buffer of that length plus one is allocated.
constexpr CK_ULONG kMaxAttribute = 1UL << 20;

// Read from every object, one at a time by readEveryObject and all together in a single template
// by queryAllLengths.
const CK_ATTRIBUTE_TYPE kAttributes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_MODIFIABLE,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_SUBJECT,
    CKA_ID,
    CKA_TRUSTED,
    CKA_KEY_TYPE,
    CKA_SENSITIVE,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_DECRYPT,
    CKA_DERIVE,
    CKA_VERIFY,
    CKA_ENCRYPT,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_ALWAYS_SENSITIVE,
    CKA_NEVER_EXTRACTABLE,
    CKA_KEY_GEN_MECHANISM,
    CKA_VENDOR_DEFINED,
};

// Prints the broken promise and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void contradiction(const char* what) {
  std::fprintf(stderr, "module contradicts itself: %s\n", what);
  std::abort();
}

void require(bool holds, const char* what) {
  if (!holds) contradiction(what);
}

// One attribute as an application reads it: the length first, then the value.
std::vector<CK_BYTE> readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // The first call, with a null pValue, asks only for the length. An error or
  // CK_UNAVAILABLE_INFORMATION gives the same empty result as an empty value.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  require(a.ulValueLen <= kMaxAttribute, "an attribute longer than any card file");
  const CK_ULONG announced = a.ulValueLen;
  // One spare byte: the module is told the announced length as capacity, so a byte written past it
  // still lands inside the vector, and the check below catches the longer length.
  std::vector<CK_BYTE> value(announced + 1);
  a.pValue = value.data();
  const CK_RV rv = C_GetAttributeValue(session, object, &a, 1);
  require(rv != CKR_BUFFER_TOO_SMALL, "an attribute longer than its length query said");
  if (rv != CKR_OK) return {};
  require(a.ulValueLen <= announced, "an attribute longer than its length query said");
  // Shrinks to the length the second call actually returned.
  value.resize(a.ulValueLen);
  return value;
}

// Every attribute of the list in one template, lengths only, as some applications ask.
void queryAllLengths(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  std::vector<CK_ATTRIBUTE> all;
  for (CK_ATTRIBUTE_TYPE type : kAttributes) all.push_back(CK_ATTRIBUTE{type, nullptr, 0});
  // The return value is not checked; only a crash or memory error in the multi-attribute path
  // counts here.
  C_GetAttributeValue(session, object, all.data(), all.size());
}

std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE session) {
  std::vector<CK_OBJECT_HANDLE> found;
  // An empty template matches every object the session can see.
  if (C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return found;
  CK_OBJECT_HANDLE batch[kSearchBatch];
  CK_ULONG n = 0;
  // Ends when a call fails or returns no handles.
  while (C_FindObjects(session, batch, kSearchBatch, &n) == CKR_OK && n > 0) {
    require(n <= kSearchBatch, "a search batch larger than asked for");
    found.insert(found.end(), batch, batch + n);
    require(found.size() <= kMaxObjects, "a search that does not end");
  }
  // Called even after a failed C_FindObjects, so a later C_FindObjectsInit in the same session is
  // not refused because a search is still active.
  C_FindObjectsFinal(session);
  return found;
}

CK_ULONG scalarAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  std::vector<CK_BYTE> value = readAttribute(session, object, type);
  // ~0UL marks a missing or wrongly sized value; it equals none of the class or key type constants
  // that keysOf and firstKey compare against.
  CK_ULONG out = ~0UL;
  // Only a value exactly the size of CK_ULONG is taken, so a one-byte CK_BBOOL or a truncated
  // value yields ~0UL.
  if (value.size() == sizeof out) std::memcpy(&out, value.data(), sizeof out);
  return out;
}

void readEveryObject(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& objects) {
  for (CK_OBJECT_HANDLE object : objects) {
    queryAllLengths(session, object);
    for (CK_ATTRIBUTE_TYPE type : kAttributes) readAttribute(session, object, type);
  }
}

// C_Sign, or C_SignRecover, as an application calls it: the length first, then the signature.
void sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, const std::vector<CK_BYTE>& data,
          bool recover = false) {
  CK_MECHANISM mechanism{type, nullptr, 0};
  // Both pairs of functions take the same parameters, so one path serves plain and recovering
  // signatures.
  auto init = recover ? C_SignRecoverInit : C_SignInit;
  auto run = recover ? C_SignRecover : C_Sign;
  if (init(session, &mechanism, key) != CKR_OK) return;
  // A key that wants the PIN for every use signs after a context login, as applications do it.
  if (readAttribute(session, key, CKA_ALWAYS_AUTHENTICATE) == std::vector<CK_BYTE>{CK_TRUE}) {
    // sizeof kUserPin - 1 drops the terminating NUL, because PINs are passed with an explicit
    // length: six bytes here.
    CK_UTF8CHAR pin[sizeof kUserPin - 1];
    std::memcpy(pin, kUserPin, sizeof pin);
    if (C_Login(session, CKU_CONTEXT_SPECIFIC, pin, sizeof pin) != CKR_OK) return;
  }
  CK_ULONG announced = 0;
  // A mutable copy, because the functions take the data through a non-const pointer.
  std::vector<CK_BYTE> message = data;
  // A null output buffer asks only for the signature length; a failure here ends the operation.
  if (run(session, message.data(), message.size(), nullptr, &announced) != CKR_OK) return;
  require(announced <= kMaxAttribute, "a signature longer than any key makes");
  std::vector<CK_BYTE> signature(announced + 1);
  // The module is told the announced length as capacity, while the vector holds one byte more, as
  // in readAttribute.
  CK_ULONG length = announced;
  const CK_RV rv = run(session, message.data(), message.size(), signature.data(), &length);
  // Either too small or a larger reported length breaks the earlier answer. The numbers are
  // printed before aborting.
  if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && length > announced)) {
    std::fprintf(stderr, "signature: 0x%lX, %lu bytes after a length query of %lu\n", rv, length, announced);
    contradiction("a signature longer than its length query said");
  }
}

// What an application looks at to pick a key: its class, key type and CKA_ID.
struct KeyView {
  CK_OBJECT_HANDLE handle = 0;
  // ~0UL, as from scalarAttribute, means unread.
  CK_ULONG objectClass = ~0UL;
  CK_ULONG keyType = ~0UL;
  std::vector<CK_BYTE> id;
};

std::vector<KeyView> keysOf(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& objects) {
  std::vector<KeyView> keys;
  for (CK_OBJECT_HANDLE object : objects) {
    KeyView k;
    k.handle = object;
    k.objectClass = scalarAttribute(session, object, CKA_CLASS);
    // Objects that are not keys, or whose class cannot be read, are dropped before their type and
    // ID are read.
    if (k.objectClass != CKO_PRIVATE_KEY && k.objectClass != CKO_PUBLIC_KEY) continue;
    k.keyType = scalarAttribute(session, object, CKA_KEY_TYPE);
    k.id = readAttribute(session, object, CKA_ID);
    keys.push_back(std::move(k));
  }
  return keys;
}

bool allows(CK_SESSION_HANDLE session, const KeyView& key, CK_ATTRIBUTE_TYPE usage) {
  const std::vector<CK_BYTE> value = readAttribute(session, key.handle, usage);
  // Only a one-byte CK_TRUE allows the usage; an absent or unreadable attribute does not.
  return value.size() == 1 && value[0] == CK_TRUE;
}

// The first key of the class and type that allows the usage; null when there is none.
const KeyView* firstKey(CK_SESSION_HANDLE session, const std::vector<KeyView>& keys, CK_ULONG objectClass,
                        CK_ULONG keyType, CK_ATTRIBUTE_TYPE usage) {
  // keys keeps the order of the search, so the first match is the first key found.
  for (const KeyView& k : keys)
    if (k.objectClass == objectClass && k.keyType == keyType && allows(session, k, usage)) return &k;
  return nullptr;
}

// C_Verify with a signature of the key's length that the key did not make.
void verify(CK_SESSION_HANDLE session, const KeyView& key, CK_MECHANISM_TYPE type, CK_ULONG signatureLen) {
  CK_MECHANISM mechanism{type, nullptr, 0};
  if (C_VerifyInit(session, &mechanism, key.handle) != CKR_OK) return;
  // Only signatureLen bytes are passed; the spare byte just keeps the buffer non-empty for a zero
  // length. The result is not checked.
  std::vector<CK_BYTE> message(32, 0x3C), signature(signatureLen + 1, 0x01);
  C_Verify(session, message.data(), message.size(), signature.data(), signatureLen);
}

void encrypt(CK_SESSION_HANDLE session, const KeyView& key) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (C_EncryptInit(session, &mechanism, key.handle) != CKR_OK) return;
  std::vector<CK_BYTE> message(16, 0x7E);
  CK_ULONG announced = 0;
  if (C_Encrypt(session, message.data(), message.size(), nullptr, &announced) != CKR_OK) return;
  require(announced <= kMaxAttribute, "a cryptogram longer than any key makes");
  std::vector<CK_BYTE> cryptogram(announced + 1);
  CK_ULONG length = announced;
  const CK_RV rv = C_Encrypt(session, message.data(), message.size(), cryptogram.data(), &length);
  require(rv != CKR_BUFFER_TOO_SMALL && (rv != CKR_OK || length <= announced),
          "a cryptogram longer than its length query said");
}

// PSO DECIPHER of a block as long as the key; the card's answer is unpadded here.
void decrypt(CK_SESSION_HANDLE session, const KeyView& key) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (C_DecryptInit(session, &mechanism, key.handle) != CKR_OK) return;
  CK_ULONG keyLen = 0;
  CK_BYTE probe = 0;
  // A one-byte probe with a null output asks for the plaintext capacity, which is taken as the key
  // length; zero or more than 1024 ends here. If 256 is announced, the cryptogram is 256 bytes of
  // 0x01 and plain holds 257.
  if (C_Decrypt(session, &probe, 1, nullptr, &keyLen) != CKR_OK || keyLen == 0 || keyLen > 1024) return;
  std::vector<CK_BYTE> cryptogram(keyLen, 0x01), plain(keyLen + 1);
  CK_ULONG length = keyLen;
  const CK_RV rv = C_Decrypt(session, cryptogram.data(), cryptogram.size(), plain.data(), &length);
  // Only a successful call is checked.
  require(rv != CKR_OK || length <= keyLen, "a plaintext longer than the key");
}

// The uncompressed point inside a DER OCTET STRING, or the value as it stands.
std::vector<CK_BYTE> rawPoint(const std::vector<CK_BYTE>& value) {
  // Short DER length: 04 41 followed by 65 bytes yields those 65 bytes.
  if (value.size() > 2 && value[0] == 0x04 && value[1] < 0x80 && value[1] + 2u == value.size())
    return std::vector<CK_BYTE>(value.begin() + 2, value.end());
  // One-byte long form: 04 81 61 followed by 97 bytes yields the 97 bytes.
  if (value.size() > 3 && value[0] == 0x04 && value[1] == 0x81 && value[2] + 3u == value.size())
    return std::vector<CK_BYTE>(value.begin() + 3, value.end());
  return value;
}

// ECDH with the key's own public point as the peer's, then the derived key's value.
void derive(CK_SESSION_HANDLE session, const KeyView& key, const std::vector<KeyView>& keys) {
  std::vector<CK_BYTE> point;
  // Takes the public key whose CKA_ID equals the private key's, and the last match wins. Two keys
  // without an ID match each other too.
  for (const KeyView& k : keys)
    if (k.objectClass == CKO_PUBLIC_KEY && k.id == key.id)
      point = rawPoint(readAttribute(session, k.handle, CKA_EC_POINT));
  if (point.empty()) return;
  // Zero-initialized, so the shared data stays null with length zero.
  CK_ECDH1_DERIVE_PARAMS params{};
  params.kdf = CKD_SHA256_KDF;
  params.ulPublicDataLen = point.size();
  params.pPublicData = point.data();
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
  CK_OBJECT_HANDLE derived = 0;
  // Without a template the derived key has whatever attributes the module gives it.
  if (C_DeriveKey(session, &mechanism, key.handle, nullptr, 0, &derived) != CKR_OK) return;
  readAttribute(session, derived, CKA_VALUE);
  // Destroyed again, so the session keeps no derived object.
  C_DestroyObject(session, derived);
}

// One of each private-key operation and of the public-key operations in software, with the
// first key of each kind that allows it, and random numbers from the card.
void useEachKeyKind(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& objects) {
  const std::vector<KeyView> keys = keysOf(session, objects);
  if (const KeyView* k = firstKey(session, keys, CKO_PRIVATE_KEY, CKK_RSA, CKA_SIGN))
    sign(session, k->handle, CKM_SHA256_RSA_PKCS, std::vector<CK_BYTE>(48, 0x5A));
  if (const KeyView* k = firstKey(session, keys, CKO_PRIVATE_KEY, CKK_EC, CKA_SIGN))
    sign(session, k->handle, CKM_ECDSA, std::vector<CK_BYTE>(32, 0xA5));
  if (const KeyView* k = firstKey(session, keys, CKO_PRIVATE_KEY, CKK_RSA, CKA_SIGN_RECOVER))
    sign(session, k->handle, CKM_RSA_9796, std::vector<CK_BYTE>(20, 0x96), true);
  if (const KeyView* k = firstKey(session, keys, CKO_PRIVATE_KEY, CKK_RSA, CKA_DECRYPT)) decrypt(session, *k);
  if (const KeyView* k = firstKey(session, keys, CKO_PRIVATE_KEY, CKK_EC, CKA_DERIVE)) derive(session, *k, keys);
  if (const KeyView* k = firstKey(session, keys, CKO_PUBLIC_KEY, CKK_RSA, CKA_VERIFY)) {
    const std::vector<CK_BYTE> modulus = readAttribute(session, k->handle, CKA_MODULUS);
    // The RSA signature is as long as the modulus in bytes; an unreadable modulus gives a
    // zero-length signature.
    verify(session, *k, CKM_SHA256_RSA_PKCS, modulus.size());
  }
  if (const KeyView* k = firstKey(session, keys, CKO_PUBLIC_KEY, CKK_EC, CKA_VERIFY))
    verify(session, *k, CKM_ECDSA, 2 * (rawPoint(readAttribute(session, k->handle, CKA_EC_POINT)).size() / 2));
  if (const KeyView* k = firstKey(session, keys, CKO_PUBLIC_KEY, CKK_RSA, CKA_ENCRYPT)) encrypt(session, *k);
  CK_BYTE random[16];
  // Result ignored; only the module's handling of the card's answer matters.
  C_GenerateRandom(session, random, sizeof random);
}

// A private data object written to the card and deleted again, and the user PIN changed to
// itself: the card's answers to writing.
void writeAndDelete(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "fuzz";
  char application[] = "fuzz application";
  CK_BYTE objectId[] = {0x06, 0x03, 0x2A, 0x03, 0x04};
  CK_BYTE value[40];
  std::memset(value, 0x44, sizeof value);
  // Label and application go without their NUL; the object is a private token object, so writing
  // it needs the login.
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_LABEL, label, sizeof label - 1},
                           {CKA_APPLICATION, application, sizeof application - 1},
                           {CKA_OBJECT_ID, objectId, sizeof objectId},
                           {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE created = 0;
  // Read back and destroyed only when creation succeeded.
  if (C_CreateObject(session, object, sizeof object / sizeof object[0], &created) == CKR_OK) {
    readAttribute(session, created, CKA_VALUE);
    C_DestroyObject(session, created);
  }
  CK_UTF8CHAR oldPin[sizeof kUserPin - 1], newPin[sizeof kUserPin - 1];
  std::memcpy(oldPin, kUserPin, sizeof oldPin);
  std::memcpy(newPin, kUserPin, sizeof newPin);
  // The new PIN equals the old one, so on success the simulated cards keep kUserPin. Result
  // ignored.
  C_SetPIN(session, oldPin, sizeof oldPin, newPin, sizeof newPin);
}

// Device authentication draws the same bytes in every run, so that a recorded session with a
// card that needs it replays.
void fixRandomness(CK_SLOT_ID slotID) {
  // Without a slot manager, slot or card, nothing is replaced.
  objectManager* manager = globalSlotManager.load();
  scSlot* slot = manager != nullptr ? manager->getSlotBySlotID(slotID) : nullptr;
  if (slot == nullptr || slot->card() == nullptr) return;
  // The lambda owns its state, so each call of fixRandomness restarts the same sequence from the
  // same seed. Every byte is bits 16 to 23 of the next state, and the source always reports
  // success.
  slot->card()->randomSource = [state = 0x2545F491u](unsigned char* out, unsigned long len) mutable -> long {
    for (unsigned long i = 0; i < len; ++i) {
      state = state * 1103515245u + 12345u;
      out[i] = static_cast<unsigned char>(state >> 16);
    }
    return 0;
  };
}

void useSlot(CK_SLOT_ID slot) {
  CK_SLOT_INFO slotInfo{};
  C_GetSlotInfo(slot, &slotInfo);
  CK_TOKEN_INFO tokenInfo{};
  // The slot info result is ignored; without token info the slot is skipped.
  if (C_GetTokenInfo(slot, &tokenInfo) != CKR_OK) return;
  CK_ULONG mechanismCount = 0;
  if (C_GetMechanismList(slot, nullptr, &mechanismCount) == CKR_OK) {
    require(mechanismCount <= 1024, "more mechanisms than the module knows");
    // A spare element as elsewhere; listed keeps the announced count as capacity.
    std::vector<CK_MECHANISM_TYPE> mechanisms(mechanismCount + 1);
    CK_ULONG listed = mechanismCount;
    const CK_RV rv = C_GetMechanismList(slot, mechanisms.data(), &listed);
    require(rv != CKR_BUFFER_TOO_SMALL, "more mechanisms than the length query said");
  }

  CK_SESSION_HANDLE session = 0;
  // A read/write session is tried first; a token that refuses it is still opened read-only, and
  // writeAndDelete may then fail.
  if (C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK &&
      C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return;
  CK_CARD_INFO cardInfo{};
  C_GetCardInfo(session, &cardInfo);
  // Before login the search sees only what the module shows without a PIN; after login the search
  // is run again.
  readEveryObject(session, findAll(session));

  // Installed before login, so any device authentication during login and key use draws the fixed
  // bytes.
  fixRandomness(slot);
  CK_UTF8CHAR pin[sizeof kUserPin - 1];
  std::memcpy(pin, kUserPin, sizeof pin);
  // A failed login skips key use and writing, but the session is still closed.
  if (C_Login(session, CKU_USER, pin, sizeof pin) == CKR_OK) {
    const std::vector<CK_OBJECT_HANDLE> objects = findAll(session);
    readEveryObject(session, objects);
    useEachKeyKind(session, objects);
    writeAndDelete(session);
    C_Logout(session);
  }
  C_CloseSession(session);
}

}  // namespace

void runTokenSession() {
  CK_C_INITIALIZE_ARGS args{};
  // Tells the module it may not start threads of its own.
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  // Failing to initialize or finalize is a contradiction, since each input must leave the module
  // ready for the next C_Initialize.
  if (C_Initialize(&args) != CKR_OK) contradiction("C_Initialize failed");
  CK_SLOT_ID slots[kMaxSlots];
  CK_ULONG count = kMaxSlots;
  // CK_TRUE lists only slots with a token present.
  if (C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
    // A count above the array size would mean the module wrote past slots.
    require(count <= kMaxSlots, "more slots than readers");
    for (CK_ULONG i = 0; i < count; ++i) useSlot(slots[i]);
  }
  if (C_Finalize(nullptr) != CKR_OK) contradiction("C_Finalize failed");
}

}  // namespace fuzzcard
