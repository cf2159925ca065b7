// Verification, verification with recovery and encryption through the module over the stand-in,
// with the token's public keys: OpenSSL signs with the simulated card's private keys, and
// decrypts what the module encrypted.
#include <cstring>
#include <memory>
#include <string>

#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "simcard/core/pki_directory.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"
#include "tests/common/openssl_signer.h"

namespace tokentest {
namespace {

using openssltest::flipped;

// Byte i is seed + 11*i, taken modulo 256, so neighbouring bytes always differ. For example,
// pattern(3, 0x17) gives 17 22 2D. Every call with the same arguments gives the same bytes, so a
// test can build its expected data a second time.
Bytes pattern(std::size_t n, unsigned char seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 11 * i);
  return b;
}

// This 19-byte prefix is joined in rawCases to a 32-byte hash. The result is a 51-byte payload
// shaped like a SHA-256 DigestInfo.
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The card's keys by application key number (Morvel: 80 signature, 81 encryption, 83 1024 bits;
// signature-type card: 80 signature P-256).
std::shared_ptr<simcard::Key> morvelKey(std::size_t index) { return simcard::morvelApplication().keys[index].key; }
// Index 0 is the P-256 key that the EcdsaVerification cases sign with.
std::shared_ptr<simcard::Key> ecCardKey(std::size_t index) { return simcard::morvelEcApplication().keys[index].key; }

const char* const kEncryptionKey = "Morvel Public Encryption Key";  // 81, 2048 bits
// Its private half is morvelKey(3), which EncryptLengths picks for 128-byte ciphertexts.
const char* const kEncryptionKey1024 = "Morvel Public Enc. Key 1024";
const char* const kEcSignatureKey = "Public Signature Key ECC";  // 80, P-256

// Every test here finds the card's public key objects by their label and then drives the module
// through the PKCS #11 calls.
class CryptoToken : public TokenTest {
 protected:
  // The object is searched for in session h, so the test must already have a session that can see
  // public objects.
  CK_OBJECT_HANDLE publicKey(CK_SESSION_HANDLE h, const std::string& label) {
    return objectByLabel(h, CKO_PUBLIC_KEY, label);
  }
  // If init fails, its code is returned without calling C_Verify. This lets a case expect init
  // errors through the same helper. The mechanism is passed by value because C_VerifyInit needs a
  // pointer it may write through, and the const_casts serve the same need.
  CK_RV verify(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const Bytes& data,
               const Bytes& sig) {
    CK_RV rv = C_VerifyInit(h, &mechanism, key);
    if (rv != CKR_OK) return rv;
    return C_Verify(h, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()), sig.size());
  }
};

// ---- verification by mechanism ----

struct VerifyCase {
  std::string what;
  CK_MECHANISM_TYPE mechanism;
  const char* hash;  // null: a raw PKCS #1 type-1 signature of the data
  const char* mgf;   // PSS: MGF1 hash, else null
  // For PSS cases the module receives this struct. Its sLen is also the salt length that OpenSSL
  // signs with.
  CK_RSA_PKCS_PSS_PARAMS pss;
};
// GoogleTest uses this to print a failing parameter as its description.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.what; }

class RsaVerification : public CryptoToken, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  // Key 1 is the private half of kEncryptionKey, the 2048-bit key. Without a hash, the data itself
  // is wrapped in a type-1 block. Otherwise OpenSSL hashes and signs it, with salt length -1 for
  // non-PSS cases, where it goes unused.
  Bytes sign(const Bytes& data) {
    const VerifyCase& c = GetParam();
    EVP_PKEY* key = morvelKey(1)->pkey();
    if (c.hash == nullptr) return openssltest::rsaPrivateBlock(key, data, RSA_PKCS1_PADDING);
    return openssltest::rsaSign(key, c.hash, data, c.mgf != nullptr ? static_cast<int>(c.pss.sLen) : -1, c.mgf);
  }
  // The parameter points into the GetParam() object, which lives for the whole test. Mechanisms
  // without an MGF carry no parameter.
  CK_MECHANISM mechanism() {
    const VerifyCase& c = GetParam();
    if (c.mgf == nullptr) return {c.mechanism, nullptr, 0};
    return {c.mechanism, const_cast<CK_RSA_PKCS_PSS_PARAMS*>(&c.pss), sizeof c.pss};
  }
};

