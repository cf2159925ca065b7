// Device authentication on the Dova card, driven by the tests' own terminal: the committed
// chain is accepted, each of the card's checks refuses what it should, and the session keys
// both sides derive agree.
#include <gtest/gtest.h>

#include <functional>

#include "simcard/core/device_auth.h"
#include "simcard/core/dova.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/tests/card_helpers.h"
#include "simcard/tests/dova_terminal.h"
#include "simcard/tools/cv_builder.h"
#include "tests/common/case_name.h"

using namespace simcard;
using dovatest::Terminal;
using simcard::test::status;

namespace {

// Checks device authentication on the dova profile by letting the tests' Terminal drive a card
// object through a link that hands each APDU to Card::transmit and returns the raw response. A
// full exchange must leave secure messaging on, with a counter that matches the terminal's, and a
// protected command must come back with a valid MAC. Parameterised suites present the committed
// certificate chain with broken or misordered inputs, sign certificates under the tests' own root
// to reach each field check, and run the internal and external authentication steps out of order
// or with wrong data. Each refusal is expected with a specific status word.
Terminal::Link linkTo(Card& card) {
  // Captures the card by reference, so the returned link must not outlive the card.
  return [&card](const Bytes& apdu) { return card.transmit(apdu).response; };
}

// If the exchange fails, the message names the failed step and gives the status word in hex.
TEST(DeviceAuthentication, CommittedChainAuthenticatesAndKeysAgree) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  Terminal::Result r = terminal.authenticate();
  ASSERT_TRUE(r.ok) << r.failedStep << " " << std::hex << r.sw;
  EXPECT_TRUE(card->secureMessagingActive());
  EXPECT_EQ(card->secureMessagingCounter(), terminal.counter()) << "SSC = RND.ICC[4..8] || RND.IFD[4..8]";
  // Keys agree only if both sides derived the same: the card opens and answers a protected command.
  dovatest::Opened o = terminal.send(fromHex("00 A4 04 0C 06 D2 76 00 00 66 01"));
  EXPECT_EQ(o.transportSw, 0x9000);
  EXPECT_TRUE(o.macValid);
  EXPECT_EQ(o.innerSw, 0x9000);
}

// The order of a login: card data, the application and its PIN, then the authentication from
// inside the application; the signature key needs no MSE SET afterwards.
TEST(DeviceAuthentication, LoginOrderLeavesTheApplicationReadyToSign) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  ASSERT_TRUE(terminal.readCardData());
  ASSERT_EQ(status(*card, "00 A4 04 0C 06 D2 76 00 00 66 01"), "9000");
  ASSERT_EQ(status(*card, "00 20 00 81 06 31 32 33 34 35 36"), "9000");
  EXPECT_EQ(terminal.setAuthenticationEnvironment(), 0x9000) << "the card key 01 is global";
  EXPECT_EQ(terminal.presentCertificate(0x71, Terminal::caCertificate()), 0x9000);
  EXPECT_EQ(terminal.presentCertificate(0x72, Terminal::terminalCertificate()), 0x9000);
  ASSERT_TRUE(terminal.internalAuthentication().ok);
  ASSERT_TRUE(terminal.externalAuthentication().ok);
  ASSERT_TRUE(card->secureMessagingActive());
  // Sent through terminal.send, so it travels under secure messaging. A 256-byte answer with a
  // valid MAC shows the signature key was usable with no MSE SET in between.
  Bytes sign = fromHex("00 2A 9E 9A 00 00 23 30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14");
  sign.insert(sign.end(), 20, 0x5A);
  sign.insert(sign.end(), {0x00, 0x00});
  dovatest::Opened o = terminal.send(sign);
  EXPECT_TRUE(o.macValid);
  EXPECT_EQ(o.innerSw, 0x9000) << "the PIN given before the authentication still counts";
  EXPECT_EQ(o.data.size(), 256u);
}

