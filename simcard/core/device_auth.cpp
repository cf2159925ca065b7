/*
 * Card side of RSA device authentication. verifyCertificate stores certified keys in `verified_`.
 * internalAuthenticate builds and signs the card's message and keeps its key half in `exchange_`.
 * externalAuthenticate checks the terminal's message against that state and the channel's
 * challenge before starting secure messaging. The expected order is certificates, INTERNAL
 * AUTHENTICATE, GET CHALLENGE, then EXTERNAL AUTHENTICATE with the same terminal key, and forget
 * drops both kinds of state.
 */
#include "simcard/core/device_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "simcard/core/keys.h"
#include "simcard/core/secure_messaging.h"

namespace simcard {
namespace {

constexpr uint16_t kVerificationFailed = 0x6300;
constexpr uint8_t kHeader = 0x6A, kTrailer = 0xBC;
constexpr size_t kRandomLength = 8, kPaddingLength = 74, kKeyHalfLength = 32, kHashLength = 20;
// The message fills one 1024-bit RSA block, so the card key must have a 128-byte modulus.
constexpr size_t kMessageLength = 1 + kPaddingLength + kKeyHalfLength + kHashLength + 1;  // 128
// Certificates may only install keys under references 71 to 7F.
constexpr uint8_t kLowestHolderRef = 0x71, kHighestHolderRef = 0x7F;

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Hashes the parts concatenated in the order given, into a 20-byte digest.
Bytes sha1(std::initializer_list<const Bytes*> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(kHashLength);
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (const Bytes* p : parts) EVP_DigestUpdate(ctx, p->data(), p->size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::optional<Bytes> randomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), int(n)) != 1) return std::nullopt;
  return b;
}

// The smaller of s and n − s: what both sides of the exchange send.
Bytes smaller(const Bytes& modulus, const Bytes& s) {
  Bytes other = rsaComplement(modulus, s);
  // Byte-wise lexicographic order, which matches numeric order for big-endian values of equal
  // length.
  return std::lexicographical_compare(other.begin(), other.end(), s.begin(), s.end()) ? other : s;
}

SessionKeys deriveKeys(const Bytes& kIcc, const Bytes& kIfd, const Bytes& rndIcc, const Bytes& rndIfd) {
  Bytes k(kKeyHalfLength);
  // Callers pass key halves of exactly 32 bytes and randoms of 8 bytes, so every index here is in
  // range.
  for (size_t i = 0; i < k.size(); ++i) k[i] = kIcc[i] ^ kIfd[i];
  Bytes one{0, 0, 0, 1}, two{0, 0, 0, 2};
  // Counters 00000001 and 00000002 separate the encryption key from the MAC key, and each key
  // takes the first 16 of the 20 digest bytes.
  Bytes enc = sha1({&k, &one}), mac = sha1({&k, &two});
  wipe(k);
  SessionKeys keys;
  keys.enc.assign(enc.begin(), enc.begin() + 16);
  keys.mac.assign(mac.begin(), mac.begin() + 16);
  wipe(enc);
  wipe(mac);
  // SSC is the last four bytes of RND.ICC followed by the last four of RND.IFD, 8 bytes in all.
  keys.ssc.assign(rndIcc.begin() + 4, rndIcc.end());
  keys.ssc.insert(keys.ssc.end(), rndIfd.begin() + 4, rndIfd.end());
  return keys;
}

}  // namespace

DeviceAuthentication::DeviceAuthentication(CvPublicKey root, Bytes application, Bytes serial)
    : root_(std::move(root)), application_(std::move(application)), serial_(std::move(serial)) {}

bool DeviceAuthentication::isPublicKeyReference(uint8_t ref) const {
  return ref >= kLowestHolderRef && ref <= kHighestHolderRef;
}

const CvPublicKey* DeviceAuthentication::publicKey(uint8_t ref) const {
  // The root is looked up first. verifyCertificate refuses the root's reference, so `verified_`
  // can never shadow it.
  if (ref == root_.reference()) return &root_;
  auto it = verified_.find(ref);
  return it == verified_.end() ? nullptr : &it->second;
}

