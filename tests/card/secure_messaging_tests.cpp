// Secure messaging of the card object with the simulated Dova card after device
// authentication: each form of plain command goes out as the protected APDU computed here
// with OpenSSL from the session keys and counter, the card's answers come back opened, the
// card's own status word reaches the caller, and a spoiled answer is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "simcard/core/card.h"
#include "simcard/core/dova.h"
#include "tests/card/card_fixture.h"
#include "tests/common/case_name.h"
#include "tests/common/dova_reference.h"

namespace {

using namespace cardtest;
using namespace dovatest;

// The session key arrays hold a leading byte before the key itself (0x10 where the other tests
// fill them), so only the bytes after it reach des and retailMac.
Bytes keyOf(const std::array<unsigned char, 17>& buffer) { return Bytes(buffer.begin() + 1, buffer.end()); }

class SecureMessaging : public CardTest {
 protected:
  // Order matters: the card must be inserted before the SM info is read, and device authentication
  // must succeed before the session is marked active.
  void SetUp() override {
    insert("dova");
    ASSERT_EQ(smartCard->GetSmInfo(), 0);
    ASSERT_EQ(smartCard->ConnectSmartcardSm(), 0);
    // Every later Command goes out protected only while this flag is set; the last test clears it
    // to show the one command that ignores it.
    smartCard->smActive = true;
    // Drops the authentication's exchanges, so trace() and lastSent() start with the test's own
    // commands.
    card->clearTrace();
  }
  Bytes counter() const { return Bytes(smartCard->ssc.begin(), smartCard->ssc.end()); }

  // The protected form of a plain command under the current keys, for counter + 1.
  Bytes expectedProtected(const Bytes& header, const Bytes& data, const Bytes& le, bool extended) const {
    // The card object steps the counter before it sends, so the MAC here is computed for the
    // counter one above the current value.
    Bytes counterNow = counter();
    increment(counterNow);
    Bytes dataObject, leObject;
    // DO 87 carries the cryptogram behind the padding indicator 01, so its length n is the
    // cryptogram plus one; for example, 8 data bytes are padded to 16, giving 87 11 01 and the 16
    // cipher bytes.
    if (!data.empty()) {
      const Bytes cryptogram = des(keyOf(smartCard->encKey), isoPad(data), true);
      const std::size_t n = cryptogram.size() + 1;
      dataObject = {0x87};
      // Lengths of 0x80 and up take the two-byte form 81 nn.
      if (n >= 0x80) dataObject.push_back(0x81);
      dataObject.push_back(static_cast<unsigned char>(n));
      dataObject.push_back(0x01);
      dataObject.insert(dataObject.end(), cryptogram.begin(), cryptogram.end());
    }
    // DO 97 carries the Le bytes with their count: Le 00 gives 97 01 00, and extended Le 01 00
    // gives 97 02 01 00.
    if (!le.empty()) leObject = concat({{0x97, static_cast<unsigned char>(le.size())}, le});
    Bytes protectedHeader = header;
    // Setting the 0C bits in CLA marks the command as protected, so 00 becomes 0C.
    protectedHeader[0] |= 0x0C;
    // The header block is the protected header plus 80 00 00 00, which is eight bytes. With no
    // data objects (case 1), isoPad then adds a whole block, so the MAC runs over 16 bytes.
    const Bytes mac = retailMac(keyOf(smartCard->macKey), counterNow,
                                isoPad(concat({protectedHeader, {0x80, 0, 0, 0}, dataObject, leObject})));
    // The 10 counts DO 8E: its tag, its length 08 and the eight MAC bytes. For case 2 with Le 00
    // this gives 3 + 10 = 13.
    const std::size_t lc = dataObject.size() + leObject.size() + 10;
    // Whether the protected command is extended comes from the case and not from lc; extended form
    // writes Lc as 00 hi lo.
    Bytes lcField = extended ? Bytes{0x00, static_cast<unsigned char>(lc >> 8), static_cast<unsigned char>(lc)}
                             : Bytes{static_cast<unsigned char>(lc)};
    // The trailing Le is 00 in short form and 00 00 in extended form.
    return concat({protectedHeader, lcField, dataObject, leObject, {0x8E, 0x08}, mac,
                   extended ? Bytes{0x00, 0x00} : Bytes{0x00}});
  }
};

// i * 7 + 1 (mod 256) gives varied bytes, so a wrong offset or a dropped byte changes the
// cryptogram.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}

struct ProtectedCase {
  std::string what;
  Bytes header;
  Bytes data;
  Bytes le;
  bool plainExtended;     // the plain command's length fields
  bool protectedExtended;  // the protected command's
};
// Lets gtest print a case by its description instead of dumping its bytes.
void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << c.what; }

