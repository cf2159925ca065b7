// The keys and key files the card profiles carry.
#include "simcard/core/card.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"

namespace simcard {

const std::vector<NamedCurve>& namedCurves() {
  static const std::vector<NamedCurve> curves = {
      {11, "brainpoolP224r1"}, {12, "prime256v1"},      {13, "brainpoolP256r1"}, {14, "brainpoolP320r1"},
      {15, "secp384r1"},       {16, "brainpoolP384r1"}, {17, "brainpoolP512r1"},
  };
  return curves;
}

const Bytes kChallengeResponseKey =
    fromHex("C0 FF EE 01 23 45 67 89 AB CD EF 10 32 54 76 98 BA DC FE 0F 1E 2D 3C 4B");

namespace {

constexpr uint16_t kCrKeyEf = 0x4352;
constexpr uint8_t kCrKeyRef = 0x01;

CardKey cardKey(std::shared_ptr<Key> key, uint8_t userPin, bool sign, bool decipher) {
  return CardKey{std::move(key), Condition::pin(userPin), sign, decipher};
}

}  // namespace

void addMorvelKeys(Card& card, uint8_t userPin) {
  struct KeyPlan {
    uint8_t ref;
    int bits;
    uint16_t publicEf;
    bool decipher;
  };
  const KeyPlan plans[] = {{0x80, 2048, 0x4531, false}, {0x81, 2048, 0x45B1, true},
                        {0x82, 2048, 0x4571, true}, {0x83, 1024, 0x45B2, true}};
  File* df = card.mf().child(ids::kDfMorvel);
  if (!df) return;
  for (const KeyPlan& s : plans) {
    auto key = sharedRsaKey("morvel-" + toHex(&s.ref, 1) + "-rsa" + std::to_string(s.bits), s.bits);
    card.keys().add(*df, s.ref, cardKey(key, userPin, true, s.decipher));
    df->addRecords(s.publicEf, FileKind::LinearVariable, {key->modulus(), key->publicExponent()});
  }
}

void addChallengeResponseKey(Card& card) {
  AccessRules rules;
  rules.read = Condition::never();
  rules.update = Condition::key(kCrKeyRef);
  card.mf().addRecords(kCrKeyEf, FileKind::LinearVariable, {kChallengeResponseKey}, rules);
}

void addSignatureCardKeys(Card& card, uint8_t userPin) {
  File* df = card.mf().child(ids::kDfMorvel);
  if (!df) return;
  for (uint8_t ref : {0x80, 0x81, 0x82, 0x85}) {
    bool ecdh = ref == 0x81 || ref == 0x85;
    auto key = sharedEcKey("signature-" + toHex(&ref, 1) + "-p256", "prime256v1");
    card.keys().add(*df, ref, cardKey(key, userPin, !ecdh, ecdh));
  }
}

void addCurveKeys(Card& card, File& df, uint8_t userPin) {
  for (const NamedCurve& c : namedCurves()) {
    auto key = sharedEcKey(std::string("curve-") + c.name, c.name);
    card.keys().add(df, uint8_t(0x80 + c.id - 10), cardKey(key, userPin, true, true));
  }
}

}  // namespace simcard
