// The reader monitor: one thread that watches every reader, rebuilds a slot whose card came or
// went, and records the slot for C_WaitForSlotEvent.
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/slotEvents.h"
#include "pkcs11_vl3x/slotManager.h"
#include "support/log.h"

namespace {

constexpr DWORD kPresenceBits = SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED;
const char kPnpReader[] = "\\\\?PnP?\\Notification";
constexpr auto kNoReaderPause = std::chrono::milliseconds(200);
constexpr auto kErrorPause = std::chrono::microseconds(200);
constexpr unsigned long kPassTimeout = 200;  // ms; bounds how long C_Finalize waits for a pass

// The readers PC/SC lists now, the buffer sized to the list.
std::vector<std::string> listReaderNames() {
  unsigned long size = 0;
  if (SmartCard_ISO::ListReaders(nullptr, &size) != 0 || size == 0) return {};
  std::vector<char> buffer(size + 2, '\0');  // two spare zeros end the list whatever PC/SC wrote
  if (SmartCard_ISO::ListReaders(buffer.data(), &size) != 0 || size == 0) return {};
  std::vector<std::string> names;
  for (const char* name = buffer.data(); name < buffer.data() + size && *name != '\0'; name += std::strlen(name) + 1)
    names.emplace_back(name);
  return names;
}

// A card came, went or was swapped: the presence bits differ, or PC/SC counted card events in
// between (the upper 16 bits), so a card inserted and removed between two looks still counts.
// A reader that never had an event is known with the count 0.
bool cardChanged(DWORD before, DWORD after) {
  if (((before ^ after) & kPresenceBits) != 0) return true;
  return (after >> 16) != 0 && (before >> 16) != (after >> 16);
}

}  // namespace

void objectManager::startMonitor() {
  if (monitorThread.joinable()) return;
  try {
    monitorThread = std::thread(&objectManager::checkReaders, this);
  } catch (const std::system_error&) {
    LOG("Reader monitor could not be started");  // not reported, as before
  }
}

// Cancelling first cuts short a PC/SC wait of a card object (a pin-pad entry, say) and the
// readers' watches of the monitor and of a waiting caller.
void objectManager::stopMonitor() {
  bDoDetach = true;
  Cancel();
  if (monitorThread.joinable() && monitorThread.get_id() != std::this_thread::get_id()) monitorThread.join();
}

void objectManager::checkReaders() {
  // Without slots there is nothing to watch: the monitor ends at once.
  if (slots.empty() || bDoDetach) return;
  while (!bDoDetach) {
    CK_SLOT_ID localSlot = 0;
    waitForEventInternal(monitorWatch, &localSlot, kPassTimeout);
  }
}

// The first pass learns the readers' states, so that what changes after C_Initialize is
// reported as with the monitor thread, and nothing before it.
void objectManager::watchFromCallers() {
  if (slots.empty()) return;  // as the monitor: nothing to watch
  callersWatch = true;
  CK_SLOT_ID localSlot = 0;
  try {
    waitForEventInternal(callerWatch, &localSlot, 0);
  } catch (const std::bad_alloc&) {
    // C_Initialize still succeeds; the readers are learnt at the first wait instead.
  }
}

CK_RV objectManager::waitForEvent(bool blocking, CK_SLOT_ID* pSlot) {
  if (!callersWatch) return slotEvents::wait(blocking, pSlot);
  // A poll looks at the readers once without waiting; a blocking wait waits in PC/SC pass
  // after pass until a slot's event is recorded.
  return slotEvents::waitLooking(blocking, pSlot, [this, blocking] {
    CK_SLOT_ID localSlot = 0;
    waitForEventInternal(callerWatch, &localSlot, blocking ? kPassTimeout : 0);
  });
}

