// Public-key operations that need no card: RSA PKCS #1 v1.5 encryption, verification of
// RSASSA-PKCS1-v1_5, RSASSA-PSS and ECDSA signatures, and the raw RSA recovery of a signature
// block. All of it is Crypto++ over the public key the slot holds.
#include <cryptopp/eccrypto.h>
#include <cryptopp/ecp.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/hashByName.h"
#include "support/log.h"
#include "support/secureBytes.h"

namespace {

using CryptoPP::Integer;

// Checks signatures and encrypts against an RSA or EC public key given as big-endian byte strings,
// all in software. Every RSA path except encryption first goes through publicOperation, which
// needs a signature exactly as long as the modulus and below it. PKCS #1 v1.5 verification is then
// left to the library verifier, and PSS to a local EMSA-PSS check that allows a separate MGF hash.
// Raw recovery strips type-1 padding strictly. SignatureEncryption builds on that recovery: a
// payload that parses as a DigestInfo yields its digest and mechanism, and any other payload comes
// back whole as CKM_RSA_PKCS.
constexpr std::size_t kMinPkcs1Padding = 8;  // FF bytes of a type-1 block

// Null or zero-length input gives zero, so absent key parts are left for the later size and range
// checks to reject.
Integer toInteger(const unsigned char* bytes, unsigned long len) {
  return bytes != nullptr && len != 0 ? Integer(bytes, len) : Integer::Zero();
}

// The public-key operation of PKCS #1 (RSAVP1): only a representative below the modulus is one.
bool publicOperation(const unsigned char* sig, unsigned long sigLen, const Integer& n, const Integer& e, Integer& m) {
  // The signature must be exactly the modulus length in bytes: for a 2048-bit modulus, 256 bytes,
  // so a 255-byte value with its leading zero dropped is refused.
  if (sig == nullptr || sigLen == 0 || sigLen != n.ByteCount()) return false;
  const Integer s(sig, sigLen);
  // A value equal to or above n would wrap modulo n, so it is refused rather than reduced.
  if (s >= n) return false;
  m = SmartCard_ISO::rsaEncrypt(s, n, e);
  return true;
}

template <class Hash>
bool verifyPkcs1(const CryptoPP::RSA::PublicKey& key, const unsigned char* msg, unsigned long msgLen,
                 const unsigned char* sig, unsigned long sigLen) {
  typename CryptoPP::RSASS<CryptoPP::PKCS1v15, Hash>::Verifier verifier(key);
  return verifier.VerifyMessage(msg, msgLen, sig, sigLen);
}


// EMSA-PSS-VERIFY (RFC 8017, 9.1.2) of an encoded message of emBits bits.
bool emsaPssVerify(const unsigned char* msg, unsigned long msgLen, std::vector<unsigned char>& em,
                   unsigned long emBits, CryptoPP::HashTransformation& hash, CryptoPP::HashTransformation& mgfHash,
                   unsigned long sLen) {
  const std::size_t hLen = hash.DigestSize(), emLen = em.size();
  // The block must at least hold the hash, the salt, the 0x01 separator and the trailer, and its
  // last byte must be 0xBC.
  if (emLen < hLen + sLen + 2 || em[emLen - 1] != 0xBC) return false;
  const std::size_t dbLen = emLen - hLen - 1;
  // Only the low emBits bits of the first byte may be set: a 2048-bit modulus gives emBits 2047,
  // emLen 256 and a mask of 0xFF >> 1 = 0x7F.
  const unsigned char topMask = static_cast<unsigned char>(0xFF >> (8 * emLen - emBits));
  // The top bits are checked on the still-masked block, before the MGF output is XORed in.
  if ((em[0] & ~topMask) != 0) return false;
  const unsigned char* h = em.data() + dbLen;
  // Unmasks DB in place: the MGF1 output of H over mgfHash is XORed into the first dbLen bytes of
  // em, and H follows them.
  CryptoPP::P1363_MGF1().GenerateAndMask(mgfHash, em.data(), dbLen, h, hLen, true);
  em[0] &= topMask;
  // DB must be zero bytes, 0x01, then the salt. With a 2048-bit key, SHA-256 and a 32-byte salt:
  // dbLen 223, zeros 190, the separator at em[190] and the salt in em[191..222].
  const std::size_t zeros = dbLen - sLen - 1;
  for (std::size_t i = 0; i < zeros; ++i)
    if (em[i] != 0x00) return false;
  if (em[zeros] != 0x01) return false;

  // M' is eight zero bytes, the message hash and the salt; H must equal the hash of M'.
  std::vector<unsigned char> mPrime(8 + hLen, 0x00);
  hash.CalculateDigest(mPrime.data() + 8, msg, msgLen);
  mPrime.insert(mPrime.end(), em.begin() + dbLen - sLen, em.begin() + dbLen);
  return hash.VerifyDigest(h, mPrime.data(), mPrime.size());
}

// The integer of the leftmost bits of a hash, as many as the group order has (FIPS 186-4, 6.4).
Integer hashRepresentative(const unsigned char* hash, unsigned long hashLen, const Integer& order) {
  // Example: a 521-bit order gives orderBytes 66. An 80-byte hash is cut to 66 bytes (528 bits)
  // and shifted right 7 bits, while a 64-byte hash is taken whole and not shifted.
  const unsigned int orderBits = order.BitCount();
  const unsigned long orderBytes = (orderBits + 7) / 8;
  Integer e = toInteger(hash, hashLen < orderBytes ? hashLen : orderBytes);
  if (8 * hashLen > orderBits) e >>= 8 * orderBytes - orderBits;
  return e;
}

bool validPoint(const CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>& group, const CryptoPP::ECP::Point& q) {
  return !q.identity && group.GetCurve().VerifyPoint(q);
}

CryptoPP::ECP::Point pointOf(const unsigned char* x, unsigned long xLen, const unsigned char* y, unsigned long yLen) {
  return CryptoPP::ECP::Point(toInteger(x, xLen), toInteger(y, yLen));
}

// DigestInfo algorithm identifiers by their OID content bytes.
struct DigestAlgorithm {
  unsigned char oid[9];
  unsigned long oidLen;
  unsigned long mechanism;
};

// The lookup matches both length and content bytes against the OID value. An identifier not listed
// here makes readDigestInfo return SCARD_F_UNKNOWN_ERROR.
constexpr DigestAlgorithm kDigestAlgorithms[] = {
    {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5, CKM_SHA1_RSA_PKCS},
    {{0x2B, 0x24, 0x03, 0x02, 0x01}, 5, CKM_RIPEMD160_RSA_PKCS},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, CKM_SHA256_RSA_PKCS},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, CKM_SHA384_RSA_PKCS},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, CKM_SHA512_RSA_PKCS},
};

