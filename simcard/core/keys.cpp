/*
 * Wraps OpenSSL keys for the card and finds the key a command names. Key owns one EVP_PKEY and
 * fixes its kind and byte size when built. It answers raw RSA, ECDSA as fixed-width r||s and ECDH
 * as the shared secret, each giving nothing on unusable input. sharedKey keeps generated keys in a
 * locked per-process map and stores them as PEM through cachedText. KeyStore maps a DF's address
 * and a reference to a profile key. findKey checks the store first, then scans the DF's record EFs
 * for an imported key's descriptor and rebuilds that key with rsaFromCrt, and last falls back to
 * the MF.
 */
#include "simcard/core/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>
#include <stdexcept>

#include "simcard/core/cache.h"
#include "simcard/core/card.h"

namespace simcard {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each pointer type below is released
// by the library's own call; BN_clear_free also wipes the number before freeing it.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Reads the bytes as an unsigned big-endian number; an empty input gives zero, which rsaFromCrt
// refuses for p, q and e.
BnPtr bn(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

// With width 0 the output is as long as the number's minimal encoding; otherwise it is left-padded
// with zeros to that width, e.g. a 31-byte r at width 32 gains one leading 00.
Bytes bnBytes(const BIGNUM* n, size_t width = 0) {
  Bytes out(width ? width : size_t(BN_num_bytes(n)));
  BN_bn2binpad(n, out.data(), int(out.size()));
  return out;
}

// Empty when the key has no such parameter, e.g. the modulus of an EC key.
Bytes bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* n = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &n)) return {};
  Bytes out = bnBytes(n);
  BN_free(n);
  return out;
}

// The first call for a name produces the key and later calls return the same shared object. The
// lock is held across generation, so concurrent first calls wait for each other. cachedText gets
// make's PEM as the way to produce the text and a check that the text parses. The key is always
// rebuilt from that text, so a fresh key and a cached one take the same path.
std::shared_ptr<Key> sharedKey(const std::string& name, const std::function<std::shared_ptr<Key>()>& make) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Key>> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  std::string pem = cachedText(
      name + ".pem", [&] { return make()->privatePem(); },
      [](const std::string& text) { return Key::fromPem(text) != nullptr; });
  std::shared_ptr<Key> key = Key::fromPem(pem);
  if (!key) throw std::runtime_error("unusable key " + name);
  made[name] = key;
  return key;
}

}  // namespace

// Any key that is not RSA counts as EC. Bits round up to bytes: 2048 gives 256 and 521 gives 66.
Key::Key(EVP_PKEY* pkey) : pkey_(pkey) {
  kind_ = EVP_PKEY_is_a(pkey, "RSA") ? KeyKind::Rsa : KeyKind::Ec;
  size_ = size_t(EVP_PKEY_get_bits(pkey) + 7) / 8;
}

// pkey_ is owned from construction, and copying is deleted, so it is freed exactly once.
Key::~Key() { EVP_PKEY_free(pkey_); }

// A failed generation throws here, while fromPem answers null.
std::shared_ptr<Key> Key::generateRsa(int bits) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
  if (!k) throw std::runtime_error("RSA key generation failed");
  return std::shared_ptr<Key>(new Key(k));
}

std::shared_ptr<Key> Key::generateEc(const std::string& curve) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
  if (!k) throw std::runtime_error("EC key generation failed for " + curve);
  return std::shared_ptr<Key>(new Key(k));
}

// Reads only private keys; a PEM that holds just a public key gives null.
std::shared_ptr<Key> Key::fromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return nullptr;
  return std::shared_ptr<Key>(new Key(k));
}