// Builds the plain APDU from a case: Lc is one byte when short and 00 hi lo when extended, the
// data follows, and then Le as given.
Bytes plainApdu(const ProtectedCase& c) {
  Bytes apdu = c.header;
  if (!c.data.empty()) {
    if (c.plainExtended)
      apdu.insert(apdu.end(), {0x00, static_cast<unsigned char>(c.data.size() >> 8),
                               static_cast<unsigned char>(c.data.size())});
    else
      apdu.push_back(static_cast<unsigned char>(c.data.size()));
    apdu.insert(apdu.end(), c.data.begin(), c.data.end());
  } else if (c.plainExtended && !c.le.empty()) {
    apdu.push_back(0x00);
  }
  // Le is copied as given, so its one or two bytes must agree with plainExtended.
  apdu.insert(apdu.end(), c.le.begin(), c.le.end());
  return apdu;
}

class ProtectedApdu : public SecureMessaging, public ::testing::WithParamInterface<ProtectedCase> {};

TEST_P(ProtectedApdu, GoesOutAsComputedAndTheCountersStayInStep) {
  const ProtectedCase& c = GetParam();
  const Bytes before = counter();
  // This must come before Command, because expectedProtected reads the counter and keys as they
  // are before the exchange.
  const Bytes expected = expectedProtected(c.header, c.data, c.le, c.protectedExtended);
  const Bytes apdu = plainApdu(c);
  EXPECT_EQ(smartCard->Command(apdu.data(), static_cast<int>(apdu.size())), 0);
  EXPECT_EQ(toHex(lastSent()), toHex(expected));
  Bytes afterTwo = before;
  increment(afterTwo);
  increment(afterTwo);
  // The command and the answer each advance the counter by one, so a failed response check would
  // show here as a step short.
  EXPECT_EQ(counter(), afterTwo) << "one step for the command, one for the answer";
  // The simulated card's counter must equal the object's, or the next exchange would be refused.
  EXPECT_EQ(card->secureMessagingCounter(), counter());
}

const Bytes kSelectMf = {0x00, 0xA4, 0x00, 0x0C};
const Bytes kSelectByName = {0x00, 0xA4, 0x04, 0x0C};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00};
const Bytes kUpdateBinary = {0x00, 0xD6, 0x00, 0x00};
const Bytes kSign = {0x00, 0x2A, 0x9E, 0x9A};

INSTANTIATE_TEST_SUITE_P(
    Forms, ProtectedApdu,
    ::testing::Values(
        // Header block 80 00 00 00 alone: the MAC input gains a whole block of padding.
        ProtectedCase{"case 1, the MAC over the header block and a whole padding block", kSelectMf, {}, {}, false, false},
        ProtectedCase{"case 2 with Le 00 in DO 97 01", kReadBinary, {}, {0x00}, false, false},
        ProtectedCase{"case 3 with 8 data bytes padded to 16", kSelectByName, pattern(8), {}, false, false},
        ProtectedCase{"case 3 with the Dova AID padded to 8", kSelectByName, simcard::ids::kAidDova, {}, false, false},
        ProtectedCase{"case 4 short", {0x00, 0xA4, 0x04, 0x00}, simcard::ids::kAidDova, {0x00}, false, false},
        ProtectedCase{"200 data bytes stay short", kUpdateBinary, pattern(200), {}, false, false},
        ProtectedCase{"201 data bytes go out extended", kUpdateBinary, pattern(201), {}, false, true},
        ProtectedCase{"extended data without Le and below 201 bytes go out short", kUpdateBinary, pattern(5), {},
                      true, false},
        ProtectedCase{"case 4 extended keeps its two Le bytes", kSign, pattern(35), {0x00, 0x00}, true, true},
        // The choice for a form the plain reading leaves open: 00 Le-hi Le-lo after the header.
        ProtectedCase{"case 2 extended with Le in DO 97 02", kReadBinary, {}, {0x01, 0x00}, true, true}),
    casename::FromWhat());

