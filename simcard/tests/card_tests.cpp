/*
 * Checks the simulated card's answers byte for byte, with hex strings going in and hex strings
 * coming back through the send and status helpers. A parameterized suite of exchanges builds a
 * fresh Morvel profile card for each case. Other tests build their own cards to cover long reads,
 * the response buffer limit, GET RESPONSE chaining, logical channels and PIN state. The ATR test
 * recomputes the check byte and locates the historical bytes by their position from the end.
 */
#include <gtest/gtest.h>

#include "simcard/core/profiles.h"
#include "simcard/tests/card_helpers.h"
#include "tests/common/case_name.h"

using namespace simcard;
using simcard::test::send;
using simcard::test::status;

namespace {

// The byte values count up from 0 and wrap at 256, matching the body of cardWithBigFile; in hex
// each byte takes three characters except the last.
std::string pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return toHex(b);
}

// `command` and `answer` are hex strings; the answer includes the status word.
struct Exchange {
  const char* what;
  std::vector<const char*> before;  // commands sent first, answers not checked
  const char* command;
  const char* answer;
};

void PrintTo(const Exchange& e, std::ostream* os) { *os << e.what; }

class MorvelAnswers : public ::testing::TestWithParam<Exchange> {};

// Byte-exact answers of the plain Morvel card, each from a fresh card.
TEST_P(MorvelAnswers, AreExact) {
  // Each case builds its own card, so selections made in one case never carry into another.
  auto card = makeCard("morvel");
  ASSERT_TRUE(card);
  for (const char* c : GetParam().before) send(*card, c);
  // Passing the expected answer through fromHex and toHex gives it the same spacing and case as
  // the actual answer.
  EXPECT_EQ(send(*card, GetParam().command), toHex(fromHex(GetParam().answer)));
}

// P2 chooses the reply in these cases: 0C gives none, 04 gives FCP, 00 gives FCI and 08 gives FMD.
// P1 09 searches from the current DF, where EF 2F02 does not exist.
INSTANTIATE_TEST_SUITE_P(
    Select, MorvelAnswers,
    ::testing::Values(
        Exchange{"EF.DIR without response data", {}, "00 A4 02 0C 02 2F 00", "90 00"},
        Exchange{"EF.DIR FCP", {}, "00 A4 02 04 02 2F 00 00",
                 "62 15 80 02 00 2C 82 05 04 41 00 19 02 83 02 2F 00 88 01 F0 8A 01 05 90 00"},
        Exchange{"card number FCI", {}, "00 A4 02 00 02 2F 02 00",
                 "6F 0E 80 02 00 0C 82 01 01 83 02 2F 02 8A 01 05 90 00"},
        Exchange{"Morvel application by AID, FCI", {}, "00 A4 04 00 07 D2 76 00 00 03 01 02 00",
                 "6F 13 82 01 38 83 02 DF 02 84 07 D2 76 00 00 03 01 02 8A 01 05 90 00"},
        Exchange{"Morvel application by AID, FMD", {}, "00 A4 04 08 07 D2 76 00 00 03 01 02 00",
                 "64 09 84 07 D2 76 00 00 03 01 02 90 00"},
        Exchange{"MF FCP", {}, "00 A4 00 04 00", "62 0A 82 01 38 83 02 3F 00 8A 01 05 90 00"},
        Exchange{"DF by identifier", {}, "00 A4 01 0C 02 DF 02", "90 00"},
        Exchange{"path from MF without 3F00", {}, "00 A4 08 0C 02 2F 02", "90 00"},
        Exchange{"path from MF with 3F00", {}, "00 A4 08 0C 04 3F 00 2F 02", "90 00"},
        Exchange{"path from current DF", {"00 A4 01 0C 02 DF 02"}, "00 A4 09 0C 02 2F 02", "6A 82"},
        Exchange{"parent of the application is the MF", {"00 A4 01 0C 02 DF 02"}, "00 A4 03 04",
                 "62 0A 82 01 38 83 02 3F 00 8A 01 05 90 00"},
        Exchange{"EF from inside the application is not found", {"00 A4 01 0C 02 DF 02"},
                 "00 A4 02 0C 02 2F 00", "6A 82"},
        Exchange{"unknown AID", {}, "00 A4 04 0C 07 D2 76 00 00 03 0E 01", "6A 82"},
        Exchange{"a DF asked for as an EF", {}, "00 A4 02 0C 02 DF 02", "6A 82"},
        Exchange{"an EF asked for as a DF", {}, "00 A4 01 0C 02 2F 00", "6A 82"},
        Exchange{"next occurrence is not offered", {}, "00 A4 04 02 07 D2 76 00 00 03 01 02", "6A 86"},
        Exchange{"odd path", {}, "00 A4 08 0C 03 3F 00 2F", "6A 87"},
        Exchange{"identifier of three bytes", {}, "00 A4 02 0C 03 2F 00 00", "6A 87"},
        Exchange{"unknown P1", {}, "00 A4 05 0C 02 2F 00", "6A 86"}),
    casename::FromWhat());

