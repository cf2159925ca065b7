// The card layer's public-key operations in software against OpenSSL: signatures OpenSSL made
// verify and altered ones do not (RSASSA-PKCS1-v1_5, RSASSA-PSS with any MGF1, ECDSA on every
// named curve), RSA encryption decrypts with OpenSSL, and a signature block's payload is
// recovered and read as the card protocol needs it.
#include <gtest/gtest.h>

#include <cryptopp/oids.h>

#include <map>
#include <memory>
#include <string>

#include "Smartcards/SmartCard_ISO.h"
#include "tests/common/case_name.h"
#include "tests/common/openssl_signer.h"

namespace {

using namespace openssltest;

// Byte i is seed + 13*i, wrapped to 8 bits, so pattern(3, 0x21) is 21 2E 3B; inputs are fixed and
// repeatable but not constant.
Bytes pattern(std::size_t n, unsigned char seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 13 * i);
  return b;
}

// Keys are made once per process: RSA generation is slow.
EVP_PKEY* rsaKey(int bits) {
  // The map owns each key until the process ends and callers only borrow the raw pointer.
  // keys[bits] inserts an empty Pkey on first use, so a failed generation stays null and is tried
  // again on the next call.
  static std::map<int, Pkey> keys;
  Pkey& key = keys[bits];
  if (!key) key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  return key.get();
}

// Same caching as rsaKey, keyed by OpenSSL's curve name; a name OpenSSL does not know gives null,
// which callers check with ASSERT_NE.
EVP_PKEY* ecKey(const std::string& curve) {
  static std::map<std::string, Pkey> keys;
  Pkey& key = keys[curve];
  if (!key) key.reset(EVP_EC_gen(curve.c_str()));
  return key.get();
}

// With no padding the block must be exactly as long as the modulus and numerically below it; every
// block here starts with 00, which keeps it below n.
Bytes rsaRawPrivate(EVP_PKEY* key, const Bytes& block) { return rsaPrivateBlock(key, block, RSA_NO_PADDING); }

// ---- RSASSA-PKCS1-v1_5 ----

struct Pkcs1Case {
  std::string what;
  unsigned long mechanism;
  const char* hash;
};
// GoogleTest prints a parameter with PrintTo, so failure messages show the case's what text
// instead of raw struct bytes.
void PrintTo(const Pkcs1Case& c, std::ostream* os) { *os << c.what; }


class Pkcs1Signatures : public ::testing::TestWithParam<Pkcs1Case> {};

TEST_P(Pkcs1Signatures, OpenSslSignaturesVerifyAndAlteredOnesDoNot) {
  const Pkcs1Case& c = GetParam();
  // A 1024-bit key gives 128-byte signatures, which is room for a DigestInfo of each listed hash,
  // SHA-512 included.
  EVP_PKEY* key = rsaKey(1024);
  const RsaPublic pub = rsaPublic(key);
  const Bytes message = pattern(500, 0x21);
  const Bytes sig = rsaSign(key, c.hash, message);
  ASSERT_FALSE(sig.empty());
  auto verify = [&](const Bytes& m, const Bytes& s, unsigned long mechanism) {
    return SmartCard_ISO::verifyRSASS(m.data(), m.size(), s.data(), s.size(), pub.n.data(), pub.n.size(),
                                      pub.e.data(), pub.e.size(), mechanism);
  };
  EXPECT_TRUE(verify(message, sig, c.mechanism));
  EXPECT_FALSE(verify(message, flipped(sig, 77), c.mechanism)) << "altered signature";
  EXPECT_FALSE(verify(flipped(message, 3), sig, c.mechanism)) << "altered message";
  EXPECT_FALSE(verify(message, Bytes(sig.begin() + 1, sig.end()), c.mechanism)) << "a signature byte short";
  // The substitute is SHA-1 for the SHA-256 case and SHA-256 for every other, so the mechanism
  // tried always names a different hash than the one signed.
  EXPECT_FALSE(verify(message, sig, c.mechanism == CKM_SHA256_RSA_PKCS ? CKM_SHA1_RSA_PKCS : CKM_SHA256_RSA_PKCS))
      << "checked with another hash";
  // Plain CKM_RSA_PKCS is expected to fail here because the signature came from a hashed message,
  // not from the raw 500 bytes.
  EXPECT_FALSE(verify(message, sig, CKM_RSA_PKCS)) << "no hash named";
}

