/*
 * Holds the module-wide state: the chosen mutex callbacks, the three mutex handles, the slot
 * manager pointer and the finalize flags. It also supplies the module's own pthread mutex
 * callbacks and the two helpers ApiTicket and CallbackLock. ApiTicket counts the calls inside the
 * module behind a gate. C_Initialize opens the gate once setup is done, and C_Finalize closes it
 * and then drains before freeing anything. CallbackLock takes and releases a mutex through
 * whichever lock and unlock callbacks are active.
 */
#include "pkcs11_vl3x/moduleGlobals.h"

#include <new>
#include <pthread.h>

#include <chrono>
#include <thread>

std::atomic<CK_CREATEMUTEX> CreateMutexP11{nullptr};
std::atomic<CK_DESTROYMUTEX> DestroyMutexP11{nullptr};
std::atomic<CK_LOCKMUTEX> LockMutexP11{nullptr};
std::atomic<CK_UNLOCKMUTEX> UnlockMutexP11{nullptr};
std::atomic<void*> objectManagerMutex{nullptr};
std::atomic<void*> errorUpdateMutex{nullptr};
std::atomic<void*> usdMutex{nullptr};
std::atomic<objectManager*> globalSlotManager{nullptr};
std::atomic<bool> bIsFinalized{false};
std::atomic<bool> bDoDetach{false};

namespace {
std::atomic<long> callsInside{0};
// The gate starts closed, so a call made before open() is turned away.
std::atomic<bool> gateClosed{true};
}  // namespace

ApiTicket::ApiTicket() {
  // Counting comes before the gate check. A call that then sees the gate open is already counted,
  // so a drain() after close() waits for it. A refused call takes its count back.
  callsInside.fetch_add(1);
  admitted_ = !gateClosed.load();
  if (!admitted_) callsInside.fetch_sub(1);
}

ApiTicket::~ApiTicket() {
  if (admitted_) callsInside.fetch_sub(1);
}

void ApiTicket::open() { gateClosed = false; }

void ApiTicket::close() { gateClosed = true; }

// Polls every millisecond and does not return until every admitted ApiTicket has been destroyed.
void ApiTicket::drain() {
  while (callsInside.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {
// The second argument plays no part; kept for the shape of the lock call.
CK_RV LockMutexInternal(void* mutex, unsigned long) {
  return pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_MUTEX_NOT_LOCKED;
}
}  // namespace

CK_RV CreateMutexInternal(void** mutex) {
  if (mutex == nullptr) return CKR_MUTEX_BAD;
  // The nothrow new turns an allocation failure into CKR_MUTEX_BAD instead of an exception.
  pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t();
  if (m == nullptr) return CKR_MUTEX_BAD;
  pthread_mutex_init(m, nullptr);
  *mutex = m;
  return CKR_OK;
}

CK_RV DestroyMutexInternal(void* mutex) {
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(mutex);
  // When pthread_mutex_destroy fails, the mutex is not deleted and CKR_MUTEX_BAD is returned.
  if (m == nullptr || pthread_mutex_destroy(m) != 0) return CKR_MUTEX_BAD;
  delete m;
  return CKR_OK;
}

CK_RV LockMutexInternal(void* mutex) {
  if (mutex == nullptr) return CKR_MUTEX_BAD;
  // Forwards to the two-argument overload in the unnamed namespace; the 0 is ignored.
  return LockMutexInternal(mutex, 0);
}

CK_RV UnlockMutexInternal(void* mutex) {
  if (mutex == nullptr) return CKR_MUTEX_BAD;
  return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_MUTEX_NOT_LOCKED;
}

CallbackLock::CallbackLock(void* mutex, bool take) : mutex_(mutex) {
  CK_LOCKMUTEX lock = LockMutexP11.load();
  // The unlock callback is stored at construction, so unlock() uses the same callback that
  // belonged to the lock that was taken.
  unlock_ = UnlockMutexP11.load();
  if (!take || lock == nullptr || unlock_ == nullptr) {
    rv_ = CKR_CRYPTOKI_NOT_INITIALIZED;
    return;
  }
  rv_ = lock(mutex_);
  locked_ = rv_ == CKR_OK;
}

CallbackLock::~CallbackLock() { unlock(); }

CK_RV CallbackLock::unlock() {
  // Clears locked_ before calling the callback, so an early unlock() followed by the destructor
  // unlocks only once.
  if (!locked_) return CKR_OK;
  locked_ = false;
  return unlock_(mutex_);
}
