// Shared by the card tests: send hex, get hex back.
#pragma once

#include "simcard/core/card.h"

namespace simcard::test {

inline std::string send(Card& card, const std::string& apdu) {
  return toHex(card.transmit(fromHex(apdu)).response);
}

// Status word of the answer, as four hex digits.
inline std::string status(Card& card, const std::string& apdu) {
  std::string r = send(card, apdu);
  return r.size() >= 5 ? r.substr(r.size() - 5, 2) + r.substr(r.size() - 2) : r;
}

}  // namespace simcard::test
