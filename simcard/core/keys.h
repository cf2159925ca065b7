// The card's private keys and what it does with them, with OpenSSL doing the arithmetic:
// raw RSA, ECDSA answering r||s, ECDH answering the x-coordinate. Keys come from profiles
// (by DF and key reference) or from an RSA key imported into a DF's key directory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simcard/core/filesystem.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace simcard {

class Card;

enum class KeyKind { Rsa, Ec };

// The private parts of an RSA key in CRT form, each as wide as half the modulus.
struct RsaCrt {
  Bytes p, q, dp, dq, qinv;
};

class Key {
 public:
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  static std::shared_ptr<Key> generateRsa(int bits);
  // An OpenSSL curve name: prime256v1, brainpoolP256r1, ...
  static std::shared_ptr<Key> generateEc(const std::string& curve);
  static std::shared_ptr<Key> fromPem(const std::string& pem);
  // Null unless the parts form one consistent RSA key (qinv = q^-1 mod p).
  static std::shared_ptr<Key> rsaFromCrt(const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq,
                                         const Bytes& qinv, const Bytes& e);

  KeyKind kind() const { return kind_; }
  // RSA: modulus bytes. EC: bytes of the group order (one half of r||s).
  size_t size() const { return size_; }
  std::string curve() const;  // EC only
  std::string privatePem() const;
  Bytes publicKeyDer() const;  // SubjectPublicKeyInfo
  Bytes modulus() const;
  Bytes publicExponent() const;
  Bytes privateExponent() const;  // RSA only; for tools that hand a key on
  Bytes publicPoint() const;  // 04 || X || Y
  RsaCrt rsaCrt() const;      // RSA only
  EVP_PKEY* pkey() const { return pkey_; }

  // Each answers nothing when the input is not acceptable.
  std::optional<Bytes> rsaRaw(const Bytes& block) const;  // block^d mod n; block of size() bytes, < n
  std::optional<Bytes> ecdsaSign(const Bytes& digest) const;
  std::optional<Bytes> ecdhX(const Bytes& point) const;
  bool ecdsaVerify(const Bytes& digest, const Bytes& rs) const;

 private:
  explicit Key(EVP_PKEY* pkey);
  EVP_PKEY* pkey_;
  KeyKind kind_;
  size_t size_;
};

// Keys made once per process and, where a cache directory exists (SIMCARD_KEY_CACHE, or the
// build tree's), once per build: RSA generation is too slow to repeat for every card.
std::shared_ptr<Key> sharedRsaKey(const std::string& name, int bits);
std::shared_ptr<Key> sharedEcKey(const std::string& name, const std::string& curve);

// A key as the card uses it.
struct CardKey {
  std::shared_ptr<Key> key;
  Condition use = Condition::always();  // before PSO may use it
  bool sign = true;                     // PSO COMPUTE DIGITAL SIGNATURE
  bool decipher = true;                 // PSO DECIPHER (RSA block or ECDH)
  bool internalAuthenticate = false;    // the card's own key of device authentication
  bool needsSecureMessaging = false;    // PSO only in a protected command
};

class KeyStore {
 public:
  void add(const File& df, uint8_t ref, CardKey key);
  const CardKey* find(const File& df, uint8_t ref) const;
  void forget(const File& df);

 private:
  std::map<std::pair<const File*, uint8_t>, CardKey> keys_;
};

// A profile key of the DF, or an RSA key whose descriptor record (83 01 ref) stands in one of
// the DF's record EFs, built from the records of its key EF. A reference with bit 7 clear that
// the DF lacks is looked for in the MF, as global PINs are.
std::optional<CardKey> findKey(Card& card, File& df, uint8_t ref);

// BER-TLV as the card's templates use it: tags of one or two bytes, lengths up to 82 xx xx.
struct Tlv {
  unsigned tag = 0;
  Bytes value;
};
std::optional<std::vector<Tlv>> parseTlvs(const uint8_t* data, size_t length);
inline std::optional<std::vector<Tlv>> parseTlvs(const Bytes& b) { return parseTlvs(b.data(), b.size()); }

// Expanded-format security attributes: access-mode objects 84 01 INS, each group closed by its
// condition (90 00 always, 97 00 never, A4 {.. 83 01 ref} a PIN, A0 {A4 ..} any of several).
std::optional<std::map<uint8_t, Condition>> parseAccessModes(const Bytes& attributes);

}  // namespace simcard

namespace simcard {

// ---- Profile content (profile_keys.cpp) ----

// The curves of the card's named-curve table by curve id, with their OpenSSL names.
struct NamedCurve {
  uint8_t id;
  const char* name;
};
const std::vector<NamedCurve>& namedCurves();

// The challenge-response key the profiles install (24 bytes, triple DES).
extern const Bytes kChallengeResponseKey;

// Morvel DF: RSA keys 80 (2048, signature), 81 and 82 (2048), 83 (1024), the last three also
// for deciphering, each usable after the user PIN; public keys in record EFs 4531, 45B1,
// 4571 and 45B2 (modulus, exponent).
void addMorvelKeys(Card& card, uint8_t userPin);
// MF: EF 4352 with the challenge-response key in record 1, writable after EXTERNAL
// AUTHENTICATE with it (key reference 1). The proven key also lets RESET RETRY COUNTER set a
// new value for the user PIN without the PUK.
void addChallengeResponseKey(Card& card, uint8_t userPin);
// One key per named curve in `df`, key reference 0x80 + curve id - 10 (81 .. 87), for
// signature, ECDH and on-card verification.
void addCurveKeys(Card& card, File& df, uint8_t userPin);

}  // namespace simcard
