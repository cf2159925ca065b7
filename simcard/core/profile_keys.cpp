// The keys and key files the card profiles carry.
#include "simcard/core/card.h"
#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"

namespace simcard {

// Curve ids 11 to 17 paired with their names, built once on the first call and shared by every
// later caller; addCurveKeys derives key references from these ids.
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
  File* df = card.mf().child(ids::kDfMorvel);
  if (!df) return;
  CardContents contents;
  contents.userPin = userPin;
  Application morvel = morvelApplication();
  for (const KeyPosition& k : morvel.keys) installKey(card, *df, morvel, k, contents, false);
}

void addChallengeResponseKey(Card& card, uint8_t userPin) {
  AccessRules rules;
  rules.read = Condition::never();
  rules.update = Condition::key(kCrKeyRef);
  // The record can never be read, and it can be updated only after key 01 has been proven.
  card.mf().addRecords(kCrKeyEf, FileKind::LinearVariable, {kChallengeResponseKey}, rules);
  // The earlier reset condition of the user PIN is kept and key 01 is added as an alternative; a
  // card without that PIN is left as it is.
  if (Pin* user = card.mf().pin(userPin))
    user->resetWithoutPuk = Condition::either(user->resetWithoutPuk, Condition::key(kCrKeyRef));
}

void addCurveKeys(Card& card, File& df, uint8_t userPin) {
  for (const NamedCurve& c : namedCurves()) {
    auto key = sharedEcKey(std::string("curve-") + c.name, c.name);
    // Curve 11 gets reference 0x81 and curve 17 gets 0x87; each key both signs and deciphers after
    // the user PIN.
    card.keys().add(df, uint8_t(0x80 + c.id - 10), cardKey(key, userPin, true, true));
  }
}

}  // namespace simcard
