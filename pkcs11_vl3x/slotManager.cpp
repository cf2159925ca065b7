/*
 * Keeps the module's slots, one scSlot per reader, owned through unique_ptr in slots. The
 * constructor fills the library information, then creates the slots reserved in configuration,
 * then one for each further reader PC/SC lists, and builds each one at once. Entry points find
 * their slot by slot ID or by session handle, check that a token is present and, where needed,
 * recognised, and forward to the slot. Calls by session handle go through onSessionSlot with a
 * check level and a transaction flag. PIN calls first pass length checks and, for cards that need
 * it, secure messaging.
 */
#include "pkcs11_vl3x/slotManager.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "Smartcards/terminal_pcsc.h"
#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/flavour.h"
#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/slotEvents.h"
#include "support/log.h"
#include "tokenmodel/applicationIDs.h"

namespace {

// Fills a fixed-size PKCS#11 text field with blanks and no terminator, truncating long text: "abc"
// in a 32-byte field gives abc followed by 29 spaces.
void copyPadded(CK_UTF8CHAR* field, std::size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::size_t n = std::strlen(text);
  std::memcpy(field, text, n < size ? n : size);
}

}  // namespace

// Cryptoki version 2.20 is announced. Reserved slots are added first so that their readers are
// already taken when the PC/SC listing is walked.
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
    // A reservation with no reader name, or with an ID in the listed range, is skipped.
    if (r.readerName.empty() || r.slotID >= kFirstListedSlotID) continue;
    // When two reservations give the same ID, the first keeps it and the later reader gets no slot
    // at all.
    if (getSlotBySlotID(r.slotID) != nullptr) {
      LOG("Slot ID %d reserved twice; '%s' gets no slot", static_cast<int>(r.slotID), r.readerName.c_str());
      continue;
    }
    addSlot(r.readerName, r.slotID);
  }
}

void objectManager::addListedReaders() {
  unsigned long size = 0;
  // The first call asks only for the size of the listing; the second fills a buffer of that size.
  if (Terminal_PCSC::ListReaders(nullptr, &size) != 0 || size == 0) return;
  std::vector<char> names(size + 2, '\0');  // two spare zeros end the list whatever PC/SC wrote
  if (Terminal_PCSC::ListReaders(names.data(), &size) != 0 || size == 0) return;
  int n = 0;
  // The listing is a sequence of NUL-terminated names ending in an empty name; the walk also stops
  // at the reported size.
  for (const char* name = names.data(); name < names.data() + size && *name != '\0'; name += std::strlen(name) + 1) {
    if (getSlotByReaderName(name) != nullptr) continue;  // a reserved reader keeps its slot
    // n counts only slots added here, so IDs stay dense: with readers A (reserved), B and C, B
    // gets 0x1000 and C gets 0x1001.
    addSlot(name, kFirstListedSlotID + n);
    LOG("Adding Slot (%02d): %s\n", n + 1, name);
    ++n;
  }
}

// The slot kind follows the build flavour. The new slot is built right away, through the
// reader-name rebuild, which rebuilds every slot on that reader.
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

// The reader's state is taken before the build: a card that moves during the build still
// counts as a change that the slot has not seen (rebuildChangedSlot).
void objectManager::rebuild(scSlot& slot) {
  // The reader state is recorded before each build. Slot kinds other than those tested here are
  // left unbuilt.
  if (slot.getSlotKind() == scSlot::kDovaSlot) {
    getState(slot);
    refreshDovaSlot(slot);
  }
  if (slot.getSlotKind() == scSlot::kMorvelSlot || slot.getSlotKind() == scSlot::kMorvelLikeSlot) {
    getState(slot);
    refreshMorvelSlot(slot);
  }
}

void objectManager::refreshSlotsByIndex(int index) {
  // An index out of range is ignored without an error.
  if (index < 0 || static_cast<std::size_t>(index) >= slots.size()) return;
  rebuild(*slots[static_cast<std::size_t>(index)]);
}

