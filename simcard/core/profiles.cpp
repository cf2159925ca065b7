// The card profiles. What each carries (file identifiers in hex; contents.cpp holds the same
// as data, cardContents() hands it to tests):
//
// morvel, morvel-transport, contactless: user PIN 00, PUK 01 (SO PIN); LIST FILES answered.
//   MF: 2F00 EF.DIR (records: Morvel, Key Recovery), 2F02 card number, 4352 challenge-response
//   key (once proven, the user PIN may be reset without the PUK). DF02 Morvel
//   (D2 76 00 00 03 01 02): RSA keys 80 (2048, signature only), 81, 82 (2048), 83 (1024),
//   public keys in record EFs 4531, 45B1, 4571, 45B2 (modulus, exponent);
//   certificates C000 (key 80, subject key identifier), 4331 (key 80, self-signed, none),
//   C200 (key 81, none), 4371 (key 82, identifier); absent: 4332, 43B1, 43B2, C500, 4372, C201;
//   6000: 600 bytes of test pattern.
//   DF 4101 Key Recovery (D2 76 00 01 05 00 02), key directory 5183: position 1 imported
//   (key EF 5103, key 83, RSA 2048, public key 4E03, certificate 4352 with identifier);
//   position 2 only its public key 4E04 (RSA 1024; its descriptor freed: A0 03 83 01 FE);
//   position 3 empty (5105, 4E05, 4354 absent).
// morvel-full: as morvel, and LIST FILES P1 02 is refused (6A86), so files are found by
// SELECT. Also DF01 Encryption Keys (D2 76 00 00 03 0C 01): RSA 1024 keys 84..89 (k = 1..6),
//   public keys 4E03..4E08, certificates 4331 (identifier), 4332 (none), 4334 (identifier);
//   4333, 4335, 4336 absent. DF03 External Keys (D2 76 00 00 03 0D 01), key directory 5349:
//   position 1 imported (key EF 5340, key 81, public 4E01, certificate 4331 without identifier),
//   position 3 imported without certificate (5342, key 83, 4E03); 2 and 4..10 empty.
//   EF.DIR lists all four.
// signature, signature13: user PIN 03, PUK 04 as ISO 9564 blocks. DF02 Morvel: P-256 keys
//   80, 82 (signature) and 81, 85 (ECDH); public keys as 7F49 templates in transparent EFs
//   4531, 45B1, 4571, 45B2; certificates C000 (identifier), 4331 (self-signed, none), C200
//   (none), 4371 (identifier); C500, 43B1, C201 absent; 6000 as above. DF01 eSign
//   (A0 00 00 01 67 45 53 49 47 4E): brainpoolP256r1 key 84, certificate C001 (identifier), no
//   public key file. EF.DIR lists Morvel and eSign.
// morvel-data: as morvel, with the data-object application listed third in EF.DIR: DF44
//   (D2 76 00 00 03 0E 01; data_objects.h holds the files as data, dataObjects in the contents):
//   5345 security environment record, then transparent EFs in the order LIST FILES names them:
//   4400 public object (label, application, object identifier), 4401 private (label,
//   application), 4402 private (object identifier only), 4403 value of 12000 bytes, 4404 no
//   fields, 4405 mask byte only, 4406 empty label and application; hostile content: 4407 label
//   length past the end, 4408 application length past the end, 4409 object identifier length
//   past the end, 440A label announced but the file ends after the mask, 440B file ends where
//   the object identifier length belongs, 440C undefined mask bits, 440D private with an
//   overrunning label length; 4500 in the same format but no data object. Private objects are
//   read, changed and deleted after user PIN 00 only, public ones by anyone; the DF is deleted
//   after PIN 00. The other profiles have no DF44: a writer creates it.
// security: user PIN 01, PUK 02 in 8-byte fields padded with FF; card number 2FE2; EF.DIR lists
//   the PKI application directory, DF 7F92 (D2 76 00 01 32 44 45 42 4F 53 30 33; pki_directory.h
//   holds it as data, pkiDirectory in the contents), records in 4F01 keys, 4F02 certificates,
//   4F03 curves. Key k: label; template; 83 public ref / 84 private ref; curve id; public key
//   file (7F49); certificates (descriptor label):
//    1 "RSA Signature 2048"  B6 01/81 RSA 2048   0F01  C001 (identifier, "Signature Cert"),
//                                                        C002 (self-signed, none, no label)
//    2 "RSA Decipher 1024"   B8 02/82 RSA 1024   0F02  C003 (none, "Decipher Cert")
//    3 "RSA Spare 2048"      B8 03/83 RSA 2048   0F03 absent; no certificate
//    4 "ECC P-256"           B6 04/84 curve 12   0F04  C004 (identifier, "P-256 Cert")
//    5 "ECC BP256"           B6 05/85 curve 13   0F05  C005 (none, "BP256 Cert"); C00F named
//                                                        by a descriptor but absent
//    6 "Retired Key"         B6, no references, no files (a freed descriptor)
//      record 7 of 4F01 is zero-filled (erased) and counts for no key
//    7 "ECC BP384 Agreement" B8 07/87 curve 16   0F07  no certificate
//    8 "ECC P-384"           B6 08/88 curve 15   0F08  C008 (identifier, "P-384 Cert"); no
//                                                        domain parameters for curve 15
//    9 id 09 01, no label    B6 (no 83: 09 from the file) /89 curve 17  0F09  C009
//                                                        (identifier, "BP512 Cert")
//   10 "ECC BP224"           B6 0A/8A curve 11   0F0A  no certificate
//   Algorithm 02 in B6, 1D in B8. Curve descriptors: 11, 12, 14, 17 with their object
//   identifiers, 13 with the label "brainpoolP256r1", 16 with the first 20 bytes of its prime,
//   0x20 (no named curve) with the label "Unknown Curve". Private keys sign (B6) or decipher /
//   agree (B8) after PIN 01; the public references verify on the card without it. The PKI
//   certificates are all issued by "Simcard Test CA RSA" unless self-signed.
// dova, dova-m: the Dova card with device authentication and secure messaging; dova-signature:
//   the signature-type card with eSign PINs 81/82 (profile_dova.cpp).
// foreign: MF only.
// Certificates not marked self-signed are issued by "Simcard Test CA RSA" or "Simcard Test CA EC".
#include "simcard/core/profiles.h"

