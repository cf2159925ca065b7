#include "pkcs11_vl3x/scSlot.h"

#include <algorithm>
#include <utility>

scSlot::scSlot(CK_SLOT_ID slotID, std::string readerName)
    : slotID_(slotID), readerName_(std::move(readerName)) {}

bool scSlot::hasSession(CK_SESSION_HANDLE hSession) const {
  return std::find(sessions_.begin(), sessions_.end(), hSession) != sessions_.end();
}
