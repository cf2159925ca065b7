/*
 * Holds one slot's record: its card object, the applications, mechanisms and objects added to it,
 * the slot and token information, and its sessions. It answers the slot-level cryptoki queries
 * from that record. The add and set calls fill the record; the queries read the stored lists,
 * except getCkTokenInfo, which asks the card for the PIN states on every call. The card object is
 * replaced and cancelled only under cardMutex. ClearSlot empties everything, dropCardContents
 * keeps the card object and vendor objects, and both end in ClearSessions.
 */
#include "pkcs11_vl3x/scSlot.h"

#include <algorithm>
#include <cstring>

#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/readConfig.h"

namespace {

// Fills a fixed-width cryptoki text field with blanks first, then copies at most width bytes of
// text with no terminating zero. So "ACR" in a 32-byte field leaves 29 trailing blanks, a longer
// text is cut at 32 bytes, and a null text leaves the field all blanks.
void fillText(CK_UTF8CHAR* field, std::size_t width, const char* text) {
  std::memset(field, ' ', width);
  if (text != nullptr) std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// User and SO parts of the PIN status flags, by the card's answer to a VERIFY without data.
struct PinStatusFlags {
  unsigned short sw;
  CK_FLAGS user;
  CK_FLAGS so;
};

// The PIN is initialised and usable: verified already (90 00) or with three or more tries left.
constexpr CK_FLAGS kUserReady = CKF_USER_PIN_INITIALIZED;

// Rows for the answers that pinReady does not take: 63C2 and 63C1 warn, while 63C0 and 6983 mean
// locked and to be changed. pinFlags looks here only after pinReady, so a 63Cx with x of 3 or more
// never reaches this table.
constexpr PinStatusFlags kPinStatusTable[] = {
    {0x63C2, CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW},
    {0x63C1, CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_FINAL_TRY, CKF_SO_PIN_FINAL_TRY},
    {0x63C0, CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED,
     CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED},
    {0x6983, CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED,
     CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED},
    {0x6985, CKF_USER_PIN_TO_BE_CHANGED, CKF_SO_PIN_LOCKED},
};

// A VERIFY without data answers 90 00 when the PIN is verified now and 63Cx with the tries
// left; both mean an initialised PIN without warnings once x is 3 or more.
bool pinReady(unsigned short sw) { return sw == 0x9000 || ((sw & 0xFFF0) == 0x63C0 && (sw & 0x0F) >= 3); }

// A status word that is neither ready nor in the table counts as locked, and for the SO a ready
// PIN gives no flags. Example: 63C5 gives the user CKF_USER_PIN_INITIALIZED, 63C1 adds
// CKF_USER_PIN_FINAL_TRY to it, and 6A88 gives CKF_USER_PIN_LOCKED.
CK_FLAGS pinFlags(unsigned short sw, bool user) {
  if (pinReady(sw)) return user ? kUserReady : 0;
  for (const PinStatusFlags& row : kPinStatusTable)
    if (row.sw == sw) return user ? row.user : row.so;
  return user ? CKF_USER_PIN_LOCKED : CKF_SO_PIN_LOCKED;
}

}  // namespace

scSlot::scSlot(unsigned long kind, CK_SLOT_ID id, const unsigned char* aid, unsigned long aidLen,
               const std::string& reader, unsigned char userPassword, bool userIsGlobal, unsigned char soPassword,
               bool soIsGlobal, bool isSecured)
    : slotID(id),
      secured(isSecured),
      userPWD(userPassword),
      userGlobal(userIsGlobal),
      soPWD(soPassword),
      soGlobal(soIsGlobal),
      slotKind(kind),
      readerName(reader) {
  setApplicationID(aid, aidLen);
  // Until a card is read the slot shows its reader, removable, no token.
  setCkInfo(readerName.c_str(), nullptr, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, CK_VERSION{0, 0}, CK_VERSION{0, 0});
}

scSlot::~scSlot() { ClearSlot(); }

void scSlot::setApplicationID(const unsigned char* aid, unsigned long len) {
  if (aid == nullptr || len == 0)
    applicationID.clear();
  else
    applicationID.assign(aid, aid + len);
}

void scSlot::setCard(std::unique_ptr<SmartCard_ISO> card) {
  std::lock_guard<std::mutex> lock(cardMutex);
  mySmartCard = std::move(card);
}

// Returns 0 when no card object is set. The lock keeps setCard or ClearSlot from destroying the
// object while its Cancel runs on another thread.
long scSlot::Cancel() {
  std::lock_guard<std::mutex> lock(cardMutex);
  return mySmartCard ? mySmartCard->Cancel() : 0;
}

// ---- lists ----

scApplication* scSlot::addApplication(const unsigned char* aid, CK_ULONG aidLen, unsigned short applicationFID) {
  return applications.add(std::make_unique<scApplication>(aid, aidLen, applicationFID));
}

void scSlot::addVendorData(std::unique_ptr<CKO_Vendor> object) {
  if (object) vendorObjects.push_back(std::move(object));
}

void scSlot::addNonTokenKey(CK_SESSION_HANDLE owner, std::unique_ptr<CKO_PublicKey> key) {
  if (key) nonTokenKeys.push_back({owner, std::move(key)});
}

void scSlot::addDerivedKey(CK_SESSION_HANDLE owner, std::unique_ptr<CKO_SecretKey> key) {
  if (key) derivedKeys.push_back({owner, std::move(key)});
}

// ---- mechanisms ----

void scSlot::addMechanism(CK_MECHANISM_TYPE type, const void* parameter, CK_ULONG parameterLen, CK_ULONG minKeySize,
                          CK_ULONG maxKeySize, CK_FLAGS flags) {
  mechanisms.emplace_back(type, parameter, parameterLen, minKeySize, maxKeySize, flags);
}

const VELA_Mechanism* scSlot::findMechanism(CK_MECHANISM_TYPE type) const {
  for (const VELA_Mechanism& m : mechanisms)
    if (m.type == type) return &m;
  return nullptr;
}

// Key sizes are compared in bits: 256 bytes is 2048 bits, which passes an entry of 1024 to 4096.
// Every entry of the type is tried, so a later entry with another range can still match. A length
// of 0 passes whenever the type is listed.
bool scSlot::hasMechanism(CK_MECHANISM_TYPE type, CK_ULONG keyLengthBytes) const {
  bool listed = false;
  for (const VELA_Mechanism& m : mechanisms) {
    if (m.type != type) continue;
    listed = true;
    if (m.ulMinKeySize <= 8 * keyLengthBytes && 8 * keyLengthBytes <= m.ulMaxKeySize) return true;
  }
  // 32-byte keys (the 256-bit curves) pass whatever the size range says.
  return listed && (keyLengthBytes == 0 || keyLengthBytes == 32);
}

// Each type once, in the order first added, however many profiles offered it.
CK_RV scSlot::getSlotMechanismList(CK_MECHANISM_TYPE* pList, CK_ULONG* pulCount) const {
  std::vector<CK_MECHANISM_TYPE> types;
  for (const VELA_Mechanism& m : mechanisms)
    if (std::find(types.begin(), types.end(), m.type) == types.end()) types.push_back(m.type);
  // pulCount must not be null. It is read as the room in pList, then always set to the number of
  // distinct types. Example: with 5 types and room for 3, the first 3 are copied, *pulCount
  // becomes 5 and the call returns CKR_BUFFER_TOO_SMALL; a null pList only reports the 5.
  CK_ULONG room = *pulCount;
  *pulCount = types.size();
  if (pList == nullptr) return CKR_OK;
  std::copy_n(types.begin(), std::min<CK_ULONG>(room, types.size()), pList);
  return room < types.size() ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

// When a type has duplicate entries, the first one added gives the information, because
// findMechanism returns the first match. The same holds for the flag queries below.
CK_RV scSlot::getSlotMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* pInfo) const {
  const VELA_Mechanism* m = findMechanism(type);
  if (m == nullptr) return CKR_MECHANISM_INVALID;
  *pInfo = m->getInfo();
  return CKR_OK;
}

namespace {
// A null entry (a type not listed) answers false for every flag.
bool mechanismFlag(const VELA_Mechanism* m, CK_FLAGS flag) { return m != nullptr && (m->flags & flag) != 0; }
}  // namespace

bool scSlot::getSign(CK_MECHANISM_TYPE type) const { return mechanismFlag(findMechanism(type), CKF_SIGN); }
bool scSlot::getSignRecover(CK_MECHANISM_TYPE type) const {
  return mechanismFlag(findMechanism(type), CKF_SIGN_RECOVER);
}
bool scSlot::getVerify(CK_MECHANISM_TYPE type) const { return mechanismFlag(findMechanism(type), CKF_VERIFY); }
bool scSlot::getVerifyRecover(CK_MECHANISM_TYPE type) const {
  return mechanismFlag(findMechanism(type), CKF_VERIFY_RECOVER);
}
bool scSlot::getDigest(CK_MECHANISM_TYPE type) const { return mechanismFlag(findMechanism(type), CKF_DIGEST); }
bool scSlot::getEncrypt(CK_MECHANISM_TYPE type) const { return mechanismFlag(findMechanism(type), CKF_ENCRYPT); }
bool scSlot::getDecrypt(CK_MECHANISM_TYPE type) const { return mechanismFlag(findMechanism(type), CKF_DECRYPT); }
bool scSlot::getDerive(CK_MECHANISM_TYPE type) const { return mechanismFlag(findMechanism(type), CKF_DERIVE); }
bool scSlot::getGenerateKeyPair(CK_MECHANISM_TYPE type) const {
  return mechanismFlag(findMechanism(type), CKF_GENERATE_KEY_PAIR);
}

// ---- slot and token information ----

void scSlot::setCkInfo(const char* slotDescription, const char* manufacturerID, CK_FLAGS flags,
                       CK_VERSION hardwareVersion, CK_VERSION firmwareVersion) {
  fillText(slotInfo.slotDescription, sizeof slotInfo.slotDescription, slotDescription);
  fillText(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID, manufacturerID);
  slotInfo.flags = flags;
  slotInfo.hardwareVersion = hardwareVersion;
  slotInfo.firmwareVersion = firmwareVersion;
}

void scSlot::setCkTokenInfo(const char* label, const char* manufacturerID, const char* model,
                            const char* serialNumber, CK_FLAGS flags, CK_ULONG maxSessionCount,
                            CK_ULONG sessionCountNow, CK_ULONG maxRwSessionCount, CK_ULONG rwSessionCountNow,
                            CK_ULONG maxPinLen, CK_ULONG minPinLen, CK_ULONG totalPublicMemory,
                            CK_ULONG freePublicMemory, CK_ULONG totalPrivateMemory, CK_ULONG freePrivateMemory,
                            CK_VERSION hardwareVersion, CK_VERSION firmwareVersion, const char* utcTime) {
  fillText(tokenInfo.label, sizeof tokenInfo.label, label);
  fillText(tokenInfo.manufacturerID, sizeof tokenInfo.manufacturerID, manufacturerID);
  fillText(tokenInfo.model, sizeof tokenInfo.model, model);
  fillText(tokenInfo.serialNumber, sizeof tokenInfo.serialNumber, serialNumber);
  std::memset(tokenInfo.utcTime, ' ', sizeof tokenInfo.utcTime);
  // utcTime is copied as exactly the field's size, not up to a zero, so any text given must hold
  // at least that many bytes.
  if (utcTime != nullptr) std::memcpy(tokenInfo.utcTime, utcTime, sizeof tokenInfo.utcTime);
  tokenInfo.flags = flags;
  tokenInfo.ulMaxSessionCount = maxSessionCount;
  tokenInfo.ulSessionCount = sessionCountNow;
  tokenInfo.ulMaxRwSessionCount = maxRwSessionCount;
  tokenInfo.ulRwSessionCount = rwSessionCountNow;
  tokenInfo.ulMaxPinLen = maxPinLen;
  tokenInfo.ulMinPinLen = minPinLen;
  tokenInfo.ulTotalPublicMemory = totalPublicMemory;
  tokenInfo.ulFreePublicMemory = freePublicMemory;
  tokenInfo.ulTotalPrivateMemory = totalPrivateMemory;
  tokenInfo.ulFreePrivateMemory = freePrivateMemory;
  tokenInfo.hardwareVersion = hardwareVersion;
  tokenInfo.firmwareVersion = firmwareVersion;
}

void scSlot::setTokenModel(const char* model) { fillText(tokenInfo.model, sizeof tokenInfo.model, model); }

CK_RV scSlot::getCkTokenInfo(CK_TOKEN_INFO* out) {
  *out = tokenInfo;
  // The flags and the four session counts stored by setCkTokenInfo are replaced here. The flags
  // are rebuilt from the card object, the ReadOnly setting and the PIN status, and the counts come
  // from the slot's own counters.
  CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
  if (mySmartCard && mySmartCard->hasPinPad() && !securityCard) flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  if (readConfig::ReadOnly()) flags |= CKF_WRITE_PROTECTED;
  bool cardWent = false;
  out->flags = flags | getPinStatusFlags(&cardWent);
  out->ulMaxSessionCount = maxSessions;
  out->ulSessionCount = sessionCount;
  out->ulMaxRwSessionCount = maxRWSessions;
  out->ulRwSessionCount = rwSessionCount;
  // out is filled even when the card went, and its PIN flags then say nothing.
  return cardWent ? CKR_DEVICE_REMOVED : CKR_OK;
}

CK_FLAGS scSlot::getPinStatusFlags(bool* cardWent) {
  if (!mySmartCard) return 0;
  SmartCard_ISO& card = *mySmartCard;
  // A failed query tells of a PIN only when the card is still there to have one.
  auto lost = [&](long rc) {
    if (cardWent == nullptr || !cardWentDuring(card, rc)) return false;
    *cardWent = true;
    return true;
  };
  // Whether an application is selected depends on userGlobal alone, and that one choice serves
  // both status queries. A failed select gives no PIN flags at all; it sets *cardWent only when
  // cardWentDuring reports the card gone.
  long rc =
      userGlobal ? 0 : card.SelectApplicationAID(applicationID.data(), static_cast<int>(applicationID.size()), NONE);
  if (rc != 0) {
    lost(rc);
    return 0;
  }
  rc = card.getPasswordStatus(userPWD);
  if (lost(rc)) return 0;
  // A failing status query with the card still present counts as locked. Example: a user answer of
  // 63C1 and an SO answer of 90 00 give CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_FINAL_TRY and no
  // SO flags.
  CK_FLAGS flags = rc != 0 ? CKF_USER_PIN_LOCKED : pinFlags(card.sw, true);
  rc = card.getPasswordStatus(soPWD);
  if (lost(rc)) return 0;
  flags |= rc != 0 ? CKF_SO_PIN_LOCKED : pinFlags(card.sw, false);
  return flags;
}

// ---- clearing ----

void scSlot::ClearSlot() {
  {
    // The card object is dropped under cardMutex so that a Cancel on another thread never calls
    // into a destroyed object. The lists cleared after it are not guarded by this lock.
    std::lock_guard<std::mutex> lock(cardMutex);
    mySmartCard.reset();
  }
  applications = scApplication_List();
  forgetUnreadDataFiles();
  mechanisms.clear();
  vendorObjects.clear();
  ClearSessions();
}

// Unlike ClearSlot, this keeps the card object and the vendor objects. The session-owned keys go
// through ClearSessions.
void scSlot::dropCardContents() {
  applications = scApplication_List();
  forgetUnreadDataFiles();
  mechanisms.clear();
  ClearSessions();
}

void scSlot::ClearSessions() {
  sessions.clear();
  loggedInApplications.clear();
  // Handles up to this count no longer name a session. The counter itself is not reset here, and
  // the keys of every session owner are dropped together with it.
  sessionsDroppedAt = sessionCounter;
  nonTokenKeys.clear();
  derivedKeys.clear();
  sessionCount = 0;
  rwSessionCount = 0;
}
