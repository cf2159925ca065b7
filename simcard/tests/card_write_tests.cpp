// The card object's writing commands against the simulated card: CREATE FILE templates byte
// for byte, chunked UPDATE BINARY, refusals as failures, and RSA key import that the card then
// signs with, checked by OpenSSL against the imported key.
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "simcard/core/keys.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/card/card_fixture.h"
#include "tests/common/case_name.h"

using namespace cardtest;

namespace {

// Drives the card object's write methods against a simulated card and compares each APDU it sends,
// as normalized hex, with expected strings, or counts how many it sent. The template suite runs
// each action after clearing the trace, so only the action's own commands are compared. The
// refusal suite uses command counts to show where a failing sequence stops. The channel-one
// fixture opens a logical channel and sets the class byte so that creations land in that channel's
// DF. The key-import fixture creates an application DF, imports a generated RSA key into two
// files, then has the card sign a hash that OpenSSL verifies against the generated key.
constexpr long kBadArgument = SCARD_E_INVALID_PARAMETER;
// Expected where a multi-command write fails before its main command is sent; the existing data
// file case returns it after only one command.
constexpr long kStepFailed = SCARD_F_UNKNOWN_ERROR;
const Bytes kAidRecovery = fromHex("D2 76 00 01 05 00 02");
const Bytes kAidData = fromHex("D2 76 00 00 03 0E 01");
// Prepended to a 32-byte SHA-256 hash in signAndVerify, which gives a signing input of 19 + 32 =
// 51 bytes.
const Bytes kDigestInfoSha256 = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");

using Action = std::function<long(SmartCard_ISO&)>;

// One parameter of the Templates suite. what names the test through PrintTo and
// casename::FromWhat. inMorvelDf selects that DF before the trace is cleared, so that selection is
// not among the expected commands.
struct TemplateCase {
  const char* what;
  bool inMorvelDf;
  Action action;
  std::vector<const char*> commands;  // every APDU the action sends, in order
};

void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.what; }

class Templates : public CardTest, public ::testing::WithParamInterface<TemplateCase> {};

// Each expected string goes through fromHex and toHex, so the table's spacing and line splits do
// not matter; only the bytes and the order of the commands are compared.
TEST_P(Templates, AreSentByteForByte) {
  insert();
  if (GetParam().inMorvelDf) selectMorvel();
  card->clearTrace();
  EXPECT_EQ(GetParam().action(*smartCard), 0);
  std::vector<std::string> expected;
  for (const char* c : GetParam().commands) expected.push_back(toHex(fromHex(c)));
  EXPECT_EQ(commands(), expected);
}

// A two-byte modulus and a three-byte exponent. The public key file cases pass those lengths, 2
// and 3, and the expected trace writes each value as its own record command.
const Bytes kSmallModulus = fromHex("C1 C2"), kExponent = fromHex("01 00 01"), kContent = fromHex("AA BB CC");