INSTANTIATE_TEST_SUITE_P(Hashes, Pkcs1Signatures,
                         ::testing::Values(Pkcs1Case{"SHA-1", CKM_SHA1_RSA_PKCS, "SHA1"},
                                           Pkcs1Case{"RIPEMD-160", CKM_RIPEMD160_RSA_PKCS, "RIPEMD160"},
                                           Pkcs1Case{"SHA-256", CKM_SHA256_RSA_PKCS, "SHA256"},
                                           Pkcs1Case{"SHA-384", CKM_SHA384_RSA_PKCS, "SHA384"},
                                           Pkcs1Case{"SHA-512", CKM_SHA512_RSA_PKCS, "SHA512"}),
                         casename::FromWhat());

// ---- RSASSA-PSS ----

struct PssCase {
  std::string what;
  int bits;
  unsigned long hashAlg;
  const char* hash;
  unsigned long mgf;
  const char* mgfHash;
  unsigned long sLen;
};
void PrintTo(const PssCase& c, std::ostream* os) { *os << c.what; }


class PssSignatures : public ::testing::TestWithParam<PssCase> {};

// The verifier has to be told the hash, the MGF1 hash and the salt length, because a PSS signature
// does not record them.
TEST_P(PssSignatures, VerifyWithTheParameterMgfAndSalt) {
  const PssCase& c = GetParam();
  EVP_PKEY* key = rsaKey(c.bits);
  const RsaPublic pub = rsaPublic(key);
  const Bytes message = pattern(200, 0x5A);
  // The salt length and the MGF1 hash are handed to OpenSSL so the signature is built with exactly
  // the parameters the case later verifies with.
  const Bytes sig = rsaSign(key, c.hash, message, static_cast<int>(c.sLen), c.mgfHash);
  ASSERT_FALSE(sig.empty());
  auto verify = [&](const Bytes& m, const Bytes& s, unsigned long mgf, unsigned long sLen) {
    return SmartCard_ISO::verifyPSS(m.data(), m.size(), s.data(), s.size(), pub.n.data(), pub.n.size(), pub.e.data(),
                                    pub.e.size(), c.hashAlg, mgf, sLen);
  };
  EXPECT_TRUE(verify(message, sig, c.mgf, c.sLen));
  EXPECT_FALSE(verify(message, flipped(sig, 5), c.mgf, c.sLen)) << "altered signature";
  EXPECT_FALSE(verify(flipped(message, 9), sig, c.mgf, c.sLen)) << "altered message";
  // CKG_MGF1_SHA1 is swapped for CKG_MGF1_SHA256 and every other mask for CKG_MGF1_SHA1, so the
  // mask is always wrong.
  EXPECT_FALSE(verify(message, sig, c.mgf == CKG_MGF1_SHA1 ? CKG_MGF1_SHA256 : CKG_MGF1_SHA1, c.sLen))
      << "checked with another MGF";
  // One byte more of salt moves where the verifier looks for the salt, so the recomputed hash no
  // longer matches.
  EXPECT_FALSE(verify(message, sig, c.mgf, c.sLen + 1)) << "checked with another salt length";
}

// PSS needs hash length + salt length + 2 bytes inside the encoded message. SHA-512 with a 64-byte
// salt needs 130, more than the 128 of a 1024-bit key, hence 2048 bits for that case. With 1025
// bits the encoded message has (1025 - 1) / 8 = 128 bytes while the signature has 129.
INSTANTIATE_TEST_SUITE_P(
    HashesAndMasks, PssSignatures,
    ::testing::Values(
        PssCase{"SHA-256 with MGF1 SHA-256", 1024, CKM_SHA256, "SHA256", CKG_MGF1_SHA256, "SHA256", 32},
        PssCase{"SHA-256 with MGF1 SHA-1", 1024, CKM_SHA256, "SHA256", CKG_MGF1_SHA1, "SHA1", 32},
        PssCase{"SHA-1 with MGF1 SHA-512", 1024, CKM_SHA_1, "SHA1", CKG_MGF1_SHA512, "SHA512", 20},
        PssCase{"SHA-384 with MGF1 SHA-256", 1024, CKM_SHA384, "SHA384", CKG_MGF1_SHA256, "SHA256", 48},
        PssCase{"SHA-512 with MGF1 SHA-384", 2048, CKM_SHA512, "SHA512", CKG_MGF1_SHA384, "SHA384", 64},
        PssCase{"a salt of 10 bytes", 1024, CKM_SHA256, "SHA256", CKG_MGF1_SHA256, "SHA256", 10},
        PssCase{"a modulus of 1025 bits, one encoded byte shorter", 1025, CKM_SHA256, "SHA256", CKG_MGF1_SHA1, "SHA1",
                32}),
    casename::FromWhat());

