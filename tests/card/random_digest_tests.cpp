// Random numbers from the card's GET CHALLENGE and digests computed by the module, through the
// cryptoki calls on a simulated Morvel card.
#include "tests/card/signing_fixture.h"
#include "tests/common/test_log.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

using simcard::Fault;

// The INS of GET CHALLENGE, used to pick its commands out of the trace and to aim injected faults.
constexpr uint8_t kGetChallenge = 0x84;

// ---- random numbers ----

class RandomTest : public SigningTest {
 protected:
  void SetUp() override {
    SigningTest::SetUp();
    // Every random-number test runs logged in on the morvel profile.
    ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  }
  // The data of each GET CHALLENGE the card answered.
  std::vector<Bytes> challenges() const {
    std::vector<Bytes> out;
    // The last two response bytes are the status word and are dropped, so an answer with only a
    // status gives empty data.
    for (const simcard::TraceEntry& e : card->trace())
      if (e.command.size() > 1 && e.command[1] == kGetChallenge && e.response.size() >= 2)
        out.emplace_back(e.response.begin(), e.response.end() - 2);
    return out;
  }
};

TEST_F(RandomTest, ThreeHundredBytesTakeThreeChallenges) {
  Bytes random(300);
  // Each GET CHALLENGE asks for 0x80 = 128 bytes, so 300 bytes take 128 + 128 + 44, three
  // commands.
  ASSERT_EQ(C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
  EXPECT_EQ(commands(), std::vector<std::string>(3, "00 84 00 00 80"));
  std::vector<Bytes> answers = challenges();
  ASSERT_EQ(answers.size(), 3u);
  Bytes expected;
  for (const Bytes& a : answers) expected.insert(expected.end(), a.begin(), a.end());
  // The unused 84 bytes of the third answer are discarded.
  expected.resize(300);
  EXPECT_EQ(random, expected) << "128, 128 and 44 bytes of the answers";
}

// Random bytes are often key material: the card's answers appear in the log by length only.
TEST_F(SigningTest, RandomBytesNeverReachTheLog) {
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  TestLog log("random");
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  Bytes random(32);
  ASSERT_EQ(C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
  // The module is finalized before its log is read.
  C_Finalize(nullptr);
  const std::string text = log.text();
  // The first 16 hex digits, eight of the random bytes, are searched for; finding them would mean
  // the answer was written out.
  EXPECT_EQ(text.find(compactHex(simcard::toHex(random)).substr(0, 16)), std::string::npos) << text;
  EXPECT_NE(text.find("APDU: 0084000080"), std::string::npos) << "the command itself stays readable";
}

TEST_F(RandomTest, NothingAskedIsAnArgumentError) {
  CK_BYTE one = 0;
  // A zero length or a null buffer is refused before any GET CHALLENGE is sent.
  EXPECT_EQ(C_GenerateRandom(session, &one, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GenerateRandom(session, nullptr, 16), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(commands().empty());
}

struct RefusedChallengeCase {
  std::string what;
  unsigned passing;  // GET CHALLENGE commands answered before the refusal
};
void PrintTo(const RefusedChallengeCase& c, std::ostream* os) { *os << c.what; }

class RefusedChallenge : public RandomTest, public ::testing::WithParamInterface<RefusedChallengeCase> {};

TEST_P(RefusedChallenge, IsADeviceErrorAndHandsOutNoStaleBytes) {
  const RefusedChallengeCase& c = GetParam();
  // An earlier call's random bytes could still sit in the card object's last answer.
  Bytes earlier(128);
  // This leaves real random bytes in the card object's last answer, where a careless failure path
  // could find them.
  ASSERT_EQ(C_GenerateRandom(session, earlier.data(), earlier.size()), CKR_OK);
  card->clearTrace();
  // With passing 0, the first challenge is refused. With 1, one 128-byte chunk comes through and
  // then the next is refused.
  card->injectFault(Fault::forceStatus(0x6A80).onIns(kGetChallenge).after(c.passing));
  // The 0xEE fill marks every byte the module did not write.
  Bytes random(300, 0xEE);
  EXPECT_EQ(C_GenerateRandom(session, random.data(), random.size()), CKR_DEVICE_ERROR);
  // That is the passing commands plus the refused one; the module stops at the first refusal.
  EXPECT_EQ(card->countIns(kGetChallenge), c.passing + 1) << "no command after the refusal";
  // The refused answer holds only its status, so it contributes no data. With passing 1, the
  // expected buffer is 128 card bytes then 172 of 0xEE. With 0, it is all 300 of 0xEE.
  std::vector<Bytes> answers = challenges();
  Bytes expected;
  for (const Bytes& a : answers) expected.insert(expected.end(), a.begin(), a.end());
  expected.resize(300, 0xEE);
  EXPECT_EQ(random, expected) << "the chunks before the refusal, then the caller's bytes untouched";
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedChallenge,
                         ::testing::Values(RefusedChallengeCase{"the first challenge", 0},
                                           RefusedChallengeCase{"the second challenge", 1}),
                         casename::FromWhat());

TEST_F(LoginRequired, ForRandomNumbersAndSeeds) {
  ASSERT_NO_FATAL_FAILURE(start("morvel"));
  session = open();
  CK_BYTE buffer[8] = {0};
  // Before login, both generating and seeding are refused.
  EXPECT_EQ(C_GenerateRandom(session, buffer, sizeof buffer), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_SeedRandom(session, buffer, sizeof buffer), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  // After login, seeding succeeds.
  EXPECT_EQ(C_SeedRandom(session, buffer, sizeof buffer), CKR_OK);
  EXPECT_EQ(card->countIns(kGetChallenge), 0u) << "the seed goes nowhere";
}

// ---- digests ----

class DigestTest : public SigningTest {
 protected:
  void SetUp() override {
    SigningTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  }
  CK_RV init(CK_MECHANISM_TYPE type) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    return C_DigestInit(session, &mechanism);
  }
  // The const_cast is needed because the C API takes non-const pointers; the data are only read.
  CK_RV digest(const Bytes& data, CK_BYTE* out, CK_ULONG* len) {
    return C_Digest(session, const_cast<CK_BYTE*>(data.data()), data.size(), out, len);
  }
  const Bytes message = bytesOf("digested by the module, not the card");
};

struct DigestCase {
  std::string what;
  CK_MECHANISM_TYPE mechanism;
  const char* hash;
};
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.what; }

class DigestMechanism : public DigestTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestMechanism, EqualsOpenSslInOneAndInManyParts) {
  const DigestCase& c = GetParam();
  // OpenSSL's digest of the same message is the expected value for both the one-part and the
  // many-part run.
  const Bytes want = digestOf(c.hash, message);
  ASSERT_EQ(init(c.mechanism), CKR_OK);
  // 64 bytes fit the largest digest here, SHA-512, and len then takes the real length.
  Bytes got(64);
  CK_ULONG len = got.size();
  ASSERT_EQ(digest(message, got.data(), &len), CKR_OK);
  got.resize(len);
  EXPECT_EQ(got, want);

  ASSERT_EQ(init(c.mechanism), CKR_OK);
  // The message is fed in 5-byte parts, and min keeps the last part inside the message.
  for (std::size_t at = 0; at < message.size(); at += 5) {
    CK_ULONG part = std::min<std::size_t>(5, message.size() - at);
    ASSERT_EQ(C_DigestUpdate(session, const_cast<CK_BYTE*>(message.data() + at), part), CKR_OK);
  }
  got.assign(64, 0);
  len = got.size();
  ASSERT_EQ(C_DigestFinal(session, got.data(), &len), CKR_OK);
  got.resize(len);
  EXPECT_EQ(got, want);
  // Digests are computed in the module and never reach the card.
  EXPECT_TRUE(commands().empty()) << "no card traffic";
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, DigestMechanism,
                         ::testing::Values(DigestCase{"SHA-1", CKM_SHA_1, "SHA1"},
                                           DigestCase{"RIPEMD-160", CKM_RIPEMD160, "RIPEMD160"},
                                           DigestCase{"SHA-256", CKM_SHA256, "SHA256"},
                                           DigestCase{"SHA-384", CKM_SHA384, "SHA384"},
                                           DigestCase{"SHA-512", CKM_SHA512, "SHA512"}),
                         casename::FromWhat());

TEST_F(DigestTest, FinalIntoTooSmallABufferAnswersTheNeededLengthAndKeepsTheOperation) {
  ASSERT_EQ(init(CKM_SHA384), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session, const_cast<CK_BYTE*>(message.data()), message.size()), CKR_OK);
  Bytes out(48);
  // 47 is one short of SHA-384's 48 bytes. The call answers the needed length and keeps the
  // operation, so the next call with len 48 finishes it.
  CK_ULONG len = 47;
  ASSERT_EQ(C_DigestFinal(session, out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 48u);
  ASSERT_EQ(C_DigestFinal(session, out.data(), &len), CKR_OK);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(out, digestOf("SHA384", message));
}

TEST_F(DigestTest, FinalWithoutBufferAnswersTheLengthAndKeepsTheOperation) {
  ASSERT_EQ(init(CKM_SHA256), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session, const_cast<CK_BYTE*>(message.data()), message.size()), CKR_OK);
  CK_ULONG len = 0;
  // A null buffer asks only for the length, and the operation carries on.
  ASSERT_EQ(C_DigestFinal(session, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 32u);
  Bytes out(len);
  ASSERT_EQ(C_DigestFinal(session, out.data(), &len), CKR_OK);
  EXPECT_EQ(out, digestOf("SHA256", message));
  // A successful final ends the operation, so a further final finds none.
  EXPECT_EQ(C_DigestFinal(session, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED) << "the digest ended it";
}

TEST_F(DigestTest, DigestAfterALengthAnswerDigestsTheDataOnce) {
  // Each pass starts a new operation, and its first call must only report the length, keeping the
  // data out of the hash.
  for (bool withBuffer : {false, true}) {
    SCOPED_TRACE(withBuffer ? "after too small a buffer" : "after a length query");
    ASSERT_EQ(init(CKM_SHA256), CKR_OK);
    Bytes out(32);
    CK_ULONG len = withBuffer ? 31 : 0;
    ASSERT_EQ(digest(message, withBuffer ? out.data() : nullptr, &len), withBuffer ? CKR_BUFFER_TOO_SMALL : CKR_OK);
    EXPECT_EQ(len, 32u);
    // Had the first call taken in the data, this call would hash it twice and differ from OpenSSL.
    ASSERT_EQ(digest(message, out.data(), &len), CKR_OK);
    EXPECT_EQ(out, digestOf("SHA256", message));
  }
}

TEST_F(DigestTest, OnePartDigestAfterAnUpdateIsRefused) {
  ASSERT_EQ(init(CKM_SHA256), CKR_OK);
  // Once an update has run, the operation is multi-part, and a one-part C_Digest is refused.
  ASSERT_EQ(C_DigestUpdate(session, const_cast<CK_BYTE*>(message.data()), 3), CKR_OK);
  Bytes out(32);
  CK_ULONG len = out.size();
  EXPECT_EQ(digest(message, out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(DigestTest, ANewDigestForgetsAnUnfinishedOne) {
  ASSERT_EQ(init(CKM_SHA256), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session, const_cast<CK_BYTE*>(message.data()), 7), CKR_OK);
  // A new init replaces the unfinished operation, so the 7 bytes fed earlier are not part of the
  // result.
  ASSERT_EQ(init(CKM_SHA256), CKR_OK);
  Bytes out(32);
  CK_ULONG len = out.size();
  ASSERT_EQ(digest(message, out.data(), &len), CKR_OK);
  EXPECT_EQ(out, digestOf("SHA256", message));
}

TEST_F(DigestTest, MechanismsWithoutADigestAreRefused) {
  // A signing mechanism and MD5 are both refused, and neither leaves an operation open, as the
  // final below shows.
  EXPECT_EQ(init(CKM_SHA256_RSA_PKCS), CKR_MECHANISM_INVALID);
  EXPECT_EQ(init(CKM_MD5), CKR_MECHANISM_INVALID);
  CK_ULONG len = 0;
  EXPECT_EQ(C_DigestFinal(session, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(LoginRequired, ForDigests) {
  ASSERT_NO_FATAL_FAILURE(start("morvel"));
  session = open();
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  EXPECT_EQ(C_DigestInit(session, &mechanism), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  ASSERT_EQ(C_DigestInit(session, &mechanism), CKR_OK);
  // Logging out while a digest is open makes its later update and final fail as not logged in.
  ASSERT_EQ(C_Logout(session), CKR_OK);
  CK_BYTE data[3] = {1, 2, 3};
  EXPECT_EQ(C_DigestUpdate(session, data, sizeof data), CKR_USER_NOT_LOGGED_IN);
  CK_ULONG len = 0;
  EXPECT_EQ(C_DigestFinal(session, nullptr, &len), CKR_USER_NOT_LOGGED_IN);
}

}  // namespace
}  // namespace tokentest