// The card number EF is 12 bytes, so a read at offset 8 with Le 8 returns four bytes and 62 82,
// and offset 0C is already past the end. 6C 13 reports the 19-byte record length. P2 F4 reads by
// short identifier 30.
INSTANTIATE_TEST_SUITE_P(
    Read, MorvelAnswers,
    ::testing::Values(
        Exchange{"card number with Le 00", {"00 A4 02 0C 02 2F 02"}, "00 B0 00 00 00",
                 "5A 0A 92 76 00 01 23 45 67 89 01 2F 90 00"},
        Exchange{"card number with extended Le 0000", {"00 A4 02 0C 02 2F 02"}, "00 B0 00 00 00 00 00",
                 "5A 0A 92 76 00 01 23 45 67 89 01 2F 90 00"},
        Exchange{"exact Le", {"00 A4 02 0C 02 2F 02"}, "00 B0 00 02 04", "92 76 00 01 90 00"},
        Exchange{"Le past the end warns", {"00 A4 02 0C 02 2F 02"}, "00 B0 00 08 08", "67 89 01 2F 62 82"},
        Exchange{"offset at the end", {"00 A4 02 0C 02 2F 02"}, "00 B0 00 0C 00", "6B 00"},
        Exchange{"offset beyond the end", {"00 A4 02 0C 02 2F 02"}, "00 B0 01 00 00", "6B 00"},
        Exchange{"no Le", {"00 A4 02 0C 02 2F 02"}, "00 B0 00 00", "67 00"},
        Exchange{"no current EF", {"00 A4 02 0C 02 2F 02", "00 A4 00 0C"}, "00 B0 00 00 00", "69 86"},
        Exchange{"binary read of a record EF", {"00 A4 02 0C 02 2F 00"}, "00 B0 00 00 00", "69 81"},
        Exchange{"record 1 of EF.DIR", {"00 A4 02 0C 02 2F 00"}, "00 B2 01 04 00",
                 "61 11 4F 07 D2 76 00 00 03 01 02 50 06 4D 6F 72 76 65 6C 90 00"},
        Exchange{"record by short EF identifier", {}, "00 B2 01 F4 00",
                 "61 11 4F 07 D2 76 00 00 03 01 02 50 06 4D 6F 72 76 65 6C 90 00"},
        Exchange{"record past the last", {"00 A4 02 0C 02 2F 00"}, "00 B2 03 04 00", "6A 83"},
        Exchange{"record 0", {"00 A4 02 0C 02 2F 00"}, "00 B2 00 04 00", "6A 83"},
        Exchange{"record with too small Le", {"00 A4 02 0C 02 2F 00"}, "00 B2 01 04 05", "6C 13"},
        Exchange{"record command on a transparent EF", {"00 A4 02 0C 02 2F 02"}, "00 B2 01 04 00", "6D 00"},
        Exchange{"unknown short EF identifier", {}, "00 B2 01 0C 00", "6A 82"}),
    casename::FromWhat());