INSTANTIATE_TEST_SUITE_P(
    CreateFile, Templates,
    ::testing::Values(
        TemplateCase{"application DF with environment and key directory", false,
                     [](SmartCard_ISO& sc) {
                       // The identifiers 0x5345 and 0x5183 show up as 53 45 and 51 83 in the third
                       // and sixth expected commands; passing 0x5183 adds a sixth CREATE after the
                       // closing 00 44 00 00.
                       return sc.CreateDFEx(0x4101, kAidRecovery.data(), 7, 0x5345, 0x5183, 3);
                     },
                     {"00 E0 00 00 2D 62 2B 83 02 41 01 8A 01 05 82 01 38 AB 16 84 01 A4 84 01 E0 84 01 A2 90 00 84 "
                      "01 E4 A4 06 95 01 08 83 01 00 84 07 D2 76 00 01 05 00 02",
                      "00 A4 04 0C 07 D2 76 00 01 05 00 02",
                      "00 E0 00 00 2E 62 2C 80 02 00 80 82 05 04 41 00 40 02 83 02 53 45 85 01 0C 88 00 8A 01 01 AB "
                      "13 84 01 B2 84 01 B3 90 00 84 01 E4 A4 06 95 01 08 83 01 00",
                      "00 E2 00 00 10 7B 0E 80 01 01 8A 01 05 A4 06 95 01 08 83 01 00", "00 44 00 00",
                      "00 E0 00 00 38 62 36 80 02 02 50 82 05 04 41 00 80 03 83 02 51 83 85 02 05 00 88 00 8A 01 05 "
                      "AB 1C 84 01 B2 84 01 B3 84 01 A2 90 00 84 01 E2 84 01 DC 84 01 E4 A4 06 95 01 08 83 01 00"}},
        TemplateCase{"protected data file", true,
                     [](SmartCard_ISO& sc) { return sc.CreateDataFile(0x4400, kContent.data(), 3, true); },
                     {"00 A4 02 0C 02 44 00",
                      "00 E0 00 00 2B 62 29 80 02 00 03 82 01 01 83 02 44 00 88 00 8A 01 03 AB 17 84 01 B0 84 01 B1 "
                      "84 01 D6 84 01 D7 84 01 E4 A4 06 95 01 08 83 01 00",
                      "00 A4 02 0C 02 44 00", "00 D6 00 00 03 AA BB CC", "00 44 00 00"}},
        TemplateCase{"open data file", true,
                     [](SmartCard_ISO& sc) { return sc.CreateDataFile(0x4400, kContent.data(), 3, false); },
                     {"00 A4 02 0C 02 44 00",
                      "00 E0 00 00 25 62 23 80 02 00 03 82 01 01 83 02 44 00 88 00 8A 01 03 AB 11 84 01 B0 84 01 B1 "
                      "84 01 D6 84 01 D7 84 01 E4 90 00",
                      "00 A4 02 0C 02 44 00", "00 D6 00 00 03 AA BB CC", "00 44 00 00"}},
        TemplateCase{"public key file", true,
                     [](SmartCard_ISO& sc) {
                       // Lengths 2 and 3 match kSmallModulus and kExponent. The trace is a select,
                       // the create, a second select, one record command per value and the closing
                       // 00 44 00 00, six commands in all.
                       return sc.CreatePublicEncryptionKey(0x4E03, 2, 3, kSmallModulus.data(), kExponent.data());
                     },
                     {"00 A4 02 0C 02 4E 03",
                      "00 E0 00 00 23 62 21 80 02 02 10 82 05 14 41 01 02 06 83 02 4E 03 88 00 8A 01 03 AB 0B 84 01 "
                      "B2 84 01 B3 84 01 E4 90 00",
                      "00 A4 02 0C 02 4E 03", "00 E2 00 00 02 C1 C2", "00 E2 00 00 03 01 00 01", "00 44 00 00"}},
        TemplateCase{"certificate file", true, [](SmartCard_ISO& sc) { return sc.CreateCertFile(0xC000, 0x0400); },
                     {"00 E0 00 00 3F 62 3D 80 02 04 00 82 01 01 83 02 C0 00 88 00 8A 01 05 AB 2B 84 01 B0 84 01 B1 "
                      "90 00 84 01 D6 84 01 D7 84 01 E4 A0 18 A4 06 95 01 08 83 01 00 A4 06 95 01 08 83 01 01 A4 06 "
                      "95 01 08 83 01 82"}},
        TemplateCase{"certificate file of a user PIN the Morvel family's PINs leave out", true,
                     [](SmartCard_ISO& sc) { return sc.CreateCertFile(0xC008, 0x0400, 0x81); },
                     {"00 E0 00 00 47 62 45 80 02 04 00 82 01 01 83 02 C0 08 88 00 8A 01 05 AB 33 84 01 B0 84 01 B1 "
                      "90 00 84 01 D6 84 01 D7 84 01 E4 A0 20 A4 06 95 01 08 83 01 00 A4 06 95 01 08 83 01 01 A4 06 "
                      "95 01 08 83 01 82 A4 06 95 01 08 83 01 81"}},
        TemplateCase{"certificate file of a user PIN among the Morvel family's", true,
                     [](SmartCard_ISO& sc) { return sc.CreateCertFile(0xC000, 0x0400, 0x01); },
                     {"00 E0 00 00 3F 62 3D 80 02 04 00 82 01 01 83 02 C0 00 88 00 8A 01 05 AB 2B 84 01 B0 84 01 B1 "
                      "90 00 84 01 D6 84 01 D7 84 01 E4 A0 18 A4 06 95 01 08 83 01 00 A4 06 95 01 08 83 01 01 A4 06 "
                      "95 01 08 83 01 82"}},
        TemplateCase{"protected data file of another user PIN", true,
                     [](SmartCard_ISO& sc) {
                       // Matches the protected data file case except for the trailing 0x01, which
                       // changes the template's final byte from 00 to 01; the open case instead
                       // ends its template six bytes earlier (0x25 against 0x2B).
                       return sc.CreateDataFile(0x4400, kContent.data(), 3, true, ApduSecrecy::None, 0x01);
                     },
                     {"00 A4 02 0C 02 44 00",
                      "00 E0 00 00 2B 62 29 80 02 00 03 82 01 01 83 02 44 00 88 00 8A 01 03 AB 17 84 01 B0 84 01 B1 "
                      "84 01 D6 84 01 D7 84 01 E4 A4 06 95 01 08 83 01 01",
                      "00 A4 02 0C 02 44 00", "00 D6 00 00 03 AA BB CC", "00 44 00 00"}},
        TemplateCase{"application DF of another user PIN", false,
                     [](SmartCard_ISO& sc) {
                       // Passing 0 for the second identifier and 0 after it drops the final CREATE
                       // of the first case, which leaves five commands; the trailing 0x01 turns
                       // each 83 01 00 of that case into 83 01 01.
                       return sc.CreateDFEx(0xDF44, kAidData.data(), 7, 0x5345, 0, 0, 0x01);
                     },
                     {"00 E0 00 00 2D 62 2B 83 02 DF 44 8A 01 05 82 01 38 AB 16 84 01 A4 84 01 E0 84 01 A2 90 00 84 "
                      "01 E4 A4 06 95 01 08 83 01 01 84 07 D2 76 00 00 03 0E 01",
                      "00 A4 04 0C 07 D2 76 00 00 03 0E 01",
                      "00 E0 00 00 2E 62 2C 80 02 00 80 82 05 04 41 00 40 02 83 02 53 45 85 01 0C 88 00 8A 01 01 AB "
                      "13 84 01 B2 84 01 B3 90 00 84 01 E4 A4 06 95 01 08 83 01 01",
                      "00 E2 00 00 10 7B 0E 80 01 01 8A 01 05 A4 06 95 01 08 83 01 01", "00 44 00 00"}}),
    casename::FromWhat());