TEST_P(RsaVerification, OpenSslSignaturesVerifyAndAlteredOnesDoNot) {
  CK_SESSION_HANDLE h = loggedIn("morvel");
  const CK_OBJECT_HANDLE key = publicKey(h, kEncryptionKey);
  // A raw PKCS #1 signature holds at most 256 - 11 = 245 bytes, so it gets 100 bytes. The hashed
  // cases get 700 bytes, far longer than any single block.
  const Bytes data = pattern(GetParam().hash == nullptr ? 100 : 700, 0x17);
  const Bytes sig = sign(data);
  // A 2048-bit modulus always gives a 256-byte signature.
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_EQ(verify(h, key, mechanism(), data, sig), CKR_OK);
  // An altered signature and altered data must each fail with CKR_SIGNATURE_INVALID rather than
  // some other error.
  EXPECT_EQ(verify(h, key, mechanism(), data, flipped(sig, 100)), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verify(h, key, mechanism(), flipped(data, 7), sig), CKR_SIGNATURE_INVALID);

  // In parts: the same data in two pieces.
  CK_MECHANISM m = mechanism();
  ASSERT_EQ(C_VerifyInit(h, &m, key), CKR_OK);
  // Splitting the data at byte 40 must give the same result as the single-part call. This shows
  // the module gathers all parts before it checks.
  ASSERT_EQ(C_VerifyUpdate(h, const_cast<CK_BYTE*>(data.data()), 40), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(h, const_cast<CK_BYTE*>(data.data()) + 40, data.size() - 40), CKR_OK);
  EXPECT_EQ(C_VerifyFinal(h, const_cast<CK_BYTE*>(sig.data()), sig.size()), CKR_OK);
  // The first C_VerifyFinal ends the operation, so a second one finds nothing to finish.
  EXPECT_EQ(C_VerifyFinal(h, const_cast<CK_BYTE*>(sig.data()), sig.size()), CKR_OPERATION_NOT_INITIALIZED);
}

// In each PSS case the salt length equals the message hash's length (20, 32, 48 or 64). The MGF1
// hash is varied on its own to show the module reads it from the parameter.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, RsaVerification,
    ::testing::Values(
        VerifyCase{"raw PKCS 1 over 100 bytes", CKM_RSA_PKCS, nullptr, nullptr, {}},
        VerifyCase{"SHA-1 PKCS 1", CKM_SHA1_RSA_PKCS, "SHA1", nullptr, {}},
        VerifyCase{"RIPEMD-160 PKCS 1", CKM_RIPEMD160_RSA_PKCS, "RIPEMD160", nullptr, {}},
        VerifyCase{"SHA-256 PKCS 1", CKM_SHA256_RSA_PKCS, "SHA256", nullptr, {}},
        VerifyCase{"SHA-384 PKCS 1", CKM_SHA384_RSA_PKCS, "SHA384", nullptr, {}},
        VerifyCase{"SHA-512 PKCS 1", CKM_SHA512_RSA_PKCS, "SHA512", nullptr, {}},
        VerifyCase{"SHA-1 PSS", CKM_SHA1_RSA_PKCS_PSS, "SHA1", "SHA1", {CKM_SHA_1, CKG_MGF1_SHA1, 20}},
        VerifyCase{"SHA-256 PSS", CKM_SHA256_RSA_PKCS_PSS, "SHA256", "SHA256", {CKM_SHA256, CKG_MGF1_SHA256, 32}},
        VerifyCase{"SHA-256 PSS with MGF1 SHA-1", CKM_SHA256_RSA_PKCS_PSS, "SHA256", "SHA1",
                   {CKM_SHA256, CKG_MGF1_SHA1, 32}},
        VerifyCase{"SHA-384 PSS with MGF1 SHA-512", CKM_SHA384_RSA_PKCS_PSS, "SHA384", "SHA512",
                   {CKM_SHA384, CKG_MGF1_SHA512, 48}},
        VerifyCase{"SHA-512 PSS with MGF1 SHA-256", CKM_SHA512_RSA_PKCS_PSS, "SHA512", "SHA256",
                   {CKM_SHA512, CKG_MGF1_SHA256, 64}}),
    casename::FromWhat());

