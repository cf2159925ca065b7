/*
 * Checks card-verifiable certificates and returns the RSA key they certify. certificateParts
 * splits the command data into signature, public-key remainder and optional CAR. rsaPublic
 * recovers the signed block, using rsaComplement when the signer sent n − s, and the SHA-1 hash
 * over the recovered body plus remainder must match. The body's fields are then checked one by
 * one. The error output is set to the status word matching the current stage, and it becomes 0
 * only on success.
 */
#include "simcard/core/cv_certificate.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "simcard/core/apdu.h"
#include "simcard/core/keys.h"

namespace simcard {
namespace {

// A signature that does not hold yields 6300, while malformed data yields the wrong-data status.
constexpr uint16_t kVerificationFailed = 0x6300;
constexpr uint8_t kHeader = 0x6A, kTrailer = 0xBC;
constexpr size_t kHashLength = 20;
// CPI, CAR, CHR, CHA, two dates, modulus length.
constexpr size_t kCarAt = 1, kChrAt = 9, kChaAt = 21, kDatesAt = 28, kModulusLengthAt = 34, kFixedPart = 35;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

Bytes sha1(const Bytes& m) {
  Bytes out(kHashLength);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// Checks only that each nibble is a decimal digit, not that the month or day is in range.
bool bcdDate(const uint8_t* d) {
  for (int i = 0; i < 3; ++i)
    if ((d[i] >> 4) > 9 || (d[i] & 0x0F) > 9) return false;
  return true;
}

// The elements of the command data, with or without the 7F21 wrapper.
bool certificateParts(const Bytes& data, Bytes* signature, Bytes* remainder, Bytes* car) {
  auto items = parseTlvs(data);
  // A single 7F21 element is unwrapped, and its contents are parsed instead.
  if (items && items->size() == 1 && (*items)[0].tag == 0x7F21) items = parseTlvs((*items)[0].value);
  if (!items || items->size() < 2 || items->size() > 3) return false;
  if ((*items)[0].tag != 0x5F37 || (*items)[1].tag != 0x5F38) return false;
  if (items->size() == 3 && (*items)[2].tag != 0x42) return false;
  *signature = (*items)[0].value;
  *remainder = (*items)[1].value;
  if (items->size() == 3) *car = (*items)[2].value;
  return true;
}

}  // namespace

std::optional<Bytes> rsaPublic(const CvPublicKey& key, const Bytes& x) {
  Bn n = bn(key.modulus), e = bn(key.exponent), v = bn(x), r(BN_new());
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // Rejects a zero modulus and any x not below n, as well as allocation or arithmetic failures.
  if (!n || !e || !v || !r || !ctx || BN_is_zero(n.get()) || BN_cmp(v.get(), n.get()) >= 0 ||
      !BN_mod_exp(r.get(), v.get(), e.get(), n.get(), ctx.get()))
    return std::nullopt;
  Bytes out(key.modulus.size());
  // The result is left-padded with zeros to the modulus width.
  BN_bn2binpad(r.get(), out.data(), int(out.size()));
  return out;
}

Bytes rsaComplement(const Bytes& modulus, const Bytes& x) {
  Bn n = bn(modulus), v = bn(x), r(BN_new());
  Bytes out(modulus.size());
  // If x exceeds the modulus, or a step fails, the result stays all zero bytes.
  if (n && v && r && BN_sub(r.get(), n.get(), v.get()) && !BN_is_negative(r.get()))
    BN_bn2binpad(r.get(), out.data(), int(out.size()));
  return out;
}

std::optional<CvPublicKey> verifyCvCertificate(const Bytes& data, const CvPublicKey& issuer,
                                               const Bytes& application, uint16_t* error) {
  *error = sw::kWrongData;
  Bytes signature, remainder, car;
  if (!certificateParts(data, &signature, &remainder, &car)) return std::nullopt;
  const size_t k = issuer.modulus.size();
  // The modulus must hold at least the hash, header, trailer and fixed part: 20 + 2 + 35 = 57
  // bytes.
  if (signature.size() != k || k < kHashLength + 2 + kFixedPart) return std::nullopt;

  // Recover the block; the signer may have sent n − s instead of s.
  *error = kVerificationFailed;
  auto block = rsaPublic(issuer, signature);
  if (!block) return std::nullopt;
  // The complement is tried only when the recovered block does not already end in BC.
  if (block->back() != kTrailer) *block = rsaComplement(issuer.modulus, *block);
  if (block->back() != kTrailer || block->front() != kHeader) return std::nullopt;
  // M1 lies between the header byte and the hash, and M2 is appended to it to form the whole body.
  Bytes body(block->begin() + 1, block->end() - 1 - long(kHashLength));
  body.insert(body.end(), remainder.begin(), remainder.end());
  if (sha1(body) != Bytes(block->end() - 1 - long(kHashLength), block->end() - 1)) return std::nullopt;

  // The signature holds; now the body must make sense.
  *error = sw::kWrongData;
  if (body.size() < kFixedPart || body[0] != cvc::kProfileIdentifier) return std::nullopt;
  Bytes bodyCar(body.begin() + kCarAt, body.begin() + kChrAt);
  // The signed CAR must name the issuer, and an explicit 42 CAR, if sent, must agree with it.
  if (bodyCar != issuer.name || (!car.empty() && car != bodyCar)) return std::nullopt;
  CvPublicKey key;
  // The certified key's name is the last 8 bytes of CHR, that is body bytes 13 to 20.
  key.name.assign(body.begin() + kChaAt - cvc::kNameLength, body.begin() + kChaAt);
  if (Bytes(body.begin() + kChaAt, body.begin() + kChaAt + 6) != application) return std::nullopt;
  key.role = body[kChaAt + 6];
  if (key.role != cvc::kRoleCa && key.role != cvc::kRoleTerminal) return std::nullopt;
  const uint8_t* dates = &body[kDatesAt];
  // Packed BCD YYMMDD compares correctly byte by byte, so expiry must not fall before the
  // effective date; equal dates pass.
  if (!bcdDate(dates) || !bcdDate(dates + 3) || std::lexicographical_compare(dates + 3, dates + 6, dates, dates + 3))
    return std::nullopt;
  size_t modulusLength = body[kModulusLengthAt];
  // What follows the modulus is the exponent and must be 1 to 4 bytes; a 64-byte modulus needs a
  // body of 100 to 103 bytes.
  if (modulusLength < 64 || body.size() < kFixedPart + modulusLength + 1 ||
      body.size() > kFixedPart + modulusLength + 4)
    return std::nullopt;
  key.modulus.assign(body.begin() + kFixedPart, body.begin() + long(kFixedPart + modulusLength));
  key.exponent.assign(body.begin() + long(kFixedPart + modulusLength), body.end());
  // The modulus must use its full length (top bit set) and be odd.
  if (!(key.modulus.front() & 0x80) || !(key.modulus.back() & 1)) return std::nullopt;
  Bn e = bn(key.exponent);
  if (!e || !BN_is_odd(e.get()) || BN_is_one(e.get())) return std::nullopt;
  *error = 0;
  return key;
}

}  // namespace simcard
