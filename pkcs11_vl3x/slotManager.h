// The one slot manager: owns the slots, finds them by slot ID or session
// handle, and hands each cryptoki call to the slot after the common checks.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11_vl3x/appProfile.h"
#include "pkcs11_vl3x/cardInfo.h"
#include "pkcs11_vl3x/scSlot.h"

class objectManager {
 public:
  objectManager();
  ~objectManager();
  objectManager(const objectManager&) = delete;
  objectManager& operator=(const objectManager&) = delete;

  void getMyInfo(CK_INFO* out) const { *out = info; }

  // Slots and lookups.
  scSlot* getSlotBySlotID(CK_SLOT_ID id) const;
  scSlot* getSlotBySessionHandle(CK_SESSION_HANDLE h) const;
  scSlot* getSlotByReaderName(const std::string& name) const;
  CK_SLOT_ID getSlotIDByReaderName(const std::string& name) const;
  void addSlot(const std::string& readerName, CK_SLOT_ID slotID);
  void addMorvelSlot(const std::string& readerName, CK_SLOT_ID slotID);
  void addDovaSlot(const std::string& readerName, CK_SLOT_ID slotID);
  void refreshSlotsByReader(const std::string& readerName);
  // Rebuilds the slot at that 0-based position of the list; nothing when there is none.
  void refreshSlotsByIndex(int index);
  void refreshSlotOne() { refreshSlotsByIndex(0); }
  // Takes the reader's slot out of the list and hands it over.
  std::unique_ptr<scSlot> removeSlotByReaderName(const std::string& name);
  void getState(scSlot& slot);
  std::size_t getSlotCount() const { return slots.size(); }
  CK_RV getSlotList(CK_SLOT_ID* pSlotList, CK_ULONG* pulCount, bool tokenPresent) const;
  CK_RV UpdateErrorReaders();
  void refreshSlotBySession(CK_SESSION_HANDLE h);
  CK_RV Cancel();

  // Reader monitor: started by C_Initialize, stopped and joined by C_Finalize.
  void startMonitor();
  void stopMonitor();
  bool monitorRunning() const { return monitorThread.joinable(); }
  // Without the monitor thread (the application forbids threads) the callers of
  // C_WaitForSlotEvent run its passes: this learns the readers' states at C_Initialize.
  void watchFromCallers();
  // C_WaitForSlotEvent: the next recorded event, looking at the readers first when the
  // callers watch them.
  CK_RV waitForEvent(bool blocking, CK_SLOT_ID* pSlot);

