// The card object's security operations against the simulated card; every signature,
// plaintext and shared secret is checked with OpenSSL against the card's public key.
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "simcard/core/keys.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/card/card_fixture.h"
#include "tests/common/case_name.h"

using namespace cardtest;

namespace simcard {
// In the curve's own namespace, where GoogleTest looks for it.
static void PrintTo(const NamedCurve& c, std::ostream* os) { *os << c.name; }
}  // namespace simcard

namespace {

// DigestInfo prefix; with a 32-byte SHA-256 hash appended it gives the 51-byte input that
// verifyRsaSha256 checks and that RefusalsAreFailures signs.
const Bytes kDigestInfoSha256 = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
// AID of DF 0xDF10, which insertWithKeys creates for the curve keys; selectPki and verifyOnCard
// select by it.
const Bytes kAidPki = fromHex("D2 76 00 01 32 44 45 42 4F 53 30 33");
// Returned when the module rejects input before sending anything;
// SignDataLengthsAroundTheKeyLength shows that no command reaches the card.
constexpr long kBadArgument = SCARD_E_INVALID_PARAMETER;
// Returned by some calls when the card answers with an error status, for example mseSet on an
// unknown key (6A88) or DecryptData before the PIN; SignData2048 instead returns 0 and leaves the
// refusal in sw.
constexpr long kRefused = SCARD_F_INTERNAL_ERROR;

// Random blocks make the raw-recovery comparisons meaningful, because a fixed pattern could match
// by chance in a broken implementation.
Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

// Takes `a` by value so the appended copy can be returned without touching the caller's bytes.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Adds all key sets through insert's hook, so they exist before the card enters the reader and
// before the module connects.
class Security : public CardTest {
 protected:
  void insertWithKeys(simcard::Vela3AtrBytes kind = {}) {
    insert(kind, [](simcard::Card& c) {
      simcard::addMorvelKeys(c, 0x00);
      simcard::addCurveKeys(c, c.mf().addDf(0xDF10, kAidPki), 0x00);
      simcard::addChallengeResponseKey(c, 0x00);
    });
  }
  // Looks the key up in the card's own key store, not through the module; the DF and the reference
  // must exist because both lookups are dereferenced unchecked.
  Bytes publicDer(uint16_t df, uint8_t ref) {
    return card->keys().find(*card->mf().child(df), ref)->key->publicKeyDer();
  }
  void selectPki() { ASSERT_EQ(smartCard->SelectApplicationAID(kAidPki.data(), int(kAidPki.size()), NONE), 0); }
  // MANAGE SECURITY ENVIRONMENT SET with P1 41; the tests pass p2 B6 for signing and B8 for
  // deciphering, and data 84 01 <ref> names the key.
  long mse(uint8_t p2, const Bytes& data) { return smartCard->mseSet(0x41, p2, data.data(), data.size()); }
};

struct RsaSignCase {
  const char* what;
  uint8_t ref;
  unsigned long keyLen;
  bool viaDecipher;
  // `ref` is the key reference in the Morvel DF; `keyLen` is the modulus length in bytes (128 or
  // 256); `viaDecipher` signs through the decipher form under a B8 environment.
  bool fullBlock;  // a block of the key length, signed raw; else a SHA-256 DigestInfo the card pads
};

void PrintTo(const RsaSignCase& c, std::ostream* os) { *os << c.what; }

class RsaSignatures : public Security, public ::testing::WithParamInterface<RsaSignCase> {};

TEST_P(RsaSignatures, VerifyWithOpenSsl) {
  const RsaSignCase& c = GetParam();
  insertWithKeys();
  selectMorvel();
  login();
  // The decipher form also carries 80 01 0A in the environment.
  Bytes mseData = c.viaDecipher ? Bytes{0x84, 0x01, c.ref, 0x80, 0x01, 0x0A} : Bytes{0x84, 0x01, c.ref};
  ASSERT_EQ(mse(c.viaDecipher ? 0xB8 : 0xB6, mseData), 0);

  Bytes hash = sha256(fromHex("01 02 03"));
  // The leading 00 keeps the raw block numerically below the modulus; for keyLen 256 this gives 1
  // + 255 random bytes.
  Bytes input = c.fullBlock ? concat({0x00}, randomBytes(c.keyLen - 1)) : concat(kDigestInfoSha256, hash);
  // 128-byte keys normally go through SignData1024; the last case sends the 1024-bit key through
  // SignData2048 with keyLen 128.
  long rc = c.keyLen == 128 ? smartCard->SignData1024(input.data(), input.size(), c.viaDecipher)
                            : smartCard->SignData2048(input.data(), input.size(), c.viaDecipher, c.keyLen);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(smartCard->sw, 0x9000);
  Bytes sig = responseData();
  ASSERT_EQ(sig.size(), c.keyLen);

  Pkey pub = publicKey(publicDer(simcard::ids::kDfMorvel, c.ref));
  // A raw block must come back unchanged from sig^e mod n; a padded DigestInfo is checked as a
  // normal PKCS #1 v1.5 signature.
  if (c.fullBlock)
    EXPECT_EQ(toHex(rsaRecoverRaw(pub.get(), sig)), toHex(input));
  else
    EXPECT_TRUE(verifyRsaSha256(pub.get(), hash, sig));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RsaSignatures,
    ::testing::Values(RsaSignCase{"signature key, the card pads", 0x80, 256, false, false},
                      RsaSignCase{"signature key, raw block", 0x80, 256, false, true},
                      RsaSignCase{"2048 decipher key, padded here", 0x81, 256, true, false},
                      RsaSignCase{"2048 decipher key, raw block", 0x82, 256, true, true},
                      RsaSignCase{"1024 decipher key, padded here", 0x83, 128, true, false},
                      RsaSignCase{"1024 key through the 2048 form", 0x83, 128, false, false}),
    casename::FromWhat());

// The ATR kind passed here makes the card do the padding; openChannel returns channel 01, and
// setting cla to 01 moves every later command onto that channel.
TEST_F(Security, SecurityCardPadsOnChannelOne) {
  insertWithKeys({0x05, 0xB7});
  ASSERT_EQ(smartCard->openChannel(), 0);
  ASSERT_EQ(toHex(responseData()), "01");
  smartCard->cla = 0x01;
  selectMorvel();
  login();
  ASSERT_EQ(mse(0xB6, {0x84, 0x01, 0x83}), 0);
  Bytes data = randomBytes(35);
  card->clearTrace();
  ASSERT_EQ(smartCard->SignData1024(data.data(), data.size(), false), 0);
  ASSERT_EQ(smartCard->sw, 0x9000);
  // 00 01, 90 bytes of FF, 00 and 35 data bytes make the full 128-byte block.
  Bytes block = concat(concat({0x00, 0x01}, Bytes(90, 0xFF)), concat({0x00}, data));
  // The command uses extended length: Lc 00 00 80 is 128 bytes, and Le 00 00 follows the block.
  EXPECT_EQ(commands().back(), "01 2A 9E 9A 00 00 80 " + toHex(block) + " 00 00");
  Pkey pub = publicKey(publicDer(simcard::ids::kDfMorvel, 0x83));
  EXPECT_EQ(toHex(rsaRecoverRaw(pub.get(), responseData())), toHex(block));
}

TEST_F(Security, SigningByDecipheringSendsTheIndicatorFirst) {
  insertWithKeys();
  selectMorvel();
  login();
  ASSERT_EQ(mse(0xB8, {0x84, 0x01, 0x81, 0x80, 0x01, 0x0A}), 0);
  Bytes input = concat(kDigestInfoSha256, sha256({}));
  card->clearTrace();
  ASSERT_EQ(smartCard->SignData2048(input.data(), input.size(), true), 0);
  // The first 26 characters are nine bytes: the header, extended Lc 00 01 01 (257 bytes, the
  // 256-byte block plus one leading byte), that leading 00, and the block's first 00.
  EXPECT_EQ(commands().back().substr(0, 26), "00 2A 80 86 00 01 01 00 00");
}

// Input that leaves less than eight padding bytes is refused before anything is sent; a block
// of exactly the key length goes as it is.
TEST_F(Security, SignDataLengthsAroundTheKeyLength) {
  insertWithKeys();
  selectMorvel();
  login();
  ASSERT_EQ(mse(0xB8, {0x84, 0x01, 0x83}), 0);
  card->clearTrace();
  // For a 128-byte key at most 128 - 3 - 8 = 117 bytes fit; 118 leaves seven padding bytes, 127
  // leaves none, and 129 exceeds the key.
  for (unsigned long len : {129ul, 127ul, 118ul}) {
    Bytes data(len, 0x11);
    EXPECT_EQ(smartCard->SignData1024(data.data(), len, true), kBadArgument) << len;
  }
  // The trace was cleared just before, so zero proves that none of the refused lengths reached the
  // card.
  EXPECT_EQ(card->commandCount(), 0u);

  Bytes data = randomBytes(117);
  ASSERT_EQ(smartCard->SignData1024(data.data(), data.size(), true), 0);
  // 117 bytes is the largest input that fits: 00 01, eight FF, 00 and 117 bytes give 128.
  Bytes block = concat(concat({0x00, 0x01}, Bytes(8, 0xFF)), concat({0x00}, data));
  Pkey pub = publicKey(publicDer(simcard::ids::kDfMorvel, 0x83));
  EXPECT_EQ(toHex(rsaRecoverRaw(pub.get(), responseData())), toHex(block));
}

// The card returns the whole 256-byte block with its padding still in place, so the test finds the
// type-2 header and the secret itself.
TEST_F(Security, DecipherMatchesOpenSslEncryption) {
  insertWithKeys();
  selectMorvel();
  login();
  ASSERT_EQ(mse(0xB8, {0x84, 0x01, 0x82, 0x80, 0x01, 0x0A}), 0);
  Bytes secret = randomBytes(32);
  Pkey pub = publicKey(publicDer(simcard::ids::kDfMorvel, 0x82));
  Bytes cryptogram = rsaEncryptPkcs1(pub.get(), secret);
  ASSERT_EQ(smartCard->DecryptData(cryptogram.data(), cryptogram.size()), 0);
  Bytes block = responseData();
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(toHex(block).substr(0, 5), "00 02");
  // The last 33 bytes are the 00 separator followed by the 32-byte secret.
  EXPECT_EQ(toHex(Bytes(block.end() - 33, block.end())), "00 " + toHex(secret));
  smartCard->clearResponse();
}

class Curves : public Security, public ::testing::WithParamInterface<simcard::NamedCurve> {
 protected:
  // Maps the curve id to a key reference: id 10 gives 0x80, and id 12 gives 0x82.
  uint8_t ref() const { return uint8_t(0x80 + GetParam().id - 10); }
};

TEST_P(Curves, EcdsaVerifiesWithOpenSslAndOnTheCard) {
  insertWithKeys();
  selectPki();
  login();
  ASSERT_EQ(mse(0xB6, {0x84, 0x01, ref()}), 0);
  Bytes hash = sha256(fromHex("CA FE"));
  ASSERT_EQ(smartCard->SignDataECC(hash.data(), hash.size()), 0);
  ASSERT_EQ(smartCard->sw, 0x9000);
  Bytes rs = responseData();
  Pkey pub = publicKey(publicDer(0xDF10, ref()));
  // r and s each take the key size rounded up to bytes; a 521-bit key gives 66 bytes each, 132 in
  // all.
  ASSERT_EQ(rs.size(), 2 * size_t((EVP_PKEY_get_bits(pub.get()) + 7) / 8));
  EXPECT_TRUE(verifyEcdsaRs(pub.get(), hash, rs));

  EXPECT_TRUE(
      smartCard->verifyOnCard(rs.data(), rs.size(), hash.data(), hash.size(), kAidPki.data(), kAidPki.size(), ref()));
  // Flips one bit in the first byte of s, so the card's own check must now fail.
  rs[rs.size() / 2] ^= 0x01;
  EXPECT_FALSE(
      smartCard->verifyOnCard(rs.data(), rs.size(), hash.data(), hash.size(), kAidPki.data(), kAidPki.size(), ref()));
}

// The card's shared secret against `openssl pkeyutl -derive` with a peer key of the test's own.
TEST_P(Curves, EcdhMatchesOpensslDerive) {
  insertWithKeys();
  // A directory per curve keeps the parameterized cases from overwriting one another's PEM and
  // secret files.
  std::string dir = ::testing::TempDir() + "ecdh-" + GetParam().name;
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  std::string peer = dir + "/peer.pem", cardPub = dir + "/card.pem", z = dir + "/z.bin";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(GetParam().name) +
                         " -out " + peer + " 2>/dev/null")
                            .c_str()),
            0);
  Pkey pub = publicKey(publicDer(0xDF10, ref()));
  FILE* f = std::fopen(cardPub.c_str(), "w");
  ASSERT_TRUE(f);
  PEM_write_PUBKEY(f, pub.get());
  std::fclose(f);
  ASSERT_EQ(std::system(("openssl pkeyutl -derive -inkey " + peer + " -peerkey " + cardPub + " -out " + z).c_str()), 0);
  std::ifstream zin(z, std::ios::binary);
  Bytes expected((std::istreambuf_iterator<char>(zin)), std::istreambuf_iterator<char>());

  f = std::fopen(peer.c_str(), "r");
  ASSERT_TRUE(f);
  Pkey peerKey(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  // The buffer is larger than an uncompressed point on any of the listed curves; n is then set to
  // the real length.
  Bytes point(200);
  size_t n = 0;
  ASSERT_TRUE(EVP_PKEY_get_octet_string_param(peerKey.get(), "encoded-pub-key", point.data(), point.size(), &n));
  point.resize(n);

  selectPki();
  login();
  ASSERT_EQ(mse(0xB8, {0x84, 0x01, ref()}), 0);
  // The card receives the peer's encoded point behind a leading 00 byte, as its cryptogram.
  Bytes block = concat({0x00}, point);
  ASSERT_EQ(smartCard->DecryptData(block.data(), block.size(), false), 0);
  EXPECT_EQ(toHex(responseData()), toHex(expected));
  // Guards against a derive that wrote nothing, since the comparison above would then prove
  // little.
  ASSERT_FALSE(expected.empty());
}