// Worked example: p=11, q=3, e=3 gives n=33, phi=20 and d=7 (3*7=21, which is 1 mod 20). Then dp
// must be 7 mod 10 = 7, dq must be 7 mod 2 = 1, and qinv must be 4 (4*3=12, which is 1 mod 11). d
// is taken modulo (p-1)(q-1), so the checks compare its residues with dp and dq rather than a d
// from elsewhere.
std::shared_ptr<Key> Key::rsaFromCrt(const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq,
                                     const Bytes& qinv, const Bytes& e) {
  BnPtr P = bn(p), Q = bn(q), DP = bn(dp), DQ = bn(dq), QINV = bn(qinv), E = bn(e);
  BnPtr N(BN_new()), D(BN_new()), P1(BN_new()), Q1(BN_new()), PHI(BN_new()), T(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  // A zero e has no inverse, and a zero prime would give a negative p-1, so both are refused
  // before any arithmetic.
  if (BN_is_zero(P.get()) || BN_is_zero(Q.get()) || BN_is_zero(E.get())) return nullptr;
  if (!BN_mul(N.get(), P.get(), Q.get(), ctx.get()) || !BN_sub(P1.get(), P.get(), BN_value_one()) ||
      !BN_sub(Q1.get(), Q.get(), BN_value_one()) || !BN_mul(PHI.get(), P1.get(), Q1.get(), ctx.get()) ||
      !BN_mod_inverse(D.get(), E.get(), PHI.get(), ctx.get()))
    return nullptr;
  // The card keeps no modulus or private exponent: both follow from the parts, which must agree.
  if (!BN_mod(T.get(), D.get(), P1.get(), ctx.get()) || BN_cmp(T.get(), DP.get()) != 0) return nullptr;
  if (!BN_mod(T.get(), D.get(), Q1.get(), ctx.get()) || BN_cmp(T.get(), DQ.get()) != 0) return nullptr;
  if (!BN_mod_mul(T.get(), QINV.get(), Q.get(), P.get(), ctx.get()) || !BN_is_one(T.get())) return nullptr;

  // The pushes are not checked one by one; a failure shows up as null params, which is tested
  // below.
  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, N.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, E.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, D.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, P.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, Q.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, DP.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, DQ.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, QINV.get());
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctxk(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  // EVP_PKEY_KEYPAIR imports the public and private parts together, so the result can both
  // decipher and give its public half.
  if (!params || !ctxk || EVP_PKEY_fromdata_init(ctxk.get()) <= 0 ||
      EVP_PKEY_fromdata(ctxk.get(), &k, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return nullptr;
  return std::shared_ptr<Key>(new Key(k));
}

// Empty for a key with no group name, such as an RSA key.
std::string Key::curve() const {
  char name[80] = {0};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(pkey_, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) return {};
  return std::string(name, len);
}

// Written without a cipher, so fromPem reads it back with no passphrase; this is the text
// sharedKey stores.
std::string Key::privatePem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), pkey_, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

// The first call only measures and the second writes, advancing p; if measuring fails the result
// is empty.
Bytes Key::publicKeyDer() const {
  int n = i2d_PUBKEY(pkey_, nullptr);
  Bytes out(size_t(n > 0 ? n : 0));
  unsigned char* p = out.data();
  i2d_PUBKEY(pkey_, &p);
  return out;
}

Bytes Key::modulus() const { return bnParam(pkey_, OSSL_PKEY_PARAM_RSA_N); }
Bytes Key::publicExponent() const { return bnParam(pkey_, OSSL_PKEY_PARAM_RSA_E); }
Bytes Key::privateExponent() const { return bnParam(pkey_, OSSL_PKEY_PARAM_RSA_D); }

// Asks for the length with a null buffer, then fills a buffer of that length; empty on failure.
Bytes Key::publicPoint() const {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
  Bytes out(len);
  if (!EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len))
    return {};
  return out;
}

// Each part is left-padded to half the modulus: for a 2048-bit key size_ is 256, so each part is
// 128 bytes even with leading zeros. A part the key lacks comes back empty.
RsaCrt Key::rsaCrt() const {
  auto part = [this](const char* name) {
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey_, name, &n)) return Bytes{};
    BnPtr owned(n);
    return bnBytes(n, size_ / 2);
  };
  return RsaCrt{part(OSSL_PKEY_PARAM_RSA_FACTOR1), part(OSSL_PKEY_PARAM_RSA_FACTOR2),
                part(OSSL_PKEY_PARAM_RSA_EXPONENT1), part(OSSL_PKEY_PARAM_RSA_EXPONENT2),
                part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// The block must be exactly as wide as the modulus, e.g. 256 bytes for 2048 bits; EC keys are
// refused.
std::optional<Bytes> Key::rsaRaw(const Bytes& block) const {
  if (kind_ != KeyKind::Rsa || block.size() != size_) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  Bytes out(size_);
  size_t outLen = out.size();
  // Raw decryption is the private-key operation itself; OpenSSL refuses a block >= n.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, block.data(), block.size()) <= 0)
    return std::nullopt;
  // Keep the full width: a result with leading zero bytes is still one block.
  if (outLen < size_) out.insert(out.begin(), size_ - outLen, 0), out.resize(size_);
  return out;
}

// The digest is signed as given, without hashing; only emptiness is checked. The first sign call
// gives the largest DER length and the second gives the real one. For P-256 the answer is 32 bytes
// of r followed by 32 of s.
std::optional<Bytes> Key::ecdsaSign(const Bytes& digest) const {
  if (kind_ != KeyKind::Ec || digest.empty()) return std::nullopt;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  size_t derLen = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLen, digest.data(), digest.size()) <= 0)
    return std::nullopt;
  Bytes der(derLen);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derLen, digest.data(), digest.size()) <= 0) return std::nullopt;
  const unsigned char* p = der.data();
  // Only derLen bytes are decoded, since the real signature may be shorter than the buffer.
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(derLen)));
  if (!sig) return std::nullopt;
  // size_ is the width of the group order, so r and s always fit it.
  Bytes rs = bnBytes(ECDSA_SIG_get0_r(sig.get()), size_);
  Bytes s = bnBytes(ECDSA_SIG_get0_s(sig.get()), size_);
  rs.insert(rs.end(), s.begin(), s.end());
  return rs;
}

