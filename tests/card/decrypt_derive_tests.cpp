// Decryption and ECDH key derivation through the module over the stand-in: the card's private
// step on the simulated card, checked with OpenSSL (its encryption, its ECDH and an X9.63
// derivation computed here), and the derived keys' life as session objects.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/slotManager.h"
#include "simcard/core/card.h"
#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "simcard/core/pki_directory.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"
#include "tests/common/openssl_signer.h"

namespace tokentest {
namespace {

// Instruction byte counted on the card for each decipher and ECDH command.
constexpr unsigned char kPso = 0x2A;
const char* const kDecryptionKey = "Morvel Private Encryption Key";  // 81, 2048 bits
const char* const kEcdhKey = "Private Encryption Key ECC";           // 81 on the signature-type card, P-256

// Deterministic test bytes: byte i is seed + 29·i modulo 256, e.g. seed 0x42 gives 42 5F 7C.
Bytes pattern(std::size_t n, unsigned char seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 29 * i);
  return b;
}

// True when needle occurs as a contiguous run; an empty needle counts as found in any non-empty
// haystack.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The simulated security card's key of that label in its PKI directory.
std::shared_ptr<simcard::Key> securityCardKey(const std::string& label) {
  // Linear search by label; nullptr when none matches, which the callers assert against.
  for (const simcard::PkiKey& k : simcard::securityPkiDirectory().keys)
    if (k.label == label) return k.key;
  return nullptr;
}

class CardKeyToken : public TokenTest {
 protected:
  CK_OBJECT_HANDLE privateKey(CK_SESSION_HANDLE h, const std::string& label) {
    return objectByLabel(h, CKO_PRIVATE_KEY, label);
  }
  // What the card object of the session's slot still holds of its last answer.
  Bytes cardResponse(CK_SESSION_HANDLE h) {
    // Reaches the card object through the global slot manager, so the session must still exist.
    SmartCard_ISO* sc = globalSlotManager.load()->getSlotBySessionHandle(h)->card();
    // Copies the whole fixed-size response buffer, not just the last answer's length, so any
    // leftover byte of a secret is found.
    return Bytes(sc->response, sc->response + sizeof sc->response);
  }
};

// ---- decryption ----

class Decryption : public CardKeyToken {
 protected:
  // Each test starts logged in on the morvel card with an RSA PKCS#1 decryption already
  // initialised; clearing the trace afterwards leaves only the test's own commands to count.
  void SetUp() override {
    CardKeyToken::SetUp();
    h = loggedIn("morvel");
    key = privateKey(h, kDecryptionKey);
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(h, &m, key), CKR_OK);
    card->clearTrace();
  }
  // The card answers PSO DECIPHER with these bytes, whatever it was sent.
  void cardAnswers(const Bytes& answer) {
    // The handler replaces the card's processing of that instruction; answer is captured by value
    // so it outlives the caller's vector.
    card->setHandler(kPso, simcard::ClassKind::Interindustry,
                     [answer](simcard::Card&, simcard::Channel&, const simcard::Command&) {
                       return simcard::Reply::ok(answer);
                     });
  }
  // The card key's public half, with which OpenSSL makes cryptograms that the card's private step
  // must undo.
  EVP_PKEY* cardKey() { return simcard::morvelApplication().keys[1].key->pkey(); }

  CK_SESSION_HANDLE h = 0;
  CK_OBJECT_HANDLE key = 0;
};

