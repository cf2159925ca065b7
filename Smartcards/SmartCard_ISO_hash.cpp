// Host-side cryptography that needs no secret: one-shot digests, the RSA-PSS parameter check,
// EMSA-PSS encoding of a message for the card's raw RSA operation, and the ANSI X9.63 key
// derivation over a shared secret. All of it is Crypto++.
#include <cryptopp/osrng.h>
#include <cryptopp/pubkey.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <memory>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/hashByName.h"
#include "support/secureBytes.h"

namespace {

// Digests len bytes at data into out, which must hold Hash's full digest size; the result is
// always 0.
template <class Hash>
int oneShot(const unsigned char* data, std::size_t len, unsigned char* out) {
  Hash().CalculateDigest(out, data, len);
  return 0;
}

// Gives the digest sizes in bytes of the four SHA mechanisms; any other value, RIPEMD-160
// included, gives 0, which ValidatePSSParams takes as unsupported.
unsigned long digestLengthOf(unsigned long hashAlg) {
  switch (hashAlg) {
    case CKM_SHA_1:
      return 20;
    case CKM_SHA256:
      return 32;
    case CKM_SHA384:
      return 48;
    case CKM_SHA512:
      return 64;
    default:
      return 0;
  }
}

// Blocks of the derivation; the counter then stays within its last byte.
constexpr unsigned int kMaxKdfBlocks = 254;

}  // namespace

// Each of these forwards to oneShot and so returns 0; out needs room for 20, 32, 48 or 64 bytes,
// and 20 for RIPEMD-160.
int SmartCard_ISO::DoSHA1(const unsigned char* data, unsigned int len, unsigned char* out) {
  return oneShot<CryptoPP::SHA1>(data, len, out);
}
int SmartCard_ISO::DoSHA256(const unsigned char* data, unsigned int len, unsigned char* out) {
  return oneShot<CryptoPP::SHA256>(data, len, out);
}
int SmartCard_ISO::DoSHA384(const unsigned char* data, unsigned int len, unsigned char* out) {
  return oneShot<CryptoPP::SHA384>(data, len, out);
}
int SmartCard_ISO::DoSHA512(const unsigned char* data, unsigned int len, unsigned char* out) {
  return oneShot<CryptoPP::SHA512>(data, len, out);
}
int SmartCard_ISO::DoRMD160(const unsigned char* data, unsigned long len, unsigned char* out) {
  return oneShot<CryptoPP::RIPEMD160>(data, len, out);
}

// Fills out with the first outLen bytes of the hashes of Z || counter || SharedInfo for counter 1,
// 2, 3 and on. For outLen 40 with SHA-256 (hashLen 32), blocks is (40 + 31) / 32 = 2, so 64 bytes
// are made and 40 are copied.
long SmartCard_ISO::compute_ANSI_X9_63_kdf(unsigned char* out, unsigned int outLen, const unsigned char* z,
                                           unsigned int zLen, const unsigned char* sharedInfo,
                                           unsigned int sharedInfoLen, DigestFunction hash, unsigned int hashLen) {
  if (hash == nullptr || hashLen == 0) return SCARD_E_INVALID_PARAMETER;
  // With SHA-256, at most 254 * 32 = 8128 bytes can be asked for; the product is taken as 64 bits
  // so it cannot wrap.
  if (static_cast<unsigned long long>(kMaxKdfBlocks) * hashLen < outLen) return SCARD_E_INVALID_PARAMETER;
  if ((out == nullptr && outLen != 0) || (z == nullptr && zLen != 0)) return SCARD_E_INVALID_PARAMETER;
  // Z || counter || SharedInfo; a null SharedInfo adds nothing, whatever its length says.
  SecureBytes input(z, z + zLen);
  // This is the index of the counter's low byte. Only that byte is ever incremented, and
  // kMaxKdfBlocks keeps it from wrapping.
  const std::size_t counterAt = input.size() + 3;
  const unsigned char firstCounter[4] = {0x00, 0x00, 0x00, 0x01};
  input.insert(input.end(), firstCounter, firstCounter + 4);
  if (sharedInfo != nullptr) input.insert(input.end(), sharedInfo, sharedInfo + sharedInfoLen);

  const unsigned int blocks = (outLen + hashLen - 1) / hashLen;
  SecureBytes space(static_cast<std::size_t>(blocks) * hashLen);
  for (unsigned int i = 0; i < blocks; ++i) {
    int rv = hash(input.data(), static_cast<unsigned int>(input.size()), space.data() + i * hashLen);
    // A failing hash returns its code at once; out is written only after every block succeeds, so
    // it is left untouched.
    if (rv != 0) return rv;
    ++input[counterAt];
  }
  if (outLen != 0) std::memcpy(out, space.data(), outLen);
  return 0;
}