// OpenSSL signs with RIPEMD-160 without complaint; the check is that verifyPSS gives false when
// handed CKM_RIPEMD160, even with otherwise matching parameters.
TEST(PssSignatureLimits, AHashThatIsNoPssHashVerifiesNothing) {
  EVP_PKEY* key = rsaKey(1024);
  const RsaPublic pub = rsaPublic(key);
  const Bytes message = pattern(20, 1);
  const Bytes sig = rsaSign(key, "RIPEMD160", message, 20, "SHA1");
  ASSERT_FALSE(sig.empty());
  EXPECT_FALSE(SmartCard_ISO::verifyPSS(message.data(), message.size(), sig.data(), sig.size(), pub.n.data(),
                                        pub.n.size(), pub.e.data(), pub.e.size(), CKM_RIPEMD160, CKG_MGF1_SHA1, 20));
}

// ---- ECDSA ----

struct CurveCase {
  std::string what;  // OpenSSL's name of the curve
  // A pointer to a function that returns a reference, so a case can name its curve without holding
  // an OID by value; named() below supplies such functions.
  const CryptoPP::OID& (*oid)();
};
void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.what; }


// Crypto++ returns curve OIDs by value; keeping one in a function-local static lets the
// instantiation return a reference that stays valid for every call.
template <CryptoPP::OID (*F)()>
const CryptoPP::OID& named() {
  static const CryptoPP::OID oid = F();
  return oid;
}

class EcdsaSignatures : public ::testing::TestWithParam<CurveCase> {
 protected:
  // The point is taken as a format byte followed by X and Y of equal length: 65 bytes give half =
  // 32, X at offset 1 and Y at offset 33. The parameter's curve OID tells verifyECDSA which group
  // to use.
  bool verify(const Bytes& msg, const Bytes& sig, const Bytes& point, unsigned long mechanism) {
    const std::size_t half = (point.size() - 1) / 2;
    return SmartCard_ISO::verifyECDSA(msg.data(), msg.size(), sig.data(), sig.size(), point.data() + 1, half,
                                      point.data() + 1 + half, half, mechanism, GetParam().oid());
  }
};

TEST_P(EcdsaSignatures, OfSha1MessagesAndOfReadyHashes) {
  EVP_PKEY* key = ecKey(GetParam().what);
  ASSERT_NE(key, nullptr);
  const Bytes point = ecPoint(key);
  const Bytes message = pattern(100, 0x33);

  // OpenSSL signs a SHA-1 digest it was given, so CKM_ECDSA_SHA1 must hash the message itself to
  // match.
  const Bytes sigSha1 = ecdsaSign(key, digest("SHA1", message));
  EXPECT_TRUE(verify(message, sigSha1, point, CKM_ECDSA_SHA1));
  EXPECT_FALSE(verify(message, flipped(sigSha1, 1), point, CKM_ECDSA_SHA1)) << "altered signature";
  EXPECT_FALSE(verify(flipped(message, 0), sigSha1, point, CKM_ECDSA_SHA1)) << "altered message";

  // The caller's hash, shorter or longer than the group order (then its leftmost bits count).
  for (const char* hash : {"SHA1", "SHA256", "SHA512"}) {
    const Bytes h = digest(hash, message);
    const Bytes sig = ecdsaSign(key, h);
    // CKM_ECDSA takes the input as an already computed hash. On brainpoolP224r1 a 32-byte SHA-256
    // value counts only by its leftmost 224 bits, and SHA-512 is cut down on every listed curve.
    EXPECT_TRUE(verify(h, sig, point, CKM_ECDSA)) << hash;
    EXPECT_FALSE(verify(flipped(h, 0), sig, point, CKM_ECDSA)) << hash << " altered";
  }
  // The SHA-1 digest is passed as the message with a SHA-256 mechanism; the test expects this to
  // fail.
  EXPECT_FALSE(verify(digest("SHA1", message), sigSha1, point, CKM_ECDSA_SHA256)) << "a mechanism without ECDSA";
  // Dropping one byte leaves r and s unable to split into two halves of the group's size.
  EXPECT_FALSE(verify(message, Bytes(sigSha1.begin(), sigSha1.end() - 1), point, CKM_ECDSA_SHA1)) << "short r||s";
}