TEST_F(SecureMessaging, AnswersComeBackOpenedWithoutTheirPadding) {
  ASSERT_EQ(smartCard->SelectApplicationAID(simcard::ids::kAidDova.data(), 6, NONE), 0);
  ASSERT_EQ(smartCard->Select(simcard::ids::kEfRootKeyInfo), 0);
  ASSERT_EQ(smartCard->ReadBinary(0), 0);
  EXPECT_EQ(smartCard->sw, 0x9000);
  EXPECT_EQ(responseData(), simcard::dovaRootKeyInfo());
  // Each exchange, not only the last, must carry the protected CLA bits.
  for (const simcard::TraceEntry& e : card->trace()) EXPECT_EQ(e.command[0] & 0x0C, 0x0C) << toHex(e.command);
}

TEST_F(SecureMessaging, TheCardsOwnStatusWordReachesTheCaller) {
  ASSERT_EQ(smartCard->SelectApplicationAID(simcard::ids::kAidDova.data(), 6, NONE), 0);
  const Bytes wrongPin = {'6', '5', '4', '3', '2', '1'};
  // Under secure messaging the card's own 63 C2 must come back opened into sw, not lost as a
  // transport error.
  EXPECT_EQ(smartCard->Verify(0x81, wrongPin.data(), wrongPin.size()), SCARD_W_CARD_NOT_AUTHENTICATED);
  EXPECT_EQ(smartCard->sw, 0x63C2);
  EXPECT_EQ(smartCard->Select(0x4711), SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(smartCard->sw, 0x6A82);
  const Bytes pin(simcard::kUserPin, simcard::kUserPin + 6);
  EXPECT_EQ(smartCard->Verify(0x81, pin.data(), pin.size()), 0);
  // The PIN's hex must not appear in any traced command, because it travels only inside the DO 87
  // cryptogram.
  for (const simcard::TraceEntry& e : card->trace())
    EXPECT_EQ(toHex(e.command).find(toHex(pin)), std::string::npos) << "the PIN never goes out in the clear";
}

TEST_F(SecureMessaging, AnInnerStatusWordFromAFaultIsStoredAsTheAnswer) {
  // The card wraps 69 82 inside a correctly protected answer, so the exchange succeeds (returns 0)
  // and the inner status becomes sw, with no data.
  card->injectFault(simcard::Fault::innerStatus(0x6982));
  EXPECT_EQ(send("00 A4 00 0C"), 0);
  EXPECT_EQ(smartCard->sw, 0x6982);
  EXPECT_EQ(smartCard->responseLength, 0u);
}

TEST_F(SecureMessaging, ASpoiledMacFailsTheExchangeAndLeavesNoAnswer) {
  // These two SELECTs fix the file that the final READ BINARY compares against dovaRootKeyInfo.
  ASSERT_EQ(send("00 A4 04 0C 06 D2 76 00 00 66 01"), 0);
  ASSERT_EQ(send("00 A4 02 0C 02 B0 00"), 0);
  const Bytes before = counter();
  card->injectFault(simcard::Fault::badResponseMac());
  EXPECT_EQ(send("00 B0 00 00 00"), SCARD_F_UNKNOWN_ERROR);
  EXPECT_EQ(smartCard->responseLength, 0u);
  EXPECT_EQ(smartCard->sw, 0);
  Bytes afterTwo = before;
  increment(afterTwo);
  increment(afterTwo);
  // Both steps are taken even though the answer is refused, which keeps the object in step with
  // the card for the next exchange.
  EXPECT_EQ(counter(), afterTwo) << "the answer's MAC was checked";
  // A bad response MAC does not trigger re-authentication (INS 88), since the card may already
  // have run the command.
  EXPECT_EQ(card->countIns(0x88), 0u) << "a command the card ran is not sent again";
  // Both sides still count alike: the next exchange works.
  EXPECT_EQ(send("00 B0 00 00 00"), 0);
  EXPECT_EQ(responseData(), simcard::dovaRootKeyInfo());
}

TEST_F(SecureMessaging, ACardGoneInTheMiddleOfAnExchangeEndsTheSession) {
  card->injectFault(simcard::Fault::drop());
  const long rv = send("00 A4 00 0C");
  EXPECT_NE(rv, 0);
  // The result must be the transport's code, not the generic failure, so that callers can tell
  // that the card is gone.
  EXPECT_NE(rv, SCARD_F_UNKNOWN_ERROR) << "the transport's own code, so the card is seen gone";
  EXPECT_EQ(smartCard->responseLength, 0u);
  EXPECT_FALSE(smartCard->smActive);
  EXPECT_FALSE(smartCard->gotSMInfo()) << "the keys are wiped";
}

// How the card comes to forget this object's session: what another application does to it, or
// a session key of this side gone wrong. The card answers the next protected command with
// 69 88 and runs none of it.
struct LostSession {
  std::string what;
  // The callback gets this object and the reader name, so a cause can either open a second object
  // on the same reader or damage this side's keys.
  std::function<void(SmartCard_ISO& self, const std::string& reader)> lose;
};
void PrintTo(const LostSession& c, std::ostream* os) { *os << c.what; }

class ForgottenSession : public SecureMessaging, public ::testing::WithParamInterface<LostSession> {};

// The card stays where the other application left it (its MF after an authentication); this
// object's command was meant for the Dova application it had selected.
TEST_P(ForgottenSession, AuthenticatesAgainAndSendsTheCommandOnceMoreInTheApplicationLastSelected) {
  // Selecting the Dova application first gives the object an application to return to after it
  // authenticates again.
  ASSERT_EQ(smartCard->SelectApplicationAID(simcard::ids::kAidDova.data(), 6, NONE), 0);
  GetParam().lose(*smartCard, kReader);
  // Clearing here puts the refused SELECT at the front of the trace, and the lose step's own
  // traffic stays out.
  card->clearTrace();
  ASSERT_EQ(smartCard->Select(simcard::ids::kEfRootKeyInfo), 0);
  EXPECT_EQ(smartCard->sw, 0x9000);
  ASSERT_EQ(smartCard->ReadBinary(0), 0);
  EXPECT_EQ(responseData(), simcard::dovaRootKeyInfo());
  // Exactly one INTERNAL AUTHENTICATE is sent, however the session was lost.
  EXPECT_EQ(card->countIns(0x88), 1u) << "one device authentication";
  const std::vector<simcard::TraceEntry> trace = card->trace();
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(toHex(Bytes(trace.front().response.end() - 2, trace.front().response.end())), "69 88");
  // After the authentication: the application, the refused SELECT again, then READ BINARY.
  const std::size_t n = trace.size();
  // The last three commands, all protected: the application is selected again, the refused SELECT
  // is repeated, and READ BINARY follows.
  EXPECT_EQ(toHex(Bytes(trace[n - 3].command.begin(), trace[n - 3].command.begin() + 4)), "0C A4 04 0C");
  EXPECT_EQ(toHex(Bytes(trace[n - 2].command.begin(), trace[n - 2].command.begin() + 4)), "0C A4 02 0C");
  EXPECT_EQ(toHex(Bytes(trace[n - 1].command.begin(), trace[n - 1].command.begin() + 4)), "0C B0 00 00");
  EXPECT_TRUE(smartCard->smActive);
  EXPECT_EQ(card->secureMessagingCounter(), counter());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ForgottenSession,
    ::testing::Values(
        LostSession{"another application authenticates the device",
                    [](SmartCard_ISO&, const std::string& reader) {
                      SmartCard_ISO other(reader.c_str());
                      // A second object on the same reader runs its own device authentication, so
                      // the card now holds that object's session.
                      ASSERT_EQ(other.GetSmInfo(), 0);
                      ASSERT_EQ(other.ConnectSmartcardSm(), 0);
                    }},
        LostSession{"another application sends a plain command",
                    [](SmartCard_ISO&, const std::string& reader) {
                      SmartCard_ISO other(reader.c_str());
                      // A plain command from another object is enough for the card to drop this
                      // object's session.
                      ASSERT_EQ(other.SelectMF(), 0);
                    }},
        LostSession{"this side's MAC key no longer fits", [](SmartCard_ISO& self, const std::string&) {
                      // Flipping a bit in byte 3, which is inside the key and past its leading
                      // byte, makes this side's MACs wrong for the card.
                      self.macKey[3] ^= 0x10;
                    }}),
    casename::FromWhat());

// UPDATE BINARY: no command of the authentication, so only the refused command meets the faults.
TEST_F(SecureMessaging, ACommandRefusedOnceMoreAfterTheNewAuthenticationFails) {
  // Two faults on INS D6: the first refuses the original command, and the second refuses the
  // resend after the new authentication.
  for (int i = 0; i < 2; ++i) card->injectFault(simcard::Fault::forceStatus(0x6988).onIns(0xD6));
  EXPECT_EQ(send("00 D6 00 00 02 01 02"), SCARD_F_UNKNOWN_ERROR);
  EXPECT_EQ(smartCard->responseLength, 0u);
  EXPECT_EQ(smartCard->sw, 0);
  // A second refusal does not start another authentication, so the retry happens only once.
  EXPECT_EQ(card->countIns(0x88), 1u) << "one new authentication, no more";
  EXPECT_EQ(card->countIns(0xD6), 2u) << "the command went twice";
}

TEST_F(SecureMessaging, ACardThatCannotBeAuthenticatedAgainLeavesTheCommandRefusedAndTheSessionEnded) {
  card->injectFault(simcard::Fault::forceStatus(0x6988).onIns(0xD6));
  // The refused command triggers re-authentication, and this fault makes its INTERNAL AUTHENTICATE
  // fail.
  card->injectFault(simcard::Fault::forceStatus(0x6A82).onIns(0x88));  // INTERNAL AUTHENTICATE
  EXPECT_EQ(send("00 D6 00 00 02 01 02"), SCARD_F_UNKNOWN_ERROR);
  EXPECT_FALSE(smartCard->smActive);
  EXPECT_FALSE(smartCard->gotSMInfo()) << "the keys are wiped";
  // Without a session, the command is not sent again.
  EXPECT_EQ(card->countIns(0xD6), 1u) << "the command is not sent again without a session";
}

TEST_F(SecureMessaging, APlainApduThatContradictsItsOwnLengthIsRefusedUnsent) {
  // In order: Lc 06 with only four data bytes; Lc 02 followed by two extra bytes; extended Lc 00
  // 00 05 with only two data bytes; and two bytes after the header, which neither a short Le (one
  // byte) nor an extended case 2 (three bytes) can explain.
  for (const char* apdu : {"00 A4 04 0C 06 D2 76 00", "00 A4 04 0C 02 3F 00 00 00", "00 D6 00 00 00 00 05 01 02",
                           "00 B0 00 00 00 00"}) {
    EXPECT_EQ(send(apdu), SCARD_E_INVALID_PARAMETER) << apdu;
  }
  // All four are refused before anything reaches the card.
  EXPECT_EQ(card->commandCount(), 0u);
  // A command shorter than the four header bytes is refused too.
  EXPECT_EQ(send("00 A4"), SCARD_E_INVALID_PARAMETER);
}

TEST_F(SecureMessaging, TestSelectMFRunsProtectedEvenWithSecureMessagingOff) {
  smartCard->smActive = false;
  auto header = [this] {
    const Bytes sentLast = lastSent();
    return toHex(Bytes(sentLast.begin(), sentLast.begin() + 4));
  };
  EXPECT_EQ(smartCard->TestSelectMF(NONE), 0);
  // P2 0C is sent for NONE and P2 04 for FCP, and both go out with CLA 0C although smActive is
  // false.
  EXPECT_EQ(header(), "0C A4 00 0C");
  EXPECT_EQ(smartCard->TestSelectMF(FCP), 0);
  EXPECT_EQ(header(), "0C A4 00 04");
}

}  // namespace
