// One slot: one card application on one PC/SC reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "Smartcards/SmartCard_ISO.h"

class scSlot {
 public:
  enum Kind : unsigned long { kDovaSlot = 1, kMorvelSlot = 2, kMorvelLikeSlot = 4 };

  scSlot(unsigned long kind, CK_SLOT_ID slotID, const unsigned char* aid, unsigned long aidLen,
         const std::string& readerName, unsigned char userPWD, bool userGlobal, unsigned char soPWD, bool soGlobal,
         bool secured);
  virtual ~scSlot() = default;
  scSlot(const scSlot&) = delete;
  scSlot& operator=(const scSlot&) = delete;

  CK_SLOT_ID getSlotID() const { return slotID; }
  unsigned long getSlotKind() const { return slotKind; }
  const std::string& getReaderName() const { return readerName; }
  bool isReaderName(const std::string& name) const { return readerName == name; }
  bool hasSession(CK_SESSION_HANDLE hSession) const;

  bool isTokenPresent() const { return tokenPresent; }
  void setTokenPresent(bool present) { tokenPresent = present; }
  bool isCompatible() const { return compatible; }
  void setCompatible(bool value) { compatible = value; }
  bool getSMNeeded() const { return secured && !userGlobal; }
  unsigned long getReaderState() const { return readerState; }
  void setReaderState(unsigned long state) { readerState = state; }

  void setApplicationID(const unsigned char* aid, unsigned long len);
  const std::vector<unsigned char>& applicationIDBytes() const { return applicationID; }

  void setCkInfo(const char* slotDescription, const char* manufacturerID, CK_FLAGS flags, CK_VERSION hardwareVersion,
                 CK_VERSION firmwareVersion);
  void getSlotInfo(CK_SLOT_INFO* out) const { *out = slotInfo; }

  // The card object of the slot; null until the slot was built once.
  SmartCard_ISO* card() const { return mySmartCard.get(); }
  void setCard(std::unique_ptr<SmartCard_ISO> card) { mySmartCard = std::move(card); }
  // Drops the card object and everything built from the card.
  void ClearSlot();
  long Cancel();

 private:
  CK_SLOT_ID slotID;
  bool tokenPresent = false;
  bool compatible = false;
  bool secured;
  unsigned char userPWD;
  bool userGlobal;
  unsigned char soPWD;
  bool soGlobal;
  std::vector<unsigned char> applicationID;
  unsigned long slotKind;
  unsigned long readerState = 0;
  CK_SLOT_INFO slotInfo{};
  std::string readerName;
  std::vector<CK_SESSION_HANDLE> sessions;
  std::unique_ptr<SmartCard_ISO> mySmartCard;
};
