/*
 * Keeps the card layer's options and routes the transport PIN and PACE CAN through replaceSecret
 * in the constructor, the copy operations and the setters, so their old characters are wiped
 * before being replaced; the destructor wipes both.
 */
#include "Smartcards/cardOptions.h"

#include "support/secureMemory.h"

namespace {

// Wipes the old value before the new one goes in, so that no reallocation frees it unwiped.
void replaceSecret(std::string& secret, const std::string& value) {
  // Self-assignment would otherwise wipe the source and then assign nothing, leaving the secret
  // empty.
  if (&secret == &value) return;
  secureWipe(&secret[0], secret.size());
  secret.clear();
  secret.assign(value);
}

}  // namespace

CardOptions::CardOptions(bool usePinPad, const std::string& transportPin, const std::string& paceCAN)
    : usePinPad_(usePinPad) {
  setTransportPin(transportPin);
  setPaceCAN(paceCAN);
}

CardOptions::CardOptions(const CardOptions& other)
    : CardOptions(other.usePinPad_, other.transportPin_, other.paceCAN_) {
  // Copying the shared pointer makes both objects share one key object.
  terminalKeys_ = other.terminalKeys_;
}

CardOptions& CardOptions::operator=(const CardOptions& other) {
  usePinPad_ = other.usePinPad_;
  setTransportPin(other.transportPin_);
  setPaceCAN(other.paceCAN_);
  terminalKeys_ = other.terminalKeys_;
  return *this;
}

CardOptions::~CardOptions() {
  secureWipe(&transportPin_[0], transportPin_.size());
  secureWipe(&paceCAN_[0], paceCAN_.size());
}

void CardOptions::setTransportPin(const std::string& pin) { replaceSecret(transportPin_, pin); }
void CardOptions::setPaceCAN(const std::string& can) { replaceSecret(paceCAN_, can); }