// Adds an EF 0A01 of 300 zero bytes, always updatable, to the MF before insertion. The 300-byte
// update must split into a 255-byte chunk at offset 0 and a 45-byte (0x2D) chunk at offset 0x00FF,
// and the file body must then equal the data.
TEST_F(CardTest, UpdateBinaryWritesInChunks) {
  insert({}, [](simcard::Card& c) {
    simcard::AccessRules open;
    open.update = simcard::Condition::always();
    c.mf().addTransparent(0x0A01, Bytes(300, 0x00), open);
  });
  ASSERT_EQ(smartCard->Select(0x0A01), 0);
  Bytes data(300);
  // Byte i is i * 7 cut to eight bits, so i = 40 gives 280 - 256 = 24 (0x18); a chunk written at
  // the wrong offset then shows up in the body comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  // Cleared after the select, so the count of two covers only the update's chunks.
  card->clearTrace();
  ASSERT_EQ(smartCard->UpdateBinary(0, data.data(), int(data.size())), 0);
  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  // The first chunk's length is written as the three bytes 00 00 FF and the second's as the single
  // byte 2D, exactly as these strings fix them.
  EXPECT_EQ(sent[0], "00 D6 00 00 00 00 FF " + toHex(Bytes(data.begin(), data.begin() + 255)));
  EXPECT_EQ(sent[1], "00 D6 00 FF 2D " + toHex(Bytes(data.begin() + 255, data.end())));
  EXPECT_EQ(card->mf().child(0x0A01)->body, data);

  // Offsets from 0x8000 on would name a short EF identifier instead.
  card->clearTrace();
  // Offset 0x8000 is refused, and 0x7F00 with 0x101 bytes ends at 0x8001, past 0x7FFF. Both calls
  // return kBadArgument without sending anything, which the zero command count confirms.
  EXPECT_EQ(smartCard->UpdateBinary(0x8000, data.data(), 1), kBadArgument);
  EXPECT_EQ(smartCard->UpdateBinary(0x7F00, data.data(), 0x101), kBadArgument);
  EXPECT_EQ(card->commandCount(), 0u);
}

