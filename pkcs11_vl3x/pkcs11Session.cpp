/*
 * Holds the state of one PKCS#11 session. This covers how a slot and a session number are packed
 * into a handle, the login state changes, the cursor of an object search and the private-key uses
 * still waiting for a context login. It also holds the active sign, verify, digest, encrypt and
 * decrypt operations with their keys and mechanisms. Copies of mechanism parameters are wiped
 * before their memory is given back, whether a single key's operations end or every operation is
 * cleared.
 */
#include "pkcs11_vl3x/pkcs11Session.h"

#include <algorithm>

// The slot goes from bit 16 up, the low 16 bits of the number into bits 0 to 15, and the rest of
// the number from bit 32. Example: slot 2 and number 0x12345 give 0x100022345, and sessionNumber
// returns 0x12345. The round trip needs slotID below 0x10000.
CK_SESSION_HANDLE makeSessionHandle(CK_SLOT_ID slotID, CK_ULONG number) {
  return (slotID << 16) | (number & 0xFFFF) | ((number >> 16) << 32);
}

CK_ULONG sessionNumber(CK_SESSION_HANDLE handle) { return (handle & 0xFFFF) | ((handle >> 32) << 16); }

pkcs11Session::pkcs11Session(CK_SESSION_HANDLE h, CK_SLOT_ID slot, CK_FLAGS sessionFlags, CK_STATE s,
                             CK_ULONG error, CK_NOTIFY callback, void* app)
    : handle(h), slotID(slot), flags(sessionFlags), deviceError(error), notify(callback), application(app), state(s) {}

// A read-only session stays public on an SO login, and unknown user types change nothing.
void pkcs11Session::Login(CK_USER_TYPE userType) {
  if (userType == CKU_USER) {
    if (state == CKS_RO_PUBLIC_SESSION) state = CKS_RO_USER_FUNCTIONS;
    if (state == CKS_RW_PUBLIC_SESSION) state = CKS_RW_USER_FUNCTIONS;
  } else if (userType == CKU_SO) {
    if (state == CKS_RW_PUBLIC_SESSION) state = CKS_RW_SO_FUNCTIONS;
  }
}

void pkcs11Session::Logout() { state = isRWSession() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION; }

// The collected data wipe themselves; the mechanism parameters are wiped here.
pkcs11Session::~pkcs11Session() { clearOperations(); }

void pkcs11Session::getSessionInfo(CK_SESSION_INFO* info) const {
  info->slotID = slotID;
  info->state = state;
  info->flags = flags;
  info->ulDeviceError = deviceError;
}

void pkcs11Session::initSearch(std::vector<CK_OBJECT_HANDLE> handles) {
  searchInitialized = true;
  searchResults = std::move(handles);
  searchPos = 0;
}

// Copies at most *count handles and advances the cursor. Example: 5 results at position 3 and
// *count of 10 give 2 handles, and *count becomes 2. A further call gives 0.
void pkcs11Session::Search(CK_OBJECT_HANDLE* out, CK_ULONG* count) {
  CK_ULONG remaining = searchPos < searchResults.size() ? searchResults.size() - searchPos : 0;
  CK_ULONG n = std::min(*count, remaining);
  if (n > 0) std::copy(searchResults.begin() + searchPos, searchResults.begin() + searchPos + n, out);
  searchPos += n;
  *count = n;
}

void pkcs11Session::releaseSearch() {
  // Swapping with an empty vector gives the memory back, which clear() would keep.
  std::vector<CK_OBJECT_HANDLE>().swap(searchResults);
  searchPos = 0;
  searchInitialized = false;
}

// Any earlier entry for this use is removed first, so each use is listed at most once.
void pkcs11Session::awaitContextLogin(KeyedUse use, bool needed) {
  forgetContextLogin(use);
  if (needed) awaitingContextLogin.push_back(use);
}

bool pkcs11Session::awaitsContextLogin(KeyedUse use) const {
  return std::find(awaitingContextLogin.begin(), awaitingContextLogin.end(), use) != awaitingContextLogin.end();
}

