// Signing through the module on simulated cards: the blocks the card receives for each
// mechanism, the security environment set before, the length conventions and the failures;
// every signature checked by OpenSSL with the card's public key.
#include <openssl/rsa.h>

#include <algorithm>

#include "tests/card/signing_fixture.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

using simcard::fromHex;
using simcard::toHex;

constexpr uint16_t kDfMorvel = simcard::ids::kDfMorvel;
const char* const kSignatureKey = "Morvel Private Signature Key";   // 80, 2048 bits, signs only
const char* const kAuthenticationKey = "Morvel Private Auth. Key";  // 82, 2048 bits, also PSS; deciphers
// The SELECT that opens the command trace in every test on the morvel profile. Each expected
// command string is hex bytes separated by single spaces, so the first four bytes of a command
// take 11 characters, which is why the tests compare substr(0, 11).
const char* const kSelectMorvel = "00 A4 04 0C 07 D2 76 00 00 03 01 02";

// A mechanism without a parameter. It suits the PKCS #1 and ECDSA mechanisms, and for the PSS
// mechanisms it is how the tests pass a parameter that is missing and must be refused.
CK_MECHANISM plain(CK_MECHANISM_TYPE type) { return CK_MECHANISM{type, nullptr, 0}; }

// ---- DigestInfo for each hash ----

struct DigestInfoCase {
  std::string what;
  CK_MECHANISM_TYPE mechanism;
  const char* hash;
  const char* prefix;
};
// GoogleTest prints a parameter through PrintTo, so a failing case is reported by its `what` text
// instead of as raw bytes.
void PrintTo(const DigestInfoCase& c, std::ostream* os) { *os << c.what; }

class DigestInfoSignature : public SigningTest, public ::testing::WithParamInterface<DigestInfoCase> {};

// For one hash, the module must build the DigestInfo itself and send it to the card in a single
// signing command. The signature must then verify under the public half of key 0x80.
TEST_P(DigestInfoSignature, CardGetsDigestInfoAndTheSignatureVerifies) {
  const DigestInfoCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  const Bytes message = bytesOf("a message signed with a DigestInfo");
  Bytes signature = sign(privateKey(kSignatureKey), plain(c.mechanism), message);
  // 256 bytes is the length of a 2048-bit RSA signature.
  ASSERT_EQ(signature.size(), 256u);

  std::vector<std::string> sent = commands();
  // SELECT of the application, MSE SET for the key, and then the signing command. Any extra
  // command, such as a length query reaching the card, breaks this count.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], kSelectMorvel);
  EXPECT_EQ(sent[1], "00 22 41 B6 03 84 01 80");
  EXPECT_EQ(sent[2].substr(0, 11), "00 2A 9E 9A") << "PSO COMPUTE DIGITAL SIGNATURE";
  // The expected data field is the DigestInfo prefix followed by the digest. For SHA-256, the
  // 19-byte prefix plus the 32-byte digest gives 51 bytes.
  Bytes block = fromHex(c.prefix);
  Bytes digest = digestOf(c.hash, message);
  block.insert(block.end(), digest.begin(), digest.end());
  EXPECT_EQ(toHex(lastCommandData()), toHex(block));

  cardtest::Pkey key = cardPublicKey(kDfMorvel, 0x80);
  ASSERT_TRUE(key);
  EXPECT_TRUE(verifiesPkcs1(key.get(), c.hash, message, signature));
}

// Each case pairs a mechanism, the OpenSSL digest name used to recompute the hash, and the
// DigestInfo prefix the card must receive in front of that hash.
INSTANTIATE_TEST_SUITE_P(Hashes, DigestInfoSignature,
                         ::testing::Values(DigestInfoCase{"SHA-1", CKM_SHA1_RSA_PKCS, "SHA1",
                                                          "30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14"},
                                           DigestInfoCase{"RIPEMD-160", CKM_RIPEMD160_RSA_PKCS, "RIPEMD160",
                                                          "30 21 30 09 06 05 2B 24 03 02 01 05 00 04 14"},
                                           DigestInfoCase{"SHA-256", CKM_SHA256_RSA_PKCS, "SHA256",
                                                          "30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"},
                                           DigestInfoCase{"SHA-384", CKM_SHA384_RSA_PKCS, "SHA384",
                                                          "30 41 30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00 04 30"},
                                           DigestInfoCase{"SHA-512", CKM_SHA512_RSA_PKCS, "SHA512",
                                                          "30 51 30 0D 06 09 60 86 48 01 65 03 04 02 03 05 00 04 40"}),
                         casename::FromWhat());