TEST_F(Decryption, OneCardDecipherPerDecryptionAndNoneForTheLength) {
  const Bytes plaintext = pattern(32, 0x42);
  Bytes cipher = openssltest::rsaEncrypt(cardKey(), plaintext);
  // 256 bytes: the cryptogram of a 2048-bit key.
  ASSERT_EQ(cipher.size(), 256u);
  CK_ULONG len = 0;
  // A null output buffer is a length query; it answers the modulus length without contacting the
  // card.
  ASSERT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u) << "the modulus length holds any plaintext";
  EXPECT_EQ(card->countIns(kPso), 0u) << "a length query asks no card";
  Bytes out(len);
  ASSERT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
  out.resize(len);
  EXPECT_EQ(out, plaintext);
  EXPECT_EQ(card->countIns(kPso), 1u);
  // After returning the 32-byte plaintext the module has wiped it from the card object's buffer.
  EXPECT_FALSE(contains(cardResponse(h), plaintext)) << "the card's answer is wiped";
  // A completed single-part decryption ends the operation, so a repeat is refused.
  EXPECT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Decryption, ATooSmallBufferLearnsThePlaintextLengthAndKeepsTheOperation) {
  const Bytes plaintext = pattern(40, 0x11);
  Bytes cipher = openssltest::rsaEncrypt(cardKey(), plaintext), out(39);
  CK_ULONG len = out.size();
  // One byte short: the call reports 40 in len and leaves the operation active, so the retry with
  // a 40-byte buffer succeeds.
  EXPECT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 40u);
  out.resize(len);
  EXPECT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(out, plaintext);
}

// A decryption in parts sends its card commands inside a transaction, as a single-part one does.
TEST_F(Decryption, DecryptUpdateRunsInsideATransaction) {
  const Bytes plaintext = pattern(16, 0x99);
  Bytes cipher = openssltest::rsaEncrypt(cardKey(), plaintext), out(256);
  CK_ULONG len = out.size();
  // Count of commands sent outside a transaction before the update; an unchanged count means every
  // PSO ran inside one.
  const std::size_t before = simpcsc::untransactedCount(kReader);
  ASSERT_EQ(C_DecryptUpdate(h, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
  EXPECT_GT(card->countIns(kPso), 0u);
  EXPECT_EQ(simpcsc::untransactedCount(kReader), before);
  out.resize(len);
  EXPECT_EQ(out, plaintext);
  // len is preset to 7 so the final call must overwrite it; 0 shows nothing was held back from the
  // update.
  len = 7;
  EXPECT_EQ(C_DecryptFinal(h, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 0u);
}

struct AnswerCase {
  std::string what;
  Bytes answer;  // the card's answer to PSO DECIPHER
  CK_RV result;
  // Expected plaintext, compared only when result is CKR_OK.
  Bytes plaintext;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

class DecipherAnswers : public Decryption, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DecipherAnswers, AreUnpaddedOrRefused) {
  const AnswerCase& c = GetParam();
  cardAnswers(c.answer);
  // Output preset to 0xEE; only the first len bytes are compared, so bytes beyond them are
  // ignored.
  Bytes cipher(256, 0x01), out(256, 0xEE);
  CK_ULONG len = out.size();
  EXPECT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), c.result);
  if (c.result == CKR_OK) {
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), c.plaintext);
  }
}

