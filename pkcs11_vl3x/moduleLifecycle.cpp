#include "pkcs11_vl3x/moduleLifecycle.h"

#include <mutex>

#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/slotEvents.h"
#include "pkcs11_vl3x/slotManager.h"

namespace {

// C_Initialize and C_Finalize never run beside each other.
std::mutex lifecycleMutex;

// Which callbacks to use: the application's four when all are given and it did not
// ask for OS locking, else the module's own. Some but not all four is an error.
CK_RV chooseMutexCallbacks(const CK_C_INITIALIZE_ARGS* args, bool& mayCreateThreads) {
  mayCreateThreads = true;
  CK_CREATEMUTEX create = CreateMutexInternal;
  CK_DESTROYMUTEX destroy = DestroyMutexInternal;
  CK_LOCKMUTEX lock = LockMutexInternal;
  CK_UNLOCKMUTEX unlock = UnlockMutexInternal;
  if (args != nullptr) {
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) + (args->LockMutex != nullptr) +
                (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    if (given == 4 && (args->flags & CKF_OS_LOCKING_OK) == 0) {
      create = args->CreateMutex;
      destroy = args->DestroyMutex;
      lock = args->LockMutex;
      unlock = args->UnlockMutex;
    }
    mayCreateThreads = (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
  }
  DestroyMutexP11 = destroy;
  LockMutexP11 = lock;
  UnlockMutexP11 = unlock;
  CreateMutexP11 = create;
  return CKR_OK;
}

void clearMutexCallbacks() {
  CreateMutexP11 = nullptr;
  DestroyMutexP11 = nullptr;
  LockMutexP11 = nullptr;
  UnlockMutexP11 = nullptr;
}

// The three mutexes in the order they are created, and which of them exist: a handle the
// application's create callback gave may be null, so null does not mean "none".
std::atomic<void*>* const kMutexes[] = {&objectManagerMutex, &errorUpdateMutex, &usdMutex};
bool mutexCreated[3] = {false, false, false};

// Destroyed in the order objectManagerMutex, usdMutex, errorUpdateMutex.
void destroyMutexes() {
  CK_DESTROYMUTEX destroy = DestroyMutexP11.load();
  for (int i : {0, 2, 1}) {
    void* handle = kMutexes[i]->exchange(nullptr);
    if (mutexCreated[i] && destroy != nullptr) destroy(handle);
    mutexCreated[i] = false;
  }
}

CK_RV createMutexes() {
  CK_CREATEMUTEX create = CreateMutexP11.load();
  for (int i = 0; i < 3; ++i) {
    void* handle = nullptr;
    if (create(&handle) != CKR_OK) return CKR_FUNCTION_FAILED;
    *kMutexes[i] = handle;
    mutexCreated[i] = true;
  }
  return CKR_OK;
}

void undoInitialize() {
  destroyMutexes();
  clearMutexCallbacks();
}

}  // namespace

namespace moduleLifecycle {

CK_RV initialize(CK_VOID_PTR pInitArgs) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  bIsFinalized = false;
  if (CreateMutexP11.load() != nullptr) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  bool mayCreateThreads = true;
  CK_RV rv = chooseMutexCallbacks(static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs), mayCreateThreads);
  if (rv != CKR_OK) return rv;
  if (createMutexes() != CKR_OK) {
    undoInitialize();
    return CKR_FUNCTION_FAILED;
  }
  slotEvents::open();
  objectManager* manager = nullptr;
  {
    CallbackLock lock(objectManagerMutex.load());
    if (!lock.locked()) {
      undoInitialize();
      return CKR_FUNCTION_FAILED;
    }
    try {
      manager = new objectManager;
    } catch (...) {
      manager = nullptr;
    }
    globalSlotManager = manager;
  }
  if (manager == nullptr) {
    slotEvents::close();
    undoInitialize();
    return CKR_HOST_MEMORY;
  }
  bDoDetach = false;
  // The monitor is the module's only thread. When the application forbids threads, callers
  // of C_WaitForSlotEvent watch the readers in its place; they start from what is seen now.
  if (readConfig::useThreading() && !mayCreateThreads) manager->watchFromCallers();
  ApiTicket::open();
  if (readConfig::useThreading() && mayCreateThreads) manager->startMonitor();
  return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR pReserved) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
  objectManager* manager = globalSlotManager.load();
  if (manager == nullptr || CreateMutexP11.load() == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Refused before anything is stopped: the module stays fully working.
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;

  // Waiters return, pending PC/SC waits are cancelled and the monitor has ended before the
  // manager goes: nothing runs in it any more when it is deleted.
  slotEvents::close();
  ApiTicket::close();
  manager->stopMonitor();
  ApiTicket::drain();
  {
    CallbackLock lock(objectManagerMutex.load());
    // An application that ends without C_Logout must not leave its PIN in force on the card.
    manager->endAllSessions();
    globalSlotManager = nullptr;
    delete manager;
  }
  undoInitialize();
  bIsFinalized = true;
  bDoDetach = true;
  return CKR_OK;
}

}  // namespace moduleLifecycle
