// The one shape of every exported cryptoki function:
//
//   return ApiCall(__func__, kRefresh | kReset).session(hSession).out(pulLen)
//       .run([&](objectManager& m) { return m.C_Sign(...); });
//
// Trace fields named before run() are joined into one log line ("Session Handle: 0x..., Key
// Handle: 0x..."); argument checks are declared with the trace and answered under the global lock
// before the refresh; a CKR_DEVICE_REMOVED result of a call with kReset rebuilds the session's
// slot and reaches the caller as CKR_SESSION_HANDLE_INVALID. No exception leaves run().
#pragma once

#include <new>
#include <string>

#include <p11-kit/pkcs11.h>

#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/slotManager.h"
#include "support/log.h"

enum ApiPolicy : unsigned {
  kNoRefresh = 0,
  kRefresh = 1,  // bring the slots up to date with the readers first
  kReset = 2,    // CKR_DEVICE_REMOVED rebuilds the session's slot
};

// Takes objectManagerMutex; result() is CKR_CRYPTOKI_NOT_INITIALIZED when the
// module is not (or no longer, once the lock is held) initialised.
class CheckAndLockMutex {
 public:
  CheckAndLockMutex();
  CK_RV result() const { return rv_; }

 private:
  ApiTicket ticket_;  // first: C_Finalize waits for it before the mutex goes
  CallbackLock lock_;
  CK_RV rv_;
};

// A CKR_DEVICE_REMOVED result rebuilds the session's slot; the caller sees an invalid session.
CK_RV ResetSessionsbySessionHandle(CK_SESSION_HANDLE hSession);

class ApiCall {
 public:
  explicit ApiCall(const char* name, unsigned policy = kRefresh);
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  // ---- trace fields of the head line ----
  ApiCall& session(CK_SESSION_HANDLE h);  // also the session a kReset call rebuilds
  ApiCall& onSession(CK_SESSION_HANDLE h);  // the same without a trace field
  ApiCall& field(const char* label, CK_ULONG value);
  // "Mechanism: 0x%08X" (0 when absent); a null mechanism is CKR_ARGUMENTS_BAD.
  ApiCall& mechanism(const CK_MECHANISM* pMechanism);

  // ---- lines of their own ----
  ApiCall& line(const char* format, CK_ULONG value);
  ApiCall& bytes(const char* format, const void* data, CK_ULONG len);
  ApiCall& secret(const char* format, const char* what, CK_ULONG len);
  ApiCall& pssParameters(const CK_MECHANISM* pMechanism);
  ApiCall& kdf(const CK_MECHANISM* pMechanism);

  // ---- argument checks (the first failure is the answer) ----
  // A pointer the call must have; by default CKR_ARGUMENTS_BAD.
  ApiCall& required(const void* pointer, CK_RV failure = CKR_ARGUMENTS_BAD);
  // Data of len bytes: null with a length is CKR_ARGUMENTS_BAD.
  ApiCall& input(const void* data, CK_ULONG len);
  // A template: checked as input and traced.
  ApiCall& attributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

  // Under the global lock: checks, refresh, body(manager), reset; then after(rv) and the leaving line.
  template <typename Body>
  CK_RV run(Body&& body) {
    return run(std::forward<Body>(body), [](CK_RV) {});
  }
  template <typename Body, typename After>
  CK_RV run(Body&& body, After&& after);

  // Without the lock: body(argumentCheck) checks the module's state itself, then the
  // result of the declared checks.
  template <typename Body>
  CK_RV unlocked(Body&& body);

  CK_RV notSupported();  // CKR_FUNCTION_NOT_SUPPORTED, touches nothing
  CK_RV notParallel();   // CKR_FUNCTION_NOT_PARALLEL

 private:
  void flushHead();
  void leave(CK_RV rv);
  void check(bool ok, CK_RV failure) {
    if (!ok && checkRv_ == CKR_OK) checkRv_ = failure;
  }

  [[maybe_unused]] const char* name_;  // for the log, which the Dova flavour has not
  unsigned policy_;
  CK_SESSION_HANDLE session_ = 0;
  bool haveSession_ = false;
  CK_RV checkRv_ = CKR_OK;
#ifdef VELA_WITH_LOG
  std::string head_;
#endif
};

template <typename Body, typename After>
CK_RV ApiCall::run(Body&& body, After&& after) {
  flushHead();
  CK_RV rv;
  {
    CheckAndLockMutex lock;
    rv = lock.result();
    if (rv == CKR_OK && checkRv_ != CKR_OK) {
      rv = checkRv_;
    } else if (rv == CKR_OK) {
      try {
        objectManager& manager = *globalSlotManager.load();
        if ((policy_ & kRefresh) != 0) manager.UpdateErrorReaders();
        rv = body(manager);
        if ((policy_ & kReset) != 0 && haveSession_ && rv == CKR_DEVICE_REMOVED)
          rv = ResetSessionsbySessionHandle(session_);
        after(rv);
      } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
      } catch (...) {
        rv = CKR_GENERAL_ERROR;
      }
    }
    leave(rv);
  }
  return rv;
}

template <typename Body>
CK_RV ApiCall::unlocked(Body&& body) {
  flushHead();
  CK_RV rv;
  try {
    rv = body(checkRv_);
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  // A module that is not initialised answers without a leaving line.
  if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) leave(rv);
  return rv;
}