// Raw RSA: the recovered payload is compared whole, whatever it holds.
struct RawCase {
  std::string what;
  // This is the payload OpenSSL signs, while verifiedData is what C_Verify is given. The two
  // differ in the failing cases.
  Bytes signedData;
  Bytes verifiedData;
  CK_RV result;
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.what; }

class RawRsaVerification : public CryptoToken, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRsaVerification, ComparesTheWholePayload) {
  const RawCase& c = GetParam();
  CK_SESSION_HANDLE h = loggedIn("morvel");
  const Bytes sig = openssltest::rsaPrivateBlock(morvelKey(1)->pkey(), c.signedData, RSA_PKCS1_PADDING);
  ASSERT_EQ(sig.size(), 256u);
  // Under CKM_RSA_PKCS the recovered payload must equal the data byte for byte. No DigestInfo is
  // stripped or added.
  EXPECT_EQ(verify(h, publicKey(h, kEncryptionKey), {CKM_RSA_PKCS, nullptr, 0}, c.verifiedData, sig), c.result);
}

// The boundaries come from the 256-byte modulus: 256 - 11 = 245 bytes fit. 246 bytes of data gives
// CKR_DATA_LEN_RANGE before any comparison, even against a valid signature. The 64 and 65 byte
// cases sit either side of a 64-byte length.
std::vector<RawCase> rawCases() {
  // 19 prefix bytes plus a 32-byte hash make a 51-byte payload. The last failing case verifies
  // only its final 32 bytes.
  const Bytes digestInfo = openssltest::concat(kSha256Info, pattern(32, 0xD0));
  return {
      {"one byte", pattern(1, 1), pattern(1, 1), CKR_OK},
      {"64 bytes", pattern(64, 2), pattern(64, 2), CKR_OK},
      {"65 bytes", pattern(65, 3), pattern(65, 3), CKR_OK},
      {"the longest data, the modulus length less 11", pattern(245, 4), pattern(245, 4), CKR_OK},
      {"a SHA-256 DigestInfo as data", digestInfo, digestInfo, CKR_OK},
      {"data one byte longer than the payload", pattern(30, 5), pattern(31, 5), CKR_SIGNATURE_INVALID},
      {"data one byte shorter than the payload", pattern(31, 5), pattern(30, 5), CKR_SIGNATURE_INVALID},
      {"the hash alone of a DigestInfo payload", digestInfo, pattern(32, 0xD0), CKR_SIGNATURE_INVALID},
      {"data too long for any signature", pattern(245, 6), pattern(246, 6), CKR_DATA_LEN_RANGE},
  };
}

INSTANTIATE_TEST_SUITE_P(Payloads, RawRsaVerification, ::testing::ValuesIn(rawCases()), casename::FromWhat());

// With a public exponent of 3, 2^56 cubed is 01 and 21 zero bytes: a block that only a reader of
// minimally encoded numbers takes for a signature of twenty zero bytes.
TEST_F(CryptoToken, AnImportedKeyOfExponentThreeTakesNoForgedBlock) {
  // A read-write session is opened here because creating a token object needs one.
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadWrite);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  openssltest::Pkey key = openssltest::rsaKeyWithExponent(2048, 3);
  ASSERT_TRUE(key);
  openssltest::RsaPublic pub = openssltest::rsaPublic(key.get());
  // rsaPublic gives the exponent as minimal big-endian bytes, so exponent 3 is the single byte 03.
  ASSERT_EQ(pub.e, Bytes{0x03});
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BYTE id = 0x33;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_ID, &id, 1},
                         {CKA_MODULUS, pub.n.data(), pub.n.size()},
                         {CKA_PUBLIC_EXPONENT, pub.e.data(), pub.e.size()}};
  CK_OBJECT_HANDLE imported = 0;
  // The count 5 must match the number of entries in tmpl.
  ASSERT_EQ(C_CreateObject(h, tmpl, 5, &imported), CKR_OK);

  const Bytes data(20, 0x00);
  Bytes forged(256, 0x00);
  // Byte 248 of a 256-byte block has 7 zero bytes after it, so the block's value is 2^(8*7) =
  // 2^56.
  forged[256 - 8] = 0x01;  // 2^56
  EXPECT_EQ(verify(h, imported, {CKM_RSA_PKCS, nullptr, 0}, data, forged), CKR_SIGNATURE_INVALID);
  // A real signature by the same imported key must still verify. This shows the rejection above
  // came from the block, not from a bad import.
  EXPECT_EQ(verify(h, imported, {CKM_RSA_PKCS, nullptr, 0}, data,
                   openssltest::rsaPrivateBlock(key.get(), data, RSA_PKCS1_PADDING)),
            CKR_OK);
}