void DeviceAuthentication::forget() {
  verified_.clear();
  if (exchange_) wipe(exchange_->kIcc);
  exchange_.reset();
}

// PSO VERIFY CERTIFICATE: checked under the key MSE SET 81 B6 (83) named, which must be the
// root or a CA key; the certified key is kept under its reference until the next reset.
Reply DeviceAuthentication::verifyCertificate(Card& card, Channel& ch, const Command& c) {
  const SecurityEnv* env = card.environmentOf(ch);
  if (!env || !env->signature.publicKey) return Reply::status(sw::kConditionsNotSatisfied);
  const CvPublicKey* issuer = publicKey(*env->signature.publicKey);
  if (!issuer) return Reply::status(sw::kDataNotFound);
  // Only the root or a key certified with the CA role may vouch for a certificate; a terminal key
  // cannot.
  if (issuer != &root_ && issuer->role != cvc::kRoleCa) return Reply::status(sw::kConditionsNotSatisfied);
  uint16_t error = 0;
  auto key = verifyCvCertificate(c.data, *issuer, application_, &error);
  if (!key) return Reply::status(error);
  uint8_t ref = key->reference();
  // A certificate for the root's reference, or for one outside 71–7F, is refused. A later
  // certificate for the same reference replaces the earlier key.
  if (ref == root_.reference() || !isPublicKeyReference(ref)) return Reply::status(sw::kWrongData);
  verified_[ref] = std::move(*key);
  return Reply::ok({});
}

const CvPublicKey* DeviceAuthentication::terminalKey(Card& card, Channel& ch, uint8_t p2, uint16_t* error) const {
  std::optional<uint8_t> ref;
  // A nonzero P2 overrides the key that MSE SET chose.
  if (p2) {
    ref = p2;
  } else if (const SecurityEnv* env = card.environmentOf(ch)) {
    ref = env->authentication.publicKey;
  }
  if (!ref) {
    *error = sw::kConditionsNotSatisfied;
    return nullptr;
  }
  const CvPublicKey* key = publicKey(*ref);
  if (!key) {
    *error = sw::kDataNotFound;
    return nullptr;
  }
  // Only a key certified for the terminal role may be used, so a CA key cannot stand in for it.
  if (key->role != cvc::kRoleTerminal) {
    *error = sw::kConditionsNotSatisfied;
    return nullptr;
  }
  return key;
}

Reply DeviceAuthentication::internalAuthenticate(Card& card, Channel& ch, const Command& c) {
  if (c.p1 || c.p2) return Reply::status(sw::kWrongP1P2);
  // The data is RND.IFD (8 bytes) followed by SN.IFD (8 bytes).
  if (c.data.size() != 2 * kRandomLength) return Reply::status(sw::kWrongLength);
  const SecurityEnv* env = card.environmentOf(ch);
  if (!env || !env->authentication.privateKey) return Reply::status(sw::kConditionsNotSatisfied);
  auto own = findKey(card, *ch.currentDf, *env->authentication.privateKey);
  if (!own) return Reply::status(sw::kDataNotFound);
  // The key must be RSA and 128 bytes long, so that M fits it exactly.
  if (!own->internalAuthenticate || own->key->kind() != KeyKind::Rsa || own->key->size() != kMessageLength)
    return Reply::status(sw::kConditionsNotSatisfied);
  uint16_t error = 0;
  const CvPublicKey* terminal = terminalKey(card, ch, 0, &error);
  if (!terminal) return Reply::status(error);

  auto padding = randomBytes(kPaddingLength);
  auto kIcc = randomBytes(kKeyHalfLength);
  if (!padding || !kIcc) return Reply::status(0x6F00);
  Bytes rndIfd(c.data.begin(), c.data.begin() + kRandomLength), snIfd(c.data.begin() + kRandomLength, c.data.end());
  Bytes m{kHeader};
  m.insert(m.end(), padding->begin(), padding->end());
  m.insert(m.end(), kIcc->begin(), kIcc->end());
  // The hash binds the random padding and the key half to the terminal's random and serial number.
  Bytes h = sha1({&*padding, &*kIcc, &rndIfd, &snIfd});
  m.insert(m.end(), h.begin(), h.end());
  m.push_back(kTrailer);
  auto sig = own->key->rsaRaw(m);
  wipe(m);
  if (!sig) return Reply::status(0x6F00);
  auto answer = rsaPublic(*terminal, smaller(own->key->modulus(), *sig));
  if (!answer) return Reply::status(sw::kConditionsNotSatisfied);  // a terminal key too short for it
  if (exchange_) wipe(exchange_->kIcc);  // a new exchange replaces an unfinished one
  // The terminal's reference is kept so that EXTERNAL AUTHENTICATE can insist on the same key. An
  // earlier exchange is replaced only once this one has succeeded.
  exchange_ = Exchange{std::move(*kIcc), rndIfd, terminal->reference()};
  return Reply::ok(*answer);
}