// CLA 02 addresses channel 2, which is never opened, and CLA 0C sets the secure messaging bits;
// both are refused before the INS is looked at.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, MorvelAnswers,
    ::testing::Values(
        Exchange{"unknown INS", {}, "00 FE 00 00", "6D 00"},
        Exchange{"proprietary class on an interindustry command", {}, "80 A4 00 0C", "6E 00"},
        Exchange{"class FF", {}, "FF A4 00 0C", "6E 00"},
        Exchange{"closed logical channel", {}, "02 A4 00 0C", "68 81"},
        Exchange{"secure messaging not yet offered", {}, "0C A4 00 0C", "68 82"},
        Exchange{"malformed length", {}, "00 A4 02 0C 05 2F 00", "67 00"},
        Exchange{"space", {}, "80 AA 04 00 00", "01 38 80 90 00"},
        Exchange{"files of the MF", {}, "80 AA 02 00 00", "2F 00 2F 02 DF 02 41 01 43 52 90 00"},
        Exchange{"get response with nothing pending", {}, "00 C0 00 00 00", "69 85"}),
    casename::FromWhat());

// The ATR must be between 17 and 33 bytes.
TEST(Vela3Atr, OffersT1AndHasCorrectCheckByte) {
  Bytes atr = makeVela3Atr();
  ASSERT_GE(atr.size(), 17u);
  ASSERT_LE(atr.size(), 33u);
  EXPECT_EQ(atr[0], 0x3B);
  EXPECT_EQ(atr[1] & 0x0F, 15);  // fifteen historical bytes
  EXPECT_EQ(atr[3] & 0x0F, 1);   // TD1: T=1
  uint8_t x = 0;
  // XOR over T0 through TCK must come to zero.
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  EXPECT_EQ(x, 0) << "TCK";
  // Historical bytes 00 64 .. 03 .. 31 C0 73 F7 01 .. 00 90 00 start 15 bytes before TCK.
  const uint8_t* h = &atr[atr.size() - 16];
  // Fifteen historical bytes followed by TCK means the historical bytes start 16 bytes from the
  // end.
  EXPECT_EQ(toHex(h, 2), "00 64");
  EXPECT_EQ(toHex(h + 6, 5), "31 C0 73 F7 01");
  EXPECT_EQ(toHex(h + 12, 3), "00 90 00");
  // Indexes with the default ATR's length, so the ATR kind must not change the length; the second
  // kind byte appears at historical byte 9.
  EXPECT_EQ(makeVela3Atr({0x04, 0xB7})[atr.size() - 16 + 9], 0xB7);
}

// A card with a 600-byte file, built the way profiles build cards.
std::unique_ptr<Card> cardWithBigFile(CardOptions opt = {}) {
  // The 600 bytes wrap through 0..255, and EF C000 is selected before returning so that reads need
  // no select.
  auto card = std::make_unique<Card>("test", makeVela3Atr(), opt);
  Bytes body(600);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
  card->mf().addTransparent(0xC000, body);
  send(*card, "00 A4 02 0C 02 C0 00");
  return card;
}

TEST(ReadBinary, ShortMaximumReadsComeIn256ByteSteps) {
  auto card = cardWithBigFile();
  std::string all = pattern(600);
  // 256 bytes are 767 hex characters; offsets 0100 and 0200 read on, and the last read returns the
  // remaining 88 bytes.
  EXPECT_EQ(send(*card, "00 B0 00 00 00"), all.substr(0, 256 * 3 - 1) + " 90 00");
  EXPECT_EQ(send(*card, "00 B0 01 00 00"), all.substr(256 * 3, 256 * 3 - 1) + " 90 00");
  EXPECT_EQ(send(*card, "00 B0 02 00 00"), all.substr(512 * 3) + " 90 00");
}

