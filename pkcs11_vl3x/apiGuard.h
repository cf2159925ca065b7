// The common shape of a locking entry point: take the global lock, check that
// the module is still initialised, run the call, log its result, unlock.
#pragma once

#include <new>

#include <p11-kit/pkcs11.h>

#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/slotManager.h"
#include "support/log.h"

// Takes objectManagerMutex; result() is CKR_CRYPTOKI_NOT_INITIALIZED when the
// module is not (or no longer, once the lock is held) initialised.
class CheckAndLockMutex {
 public:
  CheckAndLockMutex()
      : lock_((bIsFinalized || CreateMutexP11.load() == nullptr) ? nullptr : objectManagerMutex.load()) {
    rv_ = lock_.result();
    if (rv_ == CKR_OK && (CreateMutexP11.load() == nullptr || globalSlotManager.load() == nullptr)) {
      lock_.unlock();
      rv_ = CKR_CRYPTOKI_NOT_INITIALIZED;
    }
  }
  CK_RV result() const { return rv_; }

 private:
  CallbackLock lock_;
  CK_RV rv_;
};

// A CKR_DEVICE_REMOVED result rebuilds the session's slot; the caller sees an invalid session.
inline CK_RV ResetSessionsbySessionHandle(CK_SESSION_HANDLE hSession) {
  objectManager* manager = globalSlotManager.load();
  if (manager != nullptr) manager->refreshSlotBySession(hSession);
  return CKR_SESSION_HANDLE_INVALID;
}

inline CK_RV resetOnRemoval(CK_SESSION_HANDLE hSession, CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED ? ResetSessionsbySessionHandle(hSession) : rv;
}

enum class Refresh { No, Yes };

// Runs body(manager) under the global lock; a failed argument check answers
// before the refresh. No exception leaves this function: the C interface must never see one.
template <typename Body>
CK_RV lockedCall(const char* name, Refresh refresh, Body&& body, CK_RV argumentCheck = CKR_OK) {
  CK_RV rv;
  {
    CheckAndLockMutex lock;
    rv = lock.result();
    if (rv == CKR_OK && argumentCheck != CKR_OK) {
      rv = argumentCheck;
    } else if (rv == CKR_OK) {
      try {
        objectManager& manager = *globalSlotManager.load();
        if (refresh == Refresh::Yes) manager.UpdateErrorReaders();
        rv = body(manager);
      } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
      } catch (...) {
        rv = CKR_GENERAL_ERROR;
      }
    }
    LOG("Leaving %s(): 0x%08X\n", name, static_cast<unsigned>(rv));
  }
  (void)name;
  return rv;
}