// ---- the key chosen before signing ----

struct KeyChoiceCase {
  std::string what;
  const char* profile;
  const char* label;
  uint16_t df;
  uint8_t ref;
  const char* select;  // SELECT of the key's application
  const char* mse;     // MSE SET
  bool viaDecipher;    // the module pads and the card deciphers
  // The key's modulus length in bytes: both the signature length and the length of the padded
  // block on the decipher path.
  std::size_t keyBytes;
};
void PrintTo(const KeyChoiceCase& c, std::ostream* os) { *os << c.what; }

class KeyChoice : public SigningTest, public ::testing::WithParamInterface<KeyChoiceCase> {};

// SHA-256 PKCS #1 signing with different keys. The test checks which application is selected,
// which MSE SET is sent, and whether the card signs the DigestInfo or deciphers a block the module
// padded itself.
TEST_P(KeyChoice, SetsTheSecurityEnvironmentForTheKey) {
  const KeyChoiceCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(c.profile));
  // The 51-byte DigestInfo of this short message fits even a 1024-bit key's block.
  const Bytes message = bytesOf("abc");
  CK_RV rv = CKR_OK;
  Bytes signature = sign(privateKey(c.label), plain(CKM_SHA256_RSA_PKCS), message, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(signature.size(), c.keyBytes);

  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], c.select);
  EXPECT_EQ(sent[1], c.mse);
  Bytes digestInfo = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  Bytes digest = digestOf("SHA256", message);
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  if (c.viaDecipher) {
    // Padding indicator, then a PKCS #1 type-1 block of the key length.
    EXPECT_EQ(sent[2].substr(0, 11), "00 2A 80 86") << "PSO DECIPHER";
    // Worked example for a 256-byte key: 3 leading bytes, 256 - 51 - 3 = 202 bytes of 0xFF, one
    // 0x00, then the 51-byte DigestInfo. That makes 257 bytes, the key length plus one. For a
    // 128-byte key, 74 bytes of 0xFF are used instead.
    Bytes block = {0x00, 0x00, 0x01};
    block.insert(block.end(), c.keyBytes - digestInfo.size() - 3, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), digestInfo.begin(), digestInfo.end());
    EXPECT_EQ(toHex(lastCommandData()), toHex(block));
  } else {
    EXPECT_EQ(sent[2].substr(0, 11), "00 2A 9E 9A");
    EXPECT_EQ(toHex(lastCommandData()), toHex(digestInfo));
  }
  // Each key is verified with its own public half, found in the DF and under the reference given
  // by the case.
  cardtest::Pkey key = cardPublicKey(c.df, c.ref);
  ASSERT_TRUE(key);
  EXPECT_TRUE(verifiesPkcs1(key.get(), "SHA256", message, signature));
}

// Two morvel decryption keys of different sizes, plus a decryption key in another application.
// With these, both the selected application and the form of MSE SET must follow the key, not the
// mechanism.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyChoice,
    ::testing::Values(KeyChoiceCase{"signature key: signature template", "morvel", kSignatureKey, kDfMorvel, 0x80,
                                    kSelectMorvel, "00 22 41 B6 03 84 01 80", false, 256},
                      KeyChoiceCase{"Morvel decryption key: confidentiality template with its algorithm", "morvel",
                                    "Morvel Private Encryption Key", kDfMorvel, 0x81, kSelectMorvel,
                                    "00 22 41 B8 06 84 01 81 80 01 0A", true, 256},
                      KeyChoiceCase{"1024-bit Morvel decryption key", "morvel", "Morvel Private Enc. Key 1024",
                                    kDfMorvel, 0x83, kSelectMorvel, "00 22 41 B8 06 84 01 83 80 01 0A", true, 128},
                      KeyChoiceCase{"decryption key of another application: confidentiality template alone",
                                    "morvel-full", "MSCP Private Encryption Key 1", simcard::ids::kDfEncryptionKeys,
                                    0x84, "00 A4 04 0C 07 D2 76 00 00 03 0C 01", "00 22 41 B8 03 84 01 84", true, 128}),
    casename::FromWhat());