// One case per curve from namedCurves(), each named after the curve.
INSTANTIATE_TEST_SUITE_P(NamedCurves, Curves, ::testing::ValuesIn(simcard::namedCurves()),
                         [](const auto& info) { return casename::fromText(info.param.name); });

// The return value is ignored; only the commands it sends are checked, and the first of them is
// not compared.
TEST_F(Security, OnCardVerificationDataLayout) {
  insertWithKeys();
  Bytes hash(32, 0x11), sig(256, 0x22);
  card->clearTrace();
  smartCard->verifyOnCard(sig.data(), sig.size(), hash.data(), hash.size(), kAidPki.data(), kAidPki.size(), 0x82);
  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], "00 22 81 B6 03 83 01 82");
  // Extended Lc 00 01 26 is 294 bytes: 9E 20 plus the 32-byte hash is 34, and 9A 82 01 00 plus the
  // 256-byte signature is 260.
  EXPECT_EQ(sent[2], "00 2A 00 A8 00 01 26 9E 20 " + toHex(hash) + " 9A 82 01 00 " + toHex(sig));
}

// Each refusal from a fresh card: the result and the status word the caller sees.
TEST_F(Security, RefusalsAreFailures) {
  // rc and sw are what the caller sees: a refused signature returns 0 with the status only in sw,
  // while a refused decipher returns kRefused.
  struct Case {
    const char* what;
    bool login;
    Bytes mseB6, mseB8;
    bool decipher;
    long rc;
    unsigned short sw;
  };
  const Case cases[] = {
      {"sign before the PIN", false, {0x84, 0x01, 0x80}, {}, false, 0, 0x6982},
      {"decipher before the PIN", false, {}, {0x84, 0x01, 0x81}, true, kRefused, 0x6982},
      {"sign without an environment", true, {}, {}, false, 0, 0x6985},
      {"decipher with a signature-only key", true, {}, {0x84, 0x01, 0x80}, true, kRefused, 0x6985},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown followed by insertWithKeys gives each case a new card with no PIN or environment
    // left over from the previous case.
    TearDown();
    insertWithKeys();
    selectMorvel();
    if (c.login) login();
    if (!c.mseB6.empty()) {
      ASSERT_EQ(mse(0xB6, c.mseB6), 0);
    }
    if (!c.mseB8.empty()) {
      ASSERT_EQ(mse(0xB8, c.mseB8), 0);
    }
    Bytes block(256, 0x00);
    // Decipher gets the 255 bytes starting at 0x55; sign gets the first 51 bytes, the length of a
    // DigestInfo with a SHA-256 hash.
    block[1] = 0x55;
    long rc = c.decipher ? smartCard->DecryptData(block.data() + 1, 255)
                         : smartCard->SignData2048(block.data(), 51, false);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(smartCard->sw, c.sw);
    EXPECT_EQ(smartCard->responseLength, 0u);
  }
  // Runs on the last case's card, which is still logged in with the Morvel DF selected.
  const Bytes unknownKey = {0x84, 0x01, 0x99};
  EXPECT_EQ(mse(0xB6, unknownKey), kRefused);
  EXPECT_EQ(smartCard->sw, 0x6A88);
}