TEST_P(EcdsaSignatures, APointOffTheCurveVerifiesNothing) {
  EVP_PKEY* key = ecKey(GetParam().what);
  // Changing the last byte alters only Y, so X and Y no longer fit the curve equation, yet the
  // signature checks as valid against the unaltered point.
  const Bytes point = ecPoint(key), off = flipped(point, point.size() - 1);
  const Bytes message = pattern(10, 0x01);
  const Bytes sig = ecdsaSign(key, digest("SHA1", message));
  EXPECT_TRUE(verify(message, sig, point, CKM_ECDSA_SHA1));
  EXPECT_FALSE(verify(message, sig, off, CKM_ECDSA_SHA1));
}

// OpenSSL's prime256v1 and Crypto++'s secp256r1 are two names for the same curve; every other pair
// uses the same name on both sides.
INSTANTIATE_TEST_SUITE_P(
    NamedCurves, EcdsaSignatures,
    ::testing::Values(CurveCase{"brainpoolP224r1", named<CryptoPP::ASN1::brainpoolP224r1>},
                      CurveCase{"prime256v1", named<CryptoPP::ASN1::secp256r1>},
                      CurveCase{"brainpoolP256r1", named<CryptoPP::ASN1::brainpoolP256r1>},
                      CurveCase{"brainpoolP320r1", named<CryptoPP::ASN1::brainpoolP320r1>},
                      CurveCase{"secp384r1", named<CryptoPP::ASN1::secp384r1>},
                      CurveCase{"brainpoolP384r1", named<CryptoPP::ASN1::brainpoolP384r1>},
                      CurveCase{"brainpoolP512r1", named<CryptoPP::ASN1::brainpoolP512r1>}),
    casename::FromWhat());

// ---- RSA encryption ----

TEST(RsaEncryption, OpenSslDecryptsAndThePaddingIsFresh) {
  // A 1024-bit modulus gives 128-byte ciphertexts. PKCS#1 v1.5 type 2 padding takes at least 11 of
  // those bytes, so 117 is the longest message.
  EVP_PKEY* key = rsaKey(1024);
  const RsaPublic pub = rsaPublic(key);
  const CryptoPP::Integer n(pub.n.data(), pub.n.size()), e(pub.e.data(), pub.e.size());
  // Lengths cover an empty message, the shortest non-empty one and the largest that fits (128 - 11
  // = 117).
  for (std::size_t len : {0, 1, 117}) {
    const Bytes message = pattern(len, 0x44);
    Bytes first(128), second(128);
    // Encode writes the integer big-endian into all 128 bytes, with leading zeros if it is
    // shorter, which is the form OpenSSL decrypts.
    SmartCard_ISO::rsaPKCSEncrypt(message.data(), message.size(), n, e).Encode(first.data(), first.size());
    SmartCard_ISO::rsaPKCSEncrypt(message.data(), message.size(), n, e).Encode(second.data(), second.size());
    EXPECT_EQ(rsaDecrypt(key, first), message) << len << " bytes";
    // The padding bytes are random, so two encryptions of the same message are expected to differ.
    EXPECT_NE(first, second) << len << " bytes";
  }
  const Bytes tooLong = pattern(118, 0);
  // 118 bytes leave only 10 for padding, fewer than the 11 required, and Crypto++ throws instead
  // of producing a ciphertext.
  EXPECT_THROW(SmartCard_ISO::rsaPKCSEncrypt(tooLong.data(), tooLong.size(), n, e), CryptoPP::Exception);
}

// ---- signature blocks ----

const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// A block of the key's length: the header bytes, FF up to the separator, 00 and the payload.
Bytes typeBlock(std::size_t keyLen, const Bytes& header, const Bytes& payload, bool separator = true) {
  // The header must be no longer than keyLen minus the payload and separator. For example keyLen
  // 128, header 00 01 and a 20-byte payload give 105 FF bytes, 00 at index 107 and the payload at
  // 108 to 127.
  Bytes block = header;
  block.resize(keyLen - payload.size() - (separator ? 1 : 0), 0xFF);
  if (separator) block.push_back(0x00);
  return concat(block, payload);
}

struct BlockCase {
  std::string what;
  Bytes block;  // as long as the 1024-bit key
  // Expected return code: 0 on success, otherwise the SCARD error the block must produce.
  long result;
  // Expected payload, checked only when result is 0.
  Bytes out;
  // Expected mechanism: the hash found in the DigestInfo, or CKM_RSA_PKCS when the payload is not
  // one.
  unsigned long mechanism;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.what; }


class SignatureBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SignatureBlocks, AreReadAsTheCardProtocolNeeds) {
  const BlockCase& c = GetParam();
  EVP_PKEY* key = rsaKey(1024);
  const RsaPublic pub = rsaPublic(key);
  // The block is turned into a signature with the raw private operation, so the test controls
  // every byte the public operation later recovers.
  const Bytes sig = rsaRawPrivate(key, c.block);
  ASSERT_EQ(sig.size(), 128u);
  // Out is filled with EE and the lengths start at 99, so the test can tell that a failed call
  // resets outLen and mechanism to 0 and does not leave them as they were.
  Bytes out(128, 0xEE);
  unsigned long outLen = 99, mechanism = 99;
  EXPECT_EQ(SmartCard_ISO::SignatureEncryption(sig.data(), sig.size(), pub.n.data(), pub.n.size(), pub.e.data(),
                                               pub.e.size(), out.data(), &outLen, &mechanism),
            c.result);
  if (c.result != 0) {
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(mechanism, 0u);
    return;
  }
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(outLen)), c.out);
  EXPECT_EQ(mechanism, c.mechanism);
}

std::vector<BlockCase> blockCases() {
  // Text is 60 bytes that are not a DigestInfo; the hashes have the SHA-1 and SHA-256 lengths of
  // 20 and 32 bytes.
  const Bytes hash20 = pattern(20, 0x90), hash32 = pattern(32, 0xA0), text = pattern(60, 0x41);
  // Built like kSha1Info but with one byte of the algorithm changed, so the DigestInfo holds an
  // algorithm the reader does not know.
  const Bytes unknownOid = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1B, 0x05, 0x00, 0x04, 0x14};
  // One byte of the prefix is overwritten, giving the case below that is named as a DigestInfo
  // without its octet string.
  Bytes noOctetString = concat(kSha1Info, hash20);
  noOctetString[13] = 0x05;
  // Each hand-built block adds up to 128 bytes: 2 + 8 + 1 + 117 with eight FF bytes, 2 + 7 + 1 +
  // 118 with seven, 3 + 125 with none, and a 00 before a 127-byte block for the shifted case. The
  // 30 05 01 payload claims 5 following bytes but has 1, so it is returned as raw payload. The
  // unknown algorithm gives SCARD_F_UNKNOWN_ERROR, not SCARD_E_INVALID_VALUE.
  return {
      {"a SHA-1 DigestInfo gives the hash", typeBlock(128, {0x00, 0x01}, concat(kSha1Info, hash20)), 0, hash20,
       CKM_SHA1_RSA_PKCS},
      {"a SHA-256 DigestInfo gives the hash", typeBlock(128, {0x00, 0x01}, concat(kSha256Info, hash32)), 0, hash32,
       CKM_SHA256_RSA_PKCS},
      {"other bytes are the payload", typeBlock(128, {0x00, 0x01}, text), 0, text, CKM_RSA_PKCS},
      {"eight FF bytes are padding enough", concat(Bytes{0x00, 0x01}, concat(Bytes(8, 0xFF), concat({0x00}, pattern(117, 0x20)))),
       0, pattern(117, 0x20), CKM_RSA_PKCS},
      {"seven FF bytes are too few", concat(Bytes{0x00, 0x01}, concat(Bytes(7, 0xFF), concat({0x00}, pattern(118, 0x20)))),
       SCARD_E_INVALID_VALUE, {}, 0},
      {"no FF bytes at all", concat({0x00, 0x01, 0x00}, pattern(125, 0x20)), SCARD_E_INVALID_VALUE, {}, 0},
      {"a block shifted right by one byte", concat(Bytes{0x00}, typeBlock(127, {0x00, 0x01}, text)),
       SCARD_E_INVALID_VALUE, {}, 0},
      {"a 30 whose length is not the rest is payload", typeBlock(128, {0x00, 0x01}, {0x30, 0x05, 0x01}), 0,
       {0x30, 0x05, 0x01}, CKM_RSA_PKCS},
      {"an empty payload", typeBlock(128, {0x00, 0x01}, {}), 0, {}, CKM_RSA_PKCS},
      {"block type 2 is refused", typeBlock(128, {0x00, 0x02}, text), SCARD_E_INVALID_VALUE, {}, 0},
      {"FF to the end without separator", typeBlock(128, {0x00, 0x01}, {}, false), SCARD_E_INVALID_VALUE, {}, 0},
      {"a DigestInfo of an unknown algorithm", typeBlock(128, {0x00, 0x01}, concat(unknownOid, hash20)),
       SCARD_F_UNKNOWN_ERROR, {}, 0},
      {"a DigestInfo without its octet string", typeBlock(128, {0x00, 0x01}, noOctetString), SCARD_E_INVALID_VALUE,
       {}, 0},
  };
}