// ---- PSS ----

struct PssCase {
  std::string what;
  CK_MECHANISM_TYPE mechanism;
  // hashAlg, mgf and sLen, in that order. In every case below, sLen equals the length of the hash:
  // 20, 32, 48 or 64 bytes.
  CK_RSA_PKCS_PSS_PARAMS params;
  const char* hash;
  const char* mgfHash;
};
void PrintTo(const PssCase& c, std::ostream* os) { *os << c.what; }

class PssSignature : public SigningTest, public ::testing::WithParamInterface<PssCase> {};

TEST_P(PssSignature, CardGetsAnEncodedBlockAndTheSignatureVerifies) {
  const PssCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  const Bytes message(1500, 0x5C);  // longer than any one buffer of the encoder
  // A local copy, because CK_MECHANISM takes a non-const parameter pointer while GetParam() gives
  // a const reference.
  CK_RSA_PKCS_PSS_PARAMS params = c.params;
  CK_RV rv = CKR_OK;
  Bytes signature =
      sign(privateKey(kAuthenticationKey), CK_MECHANISM{c.mechanism, &params, sizeof params}, message, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(signature.size(), 256u);
  // A decryption key: the block goes to PSO DECIPHER after the padding indicator, as it is.
  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  // The authentication key is a decryption key on this card, so PSS signing uses the
  // confidentiality template and PSO DECIPHER.
  EXPECT_EQ(sent[1], "00 22 41 B8 06 84 01 82 80 01 0A");
  EXPECT_EQ(sent[2].substr(0, 11), "00 2A 80 86");
  Bytes data = lastCommandData();
  // The module encodes PSS itself, so the card only performs the raw operation on the encoded
  // block.
  ASSERT_EQ(data.size(), 257u) << "the whole block, for the card's raw RSA operation";
  EXPECT_EQ(data[0], 0x00);
  // For a 2048-bit key, the PSS encoding has 2047 bits, so its first byte must have the top bit
  // clear. Byte 0 is the padding indicator.
  EXPECT_LT(data[1], 0x80);
  EXPECT_EQ(data.back(), 0xBC);

  cardtest::Pkey key = cardPublicKey(kDfMorvel, 0x82);
  ASSERT_TRUE(key);
  // OpenSSL is set up by hand here, because verifiesPkcs1 only knows PKCS #1 v1.5 padding. The
  // MGF1 hash and salt length come from the case and can differ from the message hash.
  cardtest::Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes digest = digestOf(c.hash, message);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(c.hash)), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_get_digestbyname(c.mgfHash)), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), int(c.params.sLen)), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()), 1);
}

// Two of the cases mask with a different hash than the one the message is hashed with. This checks
// that the module takes the MGF from the parameter and not from the mechanism.
INSTANTIATE_TEST_SUITE_P(
    HashesAndMasks, PssSignature,
    ::testing::Values(
        PssCase{"SHA-1 with MGF1 SHA-1", CKM_SHA1_RSA_PKCS_PSS, {CKM_SHA_1, CKG_MGF1_SHA1, 20}, "SHA1", "SHA1"},
        PssCase{"SHA-256 with MGF1 SHA-256",
                CKM_SHA256_RSA_PKCS_PSS,
                {CKM_SHA256, CKG_MGF1_SHA256, 32},
                "SHA256",
                "SHA256"},
        PssCase{"SHA-256 with MGF1 SHA-1", CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA1, 32}, "SHA256", "SHA1"},
        PssCase{"SHA-384 with MGF1 SHA-512",
                CKM_SHA384_RSA_PKCS_PSS,
                {CKM_SHA384, CKG_MGF1_SHA512, 48},
                "SHA384",
                "SHA512"},
        PssCase{"SHA-512 with MGF1 SHA-512",
                CKM_SHA512_RSA_PKCS_PSS,
                {CKM_SHA512, CKG_MGF1_SHA512, 64},
                "SHA512",
                "SHA512"},
        PssCase{"SHA-512 with MGF1 SHA-256",
                CKM_SHA512_RSA_PKCS_PSS,
                {CKM_SHA512, CKG_MGF1_SHA256, 64},
                "SHA512",
                "SHA256"}),
    casename::FromWhat());