TEST_F(Security, ChallengeResponseAndKeyChange) {
  insertWithKeys();
  card->clearTrace();
  ASSERT_EQ(smartCard->GetChallenge(), 0);
  // GET CHALLENGE asks the card for eight bytes.
  EXPECT_EQ(commands().back(), "00 84 00 00 08");
  EXPECT_EQ(smartCard->responseLength, 8u);

  const Bytes& key = simcard::kChallengeResponseKey;
  Bytes wrong = key;
  wrong[0] ^= 0x02;  // bit 0 is a DES parity bit
  // A wrong key gives the PKCS #11 result for a wrong PIN, while sw shows the card's 6300.
  EXPECT_EQ(smartCard->ChallengeResponse(wrong.data(), wrong.size(), 0x01), long(CKR_PIN_INCORRECT));
  EXPECT_EQ(smartCard->sw, 0x6300);

  Bytes next = randomBytes(16);
  ASSERT_EQ(smartCard->SelectMF(), 0);
  ASSERT_EQ(smartCard->Select(0x4352), 0);
  // EF 4352 in the MF holds the challenge-response key; writing it is refused until the
  // challenge-response succeeds.
  EXPECT_EQ(smartCard->UpdateRecord(1, next.data(), int(next.size()), ApduSecrecy::CommandData),
            long(SCARD_E_NO_ACCESS))
      << "only after the challenge-response";

  ASSERT_EQ(smartCard->ChallengeResponse(key.data(), key.size(), 0x01), 0);
  ASSERT_EQ(smartCard->Select(0x4352), 0);
  ASSERT_EQ(smartCard->UpdateRecord(1, next.data(), int(next.size()), ApduSecrecy::CommandData), 0);
  // Record 1 now holds `next`, so the original key fails from here on.
  EXPECT_EQ(smartCard->ChallengeResponse(key.data(), key.size(), 0x01), long(CKR_PIN_INCORRECT));
  EXPECT_EQ(smartCard->ChallengeResponse(next.data(), next.size(), 0x01), 0) << "a 16-byte key works as K1 K2 K1";
  // A 15-byte key is rejected by the module before anything is sent.
  EXPECT_EQ(smartCard->ChallengeResponse(next.data(), 15, 0x01), kBadArgument);
}