// A TLV inside [p, end): the tag, then the value's position and length. False when the tag
// differs or the length does not fit.
bool readTlv(const unsigned char* p, const unsigned char* end, unsigned char tag, const unsigned char** value,
             unsigned long* valueLen) {
  if (p >= end || *p != tag || end - p < 2) return false;
  // Decode_Length returns how many bytes the length field takes, or zero or less when it cannot be
  // read; the value starts after those bytes.
  const int lengthBytes = SmartCard_ISO::Decode_Length(p + 1, static_cast<unsigned long>(end - p - 1), valueLen);
  if (lengthBytes <= 0) return false;
  *value = p + 1 + lengthBytes;
  // The value must lie wholly inside [p, end), so callers can read valueLen bytes from *value.
  return *value <= end && *valueLen <= static_cast<unsigned long>(end - *value);
}

// Whether the payload is one DER element 30 whose length covers exactly the rest.
bool looksLikeDigestInfo(const unsigned char* p, unsigned long len) {
  const unsigned char* value = nullptr;
  unsigned long valueLen = 0;
  // Example: a 51-byte payload starting 30 31 has its 49-byte value at offset 2, which ends
  // exactly at the payload's end, so it counts.
  return readTlv(p, p + len, 0x30, &value, &valueLen) && value + valueLen == p + len;
}

