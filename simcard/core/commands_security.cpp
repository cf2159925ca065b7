// GET CHALLENGE, MANAGE SECURITY ENVIRONMENT, PERFORM SECURITY OPERATION (compute digital
// signature, decipher, verify digital signature, verify certificate) and EXTERNAL AUTHENTICATE
// with the challenge-response key or, on a card with device authentication, a terminal key.
#include <openssl/rand.h>

#include <algorithm>

#include "simcard/core/card.h"
#include "simcard/core/des.h"
#include "simcard/core/device_auth.h"
#include "simcard/core/keys.h"
#include "simcard/core/secure_messaging.h"

namespace simcard {
namespace {

constexpr uint16_t kVerificationFailed = 0x6300;
constexpr uint16_t kWrongLength = sw::kWrongLength;

// The challenge-response key: record 1 of this EF under the MF, checked as key reference 1.
constexpr uint16_t kCrKeyEf = 0x4352;
constexpr uint8_t kCrKeyRef = 0x01;

Reply getChallenge(Card&, Channel& ch, const Command& c) {
  if (c.p1 || c.p2) return Reply::status(sw::kWrongP1P2);
  if (!c.data.empty() || !c.hasLe) return Reply::status(kWrongLength);
  Bytes r(std::min<size_t>(c.ne, 256));
  if (RAND_bytes(r.data(), int(r.size())) != 1) return Reply::status(0x6F00);
  ch.challenge = r;
  return Reply::ok(r);
}

// MSE SET: P1 41 (private-key use), 81 (public-key use) or C1 (both); P2 the template.
Reply manageSecurityEnvironment(Card& card, Channel& ch, const Command& c) {
  if (c.p1 == 0xF3) {  // RESTORE: back to the DF's default environment
    ch.env.erase(ch.currentDf);
    return Reply::ok({});
  }
  if (c.p1 != 0x41 && c.p1 != 0x81 && c.p1 != 0xC1) return Reply::status(sw::kWrongP1P2);
  SecurityEnv& env = card.environment(ch);
  KeyChoice* choice = c.p2 == 0xB6 ? &env.signature : c.p2 == 0xB8 ? &env.confidentiality
                                   : c.p2 == 0xA4 ? &env.authentication : nullptr;
  if (!choice) return Reply::status(sw::kWrongP1P2);
  auto items = parseTlvs(c.data);
  if (!items) return Reply::status(sw::kWrongData);
  // P1 bit 40 sets the private-key side (84 and the algorithm), bit 80 the public-key side (83);
  // the other side keeps what it had, so a verification key set for a certificate leaves the
  // signing key in place.
  KeyChoice next = *choice;
  if (c.p1 & 0x40) next.privateKey = next.algorithm = std::nullopt;
  if (c.p1 & 0x80) next.publicKey = std::nullopt;
  for (const Tlv& t : *items) {
    if (t.value.size() != 1) return Reply::status(sw::kWrongData);
    if (t.tag == 0x80) {
      next.algorithm = t.value[0];
    } else if (t.tag == 0x83 && card.deviceAuthentication() &&
               card.deviceAuthentication()->isPublicKeyReference(t.value[0])) {
      next.publicKey = t.value[0];  // a device-authentication key; its certificate may come later
    } else if (t.tag == 0x83 || t.tag == 0x84) {
      if (!findKey(card, *ch.currentDf, t.value[0])) return Reply::status(sw::kDataNotFound);
      (t.tag == 0x83 ? next.publicKey : next.privateKey) = t.value[0];
    } else {
      return Reply::status(sw::kWrongData);
    }
  }
  *choice = next;
  return Reply::ok({});
}

// The key the environment names, or the status word that refuses its use.
std::optional<CardKey> chosenKey(Card& card, Channel& ch, const std::optional<uint8_t>& ref, bool needsPin,
                                 uint16_t* error) {
  if (!ref) {
    *error = sw::kConditionsNotSatisfied;
    return std::nullopt;
  }
  auto key = findKey(card, *ch.currentDf, *ref);
  if (!key) {
    *error = sw::kDataNotFound;
    return std::nullopt;
  }
  if (needsPin && key->needsSecureMessaging && !card.commandProtected()) {
    *error = sw::kSmObjectsMissing;
    return std::nullopt;
  }
  if (needsPin && !card.allowed(key->use, *ch.currentDf, ch)) {
    *error = sw::kSecurityNotSatisfied;
    return std::nullopt;
  }
  return key;
}

std::optional<CardKey> envKey(Card& card, Channel& ch, KeyChoice SecurityEnv::*tmpl, bool privateKey,
                              uint16_t* error) {
  const SecurityEnv* env = card.environmentOf(ch);
  std::optional<uint8_t> ref;
  if (env) ref = privateKey ? (env->*tmpl).privateKey : (env->*tmpl).publicKey;
  return chosenKey(card, ch, ref, privateKey, error);
}

// RSA: a full block is used as it is, a shorter input gets PKCS #1 type-1 padding.
// EC: the input is the hash; the answer is r || s.
Reply computeSignature(Card& card, Channel& ch, const Command& c) {
  uint16_t error = 0;
  auto key = envKey(card, ch, &SecurityEnv::signature, true, &error);
  if (!key) return Reply::status(error);
  if (!key->sign) return Reply::status(sw::kConditionsNotSatisfied);
  const Key& k = *key->key;
  std::optional<Bytes> sig;
  if (k.kind() == KeyKind::Ec) {
    sig = k.ecdsaSign(c.data);
  } else {
    Bytes block = c.data;
    if (block.size() + 11 <= k.size()) {
      block.assign(k.size() - c.data.size(), 0xFF);
      block[0] = 0x00;
      block[1] = 0x01;
      block.back() = 0x00;
      block.insert(block.end(), c.data.begin(), c.data.end());
    } else if (block.size() != k.size()) {
      return Reply::status(kWrongLength);
    }
    sig = k.rsaRaw(block);
  }
  if (!sig) return Reply::status(sw::kWrongData);
  return Reply::ok(*sig);
}

// Padding indicator 00, then an RSA cryptogram of one block (answered raw) or an EC point
// 04 || X || Y (answered with the x-coordinate of the shared point).
Reply decipher(Card& card, Channel& ch, const Command& c) {
  uint16_t error = 0;
  auto key = envKey(card, ch, &SecurityEnv::confidentiality, true, &error);
  if (!key) return Reply::status(error);
  if (!key->decipher) return Reply::status(sw::kConditionsNotSatisfied);
  if (c.data.empty() || c.data[0] != 0x00) return Reply::status(sw::kWrongData);
  Bytes in(c.data.begin() + 1, c.data.end());
  const Key& k = *key->key;
  if (k.kind() == KeyKind::Rsa && in.size() != k.size()) return Reply::status(kWrongLength);
  auto out = k.kind() == KeyKind::Rsa ? k.rsaRaw(in) : k.ecdhX(in);
  if (!out) return Reply::status(sw::kWrongData);
  return Reply::ok(*out);
}

// 9E hash, 9A signature (r || s), checked with the public key that MSE SET 81 B6 named.
Reply verifySignature(Card& card, Channel& ch, const Command& c) {
  uint16_t error = 0;
  auto key = envKey(card, ch, &SecurityEnv::signature, false, &error);
  if (!key) return Reply::status(error);
  if (key->key->kind() != KeyKind::Ec) return Reply::status(sw::kConditionsNotSatisfied);
  auto items = parseTlvs(c.data);
  if (!items || items->size() != 2 || (*items)[0].tag != 0x9E || (*items)[1].tag != 0x9A)
    return Reply::status(sw::kWrongData);
  bool ok = key->key->ecdsaVerify((*items)[0].value, (*items)[1].value);
  return Reply::status(ok ? sw::kOk : kVerificationFailed);
}

Reply performSecurityOperation(Card& card, Channel& ch, const Command& c) {
  switch (c.p1 << 8 | c.p2) {
    case 0x9E9A:
      return computeSignature(card, ch, c);
    case 0x8086:
      return decipher(card, ch, c);
    case 0x00A8:
      return verifySignature(card, ch, c);
    case 0x00AE:
      if (!card.deviceAuthentication()) return Reply::status(sw::kWrongP1P2);
      return card.deviceAuthentication()->verifyCertificate(card, ch, c);
    default:
      return Reply::status(sw::kWrongP1P2);
  }
}

// Data: the challenge enciphered under the key (8), then the challenge itself (8). P2 00 or a
// terminal key's reference is device authentication, on a card that has it.
Reply externalAuthenticate(Card& card, Channel& ch, const Command& c) {
  if (DeviceAuthentication* da = card.deviceAuthentication())
    if (c.p2 == 0x00 || da->isPublicKeyReference(c.p2)) return da->externalAuthenticate(card, ch, c);
  Bytes challenge;
  challenge.swap(ch.challenge);  // one attempt per challenge
  if (c.p1 != 0x00) return Reply::status(sw::kWrongP1P2);
  if (c.p2 != kCrKeyRef) return Reply::status(sw::kDataNotFound);
  File* ef = card.mf().child(kCrKeyEf);
  if (!ef || !ef->isRecordEf() || ef->records.empty()) return Reply::status(sw::kDataNotFound);
  if (c.data.size() != 16) return Reply::status(kWrongLength);
  if (challenge.size() != 8) return Reply::status(sw::kConditionsNotSatisfied);
  Bytes given(c.data.begin() + 8, c.data.end());
  auto expected = desCbc(ef->records[0], challenge, true);
  bool ok = expected && given == challenge && std::equal(expected->begin(), expected->end(), c.data.begin());
  card.setKeyAuthenticated(c.p2, ok);
  return Reply::status(ok ? sw::kOk : kVerificationFailed);
}

}  // namespace

void installSecurityCommands(Card& card) {
  card.setHandler(0x84, ClassKind::Interindustry, getChallenge);
  card.setHandler(0x22, ClassKind::Interindustry, manageSecurityEnvironment);
  card.setHandler(0x2A, ClassKind::Interindustry, performSecurityOperation);
  card.setHandler(0x82, ClassKind::Interindustry, externalAuthenticate);
}

}  // namespace simcard
