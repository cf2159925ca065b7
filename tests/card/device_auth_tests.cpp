// Device authentication of the card object against the simulated Dova card: the session keys
// and counter both sides derive, both ways the card's and the terminal's messages may come,
// card messages that must be refused before EXTERNAL AUTHENTICATE, and the terminal key taken
// from a key file. What the exchange carried is checked from the card's trace with OpenSSL.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "Smartcards/terminalKeys.h"
#include "simcard/core/card.h"
#include "simcard/core/dova.h"
#include "simcard/core/keys.h"
#include "tests/card/card_fixture.h"
#include "tests/common/dova_reference.h"
#include "tests/common/case_name.h"

namespace {

using namespace cardtest;
using namespace dovatest;

constexpr unsigned char kInternalAuthenticate = 0x88, kExternalAuthenticate = 0x82, kGetChallenge = 0x84;

// What one authentication carried, read from the trace.
struct Exchange {
  Bytes rndIfd, snIfd, cardAnswer, rndIcc, terminalCryptogram;
};

std::optional<simcard::TraceEntry> lastWithIns(const simcard::Card& card, unsigned char ins) {
  std::optional<simcard::TraceEntry> found;
  for (const auto& e : card.trace())
    if (e.command.size() > 1 && e.command[1] == ins) found = e;
  return found;
}

Bytes dataOf(const Bytes& reply) { return Bytes(reply.begin(), reply.end() - 2); }

Exchange exchangeOf(const simcard::Card& card) {
  Exchange x;
  auto internal = lastWithIns(card, kInternalAuthenticate);
  auto challenge = lastWithIns(card, kGetChallenge);
  auto external = lastWithIns(card, kExternalAuthenticate);
  if (internal) {
    x.rndIfd.assign(internal->command.begin() + 5, internal->command.begin() + 13);
    x.snIfd.assign(internal->command.begin() + 13, internal->command.begin() + 21);
    x.cardAnswer = dataOf(internal->response);
  }
  if (challenge) x.rndIcc = Bytes(challenge->response.begin(), challenge->response.begin() + 8);
  if (external) x.terminalCryptogram.assign(external->command.begin() + 5, external->command.end());
  return x;
}

Bytes cardModulus() { return simcard::dovaCardAuthKey()->modulus(); }
Bytes cardExponent() { return simcard::dovaCardAuthKey()->publicExponent(); }

class DeviceAuthentication : public CardTest {
 protected:
  void SetUp() override { insert("dova"); }