// Parses SEQUENCE { SEQUENCE { OID, ... }, OCTET STRING } and copies the octet string to out,
// along with the mechanism its OID maps to. A malformed structure gives SCARD_E_INVALID_VALUE, and
// out must have room for the digest.
long readDigestInfo(const unsigned char* p, unsigned long len, unsigned char* out, unsigned long* outLen,
                    unsigned long* mechanism) {
  const unsigned char* end = p + len;
  const unsigned char *body = nullptr, *algorithm = nullptr, *oid = nullptr, *digest = nullptr;
  unsigned long bodyLen = 0, algorithmLen = 0, oidLen = 0, digestLen = 0;
  // Three bytes is the least an OID TLV with a non-empty value can take. Only the first element of
  // the algorithm SEQUENCE is examined.
  if (!readTlv(p, end, 0x30, &body, &bodyLen) || !readTlv(body, end, 0x30, &algorithm, &algorithmLen) ||
      algorithmLen < 3 || !readTlv(algorithm, algorithm + algorithmLen, 0x06, &oid, &oidLen))
    return SCARD_E_INVALID_VALUE;
  const DigestAlgorithm* known = nullptr;
  for (const DigestAlgorithm& a : kDigestAlgorithms)
    if (a.oidLen == oidLen && std::memcmp(a.oid, oid, oidLen) == 0) known = &a;
  if (known == nullptr) return SCARD_F_UNKNOWN_ERROR;
  // The digest is looked for right after the whole algorithm SEQUENCE, so any parameters inside
  // it, such as NULL, are skipped.
  if (!readTlv(algorithm + algorithmLen, end, 0x04, &digest, &digestLen)) return SCARD_E_INVALID_VALUE;
  std::memcpy(out, digest, digestLen);
  *outLen = digestLen;
  *mechanism = known->mechanism;
  return 0;
}

}  // namespace

Integer SmartCard_ISO::rsaEncrypt(const Integer& x, const Integer& n, const Integer& e) {
  CryptoPP::RSAFunction f;
  f.Initialize(n, e);
  return f.ApplyFunction(x);
}

// Encrypts with random PKCS #1 v1.5 type-2 padding, drawing on a fresh AutoSeededRandomPool on
// each call, and returns the ciphertext as an integer.
Integer SmartCard_ISO::rsaPKCSEncrypt(const unsigned char* msg, unsigned long msgLen, const Integer& modulus,
                                      const Integer& exponent) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PublicKey key;
  key.Initialize(modulus, exponent);
  CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(key);
  const unsigned char none = 0;
  // CiphertextLength gives zero when msgLen is over the plaintext limit of modulus bytes minus 11
  // (117 for a 1024-bit key), so an empty buffer means the message cannot be encrypted.
  std::vector<unsigned char> out(encryptor.CiphertextLength(msgLen));
  if (out.empty()) throw CryptoPP::InvalidArgument("message too long for the key");
  // An empty message still needs a valid pointer, which the one-byte none provides.
  encryptor.Encrypt(rng, msg != nullptr ? msg : &none, msgLen, out.data());
  return Integer(out.data(), out.size());
}

