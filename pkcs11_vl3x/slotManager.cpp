#include "pkcs11_vl3x/slotManager.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "Smartcards/terminal_pcsc.h"
#include "pkcs11_vl3x/flavour.h"
#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/readConfig.h"
#include "support/log.h"
#include "tokenmodel/applicationIDs.h"

namespace {

void copyPadded(CK_UTF8CHAR* field, std::size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::size_t n = std::strlen(text);
  std::memcpy(field, text, n < size ? n : size);
}

// Slot operations that later parts of the module fill in answer this until then.
constexpr CK_RV kNotBuiltYet = CKR_FUNCTION_NOT_SUPPORTED;

}  // namespace

objectManager::objectManager() {
  info.cryptokiVersion.major = 2;
  info.cryptokiVersion.minor = 20;
  copyPadded(info.manufacturerID, sizeof info.manufacturerID, flavour::kManufacturerID);
  info.flags = 0;
  copyPadded(info.libraryDescription, sizeof info.libraryDescription, flavour::kLibraryDescription);
  info.libraryVersion.major = 2;
  info.libraryVersion.minor = 2;
  addReservedSlots();
  addListedReaders();
}

namespace {
constexpr CK_SLOT_ID kFirstListedSlotID = 0x1000;  // reserved IDs stay below
}

void objectManager::addReservedSlots() {
  for (const Reservation& r : readConfig::getReservations()) {
    if (r.readerName.empty() || r.slotID >= kFirstListedSlotID) continue;
    if (getSlotBySlotID(r.slotID) != nullptr) {
      LOG("Slot ID %d reserved twice; '%s' gets no slot", static_cast<int>(r.slotID), r.readerName.c_str());
      continue;
    }
    addSlot(r.readerName, r.slotID);
  }
}

void objectManager::addListedReaders() {
  unsigned long size = 0;
  if (Terminal_PCSC::ListReaders(nullptr, &size) != 0 || size == 0) return;
  std::vector<char> names(size + 2, '\0');  // two spare zeros end the list whatever PC/SC wrote
  if (Terminal_PCSC::ListReaders(names.data(), &size) != 0 || size == 0) return;
  int n = 0;
  for (const char* name = names.data(); name < names.data() + size && *name != '\0'; name += std::strlen(name) + 1) {
    if (getSlotByReaderName(name) != nullptr) continue;  // a reserved reader keeps its slot
    addSlot(name, kFirstListedSlotID + n);
    LOG("Adding Slot (%02d): %s\n", n + 1, name);
    ++n;
  }
}

void objectManager::addSlot(const std::string& readerName, CK_SLOT_ID slotID) {
  if (flavour::kIsDova)
    addDovaSlot(readerName, slotID);
  else
    addMorvelSlot(readerName, slotID);
  refreshSlotsByReader(readerName);
}

void objectManager::addMorvelSlot(const std::string& readerName, CK_SLOT_ID slotID) {
  slots.push_back(std::make_unique<scSlot>(scSlot::kMorvelSlot, slotID, iccAppMorvel, dLen_iccAppMorvel, readerName,
                                           0x00, true, 0x01, true, false));
}

void objectManager::addDovaSlot(const std::string& readerName, CK_SLOT_ID slotID) {
  slots.push_back(std::make_unique<scSlot>(scSlot::kDovaSlot, slotID, iccAppDova, dLen_iccAppDova, readerName, 0x81,
                                           false, 0x00, true, true));
}

void objectManager::refreshSlotsByReader(const std::string& readerName) {
  for (const auto& slot : slots)
    if (slot->isReaderName(readerName)) rebuild(*slot);
}

void objectManager::rebuild(scSlot& slot) {
  if (slot.getSlotKind() == scSlot::kDovaSlot) {
    refreshDovaSlot(slot);
    getState(slot);
  }
  if (slot.getSlotKind() == scSlot::kMorvelSlot || slot.getSlotKind() == scSlot::kMorvelLikeSlot) {
    refreshMorvelSlot(slot);
    getState(slot);
  }
}

void objectManager::setInitialLibInfo(scSlot& slot) {
  slot.setTokenPresent(false);
  slot.setCkInfo(slot.getReaderName().c_str(), nullptr, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, CK_VERSION{0, 0},
                 CK_VERSION{0, 0});
}