// One refusal. content adds files before insertion, action runs after the Morvel DF is selected,
// rc is the expected return value, and commandsSent counts every command the action sent, which
// shows where the sequence stopped.
struct RefusalCase {
  const char* what;
  std::function<void(simcard::Card&)> content;
  Action action;
  long rc;
  size_t commandsSent;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

class Refusals : public CardTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreFailures) {
  insert({}, GetParam().content);
  selectMorvel();
  card->clearTrace();
  EXPECT_EQ(GetParam().action(*smartCard), GetParam().rc);
  EXPECT_EQ(card->commandCount(), GetParam().commandsSent);
}

// Update, append and erase require PIN reference 0x00; all other rules keep the AccessRules
// defaults.
simcard::AccessRules pinRules() {
  simcard::AccessRules r;
  r.update = r.append = r.erase = simcard::Condition::pin(0x00);
  return r;
}

// Adds three files to the Morvel DF: a PIN-guarded 300-byte EF 0B01, a record EF 0B02 that is
// already full with its one allowed record, and a plain EF C000 that the creation cases collide
// with.
void protectedFiles(simcard::Card& c) {
  simcard::File& df = *c.mf().child(simcard::ids::kDfMorvel);
  df.addTransparent(0x0B01, Bytes(300, 0x00), pinRules());
  simcard::File& full = df.addRecords(0x0B02, simcard::FileKind::LinearVariable, {fromHex("01")});
  // Appending is always allowed, so the refusal on 0B02 comes from reaching maxRecords and not
  // from access.
  full.access.append = simcard::Condition::always();
  full.maxRecords = 1;
  df.addTransparent(0xC000, Bytes(10, 0x00));
}