// Hands ownership of the first slot on that reader to the caller, after erasing it from slots;
// nullptr when no slot matches.
std::unique_ptr<scSlot> objectManager::removeSlotByReaderName(const std::string& name) {
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    if (!(*it)->isReaderName(name)) continue;
    std::unique_ptr<scSlot> slot = std::move(*it);
    slots.erase(it);
    return slot;
  }
  return nullptr;
}

CK_SLOT_ID objectManager::getSlotIDByReaderName(const std::string& name) const {
  scSlot* slot = getSlotByReaderName(name);
  // A reader without a slot gives the all-ones ID.
  return slot != nullptr ? slot->getSlotID() : ~static_cast<CK_SLOT_ID>(0);
}

// stopMonitor runs in the body, before the members, slots included, are destroyed.
objectManager::~objectManager() { stopMonitor(); }

// The three look-ups scan slots linearly and return the first match, or nullptr.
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

// With pSlotList null, only the count is returned. With a short buffer, the IDs that fit are
// written, *pulCount gets the full count, and CKR_BUFFER_TOO_SMALL is returned. Example: three
// matching slots and *pulCount 2 write two IDs and set *pulCount to 3.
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

bool objectManager::outOfDate(scSlot& slot) {
  // A slot without a card object is never out of date; otherwise the card compares its state with
  // the presence the slot recorded.
  SmartCard_ISO* card = slot.card();
  return card != nullptr && card->stateMismatch(slot.isTokenPresent());
}

CK_RV objectManager::UpdateErrorReaders() {
  // Runs only if the callback lock is taken; otherwise the lock's result is returned and nothing
  // is rebuilt. Each slot whose card disagrees with it causes every slot on that reader to be
  // rebuilt.
  CallbackLock refresh(errorUpdateMutex.load());
  if (!refresh.locked()) return refresh.result();
  for (const auto& slot : slots)
    if (outOfDate(*slot)) refreshSlotsByReader(slot->getReaderName());
  return refresh.unlock();
}

void objectManager::refreshSlotBySession(CK_SESSION_HANDLE h) {
  scSlot* slot = getSlotBySessionHandle(h);
  if (slot != nullptr) rebuild(*slot);
}

// Also ends the readers' watches for good: only C_Finalize cancels.
CK_RV objectManager::Cancel() {
  for (const auto& slot : slots) slot->Cancel();
  monitorWatch.wait.cancel();
  callerWatch.wait.cancel();
  return CKR_OK;
}

// ---- family 1: by slot ID ----

CK_RV objectManager::C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  // Slot information is given whether or not a token is present.
  slot->getSlotInfo(pInfo);
  return CKR_OK;
}

CK_RV objectManager::C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo) {
  scSlot* slot = getSlotBySlotID(slotID);
  // An unknown slot ID answers CKR_TOKEN_NOT_PRESENT here, not CKR_SLOT_ID_INVALID.
  if (slot == nullptr || !slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return slot->getCkTokenInfo(pInfo);
}

CK_RV objectManager::getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pList, CK_ULONG* pulCount) {
  scSlot* slot = getSlotBySlotID(slotID);
  // An unknown ID gives CKR_FUNCTION_FAILED. No presence test is made; an empty slot counts as
  // compatible after setTokenInfoEmpty.
  if (slot == nullptr) return CKR_FUNCTION_FAILED;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return slot->getSlotMechanismList(pList, pulCount);
}

CK_RV objectManager::getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_FUNCTION_FAILED;
  // Order of checks: known slot, token present, token recognised; the first that fails decides the
  // error.
  if (!slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return slot->getSlotMechanismInfo(type, pInfo);
}

CK_RV objectManager::C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, void* pApplication, CK_NOTIFY Notify,
                                   CK_SESSION_HANDLE* phSession) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_FUNCTION_FAILED;
  // A session can be opened only on a present, recognised token, so every session handle belongs
  // to such a slot when it is opened.
  if (!slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  return slot->C_OpenSession(flags, pApplication, Notify, phSession);
}