TEST_F(CryptoToken, VerificationWaitsForTheWholeData) {
  CK_SESSION_HANDLE h = loggedIn("morvel");
  const CK_OBJECT_HANDLE key = publicKey(h, kEncryptionKey);
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes data = pattern(10, 1);
  // C_Verify before any C_VerifyInit has no operation to run.
  EXPECT_EQ(C_Verify(h, data.data(), data.size(), data.data(), data.size()), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_VerifyInit(h, &m, key), CKR_OK);
  ASSERT_EQ(C_VerifyUpdate(h, data.data(), data.size()), CKR_OK);
  // Once C_VerifyUpdate has started a multi-part operation, the single-part call is refused.
  EXPECT_EQ(C_Verify(h, data.data(), data.size(), data.data(), data.size()), CKR_OPERATION_NOT_INITIALIZED)
      << "a single-part call in the middle of a multi-part one";
  // A PSS mechanism needs its parameter, and one that suits it.
  CK_RSA_PKCS_PSS_PARAMS wrongHash = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
  CK_MECHANISM pss = {CKM_SHA256_RSA_PKCS_PSS, nullptr, 0};
  EXPECT_EQ(C_VerifyInit(h, &pss, key), CKR_MECHANISM_PARAM_INVALID);
  pss.pParameter = &wrongHash;
  pss.ulParameterLen = sizeof wrongHash;
  // The parameter names SHA-1, which does not fit a SHA-256 PSS mechanism, so it is refused at
  // init.
  EXPECT_EQ(C_VerifyInit(h, &pss, key), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  // CKM_ECDSA is refused on an RSA key.
  EXPECT_EQ(C_VerifyInit(h, &ecdsa, key), CKR_MECHANISM_INVALID) << "not a mechanism of the key";
}

// ---- ECDSA ----

struct EcdsaCase {
  std::string what;
  CK_MECHANISM_TYPE mechanism;
  const char* hash;  // what the caller hashed for CKM_ECDSA, or the data's hash for CKM_ECDSA_SHA1
};
void PrintTo(const EcdsaCase& c, std::ostream* os) { *os << c.what; }

class EcdsaVerification : public CryptoToken, public ::testing::WithParamInterface<EcdsaCase> {};

// The signature-type card does not check signatures: the module does, in software.
TEST_P(EcdsaVerification, InSoftwareOnTheSignatureCard) {
  // The message is signed by its hash. For CKM_ECDSA the caller passes that hash; for
  // CKM_ECDSA_SHA1 the caller passes the message and the module hashes it with SHA-1.
  const EcdsaCase& c = GetParam();
  CK_SESSION_HANDLE h = loggedIn("signature");
  const CK_OBJECT_HANDLE key = publicKey(h, kEcSignatureKey);
  const Bytes message = pattern(90, 0x61);
  const Bytes hash = openssltest::digest(c.hash, message);
  const Bytes data = c.mechanism == CKM_ECDSA ? hash : message;
  const Bytes sig = openssltest::ecdsaSign(ecCardKey(0)->pkey(), hash);
  // On P-256 the signature is r and s at 32 bytes each, 64 in all.
  ASSERT_EQ(sig.size(), 64u);
  // The trace is cleared so that countIns sees only the APDUs sent by the verifications below.
  card->clearTrace();
  EXPECT_EQ(verify(h, key, {c.mechanism, nullptr, 0}, data, sig), CKR_OK);
  EXPECT_EQ(verify(h, key, {c.mechanism, nullptr, 0}, data, flipped(sig, 40)), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verify(h, key, {c.mechanism, nullptr, 0}, flipped(data, 1), sig), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(card->countIns(0x2A), 0u) << "no PSO on the card";
}

// A SHA-512 hash is 64 bytes against a 32-byte order, so ECDSA uses only its leftmost bits. Signer
// and module must truncate alike.
INSTANTIATE_TEST_SUITE_P(Mechanisms, EcdsaVerification,
                         ::testing::Values(EcdsaCase{"ECDSA over a SHA-256 hash", CKM_ECDSA, "SHA256"},
                                           EcdsaCase{"ECDSA over a SHA-512 hash, longer than the order", CKM_ECDSA,
                                                     "SHA512"},
                                           EcdsaCase{"ECDSA over a SHA-1 hash", CKM_ECDSA, "SHA1"},
                                           EcdsaCase{"ECDSA with SHA-1", CKM_ECDSA_SHA1, "SHA1"}),
                         casename::FromWhat());

// The security card checks the signatures of its own keys itself, on each key's curve.
struct SecurityKeyCase {
  std::string what;  // the key's label
  CK_MECHANISM_TYPE mechanism;
};
// Cases of the same key differ only by mechanism, so the suffix tells them apart.
void PrintTo(const SecurityKeyCase& c, std::ostream* os) { *os << c.what << (c.mechanism == CKM_ECDSA ? "" : " SHA-1"); }

class SecurityCardVerification : public CryptoToken, public ::testing::WithParamInterface<SecurityKeyCase> {};

TEST_P(SecurityCardVerification, OnTheCard) {
  const SecurityKeyCase& c = GetParam();
  std::shared_ptr<simcard::Key> cardKey;
  // If labels repeat, the last match wins. If there is no match, cardKey stays empty and the
  // assert below stops the test.
  for (const simcard::PkiKey& k : simcard::securityPkiDirectory().keys)
    if (k.label == c.what) cardKey = k.key;
  ASSERT_TRUE(cardKey) << c.what;
  CK_SESSION_HANDLE h = loggedIn("security");
  // The token's public object carries the directory label with " Public" added.
  const CK_OBJECT_HANDLE key = publicKey(h, c.what + " Public");
  const Bytes message = pattern(50, 0x0F);
  // Raw CKM_ECDSA gets a SHA-256 hash from the caller. CKM_ECDSA_SHA1 gets the message, and the
  // module computes SHA-1 itself.
  const Bytes hash = openssltest::digest(c.mechanism == CKM_ECDSA ? "SHA256" : "SHA1", message);
  const Bytes data = c.mechanism == CKM_ECDSA ? hash : message;
  const Bytes sig = openssltest::ecdsaSign(cardKey->pkey(), hash);
  card->clearTrace();
  EXPECT_EQ(verify(h, key, {c.mechanism, nullptr, 0}, data, sig), CKR_OK);
  // Here exactly one instruction 0x2A goes to the card per successful verification, unlike on the
  // signature card.
  EXPECT_EQ(card->countIns(0x2A), 1u) << "PSO VERIFY DIGITAL SIGNATURE";
  EXPECT_EQ(verify(h, key, {c.mechanism, nullptr, 0}, data, flipped(sig, 3)), CKR_SIGNATURE_INVALID);
}

// P-256 appears twice, so the name generator adds " raw" or " SHA-1". Without it, GoogleTest would
// reject two cases with the same name.
INSTANTIATE_TEST_SUITE_P(Keys, SecurityCardVerification,
                         ::testing::Values(SecurityKeyCase{"ECC P-256", CKM_ECDSA},
                                           SecurityKeyCase{"ECC P-256", CKM_ECDSA_SHA1},
                                           SecurityKeyCase{"ECC BP256", CKM_ECDSA_SHA1},
                                           SecurityKeyCase{"ECC P-384", CKM_ECDSA}),
                         [](const ::testing::TestParamInfo<SecurityKeyCase>& info) {
                           return casename::fromText(info.param.what +
                                                     (info.param.mechanism == CKM_ECDSA ? " raw" : " SHA-1"));
                         });

// ---- verification with recovery ----

const Bytes kRipemd160Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
// Both prefixes are 15 bytes long, and recoverBlock follows either one with a 20-byte hash.
const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// The 100-byte block the card signs for C_SignRecover.
Bytes recoverBlock(const Bytes& message, bool sha1 = false) {
  // The block is a header, the message, a 15-byte prefix, a 20-byte hash and BC. It is always 100
  // bytes for messages of 0 to 63 bytes. A 63-byte message takes header 4A: 1+63+15+20+1. Shorter
  // ones take 4B, (62 - n) bytes of BB, then BA. For n = 20 that is 1+42+1+20+15+20+1.
  Bytes block;
  if (message.size() == 63) {
    block.push_back(0x4A);
  } else {
    block.push_back(0x4B);
    block.insert(block.end(), 62 - message.size(), 0xBB);
    block.push_back(0xBA);
  }
  block = openssltest::concat(block, message);
  block = openssltest::concat(block, sha1 ? kSha1Info : kRipemd160Info);
  block = openssltest::concat(block, openssltest::digest(sha1 ? "SHA1" : "RIPEMD160", message));
  block.push_back(0xBC);
  return block;
}

struct RecoverCase {
  std::string what;
  Bytes payload;  // what the signature carries
  CK_RV result;
  Bytes message;  // recovered on success
};
void PrintTo(const RecoverCase& c, std::ostream* os) { *os << c.what; }

class VerifyRecover : public CryptoToken, public ::testing::WithParamInterface<RecoverCase> {};

TEST_P(VerifyRecover, RecoversTheMessageOfAValidBlockOnly) {
  const RecoverCase& c = GetParam();
  CK_SESSION_HANDLE h = loggedIn("morvel");
  CK_MECHANISM m = {CKM_RSA_9796, nullptr, 0};
  ASSERT_EQ(C_VerifyRecoverInit(h, &m, publicKey(h, kEncryptionKey)), CKR_OK);
  Bytes sig = openssltest::rsaPrivateBlock(morvelKey(1)->pkey(), c.payload, RSA_PKCS1_PADDING);
  ASSERT_EQ(sig.size(), 256u);
  CK_ULONG len = 0;
  // A null buffer asks only for the length. Every case answers 100 with CKR_OK, the invalid ones
  // too, so the block is not checked at this step.
  ASSERT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 100u);
  // The buffer is filled with EE first, so any bytes the module writes stand out.
  Bytes out(100, 0xEE);
  len = out.size();
  EXPECT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len), c.result);
  if (c.result == CKR_OK) {
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), c.message);
  } else {
    // On failure the module reports no output length.
    EXPECT_EQ(len, 0u);
  }
  // The length query did not end the operation, but the full check did, whether it passed or
  // failed.
  EXPECT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED)
      << "the check ended the operation";
}