INSTANTIATE_TEST_SUITE_P(
    Writing, Refusals,
    ::testing::Values(
        RefusalCase{"update without the PIN (6982), first chunk ends it", protectedFiles,
                    [](SmartCard_ISO& sc) {
                      Bytes d(300, 1);
                      sc.Select(0x0B01);
                      // The select plus the first 255-byte chunk make the two counted commands;
                      // the refusal keeps the second chunk from being sent.
                      return sc.UpdateBinary(0, d.data(), 300);
                    },
                    long(SCARD_E_NO_ACCESS), 2},
        RefusalCase{"delete without the PIN", protectedFiles,
                    [](SmartCard_ISO& sc) {
                      sc.Select(0x0B01);
                      return sc.DeleteFile();
                    },
                    long(SCARD_E_NO_ACCESS), 2},
        RefusalCase{"append to a full record EF (6A84)", protectedFiles,
                    [](SmartCard_ISO& sc) {
                      Bytes d(4, 1);
                      sc.Select(0x0B02);
                      return sc.AppendRecord(d.data(), 4);
                    },
                    long(SCARD_F_INTERNAL_ERROR), 2},
        RefusalCase{"certificate file that exists (6A89)", protectedFiles,
                    [](SmartCard_ISO& sc) { return sc.CreateCertFile(0xC000, 10); }, long(SCARD_F_INTERNAL_ERROR), 1},
        RefusalCase{"DF that exists: nothing written into it", {},
                    [](SmartCard_ISO& sc) {
                      sc.SelectMF();
                      // Creates again, from the MF, the DF the profile already holds. The count of
                      // two is the select of the MF plus the refused create, so nothing is sent
                      // into the DF.
                      return sc.CreateDFEx(simcard::ids::kDfMorvel, simcard::ids::kAidMorvel.data(), 7, 0x5345,
                                           0x5183, 3);
                    },
                    long(SCARD_F_INTERNAL_ERROR), 2},
        RefusalCase{"data file that exists: no CREATE", protectedFiles,
                    [](SmartCard_ISO& sc) {
                      Bytes d(3, 1);
                      // As the templates show, CreateDataFile starts by selecting the file. Here
                      // that select finds C000, so the one counted command is the select, and the
                      // call returns kStepFailed without sending a CREATE.
                      return sc.CreateDataFile(0xC000, d.data(), 3, false);
                    },
                    kStepFailed, 1}),
    casename::FromWhat());

// ---- writing on a logical channel ----

// On channel 1 (the security card's) every command of a creation carries the channel's class,
// so the file lands in the channel's current DF, whatever channel 0 has selected.
class OnChannelOne : public CardTest {
 protected:
  // Opens a logical channel after logging in. The response data must be the single byte 01, and
  // setting cla to 0x01 makes every later command of the card object carry that class byte.
  void SetUp() override {
    CardTest::SetUp();
    insert();
    login();
    ASSERT_EQ(smartCard->openChannel(), 0);
    ASSERT_EQ(responseData(), Bytes{0x01});
    smartCard->cla = 0x01;
  }
  // Every command since the last clearTrace went out on channel 1.
  void expectAllOnChannelOne() {
    // Checks the first two hex characters, the class byte, of each traced command.
    for (const std::string& c : commands()) EXPECT_EQ(c.substr(0, 2), "01") << c;
  }
  simcard::File& morvelDf() { return *card->mf().child(simcard::ids::kDfMorvel); }
};

TEST_F(OnChannelOne, DataFileLandsInTheChannelsDf) {
  selectMorvel();  // channel 1 in the Morvel DF, channel 0 stays at the MF
  card->clearTrace();
  ASSERT_EQ(smartCard->CreateDataFile(0x4400, kContent.data(), 3, false), 0);
  expectAllOnChannelOne();
  ASSERT_NE(morvelDf().child(0x4400), nullptr);
  EXPECT_EQ(morvelDf().child(0x4400)->body, kContent);
  EXPECT_EQ(card->mf().child(0x4400), nullptr) << "no stray file in channel 0's DF";
}

TEST_F(OnChannelOne, PublicKeyFileLandsInTheChannelsDf) {
  selectMorvel();
  card->clearTrace();
  ASSERT_EQ(smartCard->CreatePublicEncryptionKey(0x4E03, 2, 3, kSmallModulus.data(), kExponent.data()), 0);
  expectAllOnChannelOne();
  ASSERT_NE(morvelDf().child(0x4E03), nullptr);
  // Modulus and exponent become the EF's first and second records, in the order they were written.
  EXPECT_EQ(morvelDf().child(0x4E03)->records, (std::vector<Bytes>{kSmallModulus, kExponent}));
  EXPECT_EQ(card->mf().child(0x4E03), nullptr);
}

