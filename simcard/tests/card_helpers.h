// Shared by the card tests: send hex, get hex back.
#pragma once

#include <string>
#include <vector>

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

// One reply split into data and status word ("90 00"; "none" without a status word).
struct Answer {
  Bytes data;
  std::string sw;
};

inline Answer transmit(Card& card, const Bytes& apdu) {
  Bytes r = card.transmit(apdu).response;
  if (r.size() < 2) return {{}, "none"};
  return {Bytes(r.begin(), r.end() - 2), toHex(Bytes(r.end() - 2, r.end()))};
}

// A short command: the four header bytes in hex, Lc and data, and Le 00 when asked.
inline Bytes command(const std::string& head, const Bytes& data, bool withLe = false) {
  Bytes apdu = fromHex(head);
  apdu.push_back(uint8_t(data.size()));
  apdu.insert(apdu.end(), data.begin(), data.end());
  if (withLe) apdu.push_back(0x00);
  return apdu;
}

// The helpers below send with class `cla` (01: logical channel 1, once it is open).
inline std::string selectAid(Card& card, const Bytes& aid, uint8_t cla = 0x00) {
  Bytes c = command("00 A4 04 0C", aid);
  c[0] = cla;
  return transmit(card, c).sw;
}

inline std::string selectEf(Card& card, uint16_t fid, uint8_t cla = 0x00) {
  Bytes c = command("00 A4 02 0C", Bytes{uint8_t(fid >> 8), uint8_t(fid)});
  c[0] = cla;
  return transmit(card, c).sw;
}

// The whole current transparent EF, in short reads of "as much as there is"; stops at the
// first refusal.
inline Bytes readWhole(Card& card, uint8_t cla = 0x00) {
  Bytes all;
  for (;;) {
    Answer a = transmit(card, Bytes{cla, 0xB0, uint8_t(all.size() >> 8), uint8_t(all.size()), 0x00});
    all.insert(all.end(), a.data.begin(), a.data.end());
    if (a.sw != "90 00" || a.data.size() < 256) return all;
  }
}

// Records 1, 2, ... of the current record EF until the first that does not read.
inline std::vector<Bytes> readRecords(Card& card, uint8_t cla = 0x00) {
  std::vector<Bytes> out;
  for (uint8_t n = 1;; ++n) {
    Answer a = transmit(card, Bytes{cla, 0xB2, n, 0x04, 0x00});
    if (a.sw != "90 00") return out;
    out.push_back(a.data);
  }
}

}  // namespace simcard::test
