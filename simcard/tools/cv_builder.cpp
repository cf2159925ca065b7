/*
 * Builds card-verifiable certificates. encode lays a body's fields out in a fixed order. sign
 * splits the encoded body into the part the ISO 9796-2 signature recovers and the remainder, and
 * wraps each in its own TLV. Certificate::data then joins the two objects, signature first.
 */
#include "simcard/tools/cv_builder.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "simcard/core/keys.h"

namespace cvbuild {
namespace {

constexpr size_t kHashLength = 20;

// The output is sized to 20 bytes before OpenSSL's one-shot digest writes into it.
Bytes sha1(const Bytes& m) {
  Bytes out(kHashLength);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// Computes n − s in place in n, and writes it back zero-padded to s's length only when it is below
// s, giving min(s, n − s).
Bytes smallerOf(const Bytes& s, const Bytes& modulus) {
  BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
  BIGNUM* v = BN_bin2bn(s.data(), int(s.size()), nullptr);
  BN_sub(n, n, v);
  Bytes out = s;
  if (BN_cmp(n, v) < 0) BN_bn2binpad(n, out.data(), int(out.size()));
  BN_free(n);
  BN_free(v);
  return out;
}

}  // namespace

Bytes encode(const Body& b) {
  // The modulus length goes into one byte, so it must be 1 to 255 bytes. For example, a 128-byte
  // modulus is preceded by the byte 80.
  if (b.car.size() != 8 || b.chr.size() != 12 || b.application.size() != 6 || b.effective.size() != 3 ||
      b.expiry.size() != 3 || b.modulus.empty() || b.modulus.size() > 255)
    throw std::invalid_argument("certificate body fields of the wrong size");
  Bytes out{0x41};
  for (const Bytes* part : {&b.car, &b.chr, &b.application}) out.insert(out.end(), part->begin(), part->end());
  out.push_back(b.role);
  out.insert(out.end(), b.effective.begin(), b.effective.end());
  out.insert(out.end(), b.expiry.begin(), b.expiry.end());
  out.push_back(uint8_t(b.modulus.size()));
  out.insert(out.end(), b.modulus.begin(), b.modulus.end());
  out.insert(out.end(), b.exponent.begin(), b.exponent.end());
  return out;
}

Bytes Certificate::data() const {
  Bytes out = signature;
  out.insert(out.end(), remainder.begin(), remainder.end());
  return out;
}

Certificate sign(const Bytes& body, const simcard::Key& issuer) {
  const size_t k = issuer.size();
  // This is the body room left in a k-byte block after the 6A header, the 20-byte hash and the BC
  // trailer. For k = 128 it is 106 bytes, so the block is exactly 128 bytes.
  const size_t recovered = k - kHashLength - 2;
  // Equality is refused too, so the 5F38 remainder always holds at least one byte.
  if (body.size() <= recovered) throw std::invalid_argument("certificate body too short for partial recovery");
  Bytes block{0x6A};
  block.insert(block.end(), body.begin(), body.begin() + long(recovered));
  Bytes h = sha1(body);
  block.insert(block.end(), h.begin(), h.end());
  block.push_back(0xBC);
  auto s = issuer.rsaRaw(block);
  if (!s) throw std::runtime_error("RSA signing failed");
  Certificate c;
  simcard::appendTlv(c.signature, 0x5F37, smallerOf(*s, issuer.modulus()));
  simcard::appendTlv(c.remainder, 0x5F38, Bytes(body.begin() + long(recovered), body.end()));
  return c;
}

}  // namespace cvbuild