TEST_F(OnChannelOne, ApplicationDfLandsUnderTheChannelsDf) {
  // Channel 0 in the Morvel DF, channel 1 at the MF.
  ASSERT_EQ(send("00 A4 04 0C 07 D2 76 00 00 03 01 02"), 0);
  ASSERT_EQ(smartCard->sw, 0x9000);
  ASSERT_EQ(smartCard->SelectMF(), 0);
  card->clearTrace();
  // The new DF must sit under the MF, channel 1's current DF. Its EF 5345 must hold one record at
  // life cycle 0x05, and its EF 5183 must exist.
  ASSERT_EQ(smartCard->CreateDFEx(0x4101, kAidRecovery.data(), 7, 0x5345, 0x5183, 3), 0);
  expectAllOnChannelOne();
  simcard::File* df = card->mf().child(0x4101);
  ASSERT_NE(df, nullptr);
  ASSERT_NE(df->child(0x5345), nullptr);
  EXPECT_EQ(df->child(0x5345)->records.size(), 1u);
  EXPECT_EQ(df->child(0x5345)->lifeCycle, 0x05) << "activated";
  EXPECT_NE(df->child(0x5183), nullptr);
  EXPECT_EQ(morvelDf().child(0x4101), nullptr);
}

// ---- RSA key import ----

struct RsaKey {
  Bytes n, e, p, q, dp, dq, qinv;  // minimal big-endian, as PKCS #11 attributes carry them
  // Holds the OpenSSL key the byte fields came from; signAndVerify checks the card's signature
  // against it.
  Pkey pkey;
};