struct PssParamCase {
  std::string what;
  CK_MECHANISM_TYPE mechanism;
  // Kept apart from parameterLen, so that a case can pass no pointer, or a real pointer with a
  // wrong length.
  bool withParameter;
  CK_ULONG parameterLen;
  CK_RSA_PKCS_PSS_PARAMS params;
};
void PrintTo(const PssParamCase& c, std::ostream* os) { *os << c.what; }

class PssParameterRefused : public SigningTest, public ::testing::WithParamInterface<PssParamCase> {};

// A PSS parameter that is missing, the wrong size, or inconsistent must be refused by C_SignInit
// itself. No operation may remain, and no command may reach the card.
TEST_P(PssParameterRefused, AtSignInit) {
  const PssParamCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  CK_RSA_PKCS_PSS_PARAMS params = c.params;
  // With withParameter false, pParameter is null while the length is 0. In the 16-byte case, the
  // pointer is valid but the length is not the struct's size.
  CK_MECHANISM mechanism{c.mechanism, c.withParameter ? &params : nullptr, c.parameterLen};
  EXPECT_EQ(C_SignInit(session, &mechanism, privateKey(kAuthenticationKey)), CKR_MECHANISM_PARAM_INVALID);
  CK_ULONG len = 0;
  // CKR_OPERATION_NOT_INITIALIZED proves that the refused init started nothing that a later
  // C_SignFinal could finish.
  EXPECT_EQ(C_SignFinal(session, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_TRUE(commands().empty());
}

// A refused second C_SignInit must not change what the running operation signs.
TEST_F(SigningTest, ARefusedInitLeavesTheRunningOperationAsItWas) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  const CK_OBJECT_HANDLE key = privateKey(kAuthenticationKey);
  CK_MECHANISM sha256 = plain(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &sha256, key), CKR_OK);
  Bytes message = bytesOf("the data the caller fed in");
  ASSERT_EQ(C_SignUpdate(session, message.data(), message.size()), CKR_OK);
  CK_MECHANISM pssWithoutParameter = plain(CKM_SHA256_RSA_PKCS_PSS);
  ASSERT_EQ(C_SignInit(session, &pssWithoutParameter, key), CKR_MECHANISM_PARAM_INVALID);
  Bytes signature(256);
  CK_ULONG len = signature.size();
  ASSERT_EQ(C_SignFinal(session, signature.data(), &len), CKR_OK);
  cardtest::Pkey publicKey = cardPublicKey(kDfMorvel, 0x82);
  ASSERT_TRUE(publicKey);
  // The authentication key is key 0x82, so its public half verifies what the running SHA-256
  // operation signed.
  EXPECT_TRUE(verifiesPkcs1(publicKey.get(), "SHA256", message, signature));
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, PssParameterRefused,
    ::testing::Values(PssParamCase{"no parameter", CKM_SHA256_RSA_PKCS_PSS, false, 0, {}},
                      PssParamCase{
                          "a 16-byte parameter", CKM_SHA256_RSA_PKCS_PSS, true, 16, {CKM_SHA256, CKG_MGF1_SHA256, 32}},
                      PssParamCase{"another hash than the mechanism's",
                                   CKM_SHA256_RSA_PKCS_PSS,
                                   true,
                                   sizeof(CK_RSA_PKCS_PSS_PARAMS),
                                   {CKM_SHA_1, CKG_MGF1_SHA1, 20}},
                      PssParamCase{"a salt shorter than the hash",
                                   CKM_SHA1_RSA_PKCS_PSS,
                                   true,
                                   sizeof(CK_RSA_PKCS_PSS_PARAMS),
                                   {CKM_SHA_1, CKG_MGF1_SHA1, 8}}),
    casename::FromWhat());

// ---- ECDSA on the signature card ----

