#include "simcard/core/profiles.h"

#include <functional>

namespace simcard {

namespace ids {
const Bytes kAidMorvel = fromHex("D2 76 00 00 03 01 02");
}

Bytes makeVela3Atr(Vela3AtrBytes kind) {
  // TS, T0 (TA1 and TD1 follow, 15 historical bytes), TA1, TD1 (T=1, TD2 follows),
  // TD2 (T=1, TA3 and TB3 follow), TA3 = IFSC 254, TB3 = waiting times.
  Bytes atr = fromHex("3B 9F 96 81 31 FE 45");
  Bytes hist = fromHex("00 64 05 60 03 00 31 C0 73 00 01 00 00 90 00");
  hist[5] = kind.h5;
  hist[9] = kind.h9;
  atr.insert(atr.end(), hist.begin(), hist.end());
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

Bytes dirRecord(const Bytes& aid, const std::string& label) {
  Bytes inner;
  appendTlv(inner, 0x4F, aid);
  appendTlv(inner, 0x50, Bytes(label.begin(), label.end()));
  Bytes rec;
  appendTlv(rec, 0x61, inner);
  return rec;
}

namespace {

// The plain card of the Morvel family: MF, EF.DIR listing the Morvel application, the
// card-number EF, the (still empty) Morvel DF, and the user and SO PINs.
std::unique_ptr<Card> morvel() {
  auto card = std::make_unique<Card>("morvel", makeVela3Atr());
  File& mf = card->mf();
  mf.addRecords(ids::kEfDir, FileKind::LinearVariable, {dirRecord(ids::kAidMorvel, "Morvel")})
      .sfi = 0x1E;
  mf.addTransparent(ids::kEfCardNumber, fromHex("5A 0A 92 76 00 01 23 45 67 89 01 2F"));
  mf.addDf(ids::kDfMorvel, ids::kAidMorvel);
  mf.addPin(0x00, Bytes{'1', '2', '3', '4', '5', '6'});
  mf.addPin(0x01, Bytes{'1', '2', '3', '4', '5', '6', '7', '8'});
  return card;
}

struct Entry {
  ProfileInfo info;
  std::function<std::unique_ptr<Card>()> make;
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {{"morvel", "plain Morvel card: MF, EF.DIR, card number, empty Morvel DF, PINs 00/01"}, morvel},
  };
  return entries;
}

}  // namespace

std::vector<ProfileInfo> profiles() {
  std::vector<ProfileInfo> out;
  for (const Entry& e : table()) out.push_back(e.info);
  return out;
}

std::unique_ptr<Card> makeCard(const std::string& profile) {
  for (const Entry& e : table())
    if (e.info.name == profile) return e.make();
  return nullptr;
}

}  // namespace simcard