// Copies one named big-number parameter out of the key. BN_num_bytes counts no leading zero bytes,
// so a part whose top byte is zero comes out shorter than half the modulus.
Bytes bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  Bytes out(size_t(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// Generates an RSA key of the given size and extracts the modulus, the public exponent, both
// primes, both CRT exponents and the coefficient as minimal big-endian bytes.
RsaKey makeRsaKey(int bits) {
  RsaKey k;
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
  EVP_PKEY* p = k.pkey.get();
  k.n = bnParam(p, OSSL_PKEY_PARAM_RSA_N);
  k.e = bnParam(p, OSSL_PKEY_PARAM_RSA_E);
  k.p = bnParam(p, OSSL_PKEY_PARAM_RSA_FACTOR1);
  k.q = bnParam(p, OSSL_PKEY_PARAM_RSA_FACTOR2);
  k.dp = bnParam(p, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  k.dq = bnParam(p, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  k.qinv = bnParam(p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return k;
}

// Generated on the first call only and shared by every later caller.
const RsaKey& key2048() {
  static RsaKey k = makeRsaKey(2048);
  return k;
}

// A valid key one of whose CRT parts is shorter than half the modulus (a leading zero byte).
const RsaKey& keyWithShortPart() {
  // Tries up to 5000 new 512-bit keys and keeps the first one whose p, q, dp, dq or qinv is
  // shorter than half the modulus, for example 31 bytes against a 64-byte modulus. If none is
  // found it returns an empty key, which the test checks with n.empty().
  static RsaKey k = [] {
    for (int i = 0; i < 5000; ++i) {
      RsaKey c = makeRsaKey(512);
      for (const Bytes* part : {&c.p, &c.q, &c.dp, &c.dq, &c.qinv})
        if (part->size() < c.n.size() / 2) return c;
    }
    return RsaKey{};
  }();
  return k;
}

// The returned parts point into k's vectors, so k must outlive them. The values follow the order
// of RsaCrtParts' members, with the primes first and the public exponent last.
SmartCard_ISO::RsaCrtParts partsOf(const RsaKey& k) {
  return {k.p.data(), k.p.size(), k.q.data(), k.q.size(), k.dp.data(), k.dp.size(), k.dq.data(), k.dq.size(),
          k.qinv.data(), k.qinv.size(), k.e.data(), k.e.size()};
}

class KeyImport : public CardTest {
 protected:
  // The key-recovery application as the module creates it, with the user logged in.
  void prepare() {
    insert();
    login();
    // Creation starts from the MF, so the recovery DF lands directly under it, which is where
    // recoveryDf looks.
    ASSERT_EQ(smartCard->SelectMF(), 0);
    ASSERT_EQ(smartCard->CreateDFEx(0x4101, kAidRecovery.data(), 7, 0x5345, 0x5183, 3), 0);
  }
  long import(const RsaKey& k) {
    // Writes the public key file 4E03 first and returns its error without going on to the private
    // key. The private key then goes to 5103 with its descriptor in 5183 and a modulus length of
    // n.size(), which is 256 for key2048.
    long rv = smartCard->CreatePublicEncryptionKey(0x4E03, int(k.n.size()), int(k.e.size()), k.n.data(), k.e.data());
    if (rv != 0) return rv;
    return smartCard->CreatePrivateEncryptionKey(0x5103, 0x5183, 0x03, int(k.n.size()), partsOf(k));
  }
  void signAndVerify(const RsaKey& k) {
    const Bytes keyData = {0x84, 0x01, 0x83};
    // Chooses the key before SignData2048 runs. Both the call's return value and the card's status
    // word must show success.
    ASSERT_EQ(smartCard->mseSet(0x41, 0xB6, keyData.data(), keyData.size()), 0);
    Bytes hash = sha256(fromHex("0D 15 EA 5E"));
    Bytes input = kDigestInfoSha256;
    // The input is the 19-byte prefix followed by the 32-byte hash of four fixed bytes, 51 bytes
    // in all. The card's answer must verify as an RSA SHA-256 signature over that hash under the
    // generated key.
    input.insert(input.end(), hash.begin(), hash.end());
    ASSERT_EQ(smartCard->SignData2048(input.data(), input.size(), false, k.n.size()), 0);
    ASSERT_EQ(smartCard->sw, 0x9000);
    EXPECT_TRUE(verifyRsaSha256(k.pkey.get(), hash, responseData()));
  }
  // Dereferences the child 0x4101 without a check, so prepare must have run first.
  simcard::File& recoveryDf() { return *card->mf().child(0x4101); }
};

TEST_F(KeyImport, ImportedKeySignsOnTheCard) {
  prepare();
  const RsaKey& k = key2048();
  card->clearTrace();
  ASSERT_EQ(import(k), 0);
  // The trace was cleared before the import, and the descriptor record written into 5183 is
  // compared byte for byte.
  EXPECT_EQ(toHex(recoveryDf().child(0x5183)->records.at(0)),
            toHex(fromHex("A0 3D 83 01 83 8A 01 05 94 26 03 00 81 80 60 51 03 01 81 80 60 51 03 02 81 80 60 51 03 03 "
                          "81 80 60 51 03 04 81 80 60 51 03 05 81 03 60 51 03 06 A1 0D AB 0B 84 01 2A A4 06 95 01 08 "
                          "83 01 00 B8 0B 95 01 40 7B 06 80 01 01 89 01 1D B6 0B 95 01 40 7B 06 80 01 01 89 01 02")));
  std::vector<std::string> sent = commands();
  // The CREATE of the private key file 5103 must appear somewhere among the sent commands, at no
  // fixed position.
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      toHex(fromHex("00 E0 00 00 21 62 1F 80 02 06 10 82 05 14 41 00 80 06 83 02 51 03 85 02 00 40 "
                                    "88 00 8A 01 03 AB 05 84 01 E4 90 00"))),
            sent.end());
  // The private key file holds six records and its first cannot be read back, while the public
  // file's first record equals the modulus.
  EXPECT_EQ(recoveryDf().child(0x5103)->records.size(), 6u);
  EXPECT_EQ(recoveryDf().child(0x4E03)->records.at(0), k.n);
  ASSERT_EQ(smartCard->Select(0x5103), 0);
  EXPECT_EQ(smartCard->ReadRecord(1), long(SCARD_E_NO_ACCESS)) << "the private parts stay on the card";
  signAndVerify(k);
}

// A deleted key leaves the free marker; the next import takes that record, and a key with a
// part shorter than half the modulus is padded, not refused.
TEST_F(KeyImport, ReusesAFreedDescriptorAndPadsShortParts) {
  prepare();
  ASSERT_EQ(import(key2048()), 0);
  ASSERT_EQ(smartCard->Select(0x5103), 0);
  ASSERT_EQ(smartCard->DeleteFile(), 0);
  ASSERT_EQ(smartCard->Select(0x4E03), 0);
  ASSERT_EQ(smartCard->DeleteFile(), 0);
  ASSERT_EQ(smartCard->Select(0x5183), 0);
  // Overwriting the descriptor's first record with this marker frees it, so the next import must
  // reuse record 1 and leave the EF with one record.
  const Bytes freeMarker = fromHex("A0 03 83 01 FE");
  ASSERT_EQ(smartCard->UpdateRecord(1, freeMarker.data(), int(freeMarker.size())), 0);

  const RsaKey& k = keyWithShortPart();
  ASSERT_FALSE(k.n.empty()) << "no key with a short part found";
  ASSERT_EQ(import(k), 0);
  EXPECT_EQ(recoveryDf().child(0x5183)->records.size(), 1u);
  const std::vector<Bytes>& records = recoveryDf().child(0x5103)->records;
  ASSERT_EQ(records.size(), 6u);
  // Each of the first five records is padded to n.size() / 2, which is 32 bytes for a 512-bit key,
  // even when the generated part is shorter.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].size(), k.n.size() / 2) << "record " << i + 1;
  signAndVerify(k);
}

TEST_F(KeyImport, SizesAreCheckedBeforeAnythingIsWritten) {
  prepare();
  const RsaKey& k = key2048();
  // 129 bytes is one more than half of the 256-byte modulus used below; zero is a one-byte buffer
  // for the last call.
  Bytes longPart(129, 0x01), zero = {0x00};
  struct Case {
    const char* what;
    int modulusLen;
    SmartCard_ISO::RsaCrtParts parts;
  };
  // Each variant changes one field of an otherwise valid set: a 129-byte coefficient, a null
  // second CRT exponent, or a 129-byte public exponent.
  SmartCard_ISO::RsaCrtParts tooLong = partsOf(k), missing = partsOf(k), bigExponent = partsOf(k);
  tooLong.coefficient = longPart.data();
  tooLong.coefficientLen = longPart.size();
  missing.exponent2 = nullptr;
  bigExponent.publicExponent = longPart.data();
  bigExponent.publicExponentLen = longPart.size();
  const Case cases[] = {
      {"odd modulus length", 255, partsOf(k)},
      {"more than the records hold", 258, partsOf(k)},
      {"part longer than half the modulus", 256, tooLong},
      {"missing part", 256, missing},
      {"public exponent beyond its record", 256, bigExponent},
  };
  card->clearTrace();
  // Every case must return kBadArgument: 255 is odd, 258 is more than the records hold, and the
  // other cases carry one bad part each.
  for (const Case& c : cases)
    EXPECT_EQ(smartCard->CreatePrivateEncryptionKey(0x5103, 0x5183, 0x03, c.modulusLen, c.parts), kBadArgument)
        << c.what;
  // The overload that takes separate pointers is refused for the odd length 255 as well.
  EXPECT_EQ(smartCard->CreatePrivateEncryptionKey(0x5103, 0x5183, 0x03, 255, 3, zero.data(), zero.data(), zero.data(),
                                           zero.data(), zero.data(), zero.data()),
            kBadArgument);
  // None of these six calls sent a command to the card, so every size check happens before the
  // first write.
  EXPECT_EQ(card->commandCount(), 0u);
}

}  // namespace
