// The card's side of one secure-messaging session: protected commands (DO 87 with padding
// indicator 01, DO 97 Le, DO 8E MAC over the header and the objects) are checked and opened,
// answers go back as DO 87 (data), DO 99 (status word) and DO 8E. Triple DES CBC with a zero
// IV for the data, the retail MAC with its starting value the counter enciphered under the first
// half of the MAC key; the counter advances once for each MAC made or checked.
#pragma once

#include <optional>

#include "simcard/core/apdu.h"

namespace simcard {

// Status words of a refused protected command; the card answers them without protection.
namespace sw {
constexpr uint16_t kSmObjectsMissing = 0x6987;    // no DO 8E, or a command that needs protection came plain
constexpr uint16_t kSmObjectsIncorrect = 0x6988;  // bad MAC, object, order, padding, or no session
}  // namespace sw

struct SessionKeys {
  Bytes enc;  // 16 bytes, K1 K2 K1
  Bytes mac;  // 16 bytes
  Bytes ssc;  // 8 bytes, big-endian
};

class SmSession {
 public:
  explicit SmSession(SessionKeys keys);
  ~SmSession();
  SmSession(const SmSession&) = delete;
  SmSession& operator=(const SmSession&) = delete;

  // The plain command inside a protected one (class byte without the SM bits); nothing, with
  // the status word to answer in *error, when anything about it is wrong.
  std::optional<Command> open(const Command& outer, uint16_t* error);
  // The protected answer to a plain one (without the transport status word).
  Bytes protect(const Bytes& data, uint16_t statusWord);
  const Bytes& counter() const { return keys_.ssc; }

 private:
  std::optional<Bytes> mac(const Bytes& input);

  SessionKeys keys_;
};

}  // namespace simcard