Reply DeviceAuthentication::externalAuthenticate(Card& card, Channel& ch, const Command& c) {
  Bytes rndIcc;
  rndIcc.swap(ch.challenge);  // one attempt per challenge and per internal authentication
  std::optional<Exchange> exchange;
  // The exchange is taken out before any check, so even a request refused for its P1 uses up the
  // pending exchange.
  exchange.swap(exchange_);
  if (c.p1) return Reply::status(sw::kWrongP1P2);
  uint16_t error = 0;
  const CvPublicKey* terminal = terminalKey(card, ch, c.p2, &error);
  if (!terminal) return Reply::status(error);
  const SecurityEnv* env = card.environmentOf(ch);
  auto own = env && env->authentication.privateKey ? findKey(card, *ch.currentDf, *env->authentication.privateKey)
                                                   : std::nullopt;
  if (!own || !own->internalAuthenticate) return Reply::status(sw::kConditionsNotSatisfied);
  // The cryptogram must be exactly as long as the card's modulus.
  if (c.data.size() != own->key->size()) return Reply::status(sw::kWrongLength);
  if (rndIcc.size() != kRandomLength || !exchange || exchange->terminalRef != terminal->reference())
    return Reply::status(sw::kConditionsNotSatisfied);

  // First the card's private key undoes the terminal's encipherment, then the terminal's public
  // key recovers the terminal's signature value.
  auto sigMin = own->key->rsaRaw(c.data);
  auto s = sigMin ? rsaPublic(*terminal, *sigMin) : std::nullopt;
  if (!s || s->size() != kMessageLength) return Reply::status(kVerificationFailed);
  // The terminal may have sent N.IFD − SIG; when the trailer BC is missing, the complement
  // restores M'.
  if (s->back() != kTrailer) *s = rsaComplement(terminal->modulus, *s);
  bool ok = s->back() == kTrailer && s->front() == kHeader;
  // With s fixed at 128 bytes, the padding is bytes 1–74, K.IFD bytes 75–106 and the hash bytes
  // 107–126. These slices are valid even when the header or trailer check failed.
  Bytes padding(s->begin() + 1, s->begin() + 1 + kPaddingLength);
  Bytes kIfd(s->begin() + 1 + kPaddingLength, s->begin() + 1 + kPaddingLength + kKeyHalfLength);
  Bytes h(s->end() - 1 - kHashLength, s->end() - 1);
  // The hash covers RND.ICC from this channel's challenge and this card's serial, tying the answer
  // to both.
  ok = ok && sha1({&padding, &kIfd, &rndIcc, &serial_}) == h;
  wipe(*s);
  // Secure messaging starts only on success. In either case the key halves are wiped and the
  // exchange is gone.
  if (ok) card.startSecureMessaging(deriveKeys(exchange->kIcc, kIfd, rndIcc, exchange->rndIfd));
  wipe(kIfd);
  wipe(exchange->kIcc);
  return Reply::status(ok ? sw::kOk : kVerificationFailed);
}

}  // namespace simcard
