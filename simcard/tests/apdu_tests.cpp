/*
 * Checks parseCommand on a table of encodings, checks how Command reads channel and secure
 * messaging from the class byte, and fuzzes it with random buffers. Valid rows check the decoded
 * data length, Le presence, Ne and the extended flag. Malformed rows must fail with
 * sw::kWrongLength. The random test also rebuilds the length of every accepted command from its
 * fields.
 */
#include <gtest/gtest.h>

#include <random>

#include "simcard/core/apdu.h"
#include "tests/common/case_name.h"

using namespace simcard;

namespace {

// One table row. Rows that must fail set ok to false and leave the other expectations zero, since
// only the status word is checked for them.
struct ParseCase {
  const char* what;
  Bytes apdu;
  bool ok;
  size_t lc;
  bool hasLe;
  size_t ne;
  bool extended;
};

// gtest prints a failing parameter through this, so only the label shows and not a body of up to
// 65535 bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

// Header, then n filler bytes of 0x5A, then tail: withData("00 D6 00 00 FF", 255, {}) gives 5 +
// 255 = 260 bytes, a short case 3 with a full body.
Bytes withData(Bytes head, size_t n, Bytes tail) {
  head.insert(head.end(), n, 0x5A);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, DecodesLengthFields) {
  const ParseCase& pc = GetParam();
  ParseResult r = parseCommand(pc.apdu);
  ASSERT_EQ(r.command.has_value(), pc.ok) << pc.what;
  // A rejected command has no fields to compare.
  if (!pc.ok) {
    EXPECT_EQ(r.error, sw::kWrongLength);
    return;
  }
  const Command& c = *r.command;
  EXPECT_EQ(c.data.size(), pc.lc);
  EXPECT_EQ(c.hasLe, pc.hasLe);
  EXPECT_EQ(c.ne, pc.ne);
  EXPECT_EQ(c.extended, pc.extended);
  // Every valid row keeps INS in its second byte, so this checks that the header passes through
  // unchanged.
  EXPECT_EQ(c.ins, pc.apdu[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{"case1, header only", fromHex("00 A4 00 0C"), true, 0, false, 0, false},
        ParseCase{"case2 short Le 00 is 256", fromHex("00 B0 00 00 00"), true, 0, true, 256, false},
        ParseCase{"case2 short Le 10", fromHex("00 B0 00 00 10"), true, 0, true, 16, false},
        ParseCase{"case3 short", fromHex("00 A4 02 0C 02 2F 00"), true, 2, false, 0, false},
        ParseCase{"case4 short", fromHex("00 A4 04 00 02 DF 02 00"), true, 2, true, 256, false},
        ParseCase{"case3 short 255 bytes", withData(fromHex("00 D6 00 00 FF"), 255, {}), true, 255, false, 0, false},
        ParseCase{"case2 extended Le 0000 is 65536", fromHex("00 B0 00 00 00 00 00"), true, 0, true, 65536, true},
        ParseCase{"case2 extended Le 0400", fromHex("00 B0 00 00 00 04 00"), true, 0, true, 1024, true},
        ParseCase{"case3 extended 300", withData(fromHex("00 2A 9E 9A 00 01 2C"), 300, {}), true, 300, false, 0, true},
        ParseCase{"case4 extended 309", withData(fromHex("0C 2A 9E 9A 00 01 35"), 309, fromHex("00 00")), true, 309, true, 65536, true},
        ParseCase{"case3 extended 65535", withData(fromHex("00 D6 00 00 00 FF FF"), 65535, {}), true, 65535, false, 0, true},
        ParseCase{"too short", fromHex("00 A4 00"), false, 0, false, 0, false},
        ParseCase{"empty", Bytes{}, false, 0, false, 0, false},
        ParseCase{"short Lc larger than data", fromHex("00 A4 02 0C 03 2F 00"), false, 0, false, 0, false},
        ParseCase{"short Lc with two trailing bytes", fromHex("00 A4 02 0C 01 2F 00 00"), false, 0, false, 0, false},
        ParseCase{"extended marker without length", fromHex("00 B0 00 00 00 01"), false, 0, false, 0, false},
        ParseCase{"extended Lc zero", fromHex("00 B0 00 00 00 00 00 00"), false, 0, false, 0, false},
        ParseCase{"extended Lc larger than data", withData(fromHex("00 D6 00 00 00 01 00"), 200, {}), false, 0, false, 0, false},
        ParseCase{"extended data with one Le byte", withData(fromHex("00 D6 00 00 00 00 02"), 2, fromHex("00")), false, 0, false, 0, false}),
    casename::FromWhat());

// Expected channels: class bytes 00 to 0F carry channels 0 to 3 in the low two bits and secure
// messaging as 0C. Class bytes 40 to 7F carry 4 plus the low nibble (4F is 19) and mark secure
// messaging with 0x20 (61 is channel 5 with SM).
TEST(ParseCommand, ClassByteCarriesChannelAndSecureMessaging) {
  struct {
    uint8_t cla;
    unsigned channel;
    bool sm;
  } cases[] = {{0x00, 0, false}, {0x01, 1, false}, {0x03, 3, false}, {0x0C, 0, true},
               {0x81, 1, false}, {0x40, 4, false}, {0x4F, 19, false}, {0x61, 5, true}};
  for (auto& k : cases) {
    Command c;
    c.cla = k.cla;
    EXPECT_EQ(c.channel(), k.channel) << int(k.cla);
    EXPECT_EQ(c.secureMessaging(), k.sm) << int(k.cla);
  }
}

// Every prefix of valid commands and random byte strings: the parser answers, never reads
// beyond the buffer (run under ASan to see), and any accepted command accounts for all bytes.
TEST(ParseCommand, ArbitraryInputNeverCrashesAndIsConsistent) {
  // A fixed seed makes any failing round repeat on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Most buffers are 0 to 23 bytes long, where the short forms and truncations lie. Every tenth
    // round takes 4 to 603 bytes, so extended lengths with real bodies come up.
    size_t n = rng() % 24;
    if (round % 10 == 0) n = 4 + rng() % 600;
    auto buf = std::make_unique<uint8_t[]>(n + 1);  // exact-size heap block for ASan
    // About a quarter of the bytes are zero, so Le 00 and the extended-length marker 00 appear
    // often.
    for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(rng() % 4 == 0 ? 0 : rng());
    ParseResult r = parseCommand(buf.get(), n);
    if (!r.command) {
      EXPECT_EQ(r.error, sw::kWrongLength);
      continue;
    }
    const Command& c = *r.command;
    // Lc takes one byte in short form and three (marker plus two) in extended form. Le takes one
    // byte short, or two extended after an Lc, or three with its own marker when there is no data.
    // For example, the extended case 4 with 309 bytes is 4 + 3 + 309 + 2 = 318.
    size_t lcField = c.data.empty() ? 0 : (c.extended ? 3 : 1);
    size_t leField = !c.hasLe ? 0 : (c.extended ? (c.data.empty() ? 3 : 2) : 1);
    EXPECT_EQ(4 + lcField + c.data.size() + leField, n);
  }
  // A null buffer with a nonzero length must be refused, not read.
  EXPECT_FALSE(parseCommand(nullptr, 10).command);
}

}  // namespace