// A 300-byte answer with valid type-2 framing, 00 02, eight padding bytes and a separator at index
// 10, so only its length can make it fail.
std::vector<AnswerCase> answerCases() {
  Bytes tooLong(300, 0x5A);
  tooLong[0] = 0x00;
  tooLong[1] = 0x02;
  tooLong[10] = 0x00;
  // Traced: 00 02 00 41 42 has an empty padding string and the separator at index 2, leaving 41
  // 42; 00 02 01 02 00 ends at the separator, leaving nothing.
  return {
      {"an empty padding string", {0x00, 0x02, 0x00, 0x41, 0x42}, CKR_OK, {0x41, 0x42}},
      {"an empty plaintext", {0x00, 0x02, 0x01, 0x02, 0x00}, CKR_OK, {}},
      {"block type 1", {0x00, 0x01, 0xFF, 0x00, 0x41}, CKR_ENCRYPTED_DATA_INVALID, {}},
      {"no separator", {0x00, 0x02, 0xFF, 0xFF}, CKR_ENCRYPTED_DATA_INVALID, {}},
      {"a first byte other than 00", {0x01, 0x02, 0x00, 0x41}, CKR_ENCRYPTED_DATA_INVALID, {}},
      {"only the header", {0x00, 0x02}, CKR_ENCRYPTED_DATA_INVALID, {}},
      {"no answer data", {}, CKR_ENCRYPTED_DATA_INVALID, {}},
      {"an answer over 260 bytes", tooLong, CKR_FUNCTION_FAILED, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(CardAnswers, DecipherAnswers, ::testing::ValuesIn(answerCases()), casename::FromWhat());

// ---- key derivation ----

// The derivation functions the module offers, with their OpenSSL hash.
struct KdfCase {
  std::string what;
  CK_ULONG kdf;
  const char* hash;  // null for CKD_NULL
  CK_ULONG valueLen;  // CKA_VALUE_LEN, 0 for none
  Bytes sharedData;
  // Expected key length: the value length when set, otherwise the hash's output length, or 32 for
  // the raw P-256 secret.
  std::size_t expectedLen;
};
void PrintTo(const KdfCase& c, std::ostream* os) { *os << c.what; }

class Derivation : public CardKeyToken {
 protected:
  // Each test derives from the signature card's P-256 encryption key with a freshly generated
  // P-256 peer; point is its uncompressed 65-byte encoding.
  void SetUp() override {
    CardKeyToken::SetUp();
    h = loggedIn("signature");
    base = privateKey(h, kEcdhKey);
    peer.reset(EVP_EC_gen("prime256v1"));
    point = openssltest::ecPoint(peer.get());
    card->clearTrace();
  }
  // The secret the card should compute with the peer's point.
  Bytes expectedSecret() {
    // OpenSSL's ECDH of the peer's private key with the card key's public half, which must equal
    // the secret the card computes with its private half.
    return openssltest::ecdhSecret(peer.get(), simcard::morvelEcApplication().keys[1].key->pkey());
  }
  // Shared data is set only when given and non-empty; otherwise pointer and length stay zero from
  // the value-initialisation.
  CK_ECDH1_DERIVE_PARAMS params(CK_ULONG kdf, Bytes* shared = nullptr) {
    CK_ECDH1_DERIVE_PARAMS p{};
    p.kdf = kdf;
    if (shared != nullptr && !shared->empty()) {
      p.pSharedData = shared->data();
      p.ulSharedDataLen = shared->size();
    }
    p.pPublicData = point.data();
    p.ulPublicDataLen = point.size();
    return p;
  }
  // session 0 selects the fixture's session; an empty template is passed as a null pointer with
  // count 0.
  CK_RV derive(CK_ECDH1_DERIVE_PARAMS& p, std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* out,
               CK_SESSION_HANDLE session = 0) {
    CK_MECHANISM m = {CKM_ECDH1_DERIVE, &p, sizeof p};
    return C_DeriveKey(session != 0 ? session : h, &m, base, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size(), out);
  }
  // Uses EXPECT so a failed derivation returns handle 0 and lets the test continue to its own
  // checks.
  CK_OBJECT_HANDLE deriveNull(CK_SESSION_HANDLE session = 0) {
    CK_ECDH1_DERIVE_PARAMS p = params(CKD_NULL);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(derive(p, {}, &key, session), CKR_OK);
    return key;
  }
  std::string label(CK_OBJECT_HANDLE key, CK_SESSION_HANDLE session = 0) {
    // A missing label reads as an empty string.
    Bytes text = attribute(session != 0 ? session : h, key, CKA_LABEL).value_or(Bytes());
    return std::string(text.begin(), text.end());
  }

  CK_SESSION_HANDLE h = 0;
  CK_OBJECT_HANDLE base = 0;
  // Owns the peer key for the fixture's lifetime; point is copied out and may be changed by
  // refusal cases.
  openssltest::Pkey peer;
  Bytes point;
};

class KeyDerivation : public Derivation, public ::testing::WithParamInterface<KdfCase> {};

TEST_P(KeyDerivation, EqualsOpenSslEcdhAndX963) {
  KdfCase c = GetParam();
  CK_ECDH1_DERIVE_PARAMS p = params(c.kdf, &c.sharedData);
  std::vector<CK_ATTRIBUTE> tmpl;
  if (c.valueLen != 0) tmpl.push_back({CKA_VALUE_LEN, &c.valueLen, sizeof c.valueLen});
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(derive(p, tmpl, &key), CKR_OK);
  const Bytes z = expectedSecret();
  ASSERT_EQ(z.size(), 32u);
  // For CKD_NULL the key is the raw secret; otherwise the X9.63 derivation over the secret and
  // shared data at the expected length.
  const Bytes want = c.hash == nullptr ? z : openssltest::x963Kdf(c.hash, z, c.sharedData, c.expectedLen);
  EXPECT_EQ(attribute(h, key, CKA_VALUE), want);
  EXPECT_EQ(scalar<CK_ULONG>(h, key, CKA_VALUE_LEN), c.expectedLen);
  EXPECT_EQ(scalar<CK_OBJECT_CLASS>(h, key, CKA_CLASS), static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));
  EXPECT_EQ(scalar<CK_KEY_TYPE>(h, key, CKA_KEY_TYPE), static_cast<CK_KEY_TYPE>(CKK_GENERIC_SECRET));
  // Exactly one card command per derivation, however long the derived value.
  EXPECT_EQ(card->countIns(kPso), 1u);
  EXPECT_FALSE(contains(cardResponse(h), z)) << "the shared secret is wiped from the card object";
}

// Worked lengths: SHA-1 to 50 bytes needs three 20-byte blocks, 20 + 20 + 10; SHA-512 to 100 needs
// two 64-byte blocks.
INSTANTIATE_TEST_SUITE_P(
    Functions, KeyDerivation,
    ::testing::Values(KdfCase{"no derivation, the shared secret", CKD_NULL, nullptr, 0, {}, 32},
                      KdfCase{"SHA-1 at its own length", CKD_SHA1_KDF, "SHA1", 0, {}, 20},
                      KdfCase{"SHA-256 at its own length", CKD_SHA256_KDF, "SHA256", 0, {}, 32},
                      KdfCase{"SHA-384 at its own length", CKD_SHA384_KDF, "SHA384", 0, {}, 48},
                      KdfCase{"SHA-512 at its own length", CKD_SHA512_KDF, "SHA512", 0, {}, 64},
                      KdfCase{"SHA-256 cut to 16 bytes", CKD_SHA256_KDF, "SHA256", 16, {}, 16},
                      KdfCase{"SHA-1 over three blocks", CKD_SHA1_KDF, "SHA1", 50, {}, 50},
                      KdfCase{"SHA-384 with shared data", CKD_SHA384_KDF, "SHA384", 0, {'i', 'n', 'f', 'o'}, 48},
                      KdfCase{"SHA-512 with shared data, 100 bytes", CKD_SHA512_KDF, "SHA512", 100,
                              {0x01, 0x02, 0x03}, 100}),
    casename::FromWhat());

// Refusals come before the card is asked anything.
struct RefusalCase {
  std::string what;
  // Mutates the parameters, the point or the requested value length before the call.
  std::function<void(CK_ECDH1_DERIVE_PARAMS&, Bytes& point, CK_ULONG& valueLen)> change;
  CK_RV result;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class DerivationRefusals : public Derivation, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DerivationRefusals, AskNoCard) {
  const RefusalCase& c = GetParam();
  CK_ECDH1_DERIVE_PARAMS p = params(CKD_SHA256_KDF);
  CK_ULONG valueLen = 0;
  // After change the point may be a different vector, so its data pointer and length are taken
  // again here.
  c.change(p, point, valueLen);
  p.pPublicData = point.data();
  p.ulPublicDataLen = point.size();
  std::vector<CK_ATTRIBUTE> tmpl;
  if (valueLen != 0) tmpl.push_back({CKA_VALUE_LEN, &valueLen, sizeof valueLen});
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(derive(p, tmpl, &key), c.result);
  // commandCount counts only since SetUp cleared the trace, so 0 shows the refusal came before any
  // card command.
  EXPECT_EQ(card->commandCount(), 0u);
}

Bytes offCurve(Bytes point) {
  // Flips the lowest bit of Y, keeping the 65-byte length and the leading format byte.
  point.back() ^= 0x01;
  return point;
}

Bytes pointOfAnotherCurve() {
  // A brainpoolP256r1 point has the same 65-byte length as a P-256 one, so only a curve check can
  // refuse it.
  openssltest::Pkey other(EVP_EC_gen("brainpoolP256r1"));
  return openssltest::ecPoint(other.get());
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, DerivationRefusals,
    ::testing::Values(
        RefusalCase{"kdf 3, SHA-1 with ASN.1", [](auto& p, auto&, auto&) { p.kdf = 3; }, CKR_MECHANISM_INVALID},
        RefusalCase{"kdf 4, SHA-1 concatenated", [](auto& p, auto&, auto&) { p.kdf = 4; }, CKR_MECHANISM_INVALID},
        RefusalCase{"kdf 5, SHA-224", [](auto& p, auto&, auto&) { p.kdf = 5; }, CKR_MECHANISM_INVALID},
        RefusalCase{"no derivation with shared data",
                    [](auto& p, auto&, auto&) {
                      // Static so the pointer stays valid after the lambda returns.
                      static unsigned char info[] = {1, 2};
                      p.kdf = CKD_NULL;
                      p.pSharedData = info;
                      p.ulSharedDataLen = sizeof info;
                    },
                    CKR_MECHANISM_PARAM_INVALID},
        RefusalCase{"a point of 64 bytes", [](auto&, Bytes& point, auto&) { point.pop_back(); }, CKR_ARGUMENTS_BAD},
        RefusalCase{"a point of 66 bytes", [](auto&, Bytes& point, auto&) { point.push_back(0); }, CKR_ARGUMENTS_BAD},
        RefusalCase{"a compressed point", [](auto&, Bytes& point, auto&) { point[0] = 0x02; }, CKR_ARGUMENTS_BAD},
        RefusalCase{"a point off the key's curve", [](auto&, Bytes& point, auto&) { point = offCurve(point); },
                    CKR_ARGUMENTS_BAD},
        RefusalCase{"a point of another curve", [](auto&, Bytes& point, auto&) { point = pointOfAnotherCurve(); },
                    CKR_ARGUMENTS_BAD},
        RefusalCase{"a value longer than 254 hash blocks", [](auto&, auto&, CK_ULONG& len) { len = 254 * 32 + 1; },
                    CKR_ATTRIBUTE_VALUE_INVALID}),
    casename::FromWhat());

TEST_F(Derivation, TheParameterMustBeAWholeRecord) {
  CK_ECDH1_DERIVE_PARAMS p = params(CKD_NULL);
  // A length one short of the record is refused, as is a missing parameter, and the cofactor
  // mechanism is refused outright, all without any card command.
  CK_MECHANISM m = {CKM_ECDH1_DERIVE, &p, sizeof p - 1};
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(C_DeriveKey(h, &m, base, nullptr, 0, &key), CKR_MECHANISM_PARAM_INVALID);
  m.pParameter = nullptr;
  m.ulParameterLen = 0;
  EXPECT_EQ(C_DeriveKey(h, &m, base, nullptr, 0, &key), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM other = {CKM_ECDH1_COFACTOR_DERIVE, &p, sizeof p};
  EXPECT_EQ(C_DeriveKey(h, &other, base, nullptr, 0, &key), CKR_MECHANISM_INVALID);
  EXPECT_EQ(card->commandCount(), 0u);
}

// Derived keys are numbered and handled by counters that never go back, and live as long as
// the session that made them.
TEST_F(Derivation, KeysLiveWithTheirSessionAndNumbersNeverRepeat) {
  // A second session on the same token, which outlives h.
  CK_SESSION_HANDLE other = open();
  const CK_OBJECT_HANDLE first = deriveNull(), second = deriveNull();
  // Labels number the derived keys consecutively, and the later key's handle is larger.
  EXPECT_EQ(label(first), "Derived Secret key 17409");
  EXPECT_EQ(label(second), "Derived Secret key 17410");
  EXPECT_GT(second, first);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  // Closing h destroys both keys, even when looked up from the other session.
  EXPECT_EQ(C_GetAttributeValue(other, first, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_GetAttributeValue(other, second, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  const CK_OBJECT_HANDLE third = deriveNull(other);
  // The number continues from 17410 after the session is closed, so the counter is not reset with
  // the session's keys.
  EXPECT_EQ(label(third, other), "Derived Secret key 17411");
  EXPECT_GT(third, second);
}

TEST_F(Derivation, LoggingOutDestroysTheDerivedKeys) {
  const CK_OBJECT_HANDLE key = deriveNull();
  ASSERT_TRUE(attribute(h, key, CKA_VALUE).has_value());
  // Logging out destroys the key, and logging in again does not restore it.
  ASSERT_EQ(C_Logout(h), CKR_OK);
  CK_ATTRIBUTE a = {CKA_VALUE_LEN, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(h, key, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  EXPECT_EQ(C_GetAttributeValue(h, key, &a, 1), CKR_OBJECT_HANDLE_INVALID) << "not back with the next login";
}

// A key agreement key of another curve (brainpoolP384r1 on the security card): the point is
// checked against that curve, and the card's secret equals OpenSSL's.
TEST_F(CardKeyToken, TheSecurityCardDerivesOnItsKeysCurve) {
  // The key pair is looked up in the simulated directory first so OpenSSL can compute the expected
  // secret from its public half.
  std::shared_ptr<simcard::Key> cardKey = securityCardKey("ECC BP384 Agreement");
  ASSERT_TRUE(cardKey);
  CK_SESSION_HANDLE h = loggedIn("security");
  const CK_OBJECT_HANDLE base = privateKey(h, "ECC BP384 Agreement Private");
  openssltest::Pkey peer(EVP_EC_gen("brainpoolP384r1"));
  Bytes point = openssltest::ecPoint(peer.get());
  // Uncompressed brainpoolP384r1 point: 1 + 2 × 48 = 97 bytes.
  ASSERT_EQ(point.size(), 97u);
  CK_ECDH1_DERIVE_PARAMS p{};
  p.kdf = CKD_NULL;
  p.pPublicData = point.data();
  p.ulPublicDataLen = point.size();
  CK_MECHANISM m = {CKM_ECDH1_DERIVE, &p, sizeof p};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(C_DeriveKey(h, &m, base, nullptr, 0, &key), CKR_OK);
  EXPECT_EQ(attribute(h, key, CKA_VALUE), openssltest::ecdhSecret(peer.get(), cardKey->pkey()));

  // A P-384 point has the length of a brainpoolP384r1 one, but lies on another curve.
  openssltest::Pkey nist(EVP_EC_gen("secp384r1"));
  // Same 97-byte length, so ulPublicDataLen is left as is and only the data pointer is updated;
  // clearing the trace lets the count show the refusal came before the card.
  point = openssltest::ecPoint(nist.get());
  p.pPublicData = point.data();
  card->clearTrace();
  EXPECT_EQ(C_DeriveKey(h, &m, base, nullptr, 0, &key), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(card->commandCount(), 0u);
}

// The security card's spare key has lost its public-key file: the token knows no modulus, and a
// length query answers the cryptogram's length, which holds the plaintext.
TEST_F(CardKeyToken, AKeyWithoutAModulusOnTheTokenStillAnswersALengthThatHoldsThePlaintext) {
  std::shared_ptr<simcard::Key> cardKey = securityCardKey("RSA Spare 2048");
  ASSERT_TRUE(cardKey);
  CK_SESSION_HANDLE h = loggedIn("security");
  const CK_OBJECT_HANDLE key = privateKey(h, "RSA Spare 2048 Private");
  // The case only holds for a key with no modulus attribute or an empty one.
  ASSERT_FALSE(attribute(h, key, CKA_MODULUS).value_or(Bytes()).size() > 0) << "the case needs a key without one";
  const Bytes plaintext = pattern(40, 0x17);
  Bytes cipher = openssltest::rsaEncrypt(cardKey->pkey(), plaintext);
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_DecryptInit(h, &m, key), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), nullptr, &len), CKR_OK);
  // Without a modulus the length query answers the cryptogram's 256 bytes.
  EXPECT_EQ(len, 256u);
  Bytes out(len);
  ASSERT_EQ(C_Decrypt(h, cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
  out.resize(len);
  EXPECT_EQ(out, plaintext);
}

struct ProtectionCase {
  std::string what;
  // Attribute and boolean pairs put into the derivation template.
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_BBOOL>> flags;
  // Whether CKA_VALUE may be read back.
  bool valueShown;
};
void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << c.what; }

class DerivedKeyProtection : public Derivation, public ::testing::WithParamInterface<ProtectionCase> {};

TEST_P(DerivedKeyProtection, SensitiveOrUnextractableKeysKeepTheirValue) {
  const ProtectionCase& c = GetParam();
  std::vector<CK_BBOOL> values;
  // All values are collected before the template takes their addresses, so the vector does not
  // reallocate under those pointers.
  for (const auto& flag : c.flags) values.push_back(flag.second);
  std::vector<CK_ATTRIBUTE> tmpl;
  for (std::size_t i = 0; i < c.flags.size(); ++i) tmpl.push_back({c.flags[i].first, &values[i], sizeof values[i]});
  CK_ECDH1_DERIVE_PARAMS p = params(CKD_SHA256_KDF);
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(derive(p, tmpl, &key), CKR_OK);
  Bytes value(32);
  CK_ATTRIBUTE a = {CKA_VALUE, value.data(), value.size()};
  // The value is readable only when the key is neither sensitive nor unextractable; on refusal
  // ulValueLen is set to CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(C_GetAttributeValue(h, key, &a, 1), c.valueShown ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE);
  if (!c.valueShown) {
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
  // SHA-256 without a value length gives 32 bytes, and the length is readable in every case.
  EXPECT_EQ(scalar<CK_ULONG>(h, key, CKA_VALUE_LEN), 32u) << "the length stays readable";
  for (const auto& flag : c.flags) EXPECT_EQ(scalar<CK_BBOOL>(h, key, flag.first), flag.second);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, DerivedKeyProtection,
    ::testing::Values(ProtectionCase{"no flags", {}, true},
                      ProtectionCase{"sensitive", {{CKA_SENSITIVE, CK_TRUE}}, false},
                      ProtectionCase{"not extractable", {{CKA_EXTRACTABLE, CK_FALSE}}, false},
                      ProtectionCase{"not sensitive and extractable",
                                     {{CKA_SENSITIVE, CK_FALSE}, {CKA_EXTRACTABLE, CK_TRUE}},
                                     true}),
    casename::FromWhat());

TEST_F(Derivation, AFlagOfAnotherSizeIsRefused) {
  // A CK_ULONG-sized value for a CK_BBOOL attribute is refused on its size alone.
  CK_ULONG wide = CK_TRUE;
  CK_ECDH1_DERIVE_PARAMS p = params(CKD_NULL);
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(derive(p, {{CKA_SENSITIVE, &wide, sizeof wide}}, &key), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
}  // namespace tokentest