CK_RV objectManager::closeAllSessions(CK_SLOT_ID slotID) {
  scSlot* slot = getSlotBySlotID(slotID);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (!slot->isTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
  if (!slot->isCompatible()) return CKR_TOKEN_NOT_RECOGNIZED;
  // The card's session is ended before the slot's sessions are closed.
  if (slot->card() != nullptr) slot->card()->EndSession();
  return slot->closeAllSessions();
}

void objectManager::endAllSessions() {
  // Unlike closeAllSessions, no presence or compatibility test is made; every slot's sessions are
  // closed.
  for (const auto& slot : slots) {
    if (slot->card() != nullptr) slot->card()->EndSession();
    slot->closeAllSessions();
  }
}

// ---- families 2 and 3: by session handle ----

scSlot* objectManager::sessionSlot(CK_SESSION_HANDLE h, Checks checks, CK_RV& rv) const {
  // rv is written only on failure, with nullptr returned. PresentOnly skips the compatibility
  // test.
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

namespace {
// Flags for onSessionSlot saying whether the call runs in a card transaction.
constexpr bool kTxn = true;
constexpr bool kNoTxn = false;
}  // namespace


// The lambda captures by reference and uses h, so each method using ON_SLOT needs its session
// handle parameter named h.
#define ON_SLOT(checks, txn, call) onSessionSlot(h, Checks::checks, txn, [&](scSlot& slot) -> CK_RV { return slot.call; })
// A PIN call: in a transaction, the lengths the token refuses checked first, then under secure
// messaging where the card needs it.
#define ON_PROTECTED_SLOT(lengths, call)                                         \
  onSessionSlot(h, Checks::PresentAndRecognised, kTxn, [&](scSlot& slot) -> CK_RV { \
    CK_RV rv = lengths;                                                           \
    if (rv == CKR_OK) rv = protectPinCommands(slot);                              \
    return rv != CKR_OK ? rv : slot.call;                                         \
  })

CK_RV objectManager::getSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* pInfo) {
  // Session information and object calls need a recognised token but no transaction.
  return ON_SLOT(PresentAndRecognised, kNoTxn, getSessionInfo(h, pInfo));
}
CK_RV objectManager::closeSession(CK_SESSION_HANDLE h) {
  return onSessionSlot(h, Checks::PresentAndRecognised, kNoTxn, [&](scSlot& slot) {
    // The card's session is ended before the session is closed.
    if (slot.card() != nullptr) slot.card()->EndSession();
    return slot.closeSession(h);
  });
}
namespace {

// Device authentication, then every command of the card protected. A card that fails it never
// sees the PIN.
CK_RV startSecureMessaging(SmartCard_ISO& card) {
  // SCARD_S_SUCCESS from GetSmInfo leads to the device authentication; a failure of either step is
  // reported once below.
  long rc = card.GetSmInfo();
  if (rc == SCARD_S_SUCCESS) {
    LOG("getSMNeeded");
    rc = card.ConnectSmartcardSm();
    LOG("ConnectSmartcardSm");
  }
  if (rc != SCARD_S_SUCCESS) {
    LOG("Device authentication failed: 0x%08lX", static_cast<unsigned long>(rc));
    // cardGone tells a removed card, which gives CKR_DEVICE_REMOVED, from any other failure, which
    // gives CKR_DEVICE_ERROR.
    return cardGone(rc) ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
  }
  // smActive is set only after success, so a failed attempt is tried again on the next PIN call.
  card.smActive = true;
  return CKR_OK;
}

// Every command that carries a PIN or key goes protected to a card that needs secure
// messaging, with or without a login before it.
CK_RV protectPinCommands(scSlot& slot) {
  SmartCard_ISO& card = *slot.card();
  // Nothing is done for a slot that needs no secure messaging, or when it is already active on
  // this card object.
  if (!slot.getSMNeeded() || card.smActive) return CKR_OK;
  CK_RV rv = startSecureMessaging(card);
  // The authentication leaves the card in its master file; the slot's PINs are in its application.
  return rv != CKR_OK ? rv : slot.selectApplicationForPin();
}

}  // namespace

CK_RV objectManager::Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  // The card's session is started before any login step.
  return onSessionSlot(h, Checks::PresentAndRecognised, kTxn, [&](scSlot& slot) {
    SmartCard_ISO& card = *slot.card();
    card.StartSession();
    const bool secured = slot.getSMNeeded();
    if (secured) {
      // A login the sessions refuse reaches no card; one they allow sends its PIN protected.
      unsigned char reference = 0;
      // The sessions' own checks run before secure messaging; a refused login returns here and no
      // PIN reaches the card.
      CK_RV rv = slot.checkLogin(h, userType, pPin, ulPinLen, &reference);
      if (rv != CKR_OK) return rv;
      LOG("getSMNeeded %d", 0);
      rv = startSecureMessaging(card);
      if (rv != CKR_OK) return rv;
    }
    LOG("before Login %d", static_cast<int>(ulPinLen));
    CK_RV rv = slot.C_Login(h, userType, pPin, ulPinLen);
    // A failed login, and a secured one, return here; only an unsecured success goes on to read
    // the data objects again.
    if (rv != CKR_OK || secured) return rv;
    // Private data objects may be readable now, and the application may have come since the
    // build.
    LOG("refreshAID030E01");
    // The first flag tells the refresh whether the data application is already among the slot's
    // applications.
    refreshAID030E01(slot, slot.getApplicationbyID(iccAppData, dLen_iccAppData) != nullptr, false, true);
    return CKR_OK;
  });
}
CK_RV objectManager::Logout(CK_SESSION_HANDLE h) {
  return onSessionSlot(h, Checks::PresentAndRecognised, kNoTxn, [&](scSlot& slot) {
    // The card's session is ended before the slot logs out.
    slot.card()->EndSession();
    return slot.C_Logout(h);
  });
}
CK_RV objectManager::FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, FindObjectsInit(h, pTemplate, ulCount));
}
CK_RV objectManager::FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMax, CK_ULONG* pulCount) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, FindObjects(h, phObject, ulMax, pulCount));
}
CK_RV objectManager::FindObjectsFinal(CK_SESSION_HANDLE h) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, FindObjectsFinal(h));
}
CK_RV objectManager::GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG* pulSize) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, getObjectSize(h, hObject, pulSize));
}
CK_RV objectManager::GetAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG ulCount) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, getAttribute(h, hObject, pTemplate, ulCount));
}
CK_RV objectManager::SetAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG ulCount) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, setAttribute(h, hObject, pTemplate, ulCount));
}
bool objectManager::objectValueIsPublic(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) const {
  scSlot* slot = getSlotBySessionHandle(h);
  return slot != nullptr && slot->objectValueIsPublic(hObject);  // unknown objects are treated as secret
}
CK_RV objectManager::ResetAllSessions(CK_SESSION_HANDLE h) {
  // Found by session handle with no presence or compatibility test; an unknown handle gives
  // CKR_SLOT_ID_INVALID.
  scSlot* slot = getSlotBySessionHandle(h);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (slot->card() != nullptr) slot->card()->EndSession();
  slot->ClearSessions();
  return CKR_OK;
}
CK_RV objectManager::SeedRandom(CK_SESSION_HANDLE h, CK_BYTE* pSeed, CK_ULONG ulSeedLen) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, SeedRandom(h, pSeed, ulSeedLen));
}
CK_RV objectManager::GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulLen) {
  return ON_SLOT(PresentAndRecognised, kNoTxn, generateRandom(h, pData, ulLen));
}
namespace {
// The challenge-response key is triple DES with three keys; no other length reaches the card.
CK_RV challengeResponseKeyLength(CK_ULONG len) {
  // Any length other than scSlot::kChallengeResponseKeyLength is refused before the card is
  // reached.
  return len == scSlot::kChallengeResponseKeyLength ? CKR_OK : CKR_PIN_LEN_RANGE;
}
}  // namespace