TEST(ReadBinary, ExtendedMaximumIsBoundByTheCardsBuffer) {
  auto card = cardWithBigFile();
  // Extended Le 0000 asks for as much as possible, and here the whole 600-byte file fits in the
  // default buffer.
  EXPECT_EQ(send(*card, "00 B0 00 00 00 00 00"), pattern(600) + " 90 00");
  CardOptions small;
  small.maxResponseData = 300;
  auto smallCard = cardWithBigFile(small);
  EXPECT_EQ(send(*smallCard, "00 B0 00 00 00 00 00"), pattern(300) + " 90 00");
  // Le 01F4 is 500 bytes, beyond the 300-byte buffer, so the card gives 67 00 instead of
  // truncating.
  EXPECT_EQ(status(*smallCard, "00 B0 00 00 00 01 F4"), "6700") << "explicit Le beyond the buffer";
}

TEST(GetResponse, HandsOutWhatExceededLe) {
  auto card = makeCard("morvel");
  // The FCI is 21 bytes; Le 05 returns five of them, and 61 10 announces the other 16.
  EXPECT_EQ(send(*card, "00 A4 04 00 07 D2 76 00 00 03 01 02 05"), "6F 13 82 01 38 61 10");
  // Eight of the 16 come back, and 61 08 announces the rest; the third call returns the last eight
  // with 90 00.
  EXPECT_EQ(send(*card, "00 C0 00 00 08"), "83 02 DF 02 84 07 D2 76 61 08");
  EXPECT_EQ(send(*card, "00 C0 00 00 00"), "00 00 03 01 02 8A 01 05 90 00");
  EXPECT_EQ(status(*card, "00 C0 00 00 00"), "6985");
}

TEST(GetResponse, AnyOtherCommandDiscardsThePendingPart) {
  auto card = makeCard("morvel");
  send(*card, "00 A4 04 00 07 D2 76 00 00 03 01 02 05");
  send(*card, "00 A4 00 0C");
  EXPECT_EQ(status(*card, "00 C0 00 00 00"), "6985");
}

TEST(LogicalChannels, KeepTheirOwnSelectionAndCloseOnReset) {
  auto card = makeCard("morvel");
  EXPECT_EQ(send(*card, "00 A4 02 0C 02 2F 02"), "90 00");
  // MANAGE CHANNEL open returns the next free channel number.
  EXPECT_EQ(send(*card, "00 70 00 00 01"), "01 90 00");
  EXPECT_EQ(send(*card, "01 A4 04 0C 07 D2 76 00 00 03 01 02"), "90 00");
  EXPECT_EQ(status(*card, "01 B0 00 00 00"), "6986") << "channel 1 has no current EF";
  EXPECT_EQ(status(*card, "00 B0 00 00 00"), "9000") << "channel 0 still on the card number";
  EXPECT_EQ(status(*card, "81 AA 02 00 00"), "9000") << "proprietary class on channel 1";
  EXPECT_EQ(send(*card, "00 70 00 00 01"), "02 90 00");
  EXPECT_EQ(send(*card, "00 70 00 00 01"), "03 90 00");
  // The basic channel plus three opened channels use every channel, so a fourth open is refused
  // with 6A 81.
  EXPECT_EQ(status(*card, "00 70 00 00 01"), "6A81") << "all channels in use";
  // P1 80 closes the channel given in P2, here channel 2.
  EXPECT_EQ(send(*card, "00 70 80 02"), "90 00");
  EXPECT_EQ(status(*card, "02 A4 00 0C"), "6881");
  EXPECT_EQ(status(*card, "00 70 80 00"), "6A86") << "the basic channel cannot be closed";
  // Reset closes every opened channel and puts the basic channel back on the MF, with no current
  // EF.
  card->reset();
  EXPECT_EQ(status(*card, "01 A4 00 0C"), "6881");
  EXPECT_EQ(status(*card, "00 B0 00 00 00"), "6986") << "reset returns to the MF";
}

