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

class EventLock {
 public:
  EventLock() { pthread_mutex_lock(&eventMutex); }
  ~EventLock() { pthread_mutex_unlock(&eventMutex); }
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;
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
    if (csChanged != nullptr && !csChanged->empty()) {
      *pSlot = csChanged->front();
      csChanged->erase(csChanged->begin());
      return CKR_OK;
    }
    if (!blocking) return CKR_NO_EVENT;
    pthread_cond_wait(&eventSignal, &eventMutex);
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