// blockCases() runs when the suite is registered, so the payloads are built before any key exists;
// keys are made only in the test body.
INSTANTIATE_TEST_SUITE_P(Blocks, SignatureBlocks, ::testing::ValuesIn(blockCases()), casename::FromWhat());

// A public exponent of 3 and a short number: 2^56 cubed is 01 followed by 21 zero bytes, which a
// reader of minimally encoded blocks takes for 01, no padding, 00 and twenty zero bytes.
TEST(SignatureBlockLimits, ASmallExponentsCubeOfAShortNumberIsNoBlock) {
  // Only the 2048-bit modulus is used; the exponent 3 does not belong to this key, so no real
  // signature verifies and only the forged number is examined.
  const RsaPublic pub = rsaPublic(rsaKey(2048));
  const Bytes three = {0x03};
  Bytes forged(256, 0x00);
  // Byte 248 of 256 has 7 bytes after it, so the value is 2^(8*7) = 2^56, and its cube 2^168 is
  // far below the modulus and is not reduced by it.
  forged[256 - 8] = 0x01;  // 2^56
  Bytes out(256);
  // Starting at 7 shows that the refusal sets outLen to 0.
  unsigned long outLen = 7, mechanism = 7;
  EXPECT_EQ(SmartCard_ISO::SignatureEncryption(forged.data(), forged.size(), pub.n.data(), pub.n.size(), three.data(),
                                               three.size(), out.data(), &outLen, &mechanism),
            SCARD_E_INVALID_VALUE);
  EXPECT_EQ(outLen, 0u);
  // The same number offered as a SHA-1 signature over 20 zero bytes is expected to be refused as
  // well.
  EXPECT_FALSE(SmartCard_ISO::verifyRSASS(Bytes(20, 0x00).data(), 20, forged.data(), forged.size(), pub.n.data(),
                                          pub.n.size(), three.data(), three.size(), CKM_SHA1_RSA_PKCS));
}

TEST(SignatureBlockLimits, MissingPartsAndNoRepresentativesAreRefused) {
  EVP_PKEY* key = rsaKey(1024);
  const RsaPublic pub = rsaPublic(key);
  // A valid 128-byte signature over a block with a 10-byte payload; it serves as the control at
  // the end.
  const Bytes sig = rsaRawPrivate(key, typeBlock(128, {0x00, 0x01}, pattern(10, 1)));
  Bytes out(128);
  unsigned long outLen = 7;
  // A missing signature is refused before any arithmetic and still sets outLen to 0.
  EXPECT_EQ(SmartCard_ISO::recoverSignaturePayload(nullptr, 0, pub.n.data(), pub.n.size(), pub.e.data(),
                                                   pub.e.size(), out.data(), &outLen),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(outLen, 0u);
  // A missing exponent is also SCARD_E_INVALID_PARAMETER.
  EXPECT_EQ(SmartCard_ISO::recoverSignaturePayload(sig.data(), sig.size(), pub.n.data(), pub.n.size(), nullptr, 0,
                                                   out.data(), &outLen),
            SCARD_E_INVALID_PARAMETER);
  // The signature plus the modulus is the same number modulo n, but no signature.
  CryptoPP::Integer s(sig.data(), sig.size()), n(pub.n.data(), pub.n.size());
  // MinEncodedSize fits the sum, which can be one byte longer than the modulus; either way s + n
  // is not below n and so is refused as SCARD_E_INVALID_VALUE.
  Bytes beyond((s + n).MinEncodedSize());
  (s + n).Encode(beyond.data(), beyond.size());
  EXPECT_EQ(SmartCard_ISO::recoverSignaturePayload(beyond.data(), beyond.size(), pub.n.data(), pub.n.size(),
                                                   pub.e.data(), pub.e.size(), out.data(), &outLen),
            SCARD_E_INVALID_VALUE);
  // The unaltered signature still recovers its 10-byte payload, so the refusals above come from
  // the input, not from the key.
  EXPECT_EQ(SmartCard_ISO::recoverSignaturePayload(sig.data(), sig.size(), pub.n.data(), pub.n.size(), pub.e.data(),
                                                   pub.e.size(), out.data(), &outLen),
            0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(outLen)), pattern(10, 1));
}

}  // namespace