struct EcdsaCase {
  std::string what;
  CK_MECHANISM_TYPE mechanism;
  // With CKM_ECDSA, the caller passes a SHA-256 hash it made itself. In both cases, `hash` is the
  // exact data the card must receive.
  bool hashedByModule;  // CKM_ECDSA_SHA1: the card gets SHA-1 of the message
};
void PrintTo(const EcdsaCase& c, std::ostream* os) { *os << c.what; }

class EcdsaSignature : public SigningTest, public ::testing::WithParamInterface<EcdsaCase> {};

// ECDSA on the signature card. A length query comes first, then the signing call. The result must
// be the raw r and s, which the test checks with the card's public key.
TEST_P(EcdsaSignature, IsRAndSAndVerifies) {
  const EcdsaCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("signature"));
  const Bytes message = bytesOf("signed on the signature card");
  const Bytes hash = c.hashedByModule ? digestOf("SHA1", message) : digestOf("SHA256", message);
  const Bytes& input = c.hashedByModule ? message : hash;
  CK_OBJECT_HANDLE key = privateKey("Private Signature Key ECC");
  CK_MECHANISM mechanism = plain(c.mechanism);
  ASSERT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
  CK_ULONG len = 0;
  // A null buffer asks only for the length, so the operation stays open for the second C_Sign.
  ASSERT_EQ(C_Sign(session, const_cast<CK_BYTE*>(input.data()), input.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 64u) << "twice the key length";
  Bytes signature(len);
  ASSERT_EQ(C_Sign(session, const_cast<CK_BYTE*>(input.data()), input.size(), signature.data(), &len), CKR_OK);
  ASSERT_EQ(len, 64u);

  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], "00 22 41 B6 03 84 01 80");
  EXPECT_EQ(toHex(lastCommandData()), toHex(hash));
  cardtest::Pkey pub = cardPublicKey(kDfMorvel, 0x80);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(cardtest::verifyEcdsaRs(pub.get(), hash, signature));
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, EcdsaSignature,
                         ::testing::Values(EcdsaCase{"ECDSA of a ready hash", CKM_ECDSA, false},
                                           EcdsaCase{"ECDSA with SHA-1 hashed by the module", CKM_ECDSA_SHA1, true}),
                         casename::FromWhat());

// ---- length conventions and the operation's life ----

