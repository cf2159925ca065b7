#include "pkcs11_vl3x/scSlot.h"

#include <algorithm>
#include <cstring>

namespace {
void fillText(CK_UTF8CHAR* field, std::size_t width, const char* text) {
  std::memset(field, ' ', width);
  if (text != nullptr) std::memcpy(field, text, std::min(width, std::strlen(text)));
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

bool scSlot::hasSession(CK_SESSION_HANDLE hSession) const {
  return std::find(sessions.begin(), sessions.end(), hSession) != sessions.end();
}

void scSlot::setApplicationID(const unsigned char* aid, unsigned long len) {
  if (aid == nullptr || len == 0)
    applicationID.clear();
  else
    applicationID.assign(aid, aid + len);
}

void scSlot::setCkInfo(const char* slotDescription, const char* manufacturerID, CK_FLAGS flags,
                       CK_VERSION hardwareVersion, CK_VERSION firmwareVersion) {
  fillText(slotInfo.slotDescription, sizeof slotInfo.slotDescription, slotDescription);
  fillText(slotInfo.manufacturerID, sizeof slotInfo.manufacturerID, manufacturerID);
  slotInfo.flags = flags;
  slotInfo.hardwareVersion = hardwareVersion;
  slotInfo.firmwareVersion = firmwareVersion;
}

void scSlot::ClearSlot() {
  mySmartCard.reset();
  sessions.clear();
}

long scSlot::Cancel() { return mySmartCard ? mySmartCard->Cancel() : 0; }