// Each authentication draws new random values; both sides take the complement in about half
// of them, so both branches of both checks are run.
TEST(DeviceAuthentication, ThreeHundredInARowWithBothBranches) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  // Counts the runs in which each side took the complement. Each count must end strictly between 0
  // and 300, so every branch runs at least once but not in every run.
  int cardComplement = 0, terminalComplement = 0;
  for (int i = 0; i < 300; ++i) {
    Terminal::Result r = terminal.authenticate();
    ASSERT_TRUE(r.ok) << "run " << i << ": " << r.failedStep << " " << std::hex << r.sw;
    cardComplement += r.cardUsedComplement;
    terminalComplement += r.terminalUsedComplement;
    // A select through the session after each run shows that the keys from that run agree.
    ASSERT_EQ(terminal.send(fromHex("00 A4 00 0C")).innerSw, 0x9000) << "run " << i;
  }
  EXPECT_GT(cardComplement, 0);
  EXPECT_LT(cardComplement, 300);
  EXPECT_GT(terminalComplement, 0);
  EXPECT_LT(terminalComplement, 300);
}

// ---- the certificate chain ----

Bytes flipped(Bytes b, size_t at) {
  // Toggles the lowest bit of one byte in a copy; at() throws if the index is past the end.
  b.at(at) ^= 0x01;
  return b;
}

struct ChainCase {
  std::string what;
  std::vector<std::pair<uint8_t, Bytes>> before;  // certificates accepted first
  // The key reference passed with the certificate. 0x72 works only after a certificate under 0x71
  // has been accepted, as the 6A88 case shows.
  uint8_t verifyingKey;
  Bytes certificate;
  uint16_t sw;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.what; }

class CommittedChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(CommittedChain, AnswersAsExpected) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  // Each earlier certificate must be accepted, otherwise the case stops before its own certificate
  // is presented.
  for (const auto& [key, cert] : GetParam().before) ASSERT_EQ(terminal.presentCertificate(key, cert), 0x9000);
  EXPECT_EQ(terminal.presentCertificate(GetParam().verifyingKey, GetParam().certificate), GetParam().sw);
}

const Bytes kCa = Terminal::caCertificate();
const Bytes kTerminalCert = Terminal::terminalCertificate();

INSTANTIATE_TEST_SUITE_P(
    Dova, CommittedChain,
    ::testing::Values(
        ChainCase{"CA certificate under the root", {}, 0x71, kCa, 0x9000},
        ChainCase{"terminal certificate under the CA key", {{0x71, kCa}}, 0x72, kTerminalCert, 0x9000},
        ChainCase{"terminal certificate before the CA key is known", {}, 0x72, kTerminalCert, 0x6A88},
        ChainCase{"terminal certificate under the root", {}, 0x71, kTerminalCert, 0x6300},
        ChainCase{"signature byte changed", {}, 0x71, flipped(kCa, 40), 0x6300},
        ChainCase{"remainder byte changed", {}, 0x71, flipped(kCa, kCa.size() - 10), 0x6300},
        ChainCase{"signature object cut short", {}, 0x71, Bytes(kCa.begin(), kCa.begin() + 100), 0x6A80},
        ChainCase{"remainder missing", {}, 0x71, Bytes(kCa.begin(), kCa.begin() + 132), 0x6A80},
        ChainCase{"a terminal key cannot certify", {{0x71, kCa}, {0x72, kTerminalCert}}, 0x73, kTerminalCert,
                  0x6985}),
    casename::FromWhat());

TEST(CommittedChain, NeedsTheVerifyingKeyChosenFirst) {
  auto card = makeCard("dova");
  // Sends the CA certificate in a raw command without choosing a key first. The single length byte
  // requires the certificate to be under 256 bytes.
  EXPECT_EQ(status(*card, "00 2A 00 AE " + toHex(Bytes{uint8_t(kCa.size())}) + toHex(kCa)), "6985");
}

TEST(CommittedChain, VerifiedKeysLastUntilReset) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  ASSERT_EQ(terminal.presentCertificate(0x71, kCa), 0x9000);
  // The reset drops the key that the first certificate brought in.
  card->reset();
  EXPECT_EQ(terminal.presentCertificate(0x72, kTerminalCert), 0x6A88) << "the CA key went with the reset";
}

// Certificates the tests sign themselves, on a card that trusts the tests' own root: the
// card's checks of the certificate fields, with signatures that hold.
class OwnRoot : public ::testing::Test {
 protected:
  // Replaces the card's device authentication with one that trusts a 1024-bit root whose private
  // key the tests hold, so the certificates signed here verify.
  void SetUp() override {
    card = makeCard("dova");
    rootKey = sharedRsaKey("test-dova-own-root-rsa1024", 1024);
    CvPublicKey root{rootName, rootKey->modulus(), rootKey->publicExponent(), cvc::kRoleCa};
    card->enableDeviceAuthentication(std::make_unique<DeviceAuthentication>(root, ids::kAidDova, Bytes(8, 0x11)));
  }

