// One slot: one card application on one PC/SC reader, with the token read from its card,
// the mechanisms it offers, its sessions and the session objects made through them.
//
// The operations are spread over files by subject: scSlot.cpp (the record, lists, mechanisms,
// slot and token information), scSlot_sessions.cpp, scSlot_objects.cpp (lookup, search,
// attributes), and one file per group of cryptoki calls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "Smartcards/SmartCard_ISO.h"
#include "pkcs11_vl3x/pkcs11Session.h"
#include "support/secureBytes.h"
#include "tokenmodel/CKO_Classes.h"
#include "tokenmodel/VELA_Mechanism.h"
#include "tokenmodel/scApplication.h"

// An application that takes imported keys, and where each key number keeps its files
// (scSlot_create.cpp).
struct KeyImportTarget;

// An object that lives as long as the session that made it.
template <typename T>
struct SessionObject {
  CK_SESSION_HANDLE owner;
  std::unique_ptr<T> object;
};

using VELA_Mechanism_List = std::vector<VELA_Mechanism>;
using CKO_Vendor_List = std::vector<std::unique_ptr<CKO_Vendor>>;
using CKO_PublicKey_List = std::vector<SessionObject<CKO_PublicKey>>;
using CKO_SecretKey_List = std::vector<SessionObject<CKO_SecretKey>>;

class scSlot {
 public:
  enum Kind : unsigned long { kDovaSlot = 1, kMorvelSlot = 2, kMorvelLikeSlot = 4 };

  scSlot(unsigned long kind, CK_SLOT_ID slotID, const unsigned char* aid, unsigned long aidLen,
         const std::string& readerName, unsigned char userPWD, bool userGlobal, unsigned char soPWD, bool soGlobal,
         bool secured);
  ~scSlot();
  scSlot(const scSlot&) = delete;
  scSlot& operator=(const scSlot&) = delete;

  // ---- identity and flags ----
  CK_SLOT_ID getSlotID() const { return slotID; }
  unsigned long getSlotKind() const { return slotKind; }
  const std::string& getReaderName() const { return readerName; }
  bool isReaderName(const std::string& name) const { return readerName == name; }
  bool isTokenPresent() const { return tokenPresent; }
  void setTokenPresent(bool present) { tokenPresent = present; }
  bool isCompatible() const { return compatible; }
  void setCompatible(bool value) { compatible = value; }
  void setSecured(bool value) { secured = value; }
  bool getSMNeeded() const { return secured && !userGlobal; }
  // Selects the slot's application, where its PINs are (CKR_GENERAL_ERROR when it cannot).
  CK_RV selectApplicationForPin();
  void setUserPWD(unsigned char ref) { userPWD = ref; }
  unsigned char getPWDID() const { return userPWD; }
  void setSOPWD(unsigned char ref) { soPWD = ref; }
  unsigned char getSOPWD() const { return soPWD; }
  void setUserGlobal(bool value) { userGlobal = value; }
  bool isUserGlobal() const { return userGlobal; }
  void setSOGlobal(bool value) { soGlobal = value; }
  void setISO9564PIN(bool value) { iso9564PIN = value; }
  bool isISO9564PIN() const { return iso9564PIN; }
  unsigned long getReaderState() const { return readerState; }
  void setReaderState(unsigned long state) { readerState = state; }
  void setApplicationID(const unsigned char* aid, unsigned long len);
  const std::vector<unsigned char>& getApplicationID() const { return applicationID; }
  CK_ULONG getLenApplicationID() const { return applicationID.size(); }

  // Card kind, set while the card is read.
  bool tokenInfoFailed = false;
  bool contactless = false;
  bool signatureCard = false;
  bool securityCard = false;
  bool hasEncKeyApp = false;

  // ---- the card object ----
  // Null until the slot was built once.
  SmartCard_ISO* card() const { return mySmartCard.get(); }
  void setCard(std::unique_ptr<SmartCard_ISO> card);
  // Cancels a pending PC/SC wait of the card object; safe beside a rebuild on another thread.
  long Cancel();