// A fresh card object on the reader; the card profiles read the token from it.
void objectManager::refreshMorvelSlot(scSlot& slot) {
  setInitialLibInfo(slot);
  slot.ClearSlot();
  LOG("refreshMorvelSlot: %s", slot.getReaderName().c_str());
  slot.setCard(std::make_unique<SmartCard_ISO>(slot.getReaderName().c_str()));
  SmartCard_ISO& card = *slot.card();
  card.BeginTransaction();
  bool present = false;
  card.getTokenPresent(&present);
  slot.setTokenPresent(present);
  card.EndTransaction();
}

void objectManager::refreshDovaSlot(scSlot& slot) { refreshMorvelSlot(slot); }

void objectManager::getState(scSlot& slot) {
  SCARD_READERSTATE state{};
  state.szReader = slot.getReaderName().c_str();
  Terminal_PCSC::GetStatusChange(&state, 1, 0);
  slot.setReaderState(state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED));
}

CK_SLOT_ID objectManager::getSlotIDByReaderName(const std::string& name) const {
  scSlot* slot = getSlotByReaderName(name);
  return slot != nullptr ? slot->getSlotID() : ~static_cast<CK_SLOT_ID>(0);
}

objectManager::~objectManager() { stopMonitor(); }

scSlot* objectManager::getSlotBySlotID(CK_SLOT_ID id) const {
  for (const auto& slot : slots)
    if (slot->getSlotID() == id) return slot.get();
  return nullptr;
}

scSlot* objectManager::getSlotBySessionHandle(CK_SESSION_HANDLE h) const {
  for (const auto& slot : slots)
    if (slot->hasSession(h)) return slot.get();
  return nullptr;
}

scSlot* objectManager::getSlotByReaderName(const std::string& name) const {
  for (const auto& slot : slots)
    if (slot->isReaderName(name)) return slot.get();
  return nullptr;
}

CK_RV objectManager::getSlotList(CK_SLOT_ID* pSlotList, CK_ULONG* pulCount, bool tokenPresent) const {
  CK_ULONG counted = 0;
  bool overflow = false;
  for (const auto& slot : slots) {
    if (tokenPresent && !slot->isTokenPresent()) continue;
    if (pSlotList != nullptr) {
      if (counted < *pulCount)
        pSlotList[counted] = slot->getSlotID();
      else
        overflow = true;
    }
    ++counted;
  }
  *pulCount = counted;
  return overflow ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

CK_RV objectManager::UpdateErrorReaders() {
  CallbackLock refresh(errorUpdateMutex.load());
  if (!refresh.locked()) return refresh.result();
  for (const auto& slot : slots) {
    SmartCard_ISO* card = slot->card();
    if (card != nullptr && card->stateMismatch(slot->isTokenPresent())) refreshSlotsByReader(slot->getReaderName());
  }
  return refresh.unlock();
}

void objectManager::refreshSlotBySession(CK_SESSION_HANDLE h) {
  scSlot* slot = getSlotBySessionHandle(h);
  if (slot != nullptr) rebuild(*slot);
}

CK_RV objectManager::Cancel() {
  for (const auto& slot : slots) slot->Cancel();
  return CKR_OK;
}

// ---- reader monitor ----

void objectManager::startMonitor() {
  if (monitorThread.joinable()) return;
  try {
    monitorThread = std::thread(&objectManager::checkReaders, this);
  } catch (const std::system_error&) {
    LOG("Reader monitor could not be started");  // not reported, as before
  }
}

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
    waitForEventInternal(&localSlot);
  }
}

namespace {
constexpr std::size_t kReaderListBuffer = 3096;
constexpr std::size_t kMaxWatchedReaders = 63;  // beside the plug-and-play record
constexpr DWORD kPresenceBits = SCARD_STATE_PRESENT | SCARD_STATE_UNPOWERED;
const char kPnpReader[] = "\\\\?PnP?\\Notification";
}  // namespace