std::vector<RecoverCase> recoverCases() {
  const Bytes m20 = pattern(20, 0x30), m62 = pattern(62, 0x31), m63 = pattern(63, 0x32);
  Bytes noBC = recoverBlock(m20), wrongHash = recoverBlock(m20), unknownPrefix = recoverBlock(m20),
        wrongStart = recoverBlock(m20);
  noBC.back() = 0xBD;
  // For a 20-byte message the block is laid out as header 0 to 43, message 44 to 63, prefix 64 to
  // 78, hash 79 to 98 and BC at 99. Byte 90 lies inside the hash and byte 70 inside the prefix.
  wrongHash[90] ^= 0x01;
  unknownPrefix[70] ^= 0x01;
  wrongStart[0] = 0x4C;
  // This block is 4A, the 15-byte prefix, 19 bytes and BC, 36 bytes in all. It has no message and
  // falls one byte short of a 20-byte hash.
  Bytes shortTrailer = openssltest::concat(openssltest::concat({0x4A}, kRipemd160Info), pattern(19, 0x33));
  shortTrailer.push_back(0xBC);
  // The 4-byte payloads come out of the signature as they are, so the module must judge blocks
  // shorter than 100 bytes too.
  return {
      {"an empty message", recoverBlock({}), CKR_OK, {}},
      {"20 bytes", recoverBlock(m20), CKR_OK, m20},
      {"62 bytes, 4B BA without BB", recoverBlock(m62), CKR_OK, m62},
      {"63 bytes after 4A", recoverBlock(m63), CKR_OK, m63},
      {"20 bytes with a SHA-1 DigestInfo", recoverBlock(m20, true), CKR_OK, m20},
      {"a last byte other than BC", noBC, CKR_SIGNATURE_INVALID, {}},
      {"a hash of other data", wrongHash, CKR_SIGNATURE_INVALID, {}},
      {"an unknown DigestInfo prefix", unknownPrefix, CKR_SIGNATURE_INVALID, {}},
      {"a first byte other than 4A or 4B", wrongStart, CKR_SIGNATURE_INVALID, {}},
      {"4B and BB without BA", Bytes{0x4B, 0xBB, 0xBB, 0xBC}, CKR_SIGNATURE_INVALID, {}},
      {"a block too short for its trailer", Bytes{0x4A, 0x01, 0x02, 0xBC}, CKR_SIGNATURE_INVALID, {}},
      {"4A and a trailer one byte short", shortTrailer, CKR_SIGNATURE_INVALID, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Blocks, VerifyRecover, ::testing::ValuesIn(recoverCases()), casename::FromWhat());

TEST_F(CryptoToken, VerifyRecoverAnswersTheLengthItNeeds) {
  CK_SESSION_HANDLE h = loggedIn("morvel");
  CK_MECHANISM m = {CKM_RSA_9796, nullptr, 0};
  ASSERT_EQ(C_VerifyRecoverInit(h, &m, publicKey(h, kEncryptionKey)), CKR_OK);
  const Bytes message = pattern(40, 0x50);
  Bytes sig = openssltest::rsaPrivateBlock(morvelKey(1)->pkey(), recoverBlock(message), RSA_PKCS1_PADDING);
  // With a buffer of 39 bytes the module answers the message's true length of 40. A null buffer
  // would instead get the block size of 100.
  Bytes out(39);
  CK_ULONG len = out.size();
  EXPECT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 40u);
  out.resize(len);
  // CKR_BUFFER_TOO_SMALL leaves the operation active, so the same signature can be recovered at
  // once.
  EXPECT_EQ(C_VerifyRecover(h, sig.data(), sig.size(), out.data(), &len), CKR_OK) << "the operation stayed";
  EXPECT_EQ(out, message);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  // Only CKM_RSA_9796 recovers here, and CKM_RSA_PKCS is refused at init.
  EXPECT_EQ(C_VerifyRecoverInit(h, &pkcs, publicKey(h, kEncryptionKey)), CKR_MECHANISM_INVALID);
}

// ---- encryption ----

struct EncryptLengthCase {
  std::string what;
  const char* key;
  std::size_t dataLen;
  CK_RV result;
  CK_ULONG cipherLen;
};
void PrintTo(const EncryptLengthCase& c, std::ostream* os) { *os << c.what; }

class EncryptLengths : public CryptoToken, public ::testing::WithParamInterface<EncryptLengthCase> {};

TEST_P(EncryptLengths, UpToTheModulusLessElevenBytes) {
  const EncryptLengthCase& c = GetParam();
  CK_SESSION_HANDLE h = loggedIn("morvel");
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_EncryptInit(h, &m, publicKey(h, c.key)), CKR_OK);
  // 512 bytes leaves room for either modulus, so length errors come from the data alone.
  Bytes data = pattern(c.dataLen, 0x70), out(512);
  CK_ULONG len = out.size();
  EXPECT_EQ(C_Encrypt(h, data.data(), data.size(), out.data(), &len), c.result);
  if (c.result != CKR_OK) return;
  EXPECT_EQ(len, c.cipherLen);
  out.resize(len);
  // A 128-byte ciphertext means the 1024-bit key, morvelKey(3). Any other length means the
  // 2048-bit key, morvelKey(1).
  EVP_PKEY* key = morvelKey(c.cipherLen == 128 ? 3 : 1)->pkey();
  EXPECT_EQ(openssltest::rsaDecrypt(key, out), data);
}