// Accepts only a salt as long as the digest and an MGF constant from CKG_MGF1_SHA1 to
// CKG_MGF1_SHA512, not matched against hashAlg. Plain CKM_RSA_PKCS_PSS takes any of the four
// digests, and each hash-specific mechanism takes only its own: CKM_SHA256_RSA_PKCS_PSS with
// CKM_SHA256 and sLen 32 passes, but sLen 20 fails.
bool SmartCard_ISO::ValidatePSSParams(unsigned long mechanism, unsigned long hashAlg, unsigned long mgf,
                                      unsigned long sLen) {
  const unsigned long hLen = digestLengthOf(hashAlg);
  if (hLen == 0 || sLen != hLen) return false;
  if (mgf < CKG_MGF1_SHA1 || mgf > CKG_MGF1_SHA512) return false;
  switch (mechanism) {
    case CKM_RSA_PKCS_PSS:
      return true;
    case CKM_SHA1_RSA_PKCS_PSS:
      return hashAlg == CKM_SHA_1;
    case CKM_SHA256_RSA_PKCS_PSS:
      return hashAlg == CKM_SHA256;
    case CKM_SHA384_RSA_PKCS_PSS:
      return hashAlg == CKM_SHA384;
    case CKM_SHA512_RSA_PKCS_PSS:
      return hashAlg == CKM_SHA512;
    default:
      return false;
  }
}

// Writes an outLen-byte EMSA-PSS encoding of msg into out. It returns -1 on a bad argument, an
// unknown hash or MGF, or a Crypto++ exception.
int SmartCard_ISO::DoRSAPSS(const unsigned char* msg, unsigned long msgLen, unsigned long sLen, int hashAlg, int mgf,
                            unsigned char* out, unsigned long outLen) {
  if (out == nullptr || (msg == nullptr && msgLen != 0) || hashAlg < 0 || mgf < 0) return -1;
  std::unique_ptr<CryptoPP::HashTransformation> hash = hashOfMechanism(static_cast<unsigned long>(hashAlg));
  std::unique_ptr<CryptoPP::HashTransformation> mgfHash = hashOfMgf(static_cast<unsigned long>(mgf));
  if (!hash || !mgfHash) return -1;
  const std::size_t hLen = hash->DigestSize();
  // The first test keeps the sum from wrapping. With outLen 256 and SHA-256, sLen may be at most
  // 256 - 32 - 2 = 222.
  if (sLen > outLen || sLen + hLen + 2 > outLen) return -1;
  try {
    SecureBytes salt(sLen);
    // A fresh salt is drawn on each call, so two encodings of one message differ unless sLen is 0.
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(salt.data(), salt.size());

    // M' = 00 x 8 || mHash || salt; H = Hash(M').
    std::vector<unsigned char> mPrime(8 + hLen, 0x00);
    hash->CalculateDigest(mPrime.data() + 8, msg, msgLen);
    mPrime.insert(mPrime.end(), salt.begin(), salt.end());
    std::vector<unsigned char> h(hLen);
    hash->CalculateDigest(h.data(), mPrime.data(), mPrime.size());

    // DB = zeros || 01 || salt, masked in place with MGF1(H).
    const std::size_t dbLen = outLen - hLen - 1;
    // For outLen 256, SHA-256 and sLen 32, dbLen is 223: bytes 0 to 189 are zero, byte 190 is 01,
    // bytes 191 to 222 hold the salt, 223 to 254 hold H, and 255 is BC.
    std::memset(out, 0x00, dbLen - sLen - 1);
    out[dbLen - sLen - 1] = 0x01;
    if (sLen != 0) std::memcpy(out + dbLen - sLen, salt.data(), sLen);
    // Because the last argument is true, the MGF1 output over H is XORed into the DB already in
    // out rather than written over it.
    CryptoPP::P1363_MGF1().GenerateAndMask(*mgfHash, out, dbLen, h.data(), h.size(), true);
    std::memcpy(out + dbLen, h.data(), hLen);
    out[outLen - 1] = 0xBC;
    out[0] &= 0x7F;  // emBits is the modulus length in bits less one, and moduli are whole bytes
    return 0;
  } catch (const CryptoPP::Exception&) {
    return -1;
  }
}