  // ---- what the card profiles build ----
  scApplication* addApplication(const unsigned char* aid, CK_ULONG aidLen, unsigned short applicationFID);
  const scApplication_List& getApplications() const { return applications; }
  void addVendorData(std::unique_ptr<CKO_Vendor> object);
  const CKO_Vendor_List& getVendorObjects() const { return vendorObjects; }
  void addNonTokenKey(CK_SESSION_HANDLE owner, std::unique_ptr<CKO_PublicKey> key);
  void addDerivedKey(CK_SESSION_HANDLE owner, std::unique_ptr<CKO_SecretKey> key);
  const CKO_PublicKey_List& getNonTokenKeys() const { return nonTokenKeys; }
  const CKO_SecretKey_List& getDerivedKeys() const { return derivedKeys; }
  // On a card that lists no files: the data-object files that a reading found but could not
  // read (the private ones before a login), which the next reading after a login tries; nothing
  // before the application was read.
  void setUnreadDataFiles(std::vector<unsigned short> files) { unreadDataFiles = std::move(files); }
  void forgetUnreadDataFiles() { unreadDataFiles.reset(); }
  const std::optional<std::vector<unsigned short>>& getUnreadDataFiles() const { return unreadDataFiles; }
  // Handles of session objects come from here; the counter never goes back.
  CK_OBJECT_HANDLE nextSessionObjectHandle() { return sessionObjectHandles.next(); }
  // Numbers of derived keys (17409 for the first); the counter never goes back.
  CK_ULONG nextDerivedKeyNumber() { return kFirstDerivedKeyNumber + derivedKeysMade++; }