  // Family 1: by slot ID.
  CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* pInfo);
  CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo);
  CK_RV getMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* pList, CK_ULONG* pulCount);
  CK_RV getMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo);
  CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, void* pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE* phSession);
  CK_RV closeAllSessions(CK_SLOT_ID slotID);
  // C_Finalize: every session of every slot ends, and with a login the card forgets the PIN.
  void endAllSessions();

  // Family 2: by session handle, token present and recognised.
  CK_RV getSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* pInfo);
  CK_RV closeSession(CK_SESSION_HANDLE h);
  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
  CK_RV Logout(CK_SESSION_HANDLE h);
  CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMax, CK_ULONG* pulCount);
  CK_RV FindObjectsFinal(CK_SESSION_HANDLE h);
  CK_RV GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG* pulSize);
  CK_RV GetAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  CK_RV SetAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  bool objectValueIsPublic(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) const;
  CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE* pSeed, CK_ULONG ulSeedLen);
  CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulLen);
  CK_RV InitPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
  CK_RV SetPin(CK_SESSION_HANDLE h, CK_UTF8CHAR* pOld, CK_ULONG ulOldLen, CK_UTF8CHAR* pNew, CK_ULONG ulNewLen);
  CK_RV ResetPin(CK_SESSION_HANDLE h, CK_ULONG mode, CK_BYTE* pPuk, CK_ULONG ulPukLen, CK_BYTE* pNew,
                 CK_ULONG ulNewLen);
  CK_RV ChangeCRKey(CK_SESSION_HANDLE h, CK_BYTE* pOld, CK_ULONG ulOldLen, CK_BYTE* pNew, CK_ULONG ulNewLen);
  CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject);
  CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE* phNewObject);
  CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject);
  CK_RV GetCardInfo(CK_SESSION_HANDLE h, CK_CARD_INFO* pInfo);
  // Drops every session of the session's slot.
  CK_RV ResetAllSessions(CK_SESSION_HANDLE h);

  // Family 3: cryptographic operations, by session handle, token present.
  CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                      CK_ULONG* pulSignatureLen);
  CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                 CK_ULONG ulSignatureLen);
  CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
  CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pData,
                        CK_ULONG* pulDataLen);
  CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pEncrypted,
                  CK_ULONG* pulEncryptedLen);
  CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE* pEncryptedPart,
                        CK_ULONG* pulEncryptedPartLen);
  CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE* pLastPart, CK_ULONG* pulLastPartLen);
  CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen, CK_BYTE* pData,
                  CK_ULONG* pulDataLen);
  CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE* pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE* pPart,
                        CK_ULONG* pulPartLen);
  CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE* pLastPart, CK_ULONG* pulLastPartLen);
  CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism);
  CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pDigest, CK_ULONG* pulDigestLen);
  CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* pDigest, CK_ULONG* pulDigestLen);
  CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate,
                          CK_ULONG ulPublicCount, CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                          CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey);
  CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hBaseKey,
                    CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);

 private:
  enum class Checks { PresentAndRecognised, PresentOnly };
  // Finds the session's slot and runs the common checks; null with rv set when one fails.
  scSlot* sessionSlot(CK_SESSION_HANDLE h, Checks checks, CK_RV& rv) const;
  template <typename Operation>
  CK_RV onSessionSlot(CK_SESSION_HANDLE h, Checks checks, bool transaction, Operation operation);
  // Reader monitor passes; the watch carries the readers' states from one pass to the next.
  struct ReaderWatch {
    std::vector<std::string> names;  // in list order
    std::vector<DWORD> known;        // the state last seen, per reader
    StatusWait wait;                 // cut short by Cancel()
  };
  void checkReaders();
  // One pass; timeout is how long it waits in PC/SC for a change (0: it only looks).
  void waitForEventInternal(ReaderWatch& watch, CK_SLOT_ID* pSlot, unsigned long timeout);
  void rebuildChangedSlot(const SCARD_READERSTATE& state, CK_SLOT_ID* pSlot);
  void rebuildMismatchedSlots(CK_SLOT_ID* pSlot);
  // The slot's card came, went or was swapped since the slot was built.
  static bool outOfDate(scSlot& slot);
  void addReservedSlots();
  void addListedReaders();
  void rebuild(scSlot& slot);

 public:
  // ---- building a slot from its card (slotBuilder.cpp) ----
  void refreshMorvelSlot(scSlot& slot);
  void refreshDovaSlot(scSlot& slot);
  // The card of a Dova slot: eSign on the signature-type card, else the Dova application
  // (dovaProfile.cpp).
  void refreshDovaSlotInternal(scSlot& slot);
  void setInitialLibInfo(scSlot& slot);
  bool setTokenInfo(scSlot& slot);
  void setTokenInfoEmpty(scSlot& slot);
  bool cardStillThere(scSlot& slot);
  void addVendorData(scSlot& slot);
  void addDefaultMecs(scSlot& slot, CK_ULONG minKeySize, CK_ULONG maxKeySize, bool keyPairGeneration);
  void addDefaultMecsECC(scSlot& slot, CK_ULONG minKeySize, CK_ULONG maxKeySize, bool ignored);
  void addDefaultMecsPKIADF(scSlot& slot);
  static bool containsFile(const unsigned char* list, CK_ULONG length, unsigned short fid);
  static bool containsApplication(const unsigned char* buffer, CK_ULONG length, const unsigned char* aid,
                                  CK_ULONG aidLen);
  std::unique_ptr<CKO_Certificate> genCertificate(scSlot& slot, unsigned short fid, const unsigned char* aid,
                                                  CK_ULONG aidLen, const char* label, CK_ULONG labelLen);

  // ---- card applications with keys (readApplication.cpp, morvelProfiles.cpp) ----
  bool readApplication(scSlot& slot, const _AppEntry& app, bool alreadySelected);
  void refreshAID030201(scSlot& slot);
  void refreshAID030201ECC(scSlot& slot);
  void refreshAID050002(scSlot& slot, bool alreadySelected);
  void refreshAID030D01(scSlot& slot);
  void refreshAID030C01(scSlot& slot);
  void refreshAID49474E(scSlot& slot);
  // The security card's PKI application directory (pkiadfProfile.cpp).
  void refreshAID533033(scSlot& slot);
  // The data-object application (dataObjectProfile.cpp). Objects the card lets anyone read are
  // public; those read after the login (afterLogin) or while the card's user PIN was verified
  // are private.
  void refreshAID030E01(scSlot& slot, bool applicationKnown, bool alreadySelected, bool afterLogin);
  // The data-object application at a slot build, when the card has it.
  void readDataObjects(scSlot& slot);

 private:
  void newCardObject(scSlot& slot);

  CK_INFO info{};
  std::vector<std::unique_ptr<scSlot>> slots;
  std::thread monitorThread;
  ReaderWatch monitorWatch;  // the monitor thread's
  ReaderWatch callerWatch;   // the waiting callers', one at a time (slotEvents::waitLooking)
  bool callersWatch = false;
};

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