// RESET RETRY COUNTER with the new PIN alone (P1 02) needs the challenge-response first.
TEST_F(Security, ChallengeResponseAllowsAResetWithoutThePuk) {
  insertWithKeys();
  // Three wrong PINs, whose results are ignored, come before the attempts to reset the PIN.
  for (int i = 0; i < 3; ++i) smartCard->Verify(0x00, reinterpret_cast<const unsigned char*>("000000"), 6);
  const unsigned char newPin[] = {'2', '4', '6', '8', '1', '0'};
  EXPECT_NE(smartCard->ResetReferenceData(0x00, nullptr, 0, newPin, sizeof newPin), 0);
  EXPECT_EQ(smartCard->sw, 0x6982);

  Bytes wrong = simcard::kChallengeResponseKey;
  // Bit 4 is not a parity bit, so this key really differs.
  wrong[5] ^= 0x10;
  EXPECT_NE(smartCard->ChallengeResponse(wrong.data(), wrong.size(), 0x01), 0);
  EXPECT_NE(smartCard->ResetReferenceData(0x00, nullptr, 0, newPin, sizeof newPin), 0);
  EXPECT_EQ(smartCard->sw, 0x6982) << "a failed challenge-response proves nothing";

  const Bytes& key = simcard::kChallengeResponseKey;
  ASSERT_EQ(smartCard->ChallengeResponse(key.data(), key.size(), 0x01), 0);
  ASSERT_EQ(smartCard->ResetReferenceData(0x00, nullptr, 0, newPin, sizeof newPin), 0);
  // The new PIN is accepted, so the reset also set the reference data.
  EXPECT_EQ(smartCard->Verify(0x00, newPin, sizeof newPin), 0);
}

}  // namespace