// A card with a global PIN guarding one EF and an application with a local PIN.
std::unique_ptr<Card> cardWithPins() {
  // PIN 00 allows three tries and guards EF 0101; PIN 81 lives only in DF01 and guards EF 0102; EF
  // 0103 can never be read.
  auto card = std::make_unique<Card>("test", makeVela3Atr());
  File& mf = card->mf();
  mf.addPin(0x00, fromHex("31 32 33 34"), 3);
  mf.addTransparent(0x0101, fromHex("AA BB"), AccessRules{Condition::pin(0x00), Condition::never()});
  File& app = mf.addDf(0xDF01, fromHex("D2 76 00 00 03 0E 01"));
  app.addPin(0x81, fromHex("35 36 37 38"), 3);
  app.addTransparent(0x0102, fromHex("CC"), AccessRules{Condition::pin(0x81), Condition::never()});
  mf.addTransparent(0x0103, fromHex("DD"), AccessRules{Condition::never(), Condition::never()});
  return card;
}

TEST(SecurityState, PinGuardsReadAndResetClearsIt) {
  auto card = cardWithPins();
  send(*card, "00 A4 02 0C 02 01 01");
  EXPECT_EQ(status(*card, "00 B0 00 00 00"), "6982");
  // VERIFY without data reports the tries left in the low nibble of 63 Cx without spending one.
  EXPECT_EQ(status(*card, "00 20 00 00"), "63C3");
  EXPECT_EQ(status(*card, "00 20 00 00 04 30 30 30 30"), "63C2");
  EXPECT_EQ(status(*card, "00 20 00 00"), "63C2");
  EXPECT_EQ(status(*card, "00 20 00 00 04 31 32 33 34"), "9000");
  // Correct entry resets the counter to 3 and also marks the PIN as verified.
  EXPECT_EQ(status(*card, "00 20 00 00"), "9000") << "verified, counter restored";
  EXPECT_EQ(send(*card, "00 B0 00 00 00"), "AA BB 90 00");
  // Reset clears the verified state; the counter stays at 3.
  card->reset();
  send(*card, "00 A4 02 0C 02 01 01");
  EXPECT_EQ(status(*card, "00 B0 00 00 00"), "6982");
  EXPECT_EQ(status(*card, "00 20 00 00"), "63C3");
}

TEST(SecurityState, PinBlocksAfterLastTry) {
  auto card = cardWithPins();
  EXPECT_EQ(status(*card, "00 20 00 00 04 30 30 30 30"), "63C2");
  EXPECT_EQ(status(*card, "00 20 00 00 04 30 30 30 30"), "63C1");
  EXPECT_EQ(status(*card, "00 20 00 00 04 30 30 30 30"), "63C0");
  // After 63 C0 even the correct PIN gets 69 83.
  EXPECT_EQ(status(*card, "00 20 00 00 04 31 32 33 34"), "6983");
  EXPECT_EQ(status(*card, "00 20 00 00"), "6983");
}

TEST(SecurityState, LocalPinCountsOnlyInsideItsApplication) {
  auto card = cardWithPins();
  EXPECT_EQ(status(*card, "00 20 00 81 04 35 36 37 38"), "6A88") << "not visible from the MF";
  send(*card, "00 A4 04 0C 07 D2 76 00 00 03 0E 01");
  EXPECT_EQ(status(*card, "00 20 00 81 04 35 36 37 38"), "9000");
  EXPECT_EQ(send(*card, "00 A4 02 0C 02 01 02"), "90 00");
  EXPECT_EQ(send(*card, "00 B0 00 00 00"), "CC 90 00");
  // P1 08 takes the path from the MF even while the application is selected.
  EXPECT_EQ(status(*card, "00 A4 08 0C 02 01 03"), "9000");
  EXPECT_EQ(status(*card, "00 B0 00 00 00"), "6982") << "never readable";
}

TEST(Profiles, EveryListedProfileBuildsAndAnswersSelectMf) {
  ASSERT_FALSE(profiles().empty());
  for (const ProfileInfo& p : profiles()) {
    // Every listed profile builds, reports its own name and answers SELECT MF; an unknown name
    // gives no card.
    auto card = makeCard(p.name);
    ASSERT_TRUE(card) << p.name;
    EXPECT_EQ(card->profileName(), p.name);
    EXPECT_EQ(status(*card, "00 A4 00 0C"), "9000") << p.name;
  }
  EXPECT_FALSE(makeCard("no-such-profile"));
}

}  // namespace