// Undoes ecdsaSign's layout: splits rs into two halves of size_ and re-encodes them as DER for
// EVP_PKEY_verify. Any malformed input answers false, never an error.
bool Key::ecdsaVerify(const Bytes& digest, const Bytes& rs) const {
  if (kind_ != KeyKind::Ec || digest.empty() || rs.size() != 2 * size_) return false;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs.data(), int(size_), nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + size_, int(size_), nullptr);
  // On success ECDSA_SIG_set0 takes r and s, and sig frees them; on failure they stay with the
  // caller, hence the frees.
  if (!ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // With *der null, i2d allocates the buffer, and OPENSSL_free releases it on every path after.
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  bool ok = derLen > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
            EVP_PKEY_verify(ctx.get(), der, size_t(derLen), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// The peer point is imported as a public key on this key's own curve, as an encoded octet string
// like publicPoint's 04 || X || Y. The answer is the raw ECDH secret, the shared x-coordinate.
std::optional<Bytes> Key::ecdhX(const Bytes& point) const {
  if (kind_ != KeyKind::Ec) return std::nullopt;
  std::string group = curve();
  // Length 0 lets OpenSSL measure the name itself. OSSL_PARAM holds non-const pointers, hence the
  // const_cast; fromdata only reads the point.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  CtxPtr make(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!make || EVP_PKEY_fromdata_init(make.get()) <= 0 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    return std::nullopt;
  PkeyPtr peer(raw);
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  size_t len = 0;
  // set_peer checks that the point lies on the curve.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
    return std::nullopt;
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

// Generation runs only when neither the per-process map nor the cache has the name.
std::shared_ptr<Key> sharedRsaKey(const std::string& name, int bits) {
  return sharedKey(name, [bits] { return Key::generateRsa(bits); });
}

std::shared_ptr<Key> sharedEcKey(const std::string& name, const std::string& curve) {
  return sharedKey(name, [curve] { return Key::generateEc(curve); });
}

// ---- key store ----

void KeyStore::add(const File& df, uint8_t ref, CardKey key) { keys_[{&df, ref}] = std::move(key); }

// Entries are keyed by the DF object's address, so a different File with the same FID finds
// nothing.
const CardKey* KeyStore::find(const File& df, uint8_t ref) const {
  auto it = keys_.find({&df, ref});
  return it == keys_.end() ? nullptr : &it->second;
}

// Drops every reference held under this DF; erase returns the next iterator, so the loop stays
// valid.
void KeyStore::forget(const File& df) {
  for (auto it = keys_.begin(); it != keys_.end();) it = it->first.first == &df ? keys_.erase(it) : std::next(it);
}

// ---- templates ----

std::optional<std::vector<Tlv>> parseTlvs(const uint8_t* d, size_t n) {
  // Parses one level only; nested templates stay as values to parse again. A first byte whose low
  // five bits are all set takes one more tag byte, e.g. 7F 49 becomes 0x7F49.
  std::vector<Tlv> out;
  size_t i = 0;
  while (i < n) {
    Tlv t;
    t.tag = d[i++];
    if ((t.tag & 0x1F) == 0x1F) {
      if (i >= n) return std::nullopt;
      t.tag = t.tag << 8 | d[i++];
    }
    if (i >= n) return std::nullopt;
    // 81 and 82 take one or two following length bytes, e.g. 82 01 00 gives 256; longer forms are
    // refused.
    size_t len = d[i++];
    if (len == 0x81 || len == 0x82) {
      size_t k = len - 0x80;
      // Comparing against the remainder n - i rather than adding to i cannot overflow, since i
      // never exceeds n here.
      if (n - i < k) return std::nullopt;
      len = 0;
      for (size_t j = 0; j < k; ++j) len = len << 8 | d[i++];
    } else if (len > 0x80) {
      return std::nullopt;
    }
    if (n - i < len) return std::nullopt;
    t.value.assign(d + i, d + i + len);
    i += len;
    out.push_back(std::move(t));
  }
  // Empty input gives an empty vector, not nothing.
  return out;
}

namespace {

// The PIN is the one-byte 83 inside A4; without it the whole attribute set fails.
std::optional<uint8_t> pinOfTemplate(const Bytes& a4) {
  auto inner = parseTlvs(a4);
  if (!inner) return std::nullopt;
  for (const Tlv& t : *inner)
    if (t.tag == 0x83 && t.value.size() == 1) return t.value[0];
  return std::nullopt;
}

}  // namespace

// Example: 84 01 2A 84 01 2B A4 03 83 01 81 gives INS 2A and 2B the condition PIN 81. A later
// group overwrites an earlier one for the same INS. An unknown tag, a condition with no modes
// before it, or modes left without a condition makes the whole set fail.
std::optional<std::map<uint8_t, Condition>> parseAccessModes(const Bytes& attributes) {
  auto items = parseTlvs(attributes);
  if (!items) return std::nullopt;
  std::map<uint8_t, Condition> out;
  std::vector<uint8_t> modes;
  for (const Tlv& t : *items) {
    if (t.tag == 0x84) {
      if (t.value.size() != 1) return std::nullopt;
      modes.push_back(t.value[0]);
      continue;
    }
    Condition c;
    if (t.tag == 0x90 && t.value.empty()) {
      c = Condition::always();
    } else if (t.tag == 0x97 && t.value.empty()) {
      c = Condition::never();
    } else if (t.tag == 0xA4) {
      auto ref = pinOfTemplate(t.value);
      if (!ref) return std::nullopt;
      c = Condition::pin(*ref);
    } else if (t.tag == 0xA0) {
      // Every element of A0 must be an A4 naming a PIN, otherwise the whole set fails.
      auto alternatives = parseTlvs(t.value);
      if (!alternatives) return std::nullopt;
      std::vector<uint8_t> refs;
      for (const Tlv& a : *alternatives) {
        auto ref = a.tag == 0xA4 ? pinOfTemplate(a.value) : std::nullopt;
        if (!ref) return std::nullopt;
        refs.push_back(*ref);
      }
      c = Condition::anyPin(refs);
    } else {
      return std::nullopt;
    }
    if (modes.empty()) return std::nullopt;  // a condition must follow its access modes
    for (uint8_t ins : modes) out[ins] = c;
    modes.clear();
  }
  if (!modes.empty()) return std::nullopt;
  return out;
}

// ---- imported keys ----

namespace {

// Answers the first match only.
const Tlv* findTag(const std::vector<Tlv>& v, unsigned tag) {
  for (const Tlv& t : v)
    if (t.tag == tag) return &t;
  return nullptr;
}

// The component list 94: two leading bytes, then per component 81 len 60 fid-hi fid-lo record.
// The parts in list order: prime2, prime1, coefficient, exponent2, exponent1, public exponent.
std::optional<CardKey> keyFromDescriptor(File& df, const std::vector<Tlv>& record) {
  // The record's A0 holds 83 ref, the 94 component list and the optional A1 use rules; the B6 and
  // B8 siblings say what the key may do.
  const Tlv* a0 = findTag(record, 0xA0);
  auto body = a0 ? parseTlvs(a0->value) : std::nullopt;
  if (!body) return std::nullopt;
  const Tlv* list = findTag(*body, 0x94);
  // 2 + 6 * 6 = 38 bytes: two leading bytes and six entries of six bytes.
  if (!list || list->value.size() != 2 + 6 * 6) return std::nullopt;
  Bytes parts[6];
  for (int i = 0; i < 6; ++i) {
    const uint8_t* c = &list->value[2 + 6 * i];
    if (c[0] != 0x81 || c[2] != 0x60) return std::nullopt;
    File* ef = df.child(uint16_t(c[3] << 8 | c[4]));
    // Record numbers count from 1, so 0 or one past the end is refused; the length byte must match
    // the record's real size.
    if (!ef || !ef->isRecordEf() || c[5] == 0 || c[5] > ef->records.size()) return std::nullopt;
    parts[i] = ef->records[c[5] - 1];
    if (parts[i].size() != c[1]) return std::nullopt;
  }
  CardKey k;
  // Maps list order to arguments: p is prime1 (parts[1]), q is prime2 (parts[0]), dp is parts[4],
  // dq is parts[3], qinv is parts[2] and e is parts[5].
  k.key = Key::rsaFromCrt(parts[1], parts[0], parts[4], parts[3], parts[2], parts[5]);
  if (!k.key) return std::nullopt;
  // Without an A1 {AB ..} rule for INS 2A the key stays unusable.
  k.use = Condition::never();
  if (const Tlv* a1 = findTag(*body, 0xA1)) {
    auto inner = parseTlvs(a1->value);
    const Tlv* ab = inner ? findTag(*inner, 0xAB) : nullptr;
    auto modes = ab ? parseAccessModes(ab->value) : std::nullopt;
    if (modes && modes->count(0x2A)) k.use = modes->at(0x2A);
  }
  // B8 and B6 being present or absent replaces the CardKey defaults of true.
  k.decipher = findTag(record, 0xB8) != nullptr;
  k.sign = findTag(record, 0xB6) != nullptr;
  return k;
}

}  // namespace

// Profile keys come first, so one hides a descriptor with the same reference. A descriptor that
// fails to rebuild does not end the search; later records are still tried.
std::optional<CardKey> findKey(Card& card, File& df, uint8_t ref) {
  if (const CardKey* k = card.keys().find(df, ref)) return *k;
  for (const auto& ef : df.children()) {
    if (!ef->isRecordEf()) continue;
    for (const Bytes& rec : ef->records) {
      if (rec.size() < 5 || rec[0] != 0xA0) continue;
      auto tlvs = parseTlvs(rec);
      if (!tlvs) continue;
      // front() is safe because the record starts with A0 and parsed, so the vector is not empty.
      auto body = parseTlvs(tlvs->front().value);
      const Tlv* id = body ? findTag(*body, 0x83) : nullptr;
      // The identifier must be exactly the single byte ref.
      if (!id || id->value != Bytes{ref}) continue;
      if (auto k = keyFromDescriptor(df, *tlvs)) return k;
    }
  }
  // Only references with bit 7 clear fall back, and only to the MF's profile keys, not to
  // descriptors there; e.g. 01 missing in the DF is looked up in the MF, while 81 is not.
  if (!(ref & 0x80) && &df != &card.mf())
    if (const CardKey* k = card.keys().find(card.mf(), ref)) return *k;
  return std::nullopt;
}

}  // namespace simcard
