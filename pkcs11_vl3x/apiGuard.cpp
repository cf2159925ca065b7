/*
 * Implements the non-template half of the wrapper that every exported cryptoki function goes
 * through. CheckAndLockMutex takes the global lock only while the module is initialised, and
 * checks that state again once the lock is held. Trace fields gather into head_ and are written as
 * one line by flushHead before any line of its own, before run() and before the leaving line, so
 * the head always comes first. Argument checks keep only the first failure in checkRv_, which
 * run() answers under the lock in place of calling the body.
 */
#include "pkcs11_vl3x/apiGuard.h"

#include <cstdio>
#include <cstring>

#include "pkcs11_vl3x/readConfig.h"

CheckAndLockMutex::CheckAndLockMutex()
    : lock_(objectManagerMutex.load(), ticket_.admitted() && !bIsFinalized && CreateMutexP11.load() != nullptr) {
  rv_ = lock_.result();
  // C_Finalize may clear the globals between the first look and taking the lock, so they are
  // checked again here and the lock is given back when they are gone.
  if (rv_ == CKR_OK && (CreateMutexP11.load() == nullptr || globalSlotManager.load() == nullptr)) {
    lock_.unlock();
    rv_ = CKR_CRYPTOKI_NOT_INITIALIZED;
  }
}

CK_RV ResetSessionsbySessionHandle(CK_SESSION_HANDLE hSession) {
  objectManager* manager = globalSlotManager.load();
  if (manager != nullptr) manager->refreshSlotBySession(hSession);
  // The slot is rebuilt whenever a manager exists, and the answer is always
  // CKR_SESSION_HANDLE_INVALID, never the removal itself.
  return CKR_SESSION_HANDLE_INVALID;
}

namespace {
// Keeps the low 32 bits so that the value matches the %08X conversions.
[[maybe_unused]] unsigned hex32(CK_ULONG value) { return static_cast<unsigned>(value); }
}  // namespace

ApiCall::ApiCall(const char* name, unsigned policy) : name_(name), policy_(policy) {
#ifdef VELA_WITH_LOG
  readConfig::init();  // the log learns its file from the configuration
#endif
  LOG_ENTER(name_);
}

ApiCall& ApiCall::session(CK_SESSION_HANDLE h) {
  onSession(h);
  return field("Session Handle", h);
}

ApiCall& ApiCall::onSession(CK_SESSION_HANDLE h) {
  session_ = h;
  haveSession_ = true;
  return *this;
}

ApiCall& ApiCall::field(const char* label, CK_ULONG value) {
#ifdef VELA_WITH_LOG
  char text[96];
  // Only the first field has no leading separator, giving for example "Session Handle: 0x00000005,
  // Key Handle: 0x00000002".
  std::snprintf(text, sizeof text, "%s%s: 0x%08X", head_.empty() ? "" : ", ", label, hex32(value));
  head_ += text;
#else
  (void)label, (void)value;
#endif
  return *this;
}

ApiCall& ApiCall::mechanism(const CK_MECHANISM* pMechanism) {
  required(pMechanism);
  return field("Mechanism", pMechanism != nullptr ? pMechanism->mechanism : 0);
}

void ApiCall::flushHead() {
#ifdef VELA_WITH_LOG
  // An empty head writes nothing, so calling this again, as each line and leave do, adds no blank
  // lines.
  if (head_.empty()) return;
  LOG("%s", head_.c_str());
  head_.clear();
#endif
}

ApiCall& ApiCall::line(const char* format, CK_ULONG value) {
  flushHead();
  LOG(format, hex32(value));
  (void)format, (void)value;
  return *this;
}

ApiCall& ApiCall::bytes(const char* format, const void* data, CK_ULONG len) {
  flushHead();
  LOG_BYTES(format, data, len);
  (void)format, (void)data, (void)len;
  return *this;
}

ApiCall& ApiCall::secret(const char* format, const char* what, CK_ULONG len) {
  flushHead();
  LOG_SECRET(format, what, len);
  (void)format, (void)what, (void)len;
  return *this;
}

ApiCall& ApiCall::pssParameters(const CK_MECHANISM* pMechanism) {
  // Only a parameter of exactly the size of the PSS structure is traced; it is copied out first so
  // that no field is read in place from the caller's buffer.
  if (pMechanism == nullptr || pMechanism->pParameter == nullptr ||
      pMechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
    return *this;
  flushHead();
  CK_RSA_PKCS_PSS_PARAMS pss;
  std::memcpy(&pss, pMechanism->pParameter, sizeof pss);
  LOG("PSS Hash: 0x%08X, MGF: 0x%08X, SaltLen: 0x%08X", hex32(pss.hashAlg), hex32(pss.mgf), hex32(pss.sLen));
  return *this;
}

ApiCall& ApiCall::kdf(const CK_MECHANISM* pMechanism) {
  // The parameter must hold at least one CK_ULONG, the KDF field, before it is copied.
  if (pMechanism == nullptr || pMechanism->mechanism != CKM_ECDH1_DERIVE || pMechanism->pParameter == nullptr ||
      pMechanism->ulParameterLen < sizeof(CK_ULONG))
    return *this;
  CK_ULONG kdf;
  std::memcpy(&kdf, pMechanism->pParameter, sizeof kdf);  // the kdf is the parameter's first field
  return line("KDF: 0x%08X", kdf);
}

ApiCall& ApiCall::required(const void* pointer, CK_RV failure) {
  check(pointer != nullptr, failure);
  return *this;
}

ApiCall& ApiCall::input(const void* data, CK_ULONG len) {
  // A null pointer with length 0 is accepted, because there is nothing to read.
  check(len == 0 || data != nullptr, CKR_ARGUMENTS_BAD);
  return *this;
}

ApiCall& ApiCall::attributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  input(pTemplate, count);
  flushHead();
  LOG_TEMPLATE(pTemplate, count);
  return *this;
}

void ApiCall::leave(CK_RV rv) {
  flushHead();
  LOG("Leaving %s(): 0x%08X\n", name_, hex32(rv));
  (void)rv;
}

CK_RV ApiCall::notSupported() {
  flushHead();
  LOG_ERROR("Error Leaving %s(): %s\n", name_, "CKR_FUNCTION_NOT_SUPPORTED");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ApiCall::notParallel() {
  flushHead();
  LOG_ERROR("Error Leaving %s(): %s\n", name_, "CKR_FUNCTION_NOT_PARALLEL");
  return CKR_FUNCTION_NOT_PARALLEL;
}