CK_RV objectManager::InitPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  // No length is checked for the new PIN, but the call still runs protected.
  return ON_PROTECTED_SLOT(CKR_OK, InitPin(h, pPin, ulPinLen));
}
CK_RV objectManager::SetPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* pOld, CK_ULONG ulOldLen, CK_UTF8CHAR* pNew,
                            CK_ULONG ulNewLen) {
  return ON_PROTECTED_SLOT(slot.checkPinLength(ulNewLen), SetPin(h, pOld, ulOldLen, pNew, ulNewLen));
}
CK_RV objectManager::ResetPin(CK_SESSION_HANDLE h, CK_ULONG mode, CK_BYTE* pPuk, CK_ULONG ulPukLen, CK_BYTE* pNew,
                              CK_ULONG ulNewLen) {
  // Checks in order: the new PIN's length; then, only in challenge mode, the key length in
  // ulPukLen; other modes pass. A new PIN of refused length gives CKR_PIN_LEN_RANGE whatever the
  // mode.
  return ON_PROTECTED_SLOT(
      slot.checkPinLength(ulNewLen) != CKR_OK ? CKR_PIN_LEN_RANGE
      : mode == scSlot::kResetByChallenge     ? challengeResponseKeyLength(ulPukLen)
                                              : CKR_OK,
      ResetPin(h, mode, pPuk, ulPukLen, pNew, ulNewLen));
}
CK_RV objectManager::ChangeCRKey(CK_SESSION_HANDLE h, CK_BYTE* pOld, CK_ULONG ulOldLen, CK_BYTE* pNew,
                                 CK_ULONG ulNewLen) {
  // The old key length is checked before the new one; either wrong gives CKR_PIN_LEN_RANGE.
  return ON_PROTECTED_SLOT(challengeResponseKeyLength(ulOldLen) != CKR_OK ? CKR_PIN_LEN_RANGE
                                                                          : challengeResponseKeyLength(ulNewLen),
                           ChangeCRKey(h, pOld, ulOldLen, pNew, ulNewLen));
}
CK_RV objectManager::C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                    CK_OBJECT_HANDLE* phObject) {
  // Calls that change objects need a recognised token and run in a transaction.
  return ON_SLOT(PresentAndRecognised, kTxn, C_CreateObject(h, pTemplate, ulCount, phObject));
}
CK_RV objectManager::C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG ulCount, CK_OBJECT_HANDLE* phNewObject) {
  return ON_SLOT(PresentAndRecognised, kTxn, C_CopyObject(h, hObject, pTemplate, ulCount, phNewObject));
}
CK_RV objectManager::C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
  return ON_SLOT(PresentAndRecognised, kTxn, C_DestroyObject(h, hObject));
}

