// A terminal for the Dova card, written for the tests from the protocol alone (OpenSSL big
// numbers, SHA-1 and DES; single DES from OpenSSL's legacy provider): device authentication
// with the committed terminal chain, then commands protected and answers checked as secure
// messaging prescribes. It shares no code with the card.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "simcard/core/bytes.h"

namespace dovatest {

using simcard::Bytes;

struct Answer {
  Bytes data;
  uint16_t sw = 0;
};

// The answer to a protected command, opened.
struct Opened {
  uint16_t transportSw = 0;
  bool macValid = false;
  bool hasStatus = false;  // DO 99 present
  uint16_t innerSw = 0;
  Bytes data;  // DO 87 deciphered and unpadded
};

class Terminal {
 public:
  // Sends one APDU and returns the whole answer (data and status word).
  using Link = std::function<Bytes(const Bytes&)>;
  explicit Terminal(Link link);
  ~Terminal();

  Answer plain(const Bytes& apdu);

  // The whole device authentication; on failure `failedStep` names the step and `sw` its
  // status word.
  struct Result {
    bool ok = false;
    std::string failedStep;
    uint16_t sw = 0;
    bool cardUsedComplement = false;      // the card's message needed N.ICC − S
    bool terminalUsedComplement = false;  // the terminal sent N.IFD − SIG
  };
  Result authenticate();

  // The steps, for tests that go wrong on purpose.
  bool readCardData();  // SN.ICC from EF 2F02, the card key from EF 4570
  uint16_t setAuthenticationEnvironment();
  uint16_t presentCertificate(uint8_t verifyingKey, const Bytes& certificate);
  // INTERNAL AUTHENTICATE and the check of the card's answer.
  Result internalAuthentication();
  // GET CHALLENGE and EXTERNAL AUTHENTICATE; keys derived when the card accepts.
  Result externalAuthentication(bool spoilSignature = false);

  // Secure messaging with the derived keys.
  Bytes protect(const Bytes& plainApdu);    // counter + 1
  // A protected APDU from the given objects (MAC appended over them): for commands that are
  // well authenticated but wrong in another way. The class byte gets 0C.
  Bytes protectObjects(const Bytes& header, const Bytes& objects, bool extended = false);
  Bytes encipher(const Bytes& padded) const;  // with the session's encryption key
  Opened open(const Bytes& response);       // counter + 1 when a MAC is checked
  Opened send(const Bytes& plainApdu);      // protect, transmit, open
  const Bytes& counter() const { return ssc_; }
  bool hasSession() const { return ssc_.size() == 8; }

  static Bytes caCertificate();
  static Bytes terminalCertificate();

 private:
  Bytes mac(const Bytes& data);

  Link link_;
  Bytes snIcc_, nIcc_, eIcc_;
  Bytes rndIfd_, snIfd_, kIcc_;
  Bytes kEnc_, kMac_, ssc_;
  struct Crypto;
  std::unique_ptr<Crypto> crypto_;
};

}  // namespace dovatest