// One pass: wait up to `timeout` ms for a change since the last pass, then rebuild what changed
// under both locks and record each changed slot once.
void objectManager::waitForEventInternal(ReaderWatch& watch, CK_SLOT_ID* pSlot, unsigned long timeout) {
  std::vector<std::string> names = listReaderNames();
  if (names.empty()) {
    watch.names.clear();
    watch.known.clear();
    // A short pause would spin the host process.
    if (timeout > 0) std::this_thread::sleep_for(kNoReaderPause);
    return;
  }
  // A reader that came or went since the last pass; PC/SC Lite's plug-and-play record does
  // not say so on every version.
  bool readersChanged = !watch.names.empty() && names != watch.names;

  std::vector<SCARD_READERSTATE> states(names.size() + 1);
  bool unaware = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    states[i].szReader = names[i].c_str();
    for (std::size_t k = 0; k < watch.names.size(); ++k)
      if (watch.names[k] == names[i]) states[i].dwCurrentState = watch.known[k];
    unaware |= states[i].dwCurrentState == SCARD_STATE_UNAWARE;
  }
  SCARD_READERSTATE& pnp = states.back();
  pnp.szReader = kPnpReader;
  pnp.dwCurrentState = static_cast<DWORD>(names.size()) << 16;

  // Readers seen for the first time: learn their state now, without an event.
  if (unaware) {
    if (watch.wait.GetStatusChange(states.data(), states.size(), 0) != SCARD_S_SUCCESS) {
      if (timeout > 0) std::this_thread::sleep_for(kErrorPause);
      return;
    }
    for (SCARD_READERSTATE& state : states)
      if (state.dwCurrentState == SCARD_STATE_UNAWARE) state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    pnp.dwCurrentState = static_cast<DWORD>(names.size()) << 16;
  }
  watch.names = names;
  watch.known.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) watch.known[i] = states[i].dwCurrentState;

  long rv = readersChanged ? SCARD_S_SUCCESS : watch.wait.GetStatusChange(states.data(), states.size(), timeout);
  if (bDoDetach || globalSlotManager.load() == nullptr) return;
  // PC/SC does not wake for cards that came and went before the call when the count it was
  // given is 0, but it reports the new count: a timeout still looks at the counts.
  if (rv == SCARD_E_TIMEOUT) {
    bool moved = false;
    for (std::size_t i = 0; i < names.size(); ++i)
      moved |= cardChanged(states[i].dwCurrentState, states[i].dwEventState);
    if (!moved) return;
  } else if (rv != SCARD_S_SUCCESS) {
    return;
  }
  if (!readersChanged) readersChanged = (pnp.dwEventState & SCARD_STATE_CHANGED) != 0;

  CallbackLock api(objectManagerMutex.load());
  if (!api.locked()) return;
  CallbackLock refresh(errorUpdateMutex.load());
  if (!refresh.locked() || bDoDetach) return;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!readersChanged && !cardChanged(states[i].dwCurrentState, states[i].dwEventState)) continue;
    watch.known[i] = states[i].dwEventState & ~SCARD_STATE_CHANGED;
    if (!readersChanged) rebuildChangedSlot(states[i], pSlot);
  }
  if (readersChanged) rebuildMismatchedSlots(pSlot);
}

// A call may have rebuilt the slot since the card moved (the refresh of C_GetSlotList, say): the
// event is still recorded, but a slot built from the reader's present state is left as it is,
// with the sessions opened on it since.
void objectManager::rebuildChangedSlot(const SCARD_READERSTATE& state, CK_SLOT_ID* pSlot) {
  LOG("Reader changed: %s", state.szReader);
  scSlot* slot = getSlotByReaderName(state.szReader);
  if (slot == nullptr) return;
  *pSlot = slot->getSlotID();
  bool current =
      slot->card() != nullptr && !cardChanged(slot->getReaderState(), state.dwEventState) && !outOfDate(*slot);
  if (!current) refreshSlotsByReader(state.szReader);
  slotEvents::post(*pSlot);
}

// After readers came or went: every slot whose card presence no longer matches is rebuilt.
void objectManager::rebuildMismatchedSlots(CK_SLOT_ID* pSlot) {
  for (const auto& slot : slots) {
    if (!outOfDate(*slot)) continue;
    *pSlot = slot->getSlotID();
    refreshSlotsByReader(slot->getReaderName());
    slotEvents::post(*pSlot);
  }
}