// Limits are the modulus length less 11: 256 - 11 = 245 and 128 - 11 = 117. Empty data still gives
// a full 256-byte ciphertext.
INSTANTIATE_TEST_SUITE_P(
    Keys, EncryptLengths,
    ::testing::Values(EncryptLengthCase{"2048 bits, 245 bytes", kEncryptionKey, 245, CKR_OK, 256},
                      EncryptLengthCase{"2048 bits, 246 bytes", kEncryptionKey, 246, CKR_DATA_LEN_RANGE, 0},
                      EncryptLengthCase{"2048 bits, no data", kEncryptionKey, 0, CKR_OK, 256},
                      EncryptLengthCase{"1024 bits, 117 bytes", kEncryptionKey1024, 117, CKR_OK, 128},
                      EncryptLengthCase{"1024 bits, 118 bytes", kEncryptionKey1024, 118, CKR_DATA_LEN_RANGE, 0}),
    casename::FromWhat());

TEST_F(CryptoToken, EncryptionLengthAnswersKeepTheOperation) {
  CK_SESSION_HANDLE h = loggedIn("morvel");
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_EncryptInit(h, &m, publicKey(h, kEncryptionKey)), CKR_OK);
  Bytes data = pattern(16, 0x10), out(256);
  CK_ULONG len = 0;
  // A null output pointer returns the length, 256, and leaves the operation active.
  EXPECT_EQ(C_Encrypt(h, data.data(), data.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  len = 255;
  // A buffer of 255 bytes is one short. The module answers 256 and keeps the operation, so the
  // next call with len = 256 succeeds.
  EXPECT_EQ(C_Encrypt(h, data.data(), data.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(C_Encrypt(h, data.data(), data.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(openssltest::rsaDecrypt(morvelKey(1)->pkey(), out), data);
  // The successful call ended the operation.
  EXPECT_EQ(C_Encrypt(h, data.data(), data.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoToken, EachEncryptUpdateIsABlockOfItsOwn) {
  CK_SESSION_HANDLE h = loggedIn("morvel");
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_EncryptInit(h, &m, publicKey(h, kEncryptionKey)), CKR_OK);
  Bytes first(256), second(256);
  Bytes data = pattern(20, 0x20);
  CK_ULONG len = first.size();
  // Each update encrypts its input as a whole block of its own and buffers nothing.
  ASSERT_EQ(C_EncryptUpdate(h, data.data(), data.size(), first.data(), &len), CKR_OK);
  len = second.size();
  ASSERT_EQ(C_EncryptUpdate(h, data.data(), data.size(), second.data(), &len), CKR_OK);
  // PKCS #1 encryption padding is random, so equal inputs give different ciphertexts.
  EXPECT_NE(first, second) << "fresh padding";
  EXPECT_EQ(openssltest::rsaDecrypt(morvelKey(1)->pkey(), first), data);
  EXPECT_EQ(openssltest::rsaDecrypt(morvelKey(1)->pkey(), second), data);
  // len is set to 99 first, so a result of 0 proves C_EncryptFinal wrote it.
  len = 99;
  EXPECT_EQ(C_EncryptFinal(h, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 0u);
  len = first.size();
  // C_EncryptFinal ended the operation.
  EXPECT_EQ(C_EncryptUpdate(h, data.data(), data.size(), first.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CryptoToken, PublicKeyOperationsNeedALogin) {
  start("morvel");
  // This session has no login yet, though the public object can still be found.
  CK_SESSION_HANDLE h = open();
  const CK_OBJECT_HANDLE key = publicKey(h, kEncryptionKey);
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(h, &m, key), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_VerifyInit(h, &m, key), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  // A hash-and-sign mechanism has no encryption use, so it is refused at init.
  EXPECT_EQ(C_EncryptInit(h, &sha1, key), CKR_MECHANISM_INVALID) << "no encryption mechanism";
  // The signature key's object is refused for encryption as an invalid key handle, not as a key
  // that lacks permission.
  EXPECT_EQ(C_EncryptInit(h, &m, publicKey(h, "Morvel Public Signature Key")), CKR_KEY_HANDLE_INVALID)
      << "the signature key does not encrypt";
}

}  // namespace
}  // namespace tokentest
