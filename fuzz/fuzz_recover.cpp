// The public-key payload readers: SmartCard_ISO::SignatureEncryption (the PKCS #1 type-1 block
// and the DigestInfo in it) and the PSS, PKCS #1 and ECDSA verifiers. With exponent 1 and a
// modulus of FF bytes as long as the signature, the signature is its own block, so the input
// shapes the payload directly.
//   byte 0: the function (low two bits) and its mechanism or curve (the rest)
//   byte 1: bits 0-1 the exponent (1, 3, 65537, or a field), bit 2 the modulus from a field,
//           bit 3 the generator as the EC point; bits 4-7 with byte 2 the salt length of PSS
//   then fields of a two-byte big-endian length and that many bytes: the signature, the
//   modulus or point coordinates as chosen, the exponent when chosen; the rest is the message.
#include <cryptopp/asn.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/ecp.h>
#include <cryptopp/oids.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An 8192-bit modulus; longer numbers only make an execution slow.
constexpr std::size_t kLongestField = 1024;
// Exponents of card keys are short; a long one makes the public operation as slow as a private one.
constexpr std::size_t kLongestExponent = 8;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  unsigned byte() { return at_ < end_ ? *at_++ : 0; }
  // At most `limit` bytes are kept; the rest of a longer field is skipped.
  Bytes field(std::size_t limit = kLongestField) {
    std::size_t n = byte() << 8;
    n |= byte();
    if (n > std::size_t(end_ - at_)) n = std::size_t(end_ - at_);
    const std::size_t skipped = n > limit ? n - limit : 0;
    n -= skipped;
    Bytes out(at_, at_ + n);
    at_ += n + skipped;
    return out;
  }
  Bytes rest() {
    Bytes out(at_, end_);
    at_ = end_;
    return out;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "signature payload: %s\n", what);
  std::abort();
}

const CK_MECHANISM_TYPE kPkcs1Mechanisms[] = {CKM_SHA1_RSA_PKCS,   CKM_RIPEMD160_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                              CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,    CKM_RSA_PKCS};
const CK_MECHANISM_TYPE kHashes[] = {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_MD5};
const CK_RSA_PKCS_MGF_TYPE kMgfs[] = {CKG_MGF1_SHA1,   CKG_MGF1_SHA224, CKG_MGF1_SHA256,
                                      CKG_MGF1_SHA384, CKG_MGF1_SHA512, 0};

CryptoPP::OID curveOf(unsigned index) {
  switch (index % 6) {
    case 0:
      return CryptoPP::ASN1::secp256r1();
    case 1:
      return CryptoPP::ASN1::secp384r1();
    case 2:
      return CryptoPP::ASN1::brainpoolP224r1();
    case 3:
      return CryptoPP::ASN1::brainpoolP256r1();
    case 4:
      return CryptoPP::ASN1::brainpoolP384r1();
    default:
      return CryptoPP::ASN1::brainpoolP512r1();
  }
}

struct RsaKey {
  Bytes modulus;
  Bytes exponent;
};

RsaKey keyFor(unsigned choice, const Bytes& signature, Input& in) {
  RsaKey key;
  key.modulus = (choice & 4) != 0 ? in.field() : Bytes(signature.size(), 0xFF);
  switch (choice & 3) {
    case 0:
      key.exponent = {0x01};
      break;
    case 1:
      key.exponent = {0x03};
      break;
    case 2:
      key.exponent = {0x01, 0x00, 0x01};
      break;
    default:
      key.exponent = in.field(kLongestExponent);
      break;
  }
  return key;
}

void signatureEncryption(const Bytes& signature, const RsaKey& key) {
  // Exactly the modulus length, the most the payload may take.
  Bytes out(key.modulus.size());
  unsigned long outLen = 0, mechanism = 0;
  const long rv =
      SmartCard_ISO::SignatureEncryption(signature.data(), signature.size(), key.modulus.data(), key.modulus.size(),
                                         key.exponent.data(), key.exponent.size(), out.data(), &outLen, &mechanism);
  if (rv == 0) {
    require(outLen <= key.modulus.size(), "a payload longer than the modulus");
    require(mechanism != 0, "a payload without its mechanism");
  } else {
    require(outLen == 0 && mechanism == 0, "a refused payload left a length or a mechanism behind");
  }
}

void verifyEcdsa(unsigned selector, unsigned choice, Input& in) {
  const CryptoPP::OID curve = curveOf(selector >> 1);
  Bytes x, y;
  if ((choice & 8) != 0) {
    CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP> group(curve);
    const CryptoPP::ECP::Point& g = group.GetSubgroupGenerator();
    x.resize(g.x.MinEncodedSize());
    y.resize(g.y.MinEncodedSize());
    g.x.Encode(x.data(), x.size());
    g.y.Encode(y.data(), y.size());
  } else {
    x = in.field();
    y = in.field();
  }
  const Bytes signature = in.field();
  const Bytes message = in.rest();
  SmartCard_ISO::verifyECDSA(message.data(), message.size(), signature.data(), signature.size(), x.data(), x.size(),
                             y.data(), y.size(), (selector & 1) != 0 ? CKM_ECDSA_SHA1 : CKM_ECDSA, curve);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const unsigned function = in.byte();
  const unsigned choice = in.byte();
  const unsigned saltLow = in.byte();
  const unsigned selector = function >> 2;
  if ((function & 3) == 3) {
    verifyEcdsa(selector, choice, in);
    return 0;
  }
  const Bytes signature = in.field();
  const RsaKey key = keyFor(choice, signature, in);
  const Bytes message = in.rest();
  switch (function & 3) {
    case 0:
      signatureEncryption(signature, key);
      break;
    case 1:
      SmartCard_ISO::verifyPSS(message.data(), message.size(), signature.data(), signature.size(), key.modulus.data(),
                               key.modulus.size(), key.exponent.data(), key.exponent.size(), kHashes[selector % 6],
                               kMgfs[(selector / 6) % 6], (choice >> 4) << 8 | saltLow);
      break;
    default:
      SmartCard_ISO::verifyRSASS(message.data(), message.size(), signature.data(), signature.size(), key.modulus.data(),
                                 key.modulus.size(), key.exponent.data(), key.exponent.size(),
                                 kPkcs1Mechanisms[selector % 6]);
      break;
  }
  return 0;
}