// One pass: wait up to 200 ms for a reader change, then rebuild what changed under both locks.
void objectManager::waitForEventInternal(CK_SLOT_ID* pSlot) {
  std::vector<char> names(kReaderListBuffer + 2, '\0');
  unsigned long size = kReaderListBuffer;
  std::vector<SCARD_READERSTATE> states;
  if (SmartCard_ISO::ListReaders(names.data(), &size) == 0 && size > 0) {
    for (const char* name = names.data(); name < names.data() + size && *name != '\0'; name += std::strlen(name) + 1) {
      if (states.size() == kMaxWatchedReaders) break;
      SCARD_READERSTATE state{};
      state.szReader = name;
      states.push_back(state);
    }
  }
  SCARD_READERSTATE pnp{};
  pnp.szReader = kPnpReader;
  pnp.dwCurrentState = static_cast<DWORD>(SmartCard_ISO::getReaderCount()) << 16;
  states.push_back(pnp);

  if (SmartCard_ISO::GetStatusChange(states.data(), states.size(), 0) != SCARD_S_SUCCESS) {
    // Without a reader (or without PC/SC) a 200 µs pause would spin the host process's CPU.
    std::this_thread::sleep_for(states.size() == 1 ? std::chrono::microseconds(200000)
                                                   : std::chrono::microseconds(200));
    return;
  }
  for (SCARD_READERSTATE& state : states) state.dwCurrentState = state.dwEventState;
  long rv = SmartCard_ISO::GetStatusChange(states.data(), states.size(), 200);
  if (bDoDetach || globalSlotManager.load() == nullptr || rv != SCARD_S_SUCCESS) return;

  CallbackLock api(objectManagerMutex.load());
  if (!api.locked()) return;
  CallbackLock refresh(errorUpdateMutex.load());
  if (!refresh.locked() || bDoDetach) return;
  for (std::size_t i = 0; i + 1 < states.size(); ++i) {
    if (((states[i].dwCurrentState ^ states[i].dwEventState) & kPresenceBits) == 0) continue;
    LOG("Reader changed: %s", states[i].szReader);
    scSlot* slot = getSlotByReaderName(states[i].szReader);
    if (slot == nullptr) continue;
    *pSlot = slot->getSlotID();
    csChanged = *pSlot;
    refreshSlotsByReader(states[i].szReader);
  }
  const SCARD_READERSTATE& pnpState = states.back();
  if (pnpState.dwEventState > pnpState.dwCurrentState) {
    for (const auto& slot : slots) {
      SmartCard_ISO* card = slot->card();
      if (card == nullptr || !card->stateMismatch(slot->isTokenPresent())) continue;
      *pSlot = slot->getSlotID();
      csChanged = *pSlot;
      refreshSlotsByReader(slot->getReaderName());
      break;
    }
  }
}

CK_RV objectManager::waitForEvent(bool blocking, CK_SLOT_ID* pSlot) {
  for (;;) {
    CK_SLOT_ID pending = csChanged.exchange(0);
    if (pending != 0) {
      *pSlot = pending;
      return CKR_OK;
    }
    if (!blocking || bDoDetach) return CKR_NO_EVENT;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// ---- family 1: by slot ID ----

CK_RV objectManager::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  slot->getSlotInfo(pInfo);
  return CKR_OK;
}

CK_RV objectManager::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr || !slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return kNotBuiltYet;
}

CK_RV objectManager::getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pList, CK_ULONG* pulCount) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_FUNCTION_FAILED;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return kNotBuiltYet;
}

CK_RV objectManager::getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_FUNCTION_FAILED;
  if (!slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return kNotBuiltYet;
}

CK_RV objectManager::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, void* pApplication, CK_NOTIFY Notify,
                                   CK_SESSION_HANDLE* phSession) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_FUNCTION_FAILED;
  if (!slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return kNotBuiltYet;
}

CK_RV objectManager::closeAllSessions(CK_SLOT_ID slotID) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (!slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return kNotBuiltYet;
}

// ---- families 2 and 3: by session handle ----

scSlot* objectManager::sessionSlot(CK_SESSION_HANDLE h, Checks checks, CK_RV& rv) const {
  scSlot* slot = getSlotBySessionHandle(h);
  if (slot == nullptr) {
    rv = CKR_SESSION_HANDLE_INVALID;
  } else if (!slot->isTokenPresent()) {
    rv = CKR_TOKEN_NOT_PRESENT;
  } else if (checks == Checks::PresentAndRecognised && !slot->isCompatible()) {
    rv = CKR_TOKEN_NOT_RECOGNIZED;
  } else {
    return slot;
  }
  return nullptr;
}