bool SmartCard_ISO::verifyRSASS(const unsigned char* msg, unsigned long msgLen, const unsigned char* sig,
                                unsigned long sigLen, const unsigned char* modulus, unsigned long modLen,
                                const unsigned char* exponent, unsigned long expLen, unsigned long mechanism) {
  if ((msg == nullptr && msgLen != 0) || sig == nullptr) return false;
  try {
    CryptoPP::RSA::PublicKey key;
    key.Initialize(toInteger(modulus, modLen), toInteger(exponent, expLen));
    // Applies the same exact-length and below-modulus rule as publicOperation before the library
    // sees the signature.
    if (sigLen != key.GetModulus().ByteCount() || Integer(sig, sigLen) >= key.GetModulus()) return false;
    switch (mechanism) {
      case CKM_SHA1_RSA_PKCS:
        return verifyPkcs1<CryptoPP::SHA1>(key, msg, msgLen, sig, sigLen);
      case CKM_RIPEMD160_RSA_PKCS:
        return verifyPkcs1<CryptoPP::RIPEMD160>(key, msg, msgLen, sig, sigLen);
      case CKM_SHA256_RSA_PKCS:
        return verifyPkcs1<CryptoPP::SHA256>(key, msg, msgLen, sig, sigLen);
      case CKM_SHA384_RSA_PKCS:
        return verifyPkcs1<CryptoPP::SHA384>(key, msg, msgLen, sig, sigLen);
      case CKM_SHA512_RSA_PKCS:
        return verifyPkcs1<CryptoPP::SHA512>(key, msg, msgLen, sig, sigLen);
      // Mechanisms other than these five, plain CKM_RSA_PKCS among them, give false.
      default:
        return false;
    }
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

// The library's PSS verifier ties the MGF to the message hash; the parameter may name another.
bool SmartCard_ISO::verifyPSS(const unsigned char* msg, unsigned long msgLen, const unsigned char* sig,
                              unsigned long sigLen, const unsigned char* modulus, unsigned long modLen,
                              const unsigned char* exponent, unsigned long expLen, unsigned long hashAlg,
                              unsigned long mgf, unsigned long sLen) {
  // A null hash or MGF hash means an unsupported choice, and the result is then false.
  std::unique_ptr<CryptoPP::HashTransformation> hash = hashOfMechanism(hashAlg), mgfHash = hashOfMgf(mgf);
  if (!hash || !mgfHash || (msg == nullptr && msgLen != 0)) return false;
  try {
    const Integer n = toInteger(modulus, modLen), e = toInteger(exponent, expLen);
    Integer m;
    if (!publicOperation(sig, sigLen, n, e, m)) return false;
    // emBits is one less than the modulus bit count: a 2049-bit modulus gives emBits 2048 and a
    // 256-byte em, one byte shorter than the modulus.
    const unsigned long emBits = n.BitCount() - 1;
    std::vector<unsigned char> em((emBits + 7) / 8);
    // m is below n but can still need one byte more than em, as in that 2049-bit case once m
    // reaches 2^2048. Such a value cannot be a valid encoding.
    if (m.ByteCount() > em.size()) return false;
    m.Encode(em.data(), em.size());
    return emsaPssVerify(msg, msgLen, em, emBits, *hash, *mgfHash, sLen);
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

bool SmartCard_ISO::verifyECDSA(const unsigned char* msg, unsigned long msgLen, const unsigned char* sig,
                                unsigned long sigLen, const unsigned char* x, unsigned long xLen,
                                const unsigned char* y, unsigned long yLen, unsigned long mechanism,
                                const CryptoPP::OID& curve) {
  LOG_BYTES("m: %s", x, xLen);
  LOG_BYTES("n: %s", y, yLen);
  LOG_BYTES("msg: %s", msg, msgLen);
  LOG_BYTES("sig: %s", sig, sigLen);
  if ((msg == nullptr && msgLen != 0) || sig == nullptr) return false;
  unsigned char sha1[20];
  // With CKM_ECDSA_SHA1 the message is hashed here and the 20-byte digest is verified. With
  // CKM_ECDSA, msg is taken as the hash already.
  if (mechanism == CKM_ECDSA_SHA1) {
    DoSHA1(msg, static_cast<unsigned int>(msgLen), sha1);
    msg = sha1;
    msgLen = sizeof sha1;
  } else if (mechanism != CKM_ECDSA) {
    return false;
  }
  try {
    CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP> group(curve);
    const Integer& order = group.GetSubgroupOrder();
    // r and s each take order.ByteCount() bytes: 32 for a 256-bit order, so the signature must be
    // exactly 64 bytes.
    const unsigned long half = order.ByteCount();
    const CryptoPP::ECP::Point q = pointOf(x, xLen, y, yLen);
    // An invalid point is thrown so that the handler below logs it like any library error and
    // returns false.
    if (!validPoint(group, q)) throw CryptoPP::InvalidArgument("the public point is not on the curve");
    if (sigLen != 2 * half) return false;
    CryptoPP::DL_PublicKey_EC<CryptoPP::ECP> key;
    key.Initialize(group, q);
    const Integer r(sig, half), s(sig + half, half);
    return CryptoPP::DL_Algorithm_ECDSA<CryptoPP::ECP>().Verify(group, key, hashRepresentative(msg, msgLen, order),
                                                                r, s);
  } catch (const CryptoPP::Exception& e) {
    LOG("Verify Exception: %s\n", e.what());
    return false;
  }
}

// Undoes the RSA on sig and strips EMSA-PKCS1-v1_5 type-1 padding, leaving the payload in out,
// which must hold up to the modulus length minus 11 bytes.
long SmartCard_ISO::recoverSignaturePayload(const unsigned char* sig, unsigned long sigLen,
                                            const unsigned char* modulus, unsigned long modLen,
                                            const unsigned char* exponent, unsigned long expLen, unsigned char* out,
                                            unsigned long* outLen) {
  if (outLen != nullptr) *outLen = 0;
  if (sig == nullptr || sigLen == 0 || modulus == nullptr || modLen == 0 || exponent == nullptr || expLen == 0 ||
      out == nullptr || outLen == nullptr)
    return SCARD_E_INVALID_PARAMETER;
  SecureBytes block;
  try {
    const Integer n(modulus, modLen);
    Integer m;
    if (!publicOperation(sig, sigLen, n, Integer(exponent, expLen), m)) return SCARD_E_INVALID_VALUE;
    // The block is exactly the modulus length, leading zeros included, which the 00 01 check
    // relies on.
    block.resize(n.ByteCount());
    m.Encode(block.data(), block.size());
  } catch (const CryptoPP::Exception&) {
    return SCARD_E_INVALID_PARAMETER;
  }
  // EMSA-PKCS1-v1_5 as RFC 8017 has it: the whole block at the modulus length, 00 01, at least
  // eight FF, 00. A looser reading lets a small exponent's cube of a short number pass.
  std::size_t i = 2;
  // Eleven bytes is the smallest block that holds 00 01, eight FF bytes and the 00 separator.
  if (block.size() < kMinPkcs1Padding + 3 || block[0] != 0x00 || block[1] != 0x01) return SCARD_E_INVALID_VALUE;
  while (i < block.size() && block[i] == 0xFF) ++i;
  // Example: a 256-byte block with 202 FF bytes ends the scan at index 204. The 00 there moves i
  // to 205, so the payload is the last 51 bytes.
  if (i - 2 < kMinPkcs1Padding || i == block.size() || block[i++] != 0x00) return SCARD_E_INVALID_VALUE;
  *outLen = block.size() - i;
  // A separator in the last byte is a success with an empty payload and outLen 0.
  if (*outLen != 0) std::memcpy(out, block.data() + i, *outLen);
  return 0;
}

long SmartCard_ISO::SignatureEncryption(const unsigned char* sig, unsigned long sigLen, const unsigned char* modulus,
                                        unsigned long modLen, const unsigned char* exponent, unsigned long expLen,
                                        unsigned char* out, unsigned long* outLen, unsigned long* mechanism) {
  if (outLen != nullptr) *outLen = 0;
  if (mechanism != nullptr) *mechanism = 0;
  if (mechanism == nullptr || outLen == nullptr || out == nullptr) return SCARD_E_INVALID_PARAMETER;
  // The recovered payload cannot be longer than the block, which is n.ByteCount() bytes and so
  // never more than modLen.
  SecureBytes payload(modLen);
  unsigned long payloadLen = 0;
  long rv = recoverSignaturePayload(sig, sigLen, modulus, modLen, exponent, expLen, payload.data(), &payloadLen);
  if (rv != 0) return rv;
  // Only a payload that is one whole SEQUENCE goes to readDigestInfo. Such a payload with an
  // unknown OID then fails rather than coming back raw.
  if (!looksLikeDigestInfo(payload.data(), payloadLen)) {
    if (payloadLen != 0) std::memcpy(out, payload.data(), payloadLen);
    *outLen = payloadLen;
    *mechanism = CKM_RSA_PKCS;
    return 0;
  }
  return readDigestInfo(payload.data(), payloadLen, out, outLen, mechanism);
}