  // Builds a body issued by rootName, with a holder reference made of a fixed prefix plus ref and
  // a shared 1024-bit holder key; each field case changes one field of this sound base.
  cvbuild::Body body(uint8_t ref, uint8_t role) const {
    cvbuild::Body b;
    b.car = rootName;
    b.chr = fromHex("00 00 00 00 54 45 53 54 4B 45 59");
    b.chr.push_back(ref);
    b.application = ids::kAidDova;
    b.role = role;
    auto holder = sharedRsaKey("test-dova-holder-rsa1024", 1024);
    b.modulus = holder->modulus();
    b.exponent = holder->publicExponent();
    return b;
  }

  uint16_t present(const cvbuild::Body& b) {
    Terminal terminal([this](const Bytes& a) { return card->transmit(a).response; });
    // Signing happens after the body has been changed, so the signature holds and any refusal
    // comes from the field checks. Each call uses a new Terminal on the same card.
    return terminal.presentCertificate(0x71, cvbuild::sign(cvbuild::encode(b), *rootKey).data());
  }

  const Bytes rootName = fromHex("54 45 53 54 52 54 00 71");
  std::unique_ptr<Card> card;
  std::shared_ptr<Key> rootKey;
};

TEST_F(OwnRoot, SoundCertificateIsAccepted) { EXPECT_EQ(present(body(0x72, cvc::kRoleCa)), 0x9000); }

struct FieldCase {
  std::string what;
  std::function<void(cvbuild::Body&)> change;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.what; }

class OwnRootFields : public OwnRoot, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(OwnRootFields, AreRefusedWithWrongData) {
  cvbuild::Body b = body(0x72, cvc::kRoleCa);
  GetParam().change(b);
  // Every field error expects 6A80, whereas a signature that fails, as in
  // CertificateFromAnotherRootIsRefused, gets 6300.
  EXPECT_EQ(present(b), 0x6A80);
}

INSTANTIATE_TEST_SUITE_P(
    Dova, OwnRootFields,
    ::testing::Values(
        FieldCase{"another application", [](cvbuild::Body& b) { b.application.back() = 0x02; }},
        FieldCase{"unknown role", [](cvbuild::Body& b) { b.role = 0x40; }},
        FieldCase{"holder named as the root", [](cvbuild::Body& b) { b.chr.back() = 0x71; }},
        FieldCase{"holder reference outside the key range", [](cvbuild::Body& b) { b.chr.back() = 0x05; }},
        FieldCase{"issuer name other than the root's", [](cvbuild::Body& b) { b.car[0] ^= 0x20; }},
        FieldCase{"expiry before the effective date", [](cvbuild::Body& b) { b.expiry = fromHex("23 12 31"); }},
        FieldCase{"date not in BCD", [](cvbuild::Body& b) { b.effective = fromHex("24 1A 01"); }},
        FieldCase{"even public exponent", [](cvbuild::Body& b) { b.exponent = fromHex("01 00 02"); }},
        FieldCase{"exponent longer than four bytes", [](cvbuild::Body& b) { b.exponent = fromHex("00 00 01 00 01"); }}),
    casename::FromWhat());

TEST_F(OwnRoot, CertificateFromAnotherRootIsRefused) {
  auto stranger = sharedRsaKey("test-dova-stranger-rsa1024", 1024);
  Terminal terminal([this](const Bytes& a) { return card->transmit(a).response; });
  // A sound body signed with a key the card does not trust must fail the signature check, not a
  // field check.
  Bytes cert = cvbuild::sign(cvbuild::encode(body(0x72, cvc::kRoleCa)), *stranger).data();
  EXPECT_EQ(terminal.presentCertificate(0x71, cert), 0x6300);
}

// ---- internal and external authentication ----

struct StepCase {
  std::string what;
  // Runs its steps after readCardData and returns the status word of the step that is meant to be
  // refused.
  std::function<uint16_t(Card&, Terminal&)> run;
  uint16_t sw;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.what; }

class ExchangeSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ExchangeSteps, RefuseWhatIsOutOfOrderOrWrong) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  ASSERT_TRUE(terminal.readCardData());
  EXPECT_EQ(GetParam().run(*card, terminal), GetParam().sw);
  // No refused step may leave secure messaging switched on.
  EXPECT_FALSE(card->secureMessagingActive());
}

