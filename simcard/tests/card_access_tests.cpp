// Byte-level answers of the profiles to the PIN, LIST and reading commands, each scenario on
// a fresh card, every answer checked.
#include <gtest/gtest.h>

#include "simcard/core/profiles.h"
#include "simcard/tests/card_helpers.h"
#include "tests/common/case_name.h"

using namespace simcard;
using simcard::test::send;

namespace {

// Both sides are hex text. The expected answer goes through fromHex and toHex, so its spacing need
// not match what send returns.
struct Step {
  const char* command;
  const char* answer;
};

// The steps run in order on one card, so each answer depends on the PIN counters and selections
// the earlier steps left.
struct Scenario {
  const char* what;
  const char* profile;
  std::vector<Step> steps;
};

// The profile leads the label because several profiles share scenario wording.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.profile << ": " << s.what; }

class ProfileAnswers : public ::testing::TestWithParam<Scenario> {};

TEST_P(ProfileAnswers, AreExact) {
  // Every scenario starts on a new card from makeCard. The scenario stops at once if the profile
  // name yields no card.
  auto card = makeCard(GetParam().profile);
  ASSERT_TRUE(card);
  for (const Step& s : GetParam().steps) EXPECT_EQ(send(*card, s.command), toHex(fromHex(s.answer))) << s.command;
}

// "123456", "654321", "12345678" (the PUK), "12345" (the transport PIN) in ASCII.
#define USER "31 32 33 34 35 36"
// Adjacent string literals join at compile time, so "00 20 00 00 06" USER forms one command
// string.
#define OTHER "36 35 34 33 32 31"
#define PUK "31 32 33 34 35 36 37 38"
#define TRANSPORT "00 00 00 00 00 00"
// Six ASCII zeros, a six-character PIN that matches no PIN on these cards.
#define WRONG "30 30 30 30 30 30"

// Here 63 Cx means x tries remain and 69 83 means blocked. VERIFY without data asks for the state:
// 63 C3 when untouched, 90 00 once verified. P2 01 addresses the PUK. RESET RETRY COUNTER with P1
// 00 carries PUK plus new PIN (0E = 8 + 6 bytes), P1 01 the PUK alone, and P1 02 only the new PIN
// after the PUK was verified.
INSTANTIATE_TEST_SUITE_P(
    Pins, ProfileAnswers,
    ::testing::Values(
        Scenario{"wrong PIN counts down, right one restores",
                 "morvel",
                 {{"00 20 00 00", "63 C3"},
                  {"00 20 00 00 06" WRONG, "63 C2"},
                  {"00 20 00 00", "63 C2"},
                  {"00 20 00 00 06" USER, "90 00"},
                  {"00 20 00 00", "90 00"}}},
        Scenario{"three wrong PINs block; a blocked PIN refuses everything but the PUK",
                 "morvel",
                 {{"00 20 00 00 06" WRONG, "63 C2"},
                  {"00 20 00 00 06" WRONG, "63 C1"},
                  {"00 20 00 00 06" WRONG, "63 C0"},
                  {"00 20 00 00 06" USER, "69 83"},
                  {"00 20 00 00", "69 83"},
                  {"00 24 00 00 0C" USER OTHER, "69 83"},
                  {"00 2C 00 00 0E" PUK OTHER, "90 00"},
                  {"00 20 00 00", "63 C3"},
                  {"00 20 00 00 06" OTHER, "90 00"}}},
        Scenario{"change: old then new, the new one counts at once",
                 "morvel",
                 {{"00 24 00 00 0C" USER OTHER, "90 00"},
                  {"00 20 00 00", "90 00"},
                  {"00 20 00 00 06" USER, "63 C2"},
                  {"00 20 00 00 06" OTHER, "90 00"}}},
        Scenario{"change with a wrong old PIN costs a try",
                 "morvel",
                 {{"00 24 00 00 0C" WRONG OTHER, "63 C2"}, {"00 20 00 00 06" USER, "90 00"}}},
        Scenario{"change refuses a new PIN outside 6 to 8 characters and other P1",
                 "morvel",
                 {{"00 24 00 00 0A" USER "31 32 33 34", "6A 80"},
                  {"00 24 00 00 0F" USER "31 32 33 34 35 36 37 38 39", "6A 80"},
                  {"00 24 01 00 06" OTHER, "6A 86"},
                  {"00 24 00 00 06" USER, "67 00"},
                  {"00 20 00 00 06" USER, "90 00"}}},
        Scenario{"reset by PUK: a wrong PUK costs a PUK try, the user PIN is not verified after",
                 "morvel",
                 {{"00 2C 00 00 0E" WRONG "30 30" OTHER, "63 C2"},
                  {"00 20 00 01", "63 C2"},
                  {"00 2C 00 00 0E" PUK OTHER, "90 00"},
                  {"00 20 00 01", "63 C3"},
                  {"00 20 00 00", "63 C3"},
                  {"00 20 00 00 06" OTHER, "90 00"}}},
        Scenario{"reset without PUK only after the SO PIN; the counter alone with P1 01",
                 "morvel",
                 {{"00 2C 02 00 06" OTHER, "69 82"},
                  {"00 20 00 01 08" PUK, "90 00"},
                  {"00 2C 02 00 06" OTHER, "90 00"},
                  {"00 20 00 00 06" WRONG, "63 C2"},
                  {"00 2C 01 00 08" PUK, "90 00"},
                  {"00 20 00 00", "63 C3"},
                  {"00 2C 04 00 06" OTHER, "6A 86"},
                  {"00 2C 00 01 0E" PUK OTHER, "69 85"}}},
        Scenario{"unknown PIN reference",
                 "morvel",
                 {{"00 20 00 05", "6A 88"}, {"00 24 00 05 0C" USER OTHER, "6A 88"}, {"00 2C 00 05 06" OTHER, "6A 88"}}},
        Scenario{"transport PIN: to be changed, not verifiable, changed with the transport PIN",
                 "morvel-transport",
                 {{"00 20 00 00", "69 85"},
                  {"00 20 00 00 06" TRANSPORT, "69 85"},
                  {"00 24 00 00 0C" TRANSPORT USER, "90 00"},
                  {"00 20 00 00", "90 00"},
                  {"00 20 00 00 06" USER, "90 00"}}},
        Scenario{"transport PIN: a wrong transport PIN counts down",
                 "morvel-transport",
                 {{"00 24 00 00 0C" "30 30 30 30 30 30" USER, "63 C2"}, {"00 20 00 00", "69 85"}}},
        Scenario{"transport PIN: the PUK ends the transport state too",
                 "morvel-transport",
                 {{"00 2C 00 00 0E" PUK OTHER, "90 00"}, {"00 20 00 00", "63 C3"}}},
        Scenario{"security card: PINs in 8-byte fields padded with FF",
                 "security",
                 {{"00 20 00 01 06" USER, "67 00"},
                  {"00 20 00 01", "63 C3"},
                  {"00 20 00 01 08" USER "FF FF", "90 00"},
                  {"00 24 00 01 10" USER "FF FF" OTHER "FF FF", "90 00"},
                  {"00 20 00 01 08" OTHER "FF FF", "90 00"},
                  {"00 24 00 01 10" OTHER "FF FF" "31 32 33 34 FF FF FF FF", "6A 80"}}},
        Scenario{"signature card: PINs as typed",
                 "signature",
                 {{"00 20 00 03 06" USER, "90 00"}, {"00 20 00 03 08 26 12 34 56 FF FF FF FF", "63 C2"}}},
        Scenario{"ISO 9564 card: PINs as format-2 blocks",
                 "signature-iso9564",
                 {{"00 20 00 03 06" USER, "67 00"},
                  {"00 20 00 03 08 26 12 34 56 FF FF FF FF", "90 00"},
                  {"00 20 00 03 08 26 12 34 5F FF FF FF FF", "6A 80"},
                  {"00 20 00 03 08 16 12 34 56 FF FF FF FF", "6A 80"},
                  {"00 20 00 03 08 26 12 34 56 FF FF FF F0", "6A 80"},
                  {"00 24 00 03 10 26 12 34 56 FF FF FF FF 26 65 43 21 FF FF FF FF", "90 00"},
                  {"00 20 00 03 08 26 65 43 21 FF FF FF FF", "90 00"},
                  {"00 2C 00 03 10 28 12 34 56 78 FF FF FF 26 11 11 11 FF FF FF FF", "90 00"},
                  {"00 20 00 03 08 26 11 11 11 FF FF FF FF", "90 00"}}}),
    casename::FromWhat());

// "00 70 00 00 01" opens logical channel 1, answering 01, and class bytes 81 and 01 then address
// that channel. For the space queries: morvel's 01 38 80 is 0x013880 = 80000. The security card's
// 00 7D read low byte first is 0x7D00 = 32000, and 42 5D is 0x5D42 = 23874 = 32000 - 8126.
INSTANTIATE_TEST_SUITE_P(
    List, ProfileAnswers,
    ::testing::Values(
        Scenario{"applications as 4F TLVs", "morvel", {{"80 AA 01 00 00", "4F 07 D2 76 00 00 03 01 02 4F 07 D2 76 00 01 05 00 02 90 00"}}},
        Scenario{"applications of the security card, on logical channel 1",
                 "security",
                 {{"00 70 00 00 01", "01 90 00"},
                  {"81 AA 01 00 00", "4F 0C D2 76 00 01 32 44 45 42 4F 53 30 33 90 00"},
                  {"81 AA 02 00 00", "2F 00 2F E2 7F 92 90 00"},
                  {"01 A4 04 0C 0C D2 76 00 01 32 44 45 42 4F 53 30 33", "90 00"},
                  {"81 AA 02 00 00",
                   "4F 01 4F 02 4F 03 0F 01 C0 01 C0 02 0F 02 C0 03 0F 04 C0 04 0F 05 C0 05 0F 07 0F 08 C0 08 "
                   "0F 09 C0 09 0F 0A 90 00"}}},
        Scenario{"space: three bytes high byte first", "morvel", {{"80 AA 04 00 00", "01 38 80 90 00"}}},
        Scenario{"space: two bytes low byte first (32000, and 32000 less 8126 bytes of files)",
                 "security",
                 {{"80 AA 04 00 00", "00 7D 90 00"}, {"80 AA 05 00 00", "42 5D 90 00"}}},
        Scenario{"unknown P1 and P2", "morvel", {{"80 AA 03 00 00", "6A 86"}, {"80 AA 01 01 00", "6A 86"}}},
        Scenario{"a foreign card has no LIST", "foreign", {{"80 AA 01 00 00", "6D 00"}, {"00 A4 00 0C", "90 00"}}}),
    casename::FromWhat());

// The card number file holds 12 bytes (5A 0A plus ten). A read at offset 0C, its exact end,
// answers 62 82, and one at 0D, past it, answers 6B 00. In EF.DIR, record 1 is 61 13: 19 bytes,
// that is 4F with 12 bytes of AID (14) plus 50 with 3 bytes of label (5).
INSTANTIATE_TEST_SUITE_P(
    CardNumbers, ProfileAnswers,
    ::testing::Values(
        Scenario{"security card number in EF 2FE2, none in 2F02",
                 "security",
                 {{"00 A4 02 0C 02 2F 02", "6A 82"},
                  {"00 A4 02 0C 02 2F E2", "90 00"},
                  {"00 B0 00 00 00", "5A 0A 92 76 00 02 34 56 78 90 12 3F 90 00"},
                  {"00 B0 00 0C 00", "62 82"},
                  {"00 B0 00 0D 00", "6B 00"}}},
        Scenario{"EF.DIR of the security card",
                 "security",
                 {{"00 A4 02 0C 02 2F 00", "90 00"},
                  {"00 B2 01 04 00", "61 13 4F 0C D2 76 00 01 32 44 45 42 4F 53 30 33 50 03 50 4B 49 90 00"}}},
        Scenario{"Morvel card number on the other card kinds",
                 "signature13",
                 {{"00 A4 02 0C 02 2F 02", "90 00"}, {"00 B0 00 00 00", "5A 0A 92 76 00 01 23 45 67 89 01 2F 90 00"}}}),
    casename::FromWhat());

// Chained reading: Le 00 steps through a file; at its exact end the card says so without data.
struct ChainCase {
  const char* what;
  size_t size;
  // The most data bytes one Le 00 read returns.
  size_t maxShortRead;
  // Status word for a read that starts exactly at the end of the file.
  uint16_t endOfFile;
  std::vector<size_t> answers;  // data bytes of the Le 00 reads at 0, then at each next offset
  // Status word of the final read only.
  const char* lastStatus;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.what; }

class ChainedRead : public ::testing::TestWithParam<ChainCase> {};

// Builds a Vela3 card with the row's options, adds a transparent EF C000 of `size` bytes under the
// MF, selects it, and reads on with Le 00 from each next offset.
TEST_P(ChainedRead, StepsAndEnd) {
  const ChainCase& p = GetParam();
  CardOptions o;
  o.maxShortRead = p.maxShortRead;
  o.endOfFileStatus = p.endOfFile;
  Card card("test", makeVela3Atr(), o);
  Bytes body(p.size);
  // Byte i holds i * 7 truncated to 8 bits, so a chunk read from a wrong offset changes the
  // collected content.
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
  card.mf().addTransparent(0xC000, body);
  ASSERT_EQ(send(card, "00 A4 02 0C 02 C0 00"), "90 00");
  Bytes all;
  std::string last;
  for (size_t expected : p.answers) {
    // P1 and P2 carry the offset, high byte first, taken from the data collected so far.
    Bytes cmd{0x00, 0xB0, uint8_t(all.size() >> 8), uint8_t(all.size()), 0x00};
    Bytes r = card.transmit(cmd).response;
    // Every answer must at least hold a status word, which the split below relies on.
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.size() - 2, expected) << "at offset " << all.size();
    // Only the last status is kept, because earlier reads end in 90 00 or a chained status that
    // the row does not check.
    last = toHex(Bytes(r.end() - 2, r.end()));
    all.insert(all.end(), r.begin(), r.end() - 2);
  }
  EXPECT_EQ(last, p.lastStatus);
  // The chunks laid end to end must equal the file, with no gap and no overlap.
  EXPECT_EQ(all, body);
}

// The first row traces as 600 = 256 + 256 + 88: the third read returns the remaining 88 bytes with
// 90 00, and no read follows because `answers` ends there. With a cap of 200, 600 bytes take three
// full reads, and the fourth read at offset 600 returns no data and 6B 00.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ChainedRead,
    ::testing::Values(
        ChainCase{"600 bytes: two full reads, then a short one with 9000", 600, 256, 0x6B00, {256, 256, 88}, "90 00"},
        ChainCase{"512 bytes: a read at the exact end answers 6B00", 512, 256, 0x6B00, {256, 256, 0}, "6B 00"},
        ChainCase{"512 bytes on a card that answers 6282 at the exact end", 512, 256, 0x6282, {256, 256, 0}, "62 82"},
        ChainCase{"600 bytes in reads of at most 200, then 6B00 at the end", 600, 200, 0x6B00, {200, 200, 200, 0},
                  "6B 00"}),
    casename::FromWhat());

}  // namespace
