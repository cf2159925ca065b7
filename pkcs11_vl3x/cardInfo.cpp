// C_GetCardInfo: the library, the card's ATR and capabilities, and the PIN states as small numbers.
#include <algorithm>
#include <cstring>

#include "pkcs11_vl3x/flavour.h"
#include "pkcs11_vl3x/slotManager.h"

namespace {

constexpr char kVersionText[] = "1.8.0.0";

void fillBlankPadded(char* field, std::size_t width, const char* text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// 3, 2 and 1 tries left; 0 for a PIN that is locked or must be changed first.
std::uint8_t userPinState(CK_FLAGS flags) {
  if ((flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED)) != 0) return 0;
  if ((flags & CKF_USER_PIN_FINAL_TRY) != 0) return 1;
  if ((flags & CKF_USER_PIN_COUNT_LOW) != 0) return 2;
  return 3;
}

std::uint8_t soPinState(CK_FLAGS flags) {
  if ((flags & CKF_SO_PIN_LOCKED) != 0) return 0;
  if ((flags & CKF_SO_PIN_FINAL_TRY) != 0) return 1;
  if ((flags & CKF_SO_PIN_COUNT_LOW) != 0) return 2;
  return 3;
}

// The ATR right-aligned in the field; of a longer one the first bytes.
void placeAtr(std::uint8_t (&field)[24], const unsigned char* atr, unsigned long len) {
  std::memset(field, 0, sizeof field);
  if (atr == nullptr) return;
  std::size_t n = std::min<std::size_t>(len, sizeof field);
  std::memcpy(field + sizeof field - n, atr, n);
}

}  // namespace

CK_RV objectManager::GetCardInfo(CK_SESSION_HANDLE h, CK_CARD_INFO* pInfo) {
  return onSessionSlot(h, Checks::PresentAndRecognised, true, [&](scSlot& slot) -> CK_RV {
    fillBlankPadded(pInfo->libraryName, sizeof pInfo->libraryName, flavour::kLibraryFileName);
    fillBlankPadded(pInfo->description, sizeof pInfo->description, flavour::kLibraryName);
    fillBlankPadded(pInfo->version, sizeof pInfo->version, kVersionText);
    const CKO_Vendor_List& vendor = slot.getVendorObjects();
    pInfo->capabilities = vendor.empty() ? 0 : vendor.front()->value;
    try {
      unsigned char* atr = nullptr;
      unsigned long atrLen = 0;
      long rc = slot.card()->getATR(&atr, &atrLen);
      placeAtr(pInfo->atr, rc == 0 ? atr : nullptr, atrLen);
      delete[] atr;
      bool cardWent = false;
      CK_FLAGS flags = slot.getPinStatusFlags(&cardWent);
      if (cardWent) return CKR_DEVICE_REMOVED;  // no PIN state to report, not a locked one
      pInfo->userPinInitialized = (flags & CKF_USER_PIN_INITIALIZED) != 0 ? 1 : 0;
      pInfo->userPinState = userPinState(flags);
      pInfo->soPinState = soPinState(flags);
    } catch (...) {
      return CKR_DEVICE_ERROR;
    }
    pInfo->encryptionKeyApp = slot.hasEncKeyApp ? 1 : 0;
    return CKR_OK;
  });
}
