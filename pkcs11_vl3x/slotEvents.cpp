#include "pkcs11_vl3x/slotEvents.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

// Constant-initialised: loading the library runs no code.
pthread_mutex_t eventMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t eventSignal = PTHREAD_COND_INITIALIZER;
bool eventsOpen = false;
// Slot IDs with an event the application has not taken yet, oldest first.
std::vector<CK_SLOT_ID>* csChanged = nullptr;
// A waiter is looking at the readers (waitLooking).
bool looking = false;

class EventLock {
 public:
  EventLock() { pthread_mutex_lock(&eventMutex); }
  ~EventLock() { pthread_mutex_unlock(&eventMutex); }
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;
};

// The caller holds eventMutex.
bool takeOldest(CK_SLOT_ID* pSlot) {
  if (csChanged == nullptr || csChanged->empty()) return false;
  *pSlot = csChanged->front();
  csChanged->erase(csChanged->begin());
  return true;
}

// A waiter's turn to look, taken with eventMutex held: the look runs without it (it posts), and
// the turn passes on however the look ends.
class LookingTurn {
 public:
  LookingTurn() {
    looking = true;
    pthread_mutex_unlock(&eventMutex);
  }
  ~LookingTurn() {
    pthread_mutex_lock(&eventMutex);
    looking = false;
    pthread_cond_broadcast(&eventSignal);
  }
  LookingTurn(const LookingTurn&) = delete;
  LookingTurn& operator=(const LookingTurn&) = delete;
};

}  // namespace

namespace slotEvents {

void open() {
  EventLock lock;
  eventsOpen = true;
  if (csChanged != nullptr) csChanged->clear();
}

void post(CK_SLOT_ID slotID) {
  EventLock lock;
  if (!eventsOpen) return;
  if (csChanged == nullptr) csChanged = new std::vector<CK_SLOT_ID>;
  if (std::find(csChanged->begin(), csChanged->end(), slotID) == csChanged->end()) csChanged->push_back(slotID);
  pthread_cond_broadcast(&eventSignal);
}

CK_RV wait(bool blocking, CK_SLOT_ID* pSlot) {
  EventLock lock;
  for (;;) {
    if (!eventsOpen) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (takeOldest(pSlot)) return CKR_OK;
    if (!blocking) return CKR_NO_EVENT;
    pthread_cond_wait(&eventSignal, &eventMutex);
  }
}

CK_RV waitLooking(bool blocking, CK_SLOT_ID* pSlot, const std::function<void()>& look) {
  EventLock lock;
  for (bool looked = false;;) {
    if (!eventsOpen) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (takeOldest(pSlot)) return CKR_OK;
    if (!blocking && (looked || looking)) return CKR_NO_EVENT;
    if (looking) {
      pthread_cond_wait(&eventSignal, &eventMutex);
      continue;
    }
    LookingTurn turn;
    look();
    looked = true;
  }
}

void close() {
  EventLock lock;
  eventsOpen = false;
  delete csChanged;
  csChanged = nullptr;
  pthread_cond_broadcast(&eventSignal);
}

}  // namespace slotEvents
