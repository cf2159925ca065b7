// One slot: a reader, with the token of the card in it when there is one.
#pragma once

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

class scSlot {
 public:
  scSlot(CK_SLOT_ID slotID, std::string readerName);
  virtual ~scSlot() = default;

  CK_SLOT_ID getSlotID() const { return slotID_; }
  const std::string& getReaderName() const { return readerName_; }
  bool isReaderName(const std::string& name) const { return readerName_ == name; }
  bool hasSession(CK_SESSION_HANDLE hSession) const;
  bool isTokenPresent() const { return tokenPresent_; }
  bool isCompatible() const { return compatible_; }

 private:
  CK_SLOT_ID slotID_;
  std::string readerName_;
  bool tokenPresent_ = false;
  bool compatible_ = false;
  std::vector<CK_SESSION_HANDLE> sessions_;
};