// Sets the environment and presents the CA and terminal certificates. Returns 0 if either of the
// first two steps fails, and otherwise the status word for the terminal certificate.
uint16_t withChain(Terminal& t) {
  if (t.setAuthenticationEnvironment() != 0x9000) return 0;
  if (t.presentCertificate(0x71, kCa) != 0x9000) return 0;
  return t.presentCertificate(0x72, kTerminalCert);
}

INSTANTIATE_TEST_SUITE_P(
    Dova, ExchangeSteps,
    ::testing::Values(
        StepCase{"internal authentication without the terminal certificate",
                 [](Card&, Terminal& t) {
                   t.setAuthenticationEnvironment();
                   return t.internalAuthentication().sw;
                 },
                 0x6A88},
        StepCase{"internal authentication without the environment",
                 [](Card&, Terminal& t) {
                   t.presentCertificate(0x71, kCa);
                   t.presentCertificate(0x72, kTerminalCert);
                   return t.internalAuthentication().sw;
                 },
                 0x6985},
        StepCase{"internal authentication with eight bytes",
                 [](Card&, Terminal& t) {
                   withChain(t);
                   // Sent raw rather than through internalAuthentication so that the body can be
                   // exactly eight bytes; after a full chain this draws 6700.
                   return t.plain(fromHex("00 88 00 00 08 01 02 03 04 05 06 07 08 00")).sw;
                 },
                 0x6700},
        StepCase{"external authentication without internal authentication",
                 [](Card&, Terminal& t) {
                   withChain(t);
                   return t.externalAuthentication().sw;
                 },
                 0x6985},
        StepCase{"external authentication with a wrong hash",
                 [](Card&, Terminal& t) {
                   withChain(t);
                   t.internalAuthentication();
                   return t.externalAuthentication(true).sw;
                 },
                 0x6300},
        StepCase{"external authentication with a short cryptogram",
                 [](Card&, Terminal& t) {
                   withChain(t);
                   t.internalAuthentication();
                   // Unlike the case without a challenge, this one first requests eight bytes, so
                   // only the eight-byte cryptogram is at fault.
                   t.plain(fromHex("00 84 00 00 08"));
                   return t.plain(fromHex("00 82 00 00 08 01 02 03 04 05 06 07 08")).sw;
                 },
                 0x6700},
        StepCase{"external authentication without a challenge",
                 [](Card&, Terminal& t) {
                   withChain(t);
                   t.internalAuthentication();
                   // A 128-byte cryptogram is sent without the 00 84 request that the previous
                   // case makes first, and the card answers 6985.
                   return t.plain(fromHex("00 82 00 00 80 " + toHex(Bytes(128, 0x01)))).sw;
                 },
                 0x6985}),
    casename::FromWhat());

TEST(ExchangeSteps, OneExternalAuthenticationPerInternalOne) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  ASSERT_TRUE(terminal.readCardData());
  ASSERT_EQ(withChain(terminal), 0x9000);
  ASSERT_TRUE(terminal.internalAuthentication().ok);
  ASSERT_EQ(terminal.externalAuthentication(true).sw, 0x6300);
  EXPECT_EQ(terminal.externalAuthentication().sw, 0x6985) << "the card's key half went with the failed attempt";
  ASSERT_TRUE(terminal.internalAuthentication().ok);
  EXPECT_TRUE(terminal.externalAuthentication().ok) << "a new exchange, and the certificates still hold";
}

TEST(ExchangeSteps, EndOfTheSessionForgetsTheTerminalKey) {
  auto card = makeCard("dova");
  Terminal terminal(linkTo(*card));
  ASSERT_TRUE(terminal.authenticate().ok);
  EXPECT_EQ(terminal.internalAuthentication().sw, 0x6A88) << "the plain command ended the session";
}

TEST(ExchangeSteps, CardWithoutDeviceAuthenticationKnowsNoneOfIt) {
  auto card = makeCard("morvel");
  // On a card without device authentication, each of these three commands gets its own status:
  // 6D00, 6A86 and 6882.
  EXPECT_EQ(status(*card, "00 88 00 00 10 01 02 03 04 05 06 07 08 01 02 03 04 05 06 07 08 00"), "6D00");
  EXPECT_EQ(status(*card, "00 2A 00 AE 02 5F 37"), "6A86");
  EXPECT_EQ(status(*card, "0C A4 00 0C 0A 8E 08 00 00 00 00 00 00 00 00 00"), "6882");
}

}  // namespace