// Serves the most recently queued use, whichever it is, and reports false when nothing waits.
bool pkcs11Session::serveContextLogin() {
  if (awaitingContextLogin.empty()) return false;
  awaitingContextLogin.pop_back();
  return true;
}

void pkcs11Session::forgetContextLogin(KeyedUse use) {
  awaitingContextLogin.erase(std::remove(awaitingContextLogin.begin(), awaitingContextLogin.end(), use),
                             awaitingContextLogin.end());
}

void pkcs11Session::clearOperations() {
  release(signData);
  release(verifyData);
  release(digestData);
  signActive = signRawEcdsa = signRecoverActive = verifyActive = verifyRecoverActive = false;
  digestActive = encryptActive = decryptActive = false;
  signKey = signRecoverKey = verifyKey = verifyRecoverKey = encryptKey = decryptKey = 0;
  signMechanism = verifyMechanism = digestMechanism = encryptMechanism = decryptMechanism = kNoMechanism;
  awaitingContextLogin.clear();
  // Each parameter copy is wiped before its buffer is freed by the swap.
  for (std::vector<unsigned char>* param : {&signParam, &verifyParam, &encryptParam, &decryptParam}) {
    secureWipe(*param);
    std::vector<unsigned char>().swap(*param);
  }
}

// Ends only the operations bound to this key. The recover operations carry no mechanism or
// parameter, and only private-key uses are dropped from the context-login queue. Collected sign
// and verify data is then freed whenever that operation is no longer active, whichever key it
// used.
void pkcs11Session::endOperationsWith(CK_OBJECT_HANDLE key) {
  struct KeyedOperation {
    bool& active;
    CK_OBJECT_HANDLE& key;
    CK_MECHANISM_TYPE* mechanism;        // none for the recover operations
    std::vector<unsigned char>* parameter;
    const KeyedUse* privateKeyUse;       // the operations of private keys
  };
  // Named locals give the table pointers that stay valid for the whole loop.
  const KeyedUse sign = KeyedUse::Sign, signRecover = KeyedUse::SignRecover, decrypt = KeyedUse::Decrypt;
  const KeyedOperation operations[] = {{signActive, signKey, &signMechanism, &signParam, &sign},
                                       {signRecoverActive, signRecoverKey, nullptr, nullptr, &signRecover},
                                       {verifyActive, verifyKey, &verifyMechanism, &verifyParam, nullptr},
                                       {verifyRecoverActive, verifyRecoverKey, nullptr, nullptr, nullptr},
                                       {encryptActive, encryptKey, &encryptMechanism, &encryptParam, nullptr},
                                       {decryptActive, decryptKey, &decryptMechanism, &decryptParam, &decrypt}};
  for (const KeyedOperation& operation : operations) {
    if (!operation.active || operation.key != key) continue;
    operation.active = false;
    operation.key = 0;
    if (operation.mechanism != nullptr) *operation.mechanism = kNoMechanism;
    if (operation.parameter != nullptr) dropParameter(*operation.parameter);
    if (operation.privateKeyUse != nullptr) forgetContextLogin(*operation.privateKeyUse);
  }
  if (!signActive) {
    signRawEcdsa = false;
    release(signData);
  }
  if (!verifyActive) release(verifyData);
}

void pkcs11Session::keepParameter(std::vector<unsigned char>& copy, const CK_MECHANISM& mechanism) {
  // The old copy is wiped first. A null or empty parameter leaves the copy empty.
  dropParameter(copy);
  if (mechanism.pParameter == nullptr || mechanism.ulParameterLen == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(mechanism.pParameter);
  copy.assign(bytes, bytes + mechanism.ulParameterLen);
}

void pkcs11Session::dropParameter(std::vector<unsigned char>& copy) {
  secureWipe(copy);
  std::vector<unsigned char>().swap(copy);
}

void pkcs11Session::append(SecureBytes& buffer, const CK_BYTE* data, CK_ULONG len) {
  if (data == nullptr || len == 0) return;
  buffer.insert(buffer.end(), data, data + len);
}

void pkcs11Session::release(SecureBytes& buffer) { SecureBytes().swap(buffer); }
