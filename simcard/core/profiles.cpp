#include "simcard/core/profiles.h"

#include "simcard/core/keys.h"

#include <cstring>
#include <functional>

namespace simcard {

namespace ids {
const Bytes kAidMorvel = fromHex("D2 76 00 00 03 01 02");
const Bytes kAidPkiDir = fromHex("D2 76 00 01 32 44 45 42 4F 53 30 33");
}  // namespace ids

namespace {
uint8_t checkByte(const Bytes& atr) {
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  return tck;
}
}  // namespace

// Already well formed: TD1 80 (TD2 follows), TD2 01 offers T=1, the last byte is the TCK.
const Bytes kSignatureCard13Atr = fromHex("3B 88 80 01 30 4C 47 12 77 83 D5 00 01");

Bytes makeVela3ContactlessAtr() {
  // The form a contactless reader builds for a card: TD1 80, TD2 01 (T=1), historical bytes
  // 00 64 .. 03 .. 00 90 00, TCK.
  Bytes atr = fromHex("3B 89 80 01 00 64 05 60 03 05 00 90 00");
  atr.push_back(checkByte(atr));
  return atr;
}

Bytes foreignAtr() {
  // Same interface bytes as the VELA3 ATR (T=1 only), historical bytes "FOREIGN-T1".
  Bytes atr = fromHex("3B 9A 96 81 31 FE 45 46 4F 52 45 49 47 4E 2D 54 31");
  atr.push_back(checkByte(atr));
  return atr;
}

Bytes makeVela3Atr(Vela3AtrBytes kind) {
  // TS, T0 (TA1 and TD1 follow, 15 historical bytes), TA1, TD1 (T=1, TD2 follows),
  // TD2 (T=1, TA3 and TB3 follow), TA3 = IFSC 254, TB3 = waiting times.
  Bytes atr = fromHex("3B 9F 96 81 31 FE 45");
  Bytes hist = fromHex("00 64 05 60 03 00 31 C0 73 00 01 00 00 90 00");
  hist[5] = kind.h5;
  hist[9] = kind.h9;
  atr.insert(atr.end(), hist.begin(), hist.end());
  atr.push_back(checkByte(atr));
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

Bytes ascii(const char* s) { return Bytes(s, s + strlen(s)); }

// A user PIN with its PUK (the SO PIN), both global. Knowing the PUK, the SO may also set a
// new user PIN without giving it (RESET RETRY COUNTER P1 02).
void addPinPair(File& mf, uint8_t userRef, uint8_t pukRef, PinForm form, size_t fieldLength = 0) {
  Pin& user = mf.addPin(userRef, ascii(kUserPin));
  Pin& puk = mf.addPin(pukRef, ascii(kPuk));
  for (Pin* p : {&user, &puk}) {
    p->form = form;
    p->fieldLength = fieldLength;
  }
  user.minLength = 6;
  user.maxLength = 8;
  user.pukRef = pukRef;
  user.resetWithoutPuk = Condition::pin(pukRef);
  puk.minLength = puk.maxLength = 8;
}

// The files of the Morvel family: EF.DIR listing the Morvel application, the card-number EF
// and the (still empty) Morvel DF.
void morvelFiles(File& mf) {
  mf.addRecords(ids::kEfDir, FileKind::LinearVariable, {dirRecord(ids::kAidMorvel, "Morvel")})
      .sfi = 0x1E;
  mf.addTransparent(ids::kEfCardNumber, fromHex("5A 0A 92 76 00 01 23 45 67 89 01 2F"));
  File& df = mf.addDf(ids::kDfMorvel, ids::kAidMorvel);
  // 600 bytes: more than two short reads, so reading it whole takes a chain of three.
  Bytes large(600);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i);
  df.addTransparent(0xC000, large);
}

// The plain card of the Morvel family, with user PIN 00 and its PUK 01 (the SO PIN).
std::unique_ptr<Card> morvel(const std::string& name = "morvel", Bytes atr = makeVela3Atr()) {
  auto card = std::make_unique<Card>(name, std::move(atr));
  File& mf = card->mf();
  morvelFiles(mf);
  addPinPair(mf, 0x00, 0x01, PinForm::Plain);
  addMorvelKeys(*card, 0x00);
  addChallengeResponseKey(*card);
  return card;
}

// As issued: the user PIN still holds the transport PIN and must be changed before use.
std::unique_ptr<Card> morvelTransport() {
  auto card = morvel("morvel-transport");
  Pin& user = *card->mf().pin(0x00);
  user.value = ascii(kTransportPin);
  user.transport = true;
  return card;
}

// The security card: the PKI application directory, the card number in EF 2FE2, PINs in
// 8-byte fields padded with FF, two-byte space answers and 6282 at the end of a file.
std::unique_ptr<Card> security() {
  CardOptions o;
  o.spaceFormat = SpaceFormat::TwoBytesLowFirst;
  o.totalSpace = 32000;
  o.endOfFileStatus = sw::kEndOfFile;
  auto card = std::make_unique<Card>("security", makeVela3Atr({0x05, 0xB7}), o);
  File& mf = card->mf();
  mf.addRecords(ids::kEfDir, FileKind::LinearVariable, {dirRecord(ids::kAidPkiDir, "PKI")}).sfi = 0x1E;
  mf.addTransparent(ids::kEfSecurityCardNumber, fromHex("5A 0A 92 76 00 02 34 56 78 90 12 3F"));
  File& pki = mf.addDf(ids::kDfPkiDir, ids::kAidPkiDir);
  addPinPair(mf, 0x01, 0x02, PinForm::Plain, 8);
  addCurveKeys(*card, pki, 0x01);
  return card;
}

// The signature-type card: Morvel files, user PIN 03 and PUK 04 as ISO 9564 blocks.
std::unique_ptr<Card> signature(const std::string& name, Bytes atr) {
  auto card = std::make_unique<Card>(name, std::move(atr));
  morvelFiles(card->mf());
  addPinPair(card->mf(), 0x03, 0x04, PinForm::Iso9564);
  addSignatureCardKeys(*card, 0x03);
  return card;
}

// Another operating system: only an MF, and the VELA3 LIST command is unknown to it.
std::unique_ptr<Card> foreign() {
  auto card = std::make_unique<Card>("foreign", foreignAtr());
  card->setHandler(0xAA, ClassKind::Proprietary,
                   [](Card&, Channel&, const Command&) { return Reply::status(sw::kInsNotSupported); });
  return card;
}

struct Entry {
  ProfileInfo info;
  std::function<std::unique_ptr<Card>()> make;
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {{"morvel", "plain Morvel card: MF, EF.DIR, card number, empty Morvel DF, user PIN 00, PUK 01"},
       [] { return morvel(); }},
      {{"morvel-transport", "Morvel card as issued: user PIN 00 in transport state (12345)"}, morvelTransport},
      {{"security", "security card: PKI application DF, card number EF 2FE2, PINs 01/02 in 8-byte FF fields"},
       security},
      {{"signature", "signature-type card with contacts: Morvel files, ISO 9564 PINs 03/04"},
       [] { return signature("signature", makeVela3Atr({0x04, 0xF7})); }},
      {{"signature13", "signature-type card with the 13-byte ATR"},
       [] { return signature("signature13", kSignatureCard13Atr); }},
      {{"contactless", "contactless Morvel card: Morvel files, user PIN 00, PUK 01"},
       [] { return morvel("contactless", makeVela3ContactlessAtr()); }},
      {{"foreign", "a card of another operating system (T=1, MF only)"}, foreign},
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