class SignOperation : public SigningTest {
 protected:
  // The base SetUp must run first. After it, every test in this group starts with an open SHA-256
  // PKCS #1 operation on the signature key, before any data has been fed.
  void SetUp() override {
    SigningTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
    key = privateKey(kSignatureKey);
    ASSERT_NE(key, 0u);
    CK_MECHANISM mechanism = plain(CKM_SHA256_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
    publicKey = cardPublicKey(kDfMorvel, 0x80);
    ASSERT_TRUE(publicKey);
  }
  CK_RV signAll(CK_BYTE* out, CK_ULONG* len) {
    return C_Sign(session, const_cast<CK_BYTE*>(message.data()), message.size(), out, len);
  }
  // Counts the card's commands with INS 0x2A, the PSO commands that sign or decipher. This lets a
  // test show that a length answer reached no signing command.
  std::size_t signatureCommands() const { return card->countIns(0x2A); }

  CK_OBJECT_HANDLE key = 0;
  cardtest::Pkey publicKey;
  // Member initializers run at construction, before SetUp, so the message is ready for signAll in
  // every test.
  const Bytes message = bytesOf("one message");
};

TEST_F(SignOperation, FinalWithoutBufferAnswersTheLengthAndKeepsTheOperation) {
  ASSERT_EQ(C_SignUpdate(session, const_cast<CK_BYTE*>(message.data()), message.size()), CKR_OK);
  // The 3 is below the needed length. A null buffer must overwrite it with the true length rather
  // than fail.
  CK_ULONG len = 3;
  ASSERT_EQ(C_SignFinal(session, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  EXPECT_TRUE(commands().empty()) << "a length query sends nothing";
  Bytes signature(len);
  ASSERT_EQ(C_SignFinal(session, signature.data(), &len), CKR_OK);
  EXPECT_TRUE(verifiesPkcs1(publicKey.get(), "SHA256", message, signature));
  // A successful C_SignFinal ends the operation, so a repeat finds nothing to finish.
  EXPECT_EQ(C_SignFinal(session, signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED) << "the signature ended it";
}

TEST_F(SignOperation, FinalIntoTooSmallABufferAnswersTheNeededLength) {
  ASSERT_EQ(C_SignUpdate(session, const_cast<CK_BYTE*>(message.data()), message.size()), CKR_OK);
  Bytes signature(256);
  CK_ULONG len = 255;
  ASSERT_EQ(C_SignFinal(session, signature.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);
  // The length check happens before the card is asked, and the operation survives the error, as
  // the retry below shows.
  EXPECT_EQ(signatureCommands(), 0u);
  ASSERT_EQ(C_SignFinal(session, signature.data(), &len), CKR_OK);
  EXPECT_TRUE(verifiesPkcs1(publicKey.get(), "SHA256", message, signature));
}

TEST_F(SignOperation, SignAfterALengthQuerySignsTheMessageOnce) {
  CK_ULONG len = 0;
  ASSERT_EQ(signAll(nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  Bytes signature(len);
  ASSERT_EQ(signAll(signature.data(), &len), CKR_OK);
  EXPECT_TRUE(verifiesPkcs1(publicKey.get(), "SHA256", message, signature));
  // The length query and the signing call together caused exactly one PSO, so the query computed
  // nothing on the card.
  EXPECT_EQ(signatureCommands(), 1u);
}

TEST_F(SignOperation, SignAfterTooSmallABufferSignsTheMessageOnce) {
  Bytes signature(256);
  CK_ULONG len = 100;
  ASSERT_EQ(signAll(signature.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);
  ASSERT_EQ(signAll(signature.data(), &len), CKR_OK) << "the caller retries with the length it was told";
  EXPECT_TRUE(verifiesPkcs1(publicKey.get(), "SHA256", message, signature));
}

TEST_F(SignOperation, PartsAreSignedAsOneMessage) {
  // "one message" has 11 bytes, so it is fed as parts of 4, 4 and 3 bytes. The std::min trims the
  // last part.
  for (std::size_t at = 0; at < message.size(); at += 4) {
    CK_ULONG part = std::min<std::size_t>(4, message.size() - at);
    ASSERT_EQ(C_SignUpdate(session, const_cast<CK_BYTE*>(message.data() + at), part), CKR_OK);
  }
  Bytes signature(256);
  CK_ULONG len = signature.size();
  ASSERT_EQ(C_SignFinal(session, signature.data(), &len), CKR_OK);
  EXPECT_TRUE(verifiesPkcs1(publicKey.get(), "SHA256", message, signature));
}

TEST_F(SignOperation, OnePartSignAfterAnUpdateIsRefused) {
  ASSERT_EQ(C_SignUpdate(session, const_cast<CK_BYTE*>(message.data()), message.size()), CKR_OK);
  Bytes signature(256);
  CK_ULONG len = signature.size();
  // Once C_SignUpdate has been used, a one-part C_Sign is answered with
  // CKR_OPERATION_NOT_INITIALIZED, and no PSO is sent.
  EXPECT_EQ(signAll(signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(signatureCommands(), 0u);
}

// A 256-byte block leaves no room for the card to pad it for a 256-byte key. The module has sent
// MSE SET but no PSO when the failure comes, and the failure ends the operation.
TEST_F(SignOperation, ARawBlockAsLongAsTheKeyFailsAfterTheKeyWasChosen) {
  CK_MECHANISM mechanism = plain(CKM_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
  Bytes block(256, 0x01), signature(256);
  CK_ULONG len = signature.size();
  EXPECT_EQ(C_Sign(session, block.data(), block.size(), signature.data(), &len), CKR_FUNCTION_FAILED);
  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "00 22 41 B6 03 84 01 80");
  EXPECT_EQ(C_Sign(session, block.data(), 10, signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED)
      << "the operation has ended";
}

// With CKM_RSA_PKCS, the module sends the caller's block to the card unchanged. When that block is
// a SHA-256 DigestInfo, the result verifies as a SHA-256 PKCS #1 signature.
TEST_F(SignOperation, ARawBlockIsPaddedByTheCard) {
  CK_MECHANISM mechanism = plain(CKM_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
  Bytes block = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  Bytes digest = digestOf("SHA256", message);
  block.insert(block.end(), digest.begin(), digest.end());
  Bytes signature(256);
  CK_ULONG len = signature.size();
  ASSERT_EQ(C_Sign(session, block.data(), block.size(), signature.data(), &len), CKR_OK);
  EXPECT_EQ(toHex(lastCommandData()), toHex(block));
  EXPECT_TRUE(verifiesPkcs1(publicKey.get(), "SHA256", message, signature));
}

TEST_F(SignOperation, AnswerWithoutItsLeadingZeroIsPaddedToTheKeyLength) {
  // A 1024-bit key signs through PSO DECIPHER; this card answers the number without leading zeros.
  CK_OBJECT_HANDLE shortKey = privateKey("Morvel Private Enc. Key 1024");
  std::optional<simcard::CardKey> cardKey = simcard::findKey(*card, *card->mf().child(kDfMorvel), 0x83);
  ASSERT_TRUE(cardKey);
  std::shared_ptr<simcard::Key> rsa = cardKey->key;
  // The handler stands in for the card's PSO. It accepts only the decipher form (P1 0x80, P2
  // 0x86). It drops the first data byte as the padding indicator, applies the raw key, and strips
  // leading zero bytes from the result.
  card->setHandler(0x2A, simcard::ClassKind::Interindustry,
                   [rsa](simcard::Card&, simcard::Channel&, const simcard::Command& c) {
                     if (c.p1 != 0x80 || c.p2 != 0x86 || c.data.empty()) return simcard::Reply::status(0x6A86);
                     std::optional<Bytes> sig = rsa->rsaRaw(Bytes(c.data.begin() + 1, c.data.end()));
                     if (!sig) return simcard::Reply::status(0x6A80);
                     sig->erase(sig->begin(), std::find_if(sig->begin(), sig->end(), [](uint8_t b) { return b != 0; }));
                     return simcard::Reply::ok(*sig);
                   });
  // A message whose signature begins with a zero byte.
  cardtest::Pkey pub = cardPublicKey(kDfMorvel, 0x83);
  Bytes chosen;
  // PKCS #1 v1.5 signing is deterministic, so a message whose OpenSSL signature starts with 0x00
  // also makes the card's answer start with a zero. The handler strips that zero, leaving 127
  // bytes. At most 5000 candidates are tried.
  for (unsigned i = 0; i < 5000 && chosen.empty(); ++i) {
    Bytes candidate = bytesOf("candidate " + std::to_string(i));
    cardtest::Ctx ctx(EVP_PKEY_CTX_new(rsa->pkey(), nullptr));
    Bytes digest = digestOf("SHA256", candidate), sig(128);
    std::size_t n = sig.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()), 1);
    if (sig[0] == 0x00) chosen = candidate;
  }
  ASSERT_FALSE(chosen.empty());
  CK_MECHANISM mechanism = plain(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &mechanism, shortKey), CKR_OK);
  // 0xEE fills the buffer, so a zero in byte 0 can only have been written by the module, when it
  // pads the short answer back to 128 bytes.
  Bytes signature(128, 0xEE);
  CK_ULONG len = signature.size();
  ASSERT_EQ(C_Sign(session, chosen.data(), chosen.size(), signature.data(), &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(signature[0], 0x00);
  EXPECT_TRUE(verifiesPkcs1(pub.get(), "SHA256", chosen, signature));
}

// ---- refusals ----

TEST_F(LoginRequired, ForSigning) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  // The handle is found while logged in. After logout the module must refuse it at every step, not
  // only at lookup.
  CK_OBJECT_HANDLE key = privateKey(kSignatureKey);  // known from the login, used after it
  ASSERT_EQ(C_Logout(session), CKR_OK);
  // The trace is cleared after the logout, so commands() sees only what the three signing calls
  // sent.
  card->clearTrace();
  CK_MECHANISM mechanism = plain(CKM_SHA256_RSA_PKCS);
  EXPECT_EQ(C_SignInit(session, &mechanism, key), CKR_USER_NOT_LOGGED_IN);
  CK_BYTE data[4] = {1, 2, 3, 4};
  EXPECT_EQ(C_SignUpdate(session, data, sizeof data), CKR_USER_NOT_LOGGED_IN);
  CK_ULONG len = 0;
  EXPECT_EQ(C_SignFinal(session, nullptr, &len), CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(commands().empty());
}

TEST_F(SigningTest, KeysAndMechanismsThatCannotSign) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  std::vector<CK_OBJECT_HANDLE> publicKeys = find(session, {{CKA_CLASS, &cls, sizeof cls}});
  ASSERT_FALSE(publicKeys.empty());
  CK_MECHANISM sha256 = plain(CKM_SHA256_RSA_PKCS), ecdsa = plain(CKM_ECDSA), recover = plain(CKM_RSA_9796);
  // The first public key found serves as a key of the wrong class. ECDSA on the RSA signature key
  // is refused as a mechanism, not as a key.
  EXPECT_EQ(C_SignInit(session, &sha256, publicKeys[0]), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_SignInit(session, &ecdsa, privateKey(kSignatureKey)), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_SignInit(session, &recover, privateKey(kSignatureKey)), CKR_MECHANISM_INVALID) << "sign-recover only";
}

TEST_F(SigningTest, CardThatLostTheLoginRebuildsTheSlot) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  CK_MECHANISM mechanism = plain(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &mechanism, privateKey(kSignatureKey)), CKR_OK);
  // The fault makes the card answer every PSO with this status. The test expects the module to
  // answer CKR_SESSION_HANDLE_INVALID and the session to be gone afterwards.
  card->injectFault(simcard::Fault::forceStatus(0x6982).onIns(0x2A));
  Bytes message = bytesOf("m"), signature(256);
  CK_ULONG len = signature.size();
  EXPECT_EQ(C_Sign(session, message.data(), message.size(), signature.data(), &len), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SigningTest, ACardRefusalEndsTheOperation) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  CK_MECHANISM mechanism = plain(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &mechanism, privateKey(kSignatureKey)), CKR_OK);
  // An error status on the PSO ends the operation. The caller's buffer keeps its 0xEE bytes, and a
  // second C_Sign finds no operation.
  card->injectFault(simcard::Fault::forceStatus(0x6A80).onIns(0x2A));
  Bytes message = bytesOf("m"), signature(256, 0xEE);
  CK_ULONG len = signature.size();
  EXPECT_EQ(C_Sign(session, message.data(), message.size(), signature.data(), &len), CKR_FUNCTION_FAILED);
  EXPECT_EQ(signature, Bytes(256, 0xEE));
  EXPECT_EQ(C_Sign(session, message.data(), message.size(), signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SigningTest, AnAnswerWithoutASignatureIsAFailure) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  CK_MECHANISM mechanism = plain(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &mechanism, privateKey(kSignatureKey)), CKR_OK);
  // A success status with no data must not be turned into an empty signature.
  card->injectFault(simcard::Fault::forceStatus(0x9000).onIns(0x2A));
  Bytes message = bytesOf("m"), signature(256, 0xEE);
  CK_ULONG len = signature.size();
  EXPECT_EQ(C_Sign(session, message.data(), message.size(), signature.data(), &len), CKR_FUNCTION_FAILED);
  EXPECT_EQ(signature, Bytes(256, 0xEE)) << "no signature of zero bytes";
}

TEST_F(SigningTest, AnAnswerLongerThanTheKeyIsAFailure) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  CK_MECHANISM mechanism = plain(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(C_SignInit(session, &mechanism, privateKey(kSignatureKey)), CKR_OK);
  // 257 bytes and 90 00 for the 2048-bit key.
  card->setHandler(0x2A, simcard::ClassKind::Interindustry,
                   [](simcard::Card&, simcard::Channel&, const simcard::Command&) {
                     return simcard::Reply::ok(Bytes(257, 0x5A));
                   });
  Bytes message = bytesOf("m"), signature(256, 0xEE);
  CK_ULONG len = signature.size();
  // An answer longer than the key is a card failure. The module must not report the caller's
  // buffer as too small, and the operation ends here.
  EXPECT_EQ(C_Sign(session, message.data(), message.size(), signature.data(), &len), CKR_FUNCTION_FAILED)
      << "not a length answer: the operation is over";
  EXPECT_EQ(signature, Bytes(256, 0xEE));
  EXPECT_EQ(C_Sign(session, message.data(), message.size(), signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
}  // namespace tokentest
