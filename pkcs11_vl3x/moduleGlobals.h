// Module-wide state. Every global here is constant-initialised: loading the
// library runs none of the module's code.
#pragma once

#include <atomic>

#include <p11-kit/pkcs11.h>

class objectManager;

// The function list handed out by C_GetFunctionList (defined beside the entry points).
extern CK_FUNCTION_LIST CFunctionList;
extern std::atomic<CK_CREATEMUTEX> CreateMutexP11;
extern std::atomic<CK_DESTROYMUTEX> DestroyMutexP11;
extern std::atomic<CK_LOCKMUTEX> LockMutexP11;
extern std::atomic<CK_UNLOCKMUTEX> UnlockMutexP11;
extern std::atomic<void*> objectManagerMutex;
extern std::atomic<void*> errorUpdateMutex;
extern std::atomic<void*> usdMutex;
extern std::atomic<objectManager*> globalSlotManager;
extern std::atomic<bool> bIsFinalized;
extern std::atomic<bool> bDoDetach;

// The module's own mutex callbacks, used when the application brings none.
CK_RV CreateMutexInternal(void** mutex);
CK_RV DestroyMutexInternal(void* mutex);
CK_RV LockMutexInternal(void* mutex);
CK_RV UnlockMutexInternal(void* mutex);

// Counts the calls that are inside the module, so that C_Finalize frees the mutexes only when
// no call can still take one. A call admitted before C_Finalize closes the gate runs to its end;
// one that comes later is turned away.
class ApiTicket {
 public:
  ApiTicket();
  ~ApiTicket();
  ApiTicket(const ApiTicket&) = delete;
  ApiTicket& operator=(const ApiTicket&) = delete;
  bool admitted() const { return admitted_; }

  static void open();   // C_Initialize, once the module is set up
  static void close();  // C_Finalize: no new call is admitted ...
  static void drain();  // ... and the admitted ones have left

 private:
  bool admitted_;
};

// Holds one of the module's mutexes (taken through the active callbacks) and
// releases it exactly when it was taken. The handle is whatever the create callback gave, null
// included: an application's callbacks may not need one. Without `take`, or without callbacks,
// nothing is taken and result() is CKR_CRYPTOKI_NOT_INITIALIZED.
class CallbackLock {
 public:
  explicit CallbackLock(void* mutex, bool take = true);
  ~CallbackLock();
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;
  CK_RV result() const { return rv_; }
  bool locked() const { return locked_; }
  CK_RV unlock();  // early release; the unlock callback's result

 private:
  void* mutex_;
  CK_UNLOCKMUTEX unlock_ = nullptr;
  CK_RV rv_ = CKR_OK;
  bool locked_ = false;
};
