// The Dova profiles (see dova.h). Card layout:
//   MF: 2F00 EF.DIR (Dova), 2F02 card number, 4570 the card's device-authentication public key
//   (record 1 modulus, record 2 exponent; RSA 1024, private key 01 for INTERNAL AUTHENTICATE).
//   DF01 Dova (D2 76 00 00 66 01): PIN 81 (local, 123456, 3 tries, no PUK); RSA 2048 key 81 for
//   PSO COMPUTE DIGITAL SIGNATURE after PIN 81, in protected commands only, also the default
//   key of the DF's signature template (no MSE SET needed); 4531 its public key; 5349 key
//   directory; certificates C000, C008, C00E; B000 root-key information.
// Device authentication trusts the root of simcard/data/dova_chain.h as key 71.
#include <algorithm>

#include "simcard/core/card.h"
#include "simcard/core/device_auth.h"
#include "simcard/core/dova.h"
#include "simcard/core/key_files.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/data/dova_chain.h"

namespace simcard {

namespace ids {
const Bytes kAidDova = fromHex("D2 76 00 00 66 01");
}  // namespace ids

namespace {

Bytes ascii(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

template <size_t N>
Bytes bytesOf(const unsigned char (&a)[N]) {
  return Bytes(a, a + N);
}

CertificateFile certificate(uint16_t fid, bool present, long serial, bool subjectKeyId) {
  CertificateFile c;
  c.fid = fid;
  c.present = present;
  if (present) {
    c.subject = "Dova Signature Key";
    c.serial = serial;
    c.subjectKeyId = subjectKeyId;
  }
  return c;
}

}  // namespace

Application dovaApplication(DovaModel model) {
  Application a;
  a.label = "Dova";
  a.aid = ids::kAidDova;
  a.dfFid = ids::kDfDova;
  KeyPosition k;
  k.ref = kDovaSignatureKey;
  k.key = sharedRsaKey("dova-81-rsa2048", 2048);
  k.sign = true;
  k.decipher = false;
  k.publicKeyFid = ids::kEfDovaPublicKey;
  k.publicKeyPresent = true;
  k.privateKeyPresent = true;
  bool standard = model == DovaModel::Standard;
  k.certificates = {certificate(0xC000, standard, 0x6001, true), certificate(0xC008, true, 0x6002, !standard),
                    certificate(0xC00E, !standard, 0x6003, false)};
  a.keys = {k};
  return a;
}

Bytes dovaKeyDirectoryRecord(DovaModel model) {
  // A0 { 83 key reference, 8A life cycle, [7A { 93 02 00 01 }] } B6 { 80 algorithm }
  Bytes body = fromHex("83 01 81 8A 01 05");
  if (model == DovaModel::Standard) body.insert(body.end(), {0x7A, 0x04, 0x93, 0x02, 0x00, 0x01});
  Bytes record;
  appendTlv(record, 0xA0, body);
  appendTlv(record, 0xB6, fromHex("80 01 02"));
  return record;
}

Bytes dovaRootKeyInfo() {
  Bytes inner;
  appendTlv(inner, 0x42, bytesOf(dovachain::kRootName));
  appendTlv(inner, 0x81, bytesOf(dovachain::kRootModulus));
  appendTlv(inner, 0x82, bytesOf(dovachain::kRootExponent));
  Bytes out;
  appendTlv(out, 0x7F49, inner);
  return out;
}

Bytes dovaCardNumber() { return fromHex("5A 0A 92 76 00 66 01 23 45 67 89 0F"); }

CvPublicKey dovaRootKey() {
  CvPublicKey root;
  root.name = bytesOf(dovachain::kRootName);
  root.modulus = bytesOf(dovachain::kRootModulus);
  root.exponent = bytesOf(dovachain::kRootExponent);
  root.role = cvc::kRoleCa;
  return root;
}

std::shared_ptr<Key> dovaCardAuthKey() { return sharedRsaKey("dova-card-auth-rsa1024", 1024); }

std::unique_ptr<Card> makeDovaCard(const std::string& profile, DovaModel model) {
  CardContents contents = *cardContents(profile);
  CardOptions options;
  options.listFiles = contents.listFiles;
  auto card = std::make_unique<Card>(profile, makeVela3Atr(), options);
  File& mf = card->mf();
  mf.addRecords(ids::kEfDir, FileKind::LinearVariable, dirRecords(contents)).sfi = 0x1E;
  Bytes number = dovaCardNumber();
  mf.addTransparent(ids::kEfCardNumber, number);
  installApplications(*card, contents);

  File& df = *mf.child(ids::kDfDova);
  Pin& pin = df.addPin(kDovaUserPin, ascii(kUserPin));
  pin.minLength = 6;
  pin.maxLength = 8;
  df.addRecords(ids::kEfDovaKeyDirectory, FileKind::LinearVariable, {dovaKeyDirectoryRecord(model)});
  df.addTransparent(ids::kEfRootKeyInfo, dovaRootKeyInfo());
  // The signature key: after the PIN, and only in protected commands; the DF's default key.
  CardKey signing = *card->keys().find(df, kDovaSignatureKey);
  signing.needsSecureMessaging = true;
  card->keys().add(df, kDovaSignatureKey, signing);
  SecurityEnv env;
  env.signature.privateKey = kDovaSignatureKey;
  card->setDefaultEnvironment(df, env);

  std::shared_ptr<Key> authKey = dovaCardAuthKey();
  addRsaPublicKeyFile(mf, ids::kEfCardAuthKey, *authKey);
  CardKey own{authKey, Condition::always(), false, false};
  own.internalAuthenticate = true;
  card->keys().add(mf, kCardAuthKey, own);
  card->enableDeviceAuthentication(std::make_unique<DeviceAuthentication>(
      dovaRootKey(), ids::kAidDova, Bytes(number.end() - 8, number.end())));
  return card;
}

void addDovaEsignPins(Card& card) {
  File* df = card.mf().findDfByName(ids::kAidEsign);
  if (!df) return;
  Pin& user = df->addPin(kDovaUserPin, ascii(kUserPin));
  Pin& puk = df->addPin(kEsignSoPin, ascii(kPuk));
  user.minLength = 6;
  user.maxLength = 8;
  user.pukRef = kEsignSoPin;
  user.resetWithoutPuk = Condition::pin(kEsignSoPin);
  puk.minLength = puk.maxLength = 8;
  for (const KeyPosition& k : esignApplication().keys) {
    const CardKey* existing = card.keys().find(*df, k.ref);
    if (!existing) continue;
    CardKey rebound = *existing;
    rebound.use = Condition::pin(kDovaUserPin);
    card.keys().add(*df, k.ref, rebound);
  }
}

}  // namespace simcard