CK_RV objectManager::C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  // Cryptographic calls check presence only. Init and Update calls run without a transaction;
  // one-shot and Final calls run in one.
  return ON_SLOT(PresentOnly, kNoTxn, C_SignInit(h, pMechanism, hKey));
}
CK_RV objectManager::C_Sign(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                            CK_ULONG* pulSignatureLen) {
  return ON_SLOT(PresentOnly, kTxn, C_Sign(h, pData, ulDataLen, pSignature, pulSignatureLen));
}
CK_RV objectManager::C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen) {
  return ON_SLOT(PresentOnly, kNoTxn, C_SignUpdate(h, pPart, ulPartLen));
}
CK_RV objectManager::C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  return ON_SLOT(PresentOnly, kTxn, C_SignFinal(h, pSignature, pulSignatureLen));
}
CK_RV objectManager::C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  return ON_SLOT(PresentOnly, kNoTxn, C_SignRecoverInit(h, pMechanism, hKey));
}
CK_RV objectManager::C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                                   CK_ULONG* pulSignatureLen) {
  return ON_SLOT(PresentOnly, kTxn, C_SignRecover(h, pData, ulDataLen, pSignature, pulSignatureLen));
}
CK_RV objectManager::C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  return ON_SLOT(PresentOnly, kNoTxn, C_VerifyInit(h, pMechanism, hKey));
}
CK_RV objectManager::C_Verify(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                              CK_ULONG ulSignatureLen) {
  return ON_SLOT(PresentOnly, kTxn, C_Verify(h, pData, ulDataLen, pSignature, ulSignatureLen));
}
CK_RV objectManager::C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen) {
  return ON_SLOT(PresentOnly, kNoTxn, C_VerifyUpdate(h, pPart, ulPartLen));
}
CK_RV objectManager::C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG ulSignatureLen) {
  return ON_SLOT(PresentOnly, kTxn, C_VerifyFinal(h, pSignature, ulSignatureLen));
}
CK_RV objectManager::C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  return ON_SLOT(PresentOnly, kNoTxn, C_VerifyRecoverInit(h, pMechanism, hKey));
}
CK_RV objectManager::C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pData,
                                     CK_ULONG* pulDataLen) {
  return ON_SLOT(PresentOnly, kTxn, C_VerifyRecover(h, pSignature, ulSignatureLen, pData, pulDataLen));
}
CK_RV objectManager::C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  return ON_SLOT(PresentOnly, kNoTxn, C_EncryptInit(h, pMechanism, hKey));
}
CK_RV objectManager::C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pEncrypted,
                               CK_ULONG* pulEncryptedLen) {
  return ON_SLOT(PresentOnly, kTxn, C_Encrypt(h, pData, ulDataLen, pEncrypted, pulEncryptedLen));
}
CK_RV objectManager::C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE* pEncryptedPart,
                                     CK_ULONG* pulEncryptedPartLen) {
  return ON_SLOT(PresentOnly, kNoTxn, C_EncryptUpdate(h, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen));
}
CK_RV objectManager::C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE* pLastPart, CK_ULONG* pulLastPartLen) {
  return ON_SLOT(PresentOnly, kTxn, C_EncryptFinal(h, pLastPart, pulLastPartLen));
}
CK_RV objectManager::C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  return ON_SLOT(PresentOnly, kNoTxn, C_DecryptInit(h, pMechanism, hKey));
}
CK_RV objectManager::C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen, CK_BYTE* pData,
                               CK_ULONG* pulDataLen) {
  return ON_SLOT(PresentOnly, kTxn, C_Decrypt(h, pEncrypted, ulEncryptedLen, pData, pulDataLen));
}
// Its card commands belong in one transaction as those of C_Decrypt do.
CK_RV objectManager::C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                     CK_BYTE* pPart, CK_ULONG* pulPartLen) {
  return ON_SLOT(PresentOnly, kTxn, C_DecryptUpdate(h, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen));
}
CK_RV objectManager::C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE* pLastPart, CK_ULONG* pulLastPartLen) {
  return ON_SLOT(PresentOnly, kTxn, C_DecryptFinal(h, pLastPart, pulLastPartLen));
}
CK_RV objectManager::C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism) {
  return ON_SLOT(PresentOnly, kNoTxn, C_DigestInit(h, pMechanism));
}
CK_RV objectManager::C_Digest(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pDigest,
                              CK_ULONG* pulDigestLen) {
  return ON_SLOT(PresentOnly, kTxn, C_Digest(h, pData, ulDataLen, pDigest, pulDigestLen));
}
CK_RV objectManager::C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen) {
  return ON_SLOT(PresentOnly, kNoTxn, C_DigestUpdate(h, pPart, ulPartLen));
}
CK_RV objectManager::C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* pDigest, CK_ULONG* pulDigestLen) {
  return ON_SLOT(PresentOnly, kTxn, C_DigestFinal(h, pDigest, pulDigestLen));
}
CK_RV objectManager::C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate,
                                       CK_ULONG ulPublicCount, CK_ATTRIBUTE* pPrivateTemplate,
                                       CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE* phPublicKey,
                                       CK_OBJECT_HANDLE* phPrivateKey) {
  // Key-pair generation runs without a transaction.
  return ON_SLOT(PresentOnly, kNoTxn,
                 C_GenerateKeyPair(h, pMechanism, pPublicTemplate, ulPublicCount, pPrivateTemplate, ulPrivateCount,
                                   phPublicKey, phPrivateKey));
}
CK_RV objectManager::C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hBaseKey,
                                 CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  // Key derivation runs in a transaction, like the one-shot calls.
  return ON_SLOT(PresentOnly, kTxn, C_DeriveKey(h, pMechanism, hBaseKey, pTemplate, ulCount, phKey));
}