  // ---- mechanisms ----
  // A type already listed keeps its first entry: each type appears once in the list.
  void addMechanism(CK_MECHANISM_TYPE type, const void* parameter, CK_ULONG parameterLen, CK_ULONG minKeySize,
                    CK_ULONG maxKeySize, CK_FLAGS flags);
  bool hasMechanism(CK_MECHANISM_TYPE type, CK_ULONG keyLengthBytes) const;
  CK_RV getSlotMechanismList(CK_MECHANISM_TYPE* pList, CK_ULONG* pulCount) const;
  CK_RV getSlotMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) const;
  bool getSign(CK_MECHANISM_TYPE type) const;
  bool getSignRecover(CK_MECHANISM_TYPE type) const;
  bool getVerify(CK_MECHANISM_TYPE type) const;
  bool getVerifyRecover(CK_MECHANISM_TYPE type) const;
  bool getDigest(CK_MECHANISM_TYPE type) const;
  bool getEncrypt(CK_MECHANISM_TYPE type) const;
  bool getDecrypt(CK_MECHANISM_TYPE type) const;
  bool getDerive(CK_MECHANISM_TYPE type) const;
  bool getGenerateKeyPair(CK_MECHANISM_TYPE type) const;

  // ---- slot and token information ----
  void setCkInfo(const char* slotDescription, const char* manufacturerID, CK_FLAGS flags, CK_VERSION hardwareVersion,
                 CK_VERSION firmwareVersion);
  void getSlotInfo(CK_SLOT_INFO* out) const { *out = slotInfo; }
  // Only the model text of the stored token information.
  void setTokenModel(const char* model);
  void setCkTokenInfo(const char* label, const char* manufacturerID, const char* model, const char* serialNumber,
                      CK_FLAGS flags, CK_ULONG maxSessionCount, CK_ULONG sessionCount, CK_ULONG maxRwSessionCount,
                      CK_ULONG rwSessionCount, CK_ULONG maxPinLen, CK_ULONG minPinLen, CK_ULONG totalPublicMemory,
                      CK_ULONG freePublicMemory, CK_ULONG totalPrivateMemory, CK_ULONG freePrivateMemory,
                      CK_VERSION hardwareVersion, CK_VERSION firmwareVersion, const char* utcTime);
  const CK_TOKEN_INFO& storedTokenInfo() const { return tokenInfo; }
  // C_GetTokenInfo: the stored record with flags and session counts computed afresh; asks the
  // card for the PIN states. CKR_DEVICE_REMOVED when the card went while it was asked.
  CK_RV getCkTokenInfo(CK_TOKEN_INFO* out);
  // The PIN status as token flags, read from the card on every call. With `cardWent` given, a card
  // that went during the reading sets it, and the flags then say nothing.
  CK_FLAGS getPinStatusFlags(bool* cardWent = nullptr);

  // ---- clearing ----
  // Drops the card object and everything built from the card.
  void ClearSlot();
  // Drops the sessions (and the session objects made through them).
  void ClearSessions();
  // A card pulled while it was read: what was read of it and the sessions go, the vendor
  // objects stay.
  void dropCardContents();

  // ---- sessions (scSlot_sessions.cpp) ----
  CK_RV C_OpenSession(CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* phSession);
  CK_RV getSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* pInfo) const;
  CK_RV closeSession(CK_SESSION_HANDLE h);
  CK_RV closeAllSessions();
  // The slot issued the handle since its sessions were last dropped; the session may be closed.
  bool hasSession(CK_SESSION_HANDLE h) const;
  // The open session with the handle, or null.
  pkcs11Session* getSessionByHandle(CK_SESSION_HANDLE h) const;
  // The open session with the handle, or null with rv CKR_SESSION_HANDLE_INVALID or CKR_SESSION_CLOSED.
  pkcs11Session* openSession(CK_SESSION_HANDLE h, CK_RV& rv) const;
  // The same with the user (or, with soToo, the SO) logged in, else rv CKR_USER_NOT_LOGGED_IN.
  pkcs11Session* loggedInSession(CK_SESSION_HANDLE h, bool soToo, CK_RV& rv) const;
  bool existsUserSession(void* application) const;
  bool existsSOSession(void* application) const;
  // Login state changes for every session of the application.
  void loginSessions(void* application, CK_USER_TYPE userType);
  void logoutSessions(void* application);
  bool canCreateSession() const { return maxSessions > sessionCount; }
  bool canCreateRWSession() const { return maxRWSessions > rwSessionCount; }
  CK_ULONG getSessions() const { return sessionCount; }
  CK_ULONG getRWSessions() const { return rwSessionCount; }
  CK_ULONG getMaxSessions() const { return maxSessions; }
  CK_ULONG getMaxRWSessions() const { return maxRWSessions; }
  // Session records the slot holds: one per open session.
  std::size_t sessionRecords() const { return sessions.size(); }

  // ---- object lookup, search and attributes (scSlot_objects.cpp) ----
  bool hasObject(CK_OBJECT_HANDLE h) const;
  scApplication* getApplicationbyID(const unsigned char* aid, CK_ULONG aidLen) const;
  scApplication* getApplicationByObject(CK_OBJECT_HANDLE h) const;
  CKO_KeyCert_Bundle* getBundleByObjectHandle(CK_OBJECT_HANDLE h) const;
  CKO_KeyCert_Bundle* getBundleByCKA_ID(const unsigned char* id, CK_ULONG len) const;
  CKO_KeyCert_Bundle* getBundleByPublicKey(const unsigned char* bytes, CK_ULONG len, bool onlyWithFreeFile) const;
  CKO_Data* getDataObject(CK_OBJECT_HANDLE h) const;
  CKO_Certificate* getCertificatebyHandle(CK_OBJECT_HANDLE h) const;
  CKO_PublicKey* getNonTokenKey(CK_OBJECT_HANDLE h) const;
  CKO_SecretKey* getDerivedKey(CK_OBJECT_HANDLE h) const;
  bool isPrivateKey(CK_OBJECT_HANDLE h) const;
  bool isPublicKey(CK_OBJECT_HANDLE h) const;
  bool isSecretKey(CK_OBJECT_HANDLE h) const { return getDerivedKey(h) != nullptr; }
  bool isCertificate(CK_OBJECT_HANDLE h) const { return getCertificatebyHandle(h) != nullptr; }
  bool isDecryptionKey(CK_OBJECT_HANDLE h) const;
  bool isPrivateObject(CK_OBJECT_HANDLE h) const;
  bool hasMech(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism) const;
  bool SignAllowed(CK_OBJECT_HANDLE h) const;
  bool SignRecoverAllowed(CK_OBJECT_HANDLE h) const;
  bool DecryptAllowed(CK_OBJECT_HANDLE h) const;
  bool DeriveAllowed(CK_OBJECT_HANDLE h) const;
  bool EncryptAllowed(CK_OBJECT_HANDLE h) const;
  bool VerifyAllowed(CK_OBJECT_HANDLE h) const;
  bool VerifyRecoverAllowed(CK_OBJECT_HANDLE h) const;
  bool hasAlwaysAuthenticate() const;
  // The private key wants the PIN for every use (CKA_ALWAYS_AUTHENTICATE).
  bool alwaysAuthenticates(CK_OBJECT_HANDLE key) const;
  // The AID is the Morvel application's.
  static bool isMorvelApp(const unsigned char* aid, CK_ULONG len);
  CK_ULONG getKeyLen(CK_OBJECT_HANDLE h) const;
  // RSA: modulus and exponent; EC: X and Y of the uncompressed point.
  bool getPublicKey(CK_OBJECT_HANDLE h, std::vector<unsigned char>& first, std::vector<unsigned char>& second) const;
  // The key's named-curve id (0 when none).
  unsigned char getCurveOID(CK_OBJECT_HANDLE h) const;
  unsigned char getPublicKeyID(CK_OBJECT_HANDLE h) const;
  // Handles of the objects matching a template, in application order, then vendor objects.
  std::vector<CK_OBJECT_HANDLE> getAllMatchingHandles(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                                      bool allowPrivate) const;
  CK_RV FindObjectsInit(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMax, CK_ULONG* pulCount);
  CK_RV FindObjectsFinal(CK_SESSION_HANDLE h);
  CK_RV getAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
  CK_RV setAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  CK_RV getObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG* pulSize) const;
  // For the log: whether the object's CKA_VALUE may be shown.
  bool objectValueIsPublic(CK_OBJECT_HANDLE hObject) const;

  // ---- login and PIN management (scSlot_login.cpp) ----
  static constexpr CK_ULONG kChallengeResponseKeyLength = 24;
  static constexpr CK_ULONG kResetByChallenge = 2;  // the ResetPin mode
  // A PIN outside the token's length range, or longer than the card's PIN field: CKR_PIN_LEN_RANGE.
  CK_RV checkPinLength(CK_ULONG len) const;
  CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
  // What C_Login checks before it speaks to the card: the session, the login state of its
  // application, the PIN's length. CKR_OK with the PIN's password reference, else the refusal.
  CK_RV checkLogin(CK_SESSION_HANDLE h, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen,
                   unsigned char* reference) const;
  CK_RV C_Logout(CK_SESSION_HANDLE h);
  // Sets the first user PIN over the transport PIN, from a read/write session; a PIN already
  // set is refused before the card could count a wrong try.
  CK_RV InitPin(CK_SESSION_HANDLE h, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
  CK_RV SetPin(CK_SESSION_HANDLE h, const CK_UTF8CHAR* pOld, CK_ULONG ulOldLen, const CK_UTF8CHAR* pNew,
               CK_ULONG ulNewLen);
  CK_RV ResetPin(CK_SESSION_HANDLE h, CK_ULONG mode, const CK_BYTE* pSecret, CK_ULONG ulSecretLen,
                 const CK_BYTE* pNew, CK_ULONG ulNewLen);
  CK_RV ChangeCRKey(CK_SESSION_HANDLE h, const CK_BYTE* pOld, CK_ULONG ulOldLen, const CK_BYTE* pNew,
                    CK_ULONG ulNewLen);

  // ---- random numbers and digests (scSlot_digest.cpp) ----
  CK_RV generateRandom(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulLen);
  CK_RV SeedRandom(CK_SESSION_HANDLE h, const CK_BYTE* pSeed, CK_ULONG ulSeedLen);
  CK_RV C_DigestInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism);
  CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* pDigest, CK_ULONG* pulDigestLen);
  CK_RV C_Digest(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pDigest,
                 CK_ULONG* pulDigestLen);

  // ---- signing (scSlot_sign.cpp) ----
  CK_RV C_SignInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_SignUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
  CK_RV C_Sign(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
               CK_ULONG* pulSignatureLen);
  CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_SignRecover(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                      CK_ULONG* pulSignatureLen);
  // The step of C_SignFinal after the card's key is chosen: hashes and encodes the data for the
  // mechanism and has the card sign. *pulSignatureLen holds the signature length on entry (the
  // key length, twice that for ECDSA); it picks the RSA command and bounds the answer.
  CK_RV DigestSign(CK_MECHANISM mechanism, const CK_BYTE* data, CK_ULONG len, CK_BYTE* pSignature,
                   CK_ULONG* pulSignatureLen, bool decryptionKey = false);

  // ---- encryption and verification in software (scSlot_verify.cpp) ----
  CK_RV C_EncryptInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE* pEncrypted,
                        CK_ULONG* pulEncryptedLen);
  CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE* pLast, CK_ULONG* pulLastLen);
  CK_RV C_Encrypt(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pEncrypted,
                  CK_ULONG* pulEncryptedLen);
  CK_RV C_VerifyInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen);
  CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
  CK_RV C_Verify(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                 CK_ULONG ulSignatureLen);
  CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pData,
                        CK_ULONG* pulDataLen);

  // ---- decryption and key derivation on the card (scSlot_decrypt.cpp) ----
  CK_RV C_DecryptInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
  CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen, CK_BYTE* pData,
                        CK_ULONG* pulDataLen);
  CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE* pLast, CK_ULONG* pulLastLen);
  CK_RV C_Decrypt(CK_SESSION_HANDLE h, const CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen, CK_BYTE* pData,
                  CK_ULONG* pulDataLen);
  CK_RV C_DeriveKey(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hBaseKey,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);

  // ---- object creation and destruction on the card (scSlot_create.cpp) ----
  CK_RV C_CreateObject(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE* phObject);
  // RSA key import and data objects; C_CreateObject hands these templates on.
  CK_RV C_CreateKeyObject(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                          CK_OBJECT_HANDLE* phObject);
  CK_RV C_CreateDataObject(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                           CK_OBJECT_HANDLE* phObject);
  CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE* phNewObject);
  CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject);
  CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, const CK_ATTRIBUTE* pPublicTemplate,
                          CK_ULONG ulPublicCount, const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                          CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey);
  // A copy of the first attribute of the type (wiped when dropped); empty when the template
  // has none or its value is empty.
  static SecureBytes getAttributeFromTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                              CK_ATTRIBUTE_TYPE type);

 private:
  const VELA_Mechanism* findMechanism(CK_MECHANISM_TYPE type) const;
  // Names the key in the card's security environment before the card signs or deciphers with
  // it (scSlot_cardKey.cpp): its application selected, then MSE SET for the key's kind.
  // CKR_FUNCTION_FAILED when the card refuses, CKR_DEVICE_REMOVED when it went.
  CK_RV setKeyForPrivateUse(const scApplication& app, CK_OBJECT_HANDLE key);
  // Signing (scSlot_sign.cpp): the key set on the card, then DigestSign.
  CK_RV signOnCard(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const SecureBytes& data, CK_BYTE* pSignature,
                   CK_ULONG* pulSignatureLen);
  void dropSessionObjects(CK_SESSION_HANDLE owner);
  // Object creation and destruction (scSlot_create.cpp, scSlot_destroy.cpp).
  struct CreateTemplate;
  // Session, user login, the ReadOnly setting, a read/write session; with an object, also that
  // the slot holds it.
  CK_RV checkTokenWrite(CK_SESSION_HANDLE h, const CK_OBJECT_HANDLE* object) const;
  CK_RV createCertificate(const CreateTemplate& t, CK_OBJECT_HANDLE* phObject);
  // Whether the card holds the user PIN verified now, as the writing of a file it guards needs.
  bool cardHoldsUserPin();
  CK_RV createSessionECKey(CK_SESSION_HANDLE owner, const CreateTemplate& t, CK_OBJECT_HANDLE* phObject);
  scApplication* importApplication(const KeyImportTarget*& target, CK_RV& rv);
  unsigned short freeImportKeyNumber(const scApplication& app, const KeyImportTarget& target);
  scApplication* dataObjectApplication(CK_RV& rv);
  // Creates an application DF with CreateDFEx; one made only in part is deleted again.
  bool createApplicationDF(unsigned short dfFid, const unsigned char* aid, unsigned long aidLen, unsigned short seFid,
                           unsigned short keyDirFid, int keyDirRecords);
  long selectApplicationFromMF(const std::vector<unsigned char>& aid);
  // Deletes an EF of the selected DF that this operation created; false when it stays.
  bool removeCreatedFile(unsigned short fid);
  // The key directory record naming the key file, blanked to the free-record marker.
  long freeKeyDescriptor(unsigned short keyDirFid, unsigned short keyFid);
  bool hasKeyDescriptor(unsigned short keyDirFid, unsigned short keyFid);
  bool dropSessionObject(CK_OBJECT_HANDLE h);
  CK_RV destroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject);
  CK_RV destroyPublicKey(CKO_KeyCert_Bundle& bundle);
  CK_RV destroyPrivateKey(CKO_KeyCert_Bundle& bundle);
  CK_RV destroyCertificate(CKO_KeyCert_Bundle& bundle, CK_OBJECT_HANDLE h);
  CK_RV destroyDataObject(CK_OBJECT_HANDLE h);
  // Destroys (and so wipes) the secret keys the session derived.
  void dropDerivedKeys(CK_SESSION_HANDLE owner);
  // Verification (scSlot_verify.cpp): the check of the collected data against the signature
  // with the verify key's values (RSA modulus and exponent, or EC X and Y).
  CK_RV checkSignature(const pkcs11Session& session, const SecureBytes& data, const CK_BYTE* pSignature,
                       CK_ULONG ulSignatureLen, const std::vector<unsigned char>& first,
                       const std::vector<unsigned char>& second);
  CK_RV checkEcdsaSignature(const pkcs11Session& session, const SecureBytes& data, const CK_BYTE* pSignature,
                            CK_ULONG ulSignatureLen, const std::vector<unsigned char>& x,
                            const std::vector<unsigned char>& y);
  // Decryption and derivation (scSlot_decrypt.cpp): the card's private-key step.
  CK_RV decipherOnCard(CK_OBJECT_HANDLE key, const CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen,
                       SecureBytes& plaintext);
  CK_RV sharedSecretOnCard(const scApplication& app, CK_OBJECT_HANDLE key, const CK_BYTE* point, CK_ULONG pointLen,
                           SecureBytes& secret);
  // The named-curve id of an EC key, for a private key that of its public key; 0 when unknown.
  unsigned char curveOfKey(CK_OBJECT_HANDLE h) const;
  // Ends the application's login when its last open session is gone.
  void endLoginWithoutSessions(void* application);
  const CKO_Object* findObject(CK_OBJECT_HANDLE h) const;

  CK_SLOT_ID slotID;
  bool tokenPresent = false;
  bool compatible = false;
  bool secured;
  unsigned char userPWD;
  bool userGlobal;
  bool iso9564PIN = false;
  unsigned char soPWD;
  bool soGlobal;
  std::vector<unsigned char> applicationID;
  CK_ULONG sessionCounter = 0;
  // sessionCounter when the sessions were last dropped: the handles up to it name none any more.
  CK_ULONG sessionsDroppedAt = 0;
  CK_ULONG maxSessions = ~0UL;
  CK_ULONG sessionCount = 0;
  CK_ULONG maxRWSessions = ~0UL;
  CK_ULONG rwSessionCount = 0;
  CKO_Vendor_List vendorObjects;
  CKO_PublicKey_List nonTokenKeys;
  CKO_SecretKey_List derivedKeys;
  SessionHandleCounter sessionObjectHandles;
  static constexpr CK_ULONG kFirstDerivedKeyNumber = 0x4401;
  CK_ULONG derivedKeysMade = 0;
  scApplication_List applications;
  std::optional<std::vector<unsigned short>> unreadDataFiles;
  VELA_Mechanism_List mechanisms;
  pkcs11Session_List sessions;
  // Applications whose login holds, from C_Login to the logout or the close of their last open
  // session; it can outlive the sessions that took it (an SO login leaves read-only ones public).
  std::set<void*> loggedInApplications;
  unsigned long slotKind;
  unsigned long readerState = 0;
  CK_TOKEN_INFO tokenInfo{};
  CK_SLOT_INFO slotInfo{};
  std::string readerName;
  std::unique_ptr<SmartCard_ISO> mySmartCard;
  // Guards replacing the card object against Cancel, the one call made without the global lock.
  std::mutex cardMutex;
};