#include "simcard/core/contents.h"
#include "simcard/core/dova.h"
#include "simcard/core/keys.h"

#include <cstring>
#include <functional>

namespace simcard {

namespace ids {
const Bytes kAidMorvel = fromHex("D2 76 00 00 03 01 02");
const Bytes kAidPkiDir = fromHex("D2 76 00 01 32 44 45 42 4F 53 30 33");
const Bytes kAidKeyRecovery = fromHex("D2 76 00 01 05 00 02");
const Bytes kAidEncryptionKeys = fromHex("D2 76 00 00 03 0C 01");
const Bytes kAidExternalKeys = fromHex("D2 76 00 00 03 0D 01");
const Bytes kAidEsign = fromHex("A0 00 00 01 67 45 53 49 47 4E");
const Bytes kAidDataObjects = fromHex("D2 76 00 00 03 0E 01");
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

// The files of the Morvel family and the signature-type card: EF.DIR listing the
// applications, the card-number EF, the applications and a large file in the Morvel DF.
void morvelFiles(Card& card, const CardContents& contents) {
  File& mf = card.mf();
  mf.addRecords(ids::kEfDir, FileKind::LinearVariable, dirRecords(contents)).sfi = 0x1E;
  mf.addTransparent(ids::kEfCardNumber, fromHex("5A 0A 92 76 00 01 23 45 67 89 01 2F"));
  installApplications(card, contents);
  Bytes large(600);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i);
  mf.child(ids::kDfMorvel)->addTransparent(ids::kEfLargeFile, large);
}

CardOptions optionsFor(const CardContents& contents) {
  CardOptions o;
  o.listFiles = contents.listFiles;
  return o;
}

// A card of the Morvel family, with user PIN 00 and its PUK 01 (the SO PIN).
std::unique_ptr<Card> morvel(const std::string& name = "morvel", Bytes atr = makeVela3Atr()) {
  CardContents contents = *cardContents(name);
  auto card = std::make_unique<Card>(name, std::move(atr), optionsFor(contents));
  File& mf = card->mf();
  morvelFiles(*card, contents);
  addPinPair(mf, contents.userPin, contents.soPin, PinForm::Plain);
  addChallengeResponseKey(*card, contents.userPin);
  return card;
}

// As issued: the user PIN still holds the transport PIN and must be changed before use.
std::unique_ptr<Card> morvelTransport() {
  auto card = morvel("morvel-transport");
  Pin& user = *card->mf().pin(0x00);
  user.value = Bytes(6, 0x00);  // the issuer's transport PIN of this card family: six zero bytes
  user.transport = true;
  return card;
}

// The security card: the PKI application directory, the card number in EF 2FE2, PINs in
// 8-byte fields padded with FF, two-byte space answers and 6282 at the end of a file.
std::unique_ptr<Card> security() {
  CardContents contents = *cardContents("security");
  CardOptions o = optionsFor(contents);
  o.spaceFormat = SpaceFormat::TwoBytesLowFirst;
  o.totalSpace = 32000;
  o.endOfFileStatus = sw::kEndOfFile;
  auto card = std::make_unique<Card>("security", makeVela3Atr({0x05, 0xB7}), o);
  File& mf = card->mf();
  mf.addRecords(ids::kEfDir, FileKind::LinearVariable, dirRecords(contents)).sfi = 0x1E;
  mf.addTransparent(ids::kEfSecurityCardNumber, fromHex("5A 0A 92 76 00 02 34 56 78 90 12 3F"));
  installApplications(*card, contents);
  addPinPair(mf, contents.userPin, contents.soPin, PinForm::Plain, 8);
  return card;
}

// The signature-type card: Morvel files, user PIN 03 and PUK 04 sent as they are typed; one
// variant takes its PINs as ISO 9564 format-2 blocks instead.
std::unique_ptr<Card> signature(const std::string& name, Bytes atr, PinForm form = PinForm::Plain) {
  CardContents contents = *cardContents(name);
  auto card = std::make_unique<Card>(name, std::move(atr), optionsFor(contents));
  morvelFiles(*card, contents);
  addPinPair(card->mf(), contents.userPin, contents.soPin, form);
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
      {{"morvel", "Morvel card: Morvel application (RSA keys, certificates), key recovery, user PIN 00, PUK 01"},
       [] { return morvel(); }},
      {{"morvel-full", "Morvel card with key recovery, encryption-key and external-key applications; "
                       "no LIST FILES"},
       [] { return morvel("morvel-full"); }},
      {{"morvel-data", "Morvel card with the data-object application: public, private, large and malformed objects"},
       [] { return morvel("morvel-data"); }},
      {{"morvel-transport", "Morvel card as issued: user PIN 00 in transport state (six zero bytes)"}, morvelTransport},
      {{"security", "security card: PKI application directory (RSA and EC keys, certificates, curves), card number "
                    "EF 2FE2, PINs 01/02 in 8-byte FF fields"},
       security},
      {{"signature", "signature-type card with contacts: Morvel application (P-256 keys), eSign, PINs 03/04"},
       [] { return signature("signature", makeVela3Atr({0x04, 0xF7})); }},
      {{"signature13", "signature-type card with the 13-byte ATR"},
       [] { return signature("signature13", kSignatureCard13Atr); }},
      {{"signature-iso9564", "signature-type card whose PINs 03/04 take ISO 9564 format-2 blocks"},
       [] { return signature("signature-iso9564", makeVela3Atr({0x04, 0xF7}), PinForm::Iso9564); }},
      {{"dova", "Dova card: Dova application (RSA 2048 signature key, certificates C000/C008, root-key "
                "information), PIN 81; device authentication and secure messaging"},
       [] { return makeDovaCard("dova", DovaModel::Standard); }},
      {{"dova-m", "Dova card, model M: key directory without the marker, certificates C008/C00E"},
       [] { return makeDovaCard("dova-m", DovaModel::M); }},
      {{"dova-signature", "signature-type card as a Dova slot reads it: eSign key after PIN 81 (PUK 82), "
                          "both local to eSign"},
       [] {
         auto card = signature("dova-signature", makeVela3Atr({0x04, 0xF7}));
         addDovaEsignPins(*card);
         return card;
       }},
      {{"contactless", "contactless Morvel card: contents as morvel"},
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
