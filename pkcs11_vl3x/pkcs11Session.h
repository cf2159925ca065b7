// One PKCS#11 session on a slot: identity and state, the find cursor, the data collected by
// multi-part operations, and the state of each cryptographic operation.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <vector>

#include "support/secureBytes.h"

// Session handles: (slot ID << 16) | n for the slot's n-th session; numbers from 65536 on
// continue in the upper 32 bits, so a handle never repeats and never names another slot.
CK_SESSION_HANDLE makeSessionHandle(CK_SLOT_ID slotID, CK_ULONG number);
// The session number in a handle of that layout (for slot IDs below 65536).
CK_ULONG sessionNumber(CK_SESSION_HANDLE handle);

class pkcs11Session {
 public:
  static constexpr CK_MECHANISM_TYPE kNoMechanism = 0x80000000;

  pkcs11Session(CK_SESSION_HANDLE handle, CK_SLOT_ID slotID, CK_FLAGS flags, CK_STATE state, CK_ULONG deviceError,
                CK_NOTIFY notify, void* application);
  ~pkcs11Session();
  pkcs11Session(const pkcs11Session&) = delete;
  pkcs11Session& operator=(const pkcs11Session&) = delete;

  CK_SESSION_HANDLE getMyHandle() const { return handle; }
  CK_SLOT_ID getMySlotID() const { return slotID; }
  CK_STATE getMyState() const { return state; }
  void setMyState(CK_STATE s) { state = s; }
  CK_FLAGS getMyFlags() const { return flags; }
  void* getApplication() const { return application; }
  bool isRWSession() const { return (flags & CKF_RW_SESSION) != 0; }
  bool bUserLoggedIn() const { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }
  bool bSOLoggedIn() const { return state == CKS_RW_SO_FUNCTIONS; }

  // State transitions of a login or logout of the session's application.
  void Login(CK_USER_TYPE userType);
  void Logout();
  void getSessionInfo(CK_SESSION_INFO* info) const;

  // Find-objects cursor.
  void initSearch(std::vector<CK_OBJECT_HANDLE> handles);
  // Up to *count handles from the cursor on; *count becomes the number written.
  void Search(CK_OBJECT_HANDLE* out, CK_ULONG* count);
  void releaseSearch();
  CK_ULONG getSearchCount() const { return searchResults.size(); }
  bool isSearchInitialized() const { return searchInitialized; }

  // Data collected by C_SignUpdate, C_VerifyUpdate and C_DigestUpdate.
  void addSignData(const CK_BYTE* data, CK_ULONG len) { append(signData, data, len); }
  void addVerifyData(const CK_BYTE* data, CK_ULONG len) { append(verifyData, data, len); }
  void addDigestData(const CK_BYTE* data, CK_ULONG len) { append(digestData, data, len); }
  CK_ULONG getSignDataLen() const { return signData.size(); }
  CK_ULONG getVerifyDataLen() const { return verifyData.size(); }
  CK_ULONG getDigestDataLen() const { return digestData.size(); }
  const SecureBytes& getSignData() const { return signData; }
  const SecureBytes& getVerifyData() const { return verifyData; }
  const SecureBytes& getDigestData() const { return digestData; }
  void clearSignData() { release(signData); }
  void clearVerifyData() { release(verifyData); }
  void clearDigestData() { release(digestData); }

  // Ends every operation and wipes its data.
  void clearOperations();
  // Ends the operations that use this key (it was destroyed), wiping their data.
  void endOperationsWith(CK_OBJECT_HANDLE key);
  // An operation's copy of the caller's mechanism parameter (none for a null one); the copy it
  // replaces is wiped.
  static void keepParameter(std::vector<unsigned char>& copy, const CK_MECHANISM& mechanism);
  static void dropParameter(std::vector<unsigned char>& copy);

  // ---- context logins ----
  // The operations whose key wants the PIN for every use (CKA_ALWAYS_AUTHENTICATE): after its
  // Init such an operation goes no further than a length answer until C_Login with
  // CKU_CONTEXT_SPECIFIC succeeds; one such login serves one operation, the one begun last.
  enum class KeyedUse { Sign, SignRecover, Decrypt };
  // Init: the operation waits for its login when the key wants one (and no longer otherwise).
  void awaitContextLogin(KeyedUse use, bool needed);
  bool awaitsContextLogin(KeyedUse use) const;
  // A context login succeeded: the operation begun last that waits for one may go on. False when
  // none waits.
  bool serveContextLogin();
  // The operation ended: it waits for nothing any more.
  void forgetContextLogin(KeyedUse use);

  // ---- operation state, written and read by the cryptographic operations ----
  bool signActive = false;
  bool signRawEcdsa = false;  // CKM_ECDSA or CKM_ECDSA_SHA1
  CK_OBJECT_HANDLE signKey = 0;
  CK_MECHANISM_TYPE signMechanism = kNoMechanism;
  std::vector<unsigned char> signParam;
  bool signRecoverActive = false;
  CK_OBJECT_HANDLE signRecoverKey = 0;
  bool verifyActive = false;
  CK_OBJECT_HANDLE verifyKey = 0;
  CK_MECHANISM_TYPE verifyMechanism = kNoMechanism;
  std::vector<unsigned char> verifyParam;
  bool verifyRecoverActive = false;
  CK_OBJECT_HANDLE verifyRecoverKey = 0;
  bool digestActive = false;
  CK_MECHANISM_TYPE digestMechanism = kNoMechanism;
  bool encryptActive = false;
  CK_OBJECT_HANDLE encryptKey = 0;
  CK_MECHANISM_TYPE encryptMechanism = kNoMechanism;
  // Copies: the caller's mechanism may be gone by the time the operation runs.
  std::vector<unsigned char> encryptParam;
  bool decryptActive = false;
  CK_OBJECT_HANDLE decryptKey = 0;
  CK_MECHANISM_TYPE decryptMechanism = kNoMechanism;
  std::vector<unsigned char> decryptParam;

 private:
  static void append(SecureBytes& buffer, const CK_BYTE* data, CK_ULONG len);
  static void release(SecureBytes& buffer);

  CK_SESSION_HANDLE handle;
  CK_SLOT_ID slotID;
  CK_FLAGS flags;
  CK_ULONG deviceError;
  [[maybe_unused]] CK_NOTIFY notify;  // kept, never called
  void* application;
  bool searchInitialized = false;
  std::vector<CK_OBJECT_HANDLE> searchResults;
  CK_ULONG searchPos = 0;
  SecureBytes signData, verifyData, digestData;
  std::vector<KeyedUse> awaitingContextLogin;  // in the order begun
  CK_STATE state;
};

// A slot's open sessions by handle: a session's record goes when it is closed.
using pkcs11Session_List = std::map<CK_SESSION_HANDLE, std::unique_ptr<pkcs11Session>>;