  long authenticate() {
    card->clearTrace();
    long rv = smartCard->GetSmInfo();
    return rv != 0 ? rv : smartCard->ConnectSmartcardSm();
  }
  Bytes moduleCounter() const { return Bytes(smartCard->ssc.begin(), smartCard->ssc.end()); }
  bool externalAuthenticateSent() const { return lastWithIns(*card, kExternalAuthenticate).has_value(); }
  void useKeys(std::shared_ptr<const TerminalKeyMaterial> keys) {
    CardOptions options;
    options.setTerminalKeys(std::move(keys));
    smartCard.reset();
    smartCard = std::make_unique<SmartCard_ISO>(kReader, options);
    ASSERT_TRUE(smartCard->bConnected());
  }
};

TEST_F(DeviceAuthentication, SetsTheSessionKeysAndTheCounterBothSidesAgreeOn) {
  ASSERT_EQ(authenticate(), 0);
  EXPECT_TRUE(smartCard->smKeysSet);
  EXPECT_FALSE(smartCard->smActive) << "the caller switches secure messaging on";
  EXPECT_EQ(smartCard->encKey[0], 16);
  EXPECT_EQ(smartCard->macKey[0], 16);
  const Exchange x = exchangeOf(*card);
  ASSERT_EQ(x.rndIcc.size(), 8u);
  const Bytes expected = concat({Bytes(x.rndIcc.begin() + 4, x.rndIcc.end()), Bytes(x.rndIfd.begin() + 4, x.rndIfd.end())});
  EXPECT_EQ(moduleCounter(), expected) << "RND.ICC[4..7] || RND.IFD[4..7]";
  EXPECT_EQ(card->secureMessagingCounter(), expected);
  const Bytes number = simcard::dovaCardNumber();
  EXPECT_EQ(Bytes(smartCard->snIcc.begin(), smartCard->snIcc.end()), Bytes(number.end() - 8, number.end()))
      << "SN.ICC: the last 8 bytes of EF 2F02";

  // The keys agree only if the card opens and answers a protected command.
  smartCard->smActive = true;
  EXPECT_EQ(smartCard->SelectApplicationAID(simcard::ids::kAidDova.data(), 6, NONE), 0);
  EXPECT_EQ(smartCard->sw, 0x9000);
  EXPECT_EQ(card->secureMessagingCounter(), moduleCounter());
}

// The card sends the smaller of its signature and N.ICC minus it, so S ends in BC or N.ICC - S
// does; the terminal sends the smaller of its own. Authentications draw fresh randoms until
// each side has shown both forms.
TEST_F(DeviceAuthentication, AcceptsBothFormsOfTheCardsMessageAndSendsBothOfItsOwn) {
  const Bytes nIcc = cardModulus(), eIcc = cardExponent();
  const Bytes nIfd = terminalModulus(), dIfd = terminalPrivateExponent(), eIfd = terminalPublicExponent();
  const simcard::Key& cardKey = *simcard::dovaCardAuthKey();
  int cardDirect = 0, cardComplement = 0, terminalDirect = 0, terminalComplement = 0;
  for (int run = 0; run < 80 && !(cardDirect && cardComplement && terminalDirect && terminalComplement); ++run) {
    ASSERT_EQ(authenticate(), 0) << "run " << run;
    const Exchange x = exchangeOf(*card);
    const Bytes s = modExp(modExp(x.cardAnswer, dIfd, nIfd), eIcc, nIcc);
    (s.back() == 0xBC ? cardDirect : cardComplement)++;
    // What the terminal signed: its SIG is the card key's inverse of the cryptogram.
    const Bytes sig = *cardKey.rsaRaw(x.terminalCryptogram);
    const Bytes m = modExp(sig, eIfd, nIfd);
    (m.back() == 0xBC ? terminalDirect : terminalComplement)++;
    EXPECT_EQ((m.back() == 0xBC ? m : complement(nIfd, m)).back(), 0xBC);
  }
  EXPECT_GT(cardDirect, 0);
  EXPECT_GT(cardComplement, 0);
  EXPECT_GT(terminalDirect, 0);
  EXPECT_GT(terminalComplement, 0);
}

// RSA values go out at the modulus length: the terminal's signature and the EXTERNAL
// AUTHENTICATE cryptogram keep a leading zero byte. The test chooses PRND1 (from the module's
// random draws) until the value has one.
struct LeadingZeroCase {
  std::string what;
  bool inCryptogram;  // else in the signature
};
void PrintTo(const LeadingZeroCase& c, std::ostream* os) { *os << c.what; }

class LeadingZero : public DeviceAuthentication, public ::testing::WithParamInterface<LeadingZeroCase> {};

TEST_P(LeadingZero, KeepsTheValueAtFullLength) {
  const bool inCryptogram = GetParam().inCryptogram;
  const Bytes nIfd = terminalModulus(), dIfd = terminalPrivateExponent();
  const Bytes number = simcard::dovaCardNumber(), snIcc(number.end() - 8, number.end());
  const Bytes kIfd(32, 0x4B);
  simcard::Card& theCard = *card;
  smartCard->randomSource = [&](unsigned char* out, unsigned long len) -> long {
    if (len == kIfd.size()) {
      std::copy(kIfd.begin(), kIfd.end(), out);
      return 0;
    }
    if (len != 74) return SmartCard_ISO::GetRandom(out, len);  // SN.IFD, RND.IFD
    const Bytes rndIcc = exchangeOf(theCard).rndIcc;
    for (unsigned candidate = 0; candidate < 20000; ++candidate) {
      Bytes prnd1(74, 0x00);
      for (int i = 0; i < 4; ++i) prnd1[i] = static_cast<unsigned char>(candidate >> (8 * i));
      const Bytes m = concat({{0x6A}, prnd1, kIfd, sha1(concat({prnd1, kIfd, rndIcc, snIcc})), {0xBC}});
      Bytes sig = modExp(m, dIfd, nIfd);
      const Bytes other = complement(nIfd, sig);
      if (other < sig) sig = other;
      const Bytes cryptogram = modExp(sig, cardExponent(), cardModulus());
      // Only the value under test starts with zero: a cryptogram that happens to as well would
      // hide which of the two kept it.
      const bool wanted = inCryptogram ? cryptogram[0] == 0x00 : sig[0] == 0x00 && cryptogram[0] != 0x00;
      if (wanted) {
        std::copy(prnd1.begin(), prnd1.end(), out);
        return 0;
      }
    }
    return SCARD_F_INTERNAL_ERROR;
  };
  ASSERT_EQ(authenticate(), 0);
  EXPECT_EQ(exchangeOf(*card).terminalCryptogram.size(), 128u);
  EXPECT_EQ(exchangeOf(*card).terminalCryptogram[0] == 0x00, inCryptogram);
  EXPECT_EQ(card->secureMessagingCounter(), moduleCounter());
}

INSTANTIATE_TEST_SUITE_P(Values, LeadingZero,
                         ::testing::Values(LeadingZeroCase{"in the terminals signature", false},
                                           LeadingZeroCase{"in the EXTERNAL AUTHENTICATE cryptogram", true}),
                         casename::FromWhat());

// A card whose INTERNAL AUTHENTICATE answer is made here: the message M it signs.
struct CardMessageCase {
  std::string what;
  // From RND.IFD || SN.IFD and the card key's modulus, the 128-byte message.
  Bytes (*message)(const Bytes& rndIfd, const Bytes& snIfd, const Bytes& nIcc);
};
void PrintTo(const CardMessageCase& c, std::ostream* os) { *os << c.what; }

Bytes messageWithHash(const Bytes& rndIfd, const Bytes& snIfd, bool spoil) {
  const Bytes padding(74, 0x5C), kIcc(32, 0x3A);
  Bytes h = sha1(concat({padding, kIcc, rndIfd, snIfd}));
  if (spoil) h[7] ^= 0x01;
  return concat({{0x6A}, padding, kIcc, h, {0xBC}});
}

class RefusedCardMessage : public DeviceAuthentication, public ::testing::WithParamInterface<CardMessageCase> {};

TEST_P(RefusedCardMessage, EndsTheAuthenticationBeforeExternalAuthenticate) {
  const auto make = GetParam().message;
  std::shared_ptr<simcard::Key> cardKey = simcard::dovaCardAuthKey();
  card->setHandler(kInternalAuthenticate, simcard::ClassKind::Interindustry,
                   [make, cardKey](simcard::Card&, simcard::Channel&, const simcard::Command& c) {
                     const Bytes rndIfd(c.data.begin(), c.data.begin() + 8), snIfd(c.data.begin() + 8, c.data.end());
                     const Bytes sig = *cardKey->rsaRaw(make(rndIfd, snIfd, cardKey->modulus()));
                     return simcard::Reply::ok(modExp(sig, terminalPublicExponent(), terminalModulus()));
                   });
  EXPECT_EQ(authenticate(), SCARD_F_INTERNAL_ERROR);
  EXPECT_TRUE(lastWithIns(*card, kInternalAuthenticate).has_value());
  EXPECT_FALSE(externalAuthenticateSent());
  EXPECT_FALSE(smartCard->smKeysSet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCardMessage,
    ::testing::Values(
        CardMessageCase{"a wrong hash",
                        [](const Bytes& rnd, const Bytes& sn, const Bytes&) { return messageWithHash(rnd, sn, true); }},
        CardMessageCase{"neither S nor N minus S ending in BC",
                        [](const Bytes& rnd, const Bytes& sn, const Bytes& nIcc) {
                          Bytes m = messageWithHash(rnd, sn, false);
                          // A trailer t with N - M ending in neither BC: its last byte is n - t.
                          m.back() = 0x11;
                          if (static_cast<unsigned char>(nIcc.back() - m.back()) == 0xBC) m.back() = 0x12;
                          return m;
                        }},
        CardMessageCase{"the right message under a wrong signature key",
                        [](const Bytes& rnd, const Bytes& sn, const Bytes& nIcc) {
                          // Signed as if for another key: what the module opens is no message.
                          Bytes m = messageWithHash(rnd, sn, false);
                          return modExp(m, Bytes{0x03}, nIcc);
                        }}),
    casename::FromWhat());

// The terminal key from a key file, in the documented text form.
std::string keyFileText(const Bytes& caCertificate) {
  return "# the project's test chain\n"
         "modulus = " + simcard::toHex(terminalModulus()) + "\n" +
         "publicExponent = " + simcard::toHex(terminalPublicExponent()) + "\n" +
         "privateExponent = " + simcard::toHex(terminalPrivateExponent()) + "\n" +
         "caCertificate = " + simcard::toHex(caCertificate) + "\n" +
         "terminalCertificate = " +
         simcard::toHex(concat({bytesOf(dovachain::kTerminalSignature), bytesOf(dovachain::kTerminalPkRemainder)})) +
         "\n";
}

Bytes committedCaCertificate() {
  return concat({bytesOf(dovachain::kCaSignature), bytesOf(dovachain::kCaPkRemainder)});
}

std::shared_ptr<const TerminalKeyMaterial> parsed(const std::string& text) {
  std::string error;
  auto keys = TerminalKeyMaterial::parse(text.data(), text.size(), &error);
  EXPECT_TRUE(keys) << error;
  return keys;
}

TEST_F(DeviceAuthentication, UsesTheTerminalKeyOfAKeyFile) {
  useKeys(parsed(keyFileText(committedCaCertificate())));
  ASSERT_EQ(authenticate(), 0);
  EXPECT_EQ(card->secureMessagingCounter(), moduleCounter());
}

TEST_F(DeviceAuthentication, StopsAtTheChainWhenTheCardRefusesTheKeyFilesCertificate) {
  Bytes spoiled = committedCaCertificate();
  spoiled[40] ^= 0x01;
  useKeys(parsed(keyFileText(spoiled)));
  EXPECT_EQ(authenticate(), SCARD_F_INTERNAL_ERROR);
  EXPECT_FALSE(lastWithIns(*card, kInternalAuthenticate).has_value());
  EXPECT_FALSE(smartCard->smKeysSet);
}

TEST_F(DeviceAuthentication, WithoutATerminalKeySendsNothingAfterReadingTheCard) {
  useKeys(TerminalKeyMaterial::none());
  ASSERT_EQ(smartCard->GetSmInfo(), 0);
  card->clearTrace();
  EXPECT_EQ(smartCard->ConnectSmartcardSm(), SCARD_F_INTERNAL_ERROR);
  EXPECT_EQ(card->commandCount(), 0u);
}

TEST_F(DeviceAuthentication, WithoutTheCardsKeySendsNothing) {
  card->clearTrace();
  EXPECT_EQ(smartCard->ConnectSmartcardSm(), SCARD_F_INTERNAL_ERROR) << "GetSmInfo did not run";
  EXPECT_EQ(card->commandCount(), 0u);
}

// A new authentication, a reset and a card marked gone each end the session and wipe it.
TEST_F(DeviceAuthentication, EndsAndWipesTheSessionOnResetAndWhenTheCardGoes) {
  for (auto end : {+[](SmartCard_ISO& c) { c.ResetCard(); }, +[](SmartCard_ISO& c) { c.setTerminalDisconnected(); },
                   +[](SmartCard_ISO& c) { c.GetSmInfo(); }}) {
    ASSERT_EQ(authenticate(), 0);
    smartCard->smActive = true;
    end(*smartCard);
    EXPECT_FALSE(smartCard->smActive);
    EXPECT_FALSE(smartCard->smKeysSet);
    EXPECT_FALSE(smartCard->gotSMInfo());
    EXPECT_EQ(Bytes(smartCard->macKey.begin(), smartCard->macKey.end()), Bytes(17, 0));
    EXPECT_EQ(Bytes(smartCard->ssc.begin(), smartCard->ssc.end()), Bytes(8, 0));
    if (!smartCard->bConnected()) {
      ASSERT_TRUE(smartCard->ReconnectIfNeeded());
    }
  }
}

}  // namespace
