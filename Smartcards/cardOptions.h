// The settings the card layer works with. The module builds them from its configuration and
// hands them down; the card layer reads no configuration itself.
#pragma once

#include <memory>
#include <string>

class TerminalKeyMaterial;

class CardOptions {
 public:
  CardOptions() = default;
  CardOptions(bool usePinPad, const std::string& transportPin, const std::string& paceCAN);
  // Copies only: a moved-from string could keep the secret's characters behind.
  CardOptions(const CardOptions& other);
  CardOptions& operator=(const CardOptions& other);
  ~CardOptions();

  bool usePinPad() const { return usePinPad_; }
  // The issuer's transport PIN, the old PIN when a PIN is set for the first time.
  const std::string& transportPin() const { return transportPin_; }
  // The card access number sent when a PACE channel is established.
  const std::string& paceCAN() const { return paceCAN_; }

  // The terminal key of device authentication that a site named; null for the built-in one.
  const std::shared_ptr<const TerminalKeyMaterial>& terminalKeys() const { return terminalKeys_; }

  void setUsePinPad(bool on) { usePinPad_ = on; }
  void setTerminalKeys(std::shared_ptr<const TerminalKeyMaterial> keys) { terminalKeys_ = std::move(keys); }
  void setTransportPin(const std::string& pin);
  void setPaceCAN(const std::string& can);

 private:
  bool usePinPad_ = true;
  std::string transportPin_ = "12345";
  std::string paceCAN_ = "123456";
  std::shared_ptr<const TerminalKeyMaterial> terminalKeys_;
};