template <typename Operation>
CK_RV objectManager::onSessionSlot(CK_SESSION_HANDLE h, Checks checks, bool transaction, Operation operation) {
  CK_RV rv = CKR_OK;
  scSlot* slot = sessionSlot(h, checks, rv);
  if (slot == nullptr) return rv;
  SmartCard_ISO* card = transaction ? slot->card() : nullptr;
  if (card == nullptr) return operation(*slot);
  // The transaction ends on every path, also when the operation throws.
  struct Transaction {
    SmartCard_ISO& card;
    explicit Transaction(SmartCard_ISO& c) : card(c) { card.BeginTransaction(); }
    ~Transaction() { card.EndTransaction(); }
  } bracket(*card);
  return operation(*slot);
}

namespace {
constexpr bool kTxn = true;
constexpr bool kNoTxn = false;
}  // namespace

#define SLOT_OP(checks, txn) onSessionSlot(h, Checks::checks, txn, [&](scSlot&) -> CK_RV { return kNotBuiltYet; })

CK_RV objectManager::getSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO*) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
CK_RV objectManager::closeSession(CK_SESSION_HANDLE h) { return SLOT_OP(PresentAndRecognised, kNoTxn); }
CK_RV objectManager::Login(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::Logout(CK_SESSION_HANDLE h) { return SLOT_OP(PresentAndRecognised, kNoTxn); }
CK_RV objectManager::FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
CK_RV objectManager::FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
CK_RV objectManager::FindObjectsFinal(CK_SESSION_HANDLE h) { return SLOT_OP(PresentAndRecognised, kNoTxn); }
CK_RV objectManager::GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ULONG*) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
CK_RV objectManager::GetAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
CK_RV objectManager::SetAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
bool objectManager::objectValueIsPublic(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) const {
  return false;  // unknown objects are treated as holding secrets
}
CK_RV objectManager::SeedRandom(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
CK_RV objectManager::GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kNoTxn);
}
CK_RV objectManager::InitPin(CK_SESSION_HANDLE h, CK_UTF8CHAR*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::SetPin(CK_SESSION_HANDLE h, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::ResetPin(CK_SESSION_HANDLE h, CK_ULONG, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::ChangeCRKey(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE) {
  return SLOT_OP(PresentAndRecognised, kTxn);
}
CK_RV objectManager::GetCardInfo(CK_SESSION_HANDLE h, CK_CARD_INFO*) { return SLOT_OP(PresentAndRecognised, kTxn); }

CK_RV objectManager::C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_Sign(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kTxn);
}
CK_RV objectManager::C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG) { return SLOT_OP(PresentOnly, kNoTxn); }
CK_RV objectManager::C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG*) { return SLOT_OP(PresentOnly, kTxn); }
CK_RV objectManager::C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kTxn);
}
CK_RV objectManager::C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_Verify(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG) {
  return SLOT_OP(PresentOnly, kTxn);
}
CK_RV objectManager::C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG) { return SLOT_OP(PresentOnly, kNoTxn); }
CK_RV objectManager::C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG) { return SLOT_OP(PresentOnly, kTxn); }
CK_RV objectManager::C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kTxn);
}
CK_RV objectManager::C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kTxn);
}
CK_RV objectManager::C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG*) { return SLOT_OP(PresentOnly, kTxn); }
CK_RV objectManager::C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_OBJECT_HANDLE) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kTxn);
}
CK_RV objectManager::C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG*) { return SLOT_OP(PresentOnly, kTxn); }
CK_RV objectManager::C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM*) { return SLOT_OP(PresentOnly, kNoTxn); }
CK_RV objectManager::C_Digest(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
  return SLOT_OP(PresentOnly, kTxn);
}
CK_RV objectManager::C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG) { return SLOT_OP(PresentOnly, kNoTxn); }
CK_RV objectManager::C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG*) { return SLOT_OP(PresentOnly, kTxn); }
CK_RV objectManager::C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE*,
                                       CK_ULONG, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  return SLOT_OP(PresentOnly, kNoTxn);
}
CK_RV objectManager::C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG,
                                 CK_OBJECT_HANDLE*) {
  return SLOT_OP(PresentOnly, kTxn);
}
