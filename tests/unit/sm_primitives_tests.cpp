// The pieces of secure messaging and device authentication without a card: the retail MAC,
// protected commands and answers against the worked example of ICAO Doc 9303 part 11 (the same
// scheme: the counter enciphered under K1 as the MAC's starting value is the counter as the
// MAC's first block) and against OpenSSL, the byte-string arithmetic, the random bytes, the
// built-in terminal key and the terminal key file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/terminalKeys.h"
#include "tests/common/case_name.h"
#include "tests/common/dova_reference.h"

namespace {

using dovatest::Bytes;
using dovatest::concat;

// Reads hex digits of either case and skips anything else, such as blanks; a final lone digit is
// dropped, so "ABC" gives the single byte AB.
Bytes hex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Upper-case hex without separators, the form the expected strings use.
std::string hexOf(const Bytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) s += {kDigits[c >> 4], kDigits[c & 15]};
  return s;
}

// Writes value at the start of field, after a length byte when lengthPrefixed; the key fields take
// a length byte and the counter does not. value plus that byte must fit in N, as memcpy is not
// bounded by it.
template <std::size_t N>
void set(std::array<unsigned char, N>& field, const Bytes& value, bool lengthPrefixed) {
  std::size_t at = 0;
  if (lengthPrefixed) field[at++] = static_cast<unsigned char>(value.size());
  std::memcpy(field.data() + at, value.data(), value.size());
}

// The session of the ICAO worked example.
const Bytes kIcaoEnc = hex("979EC13B1CBFE9DCD01AB0FED307EAE5");
// kIcaoEnc enciphers the contents of DO 87 and kIcaoMac keys the MACs, both 16 bytes.
const Bytes kIcaoMac = hex("F1CB1F1FB5ADF208806B89DC579DC1F8");

class SecureMessagingSession : public ::testing::Test {
 protected:
  // Keys are stored as a length byte followed by the key, the same form as the key buffers handed
  // to CalcCBCRetailMAC below.
  void SetUp() override {
    set(card.encKey, kIcaoEnc, true);
    set(card.macKey, kIcaoMac, true);
  }
  // Sets the 8-byte send sequence counter from hex; counter reads it back as hex for checks.
  void counterIs(const std::string& value) { set(card.ssc, hex(value), false); }
  std::string counter() const { return hexOf(Bytes(card.ssc.begin(), card.ssc.end())); }

  // Constructed with nullptr; the tests use only its keys, counter and secure messaging methods.
  SmartCard_ISO card{nullptr};
};

TEST(RetailMac, MatchesThePublishedExample) {
  // ICAO 9303-11 D.3: MAC over E.IFD with K.MAC, padded, starting from zeros.
  const Bytes key = concat({{16}, hex("7962D9ECE03D1ACD4C76089DCE131543")});
  const Bytes data = dovatest::isoPad(hex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"));
  Bytes mac(8);
  // The last argument is the starting value, nullptr for none; 0 means success.
  ASSERT_EQ(SmartCard_ISO::CalcCBCRetailMAC(key.data(), data.data(), static_cast<int>(data.size()), mac.data(), nullptr),
            0);
  EXPECT_EQ(hexOf(mac), "5F1448EEA8AD90A7");
}

struct MacCase {
  std::string what;
  std::size_t blocks;
  bool withStart;
};
void PrintTo(const MacCase& c, std::ostream* os) { *os << c.what; }
class RetailMacAgainstOpenSsl : public ::testing::TestWithParam<MacCase> {};

TEST_P(RetailMacAgainstOpenSsl, Agrees) {
  const Bytes key16 = hex("0123456789ABCDEFFEDCBA9876543210");
  // The reference always gets a starting value, eight zeros when the case has none, so nullptr
  // must act as zeros.
  const Bytes start = GetParam().withStart ? hex("A0A1A2A3A4A5A6A7") : Bytes(8, 0);
  Bytes data(8 * GetParam().blocks);
  // Varied but repeatable bytes: byte i is (i × 29 + 3) mod 256.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 29 + 3);
  const Bytes keyBuffer = concat({{16}, key16});
  Bytes mac(8);
  ASSERT_EQ(SmartCard_ISO::CalcCBCRetailMAC(keyBuffer.data(), data.data(), static_cast<int>(data.size()), mac.data(),
                                            GetParam().withStart ? start.data() : nullptr),
            0);
  // Compared with the reference's MAC over the same key, starting value and data.
  EXPECT_EQ(mac, dovatest::retailMacFrom(key16, start, data));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RetailMacAgainstOpenSsl,
                         ::testing::Values(MacCase{"one block, the whole key at once", 1, false},
                                           MacCase{"two blocks", 2, false}, MacCase{"five blocks", 5, false},
                                           MacCase{"one block from a starting value", 1, true},
                                           MacCase{"five blocks from a starting value", 5, true}),
                         casename::FromWhat());

TEST(RetailMac, RefusesWhatIsNoWholeNumberOfBlocks) {
  // 12 bytes are not a whole number of 8-byte blocks and zero bytes are no block at all; both must
  // give a nonzero result and leave mac as it was.
  const Bytes key = concat({{16}, Bytes(16, 0x11)});
  Bytes data(12, 0x22), mac(8, 0xEE);
  EXPECT_NE(SmartCard_ISO::CalcCBCRetailMAC(key.data(), data.data(), 12, mac.data(), nullptr), 0);
  EXPECT_NE(SmartCard_ISO::CalcCBCRetailMAC(key.data(), data.data(), 0, mac.data(), nullptr), 0);
  EXPECT_EQ(mac, Bytes(8, 0xEE));
}

TEST_F(SecureMessagingSession, ProtectsCommandsAsThePublishedExample) {
  // SELECT EF.COM: DO 87 with the enciphered file identifier.
  counterIs("887022120C06C226");
  const Bytes fid = hex("011E");
  std::vector<unsigned char> out;
  ASSERT_EQ(card.EncryptSmData(0x0C, 0xA4, 0x02, 0x0C, 1, fid.data(), fid.size(), true, nullptr, 0, out), 0);
  // Lc 0x15 = 21: DO 87 with tag, length, padding indicator 01 and one enciphered block (11
  // bytes), then DO 8E with an 8-byte MAC (10 bytes).
  EXPECT_EQ(hexOf(Bytes(out.begin(), out.end())), "0CA4020C158709016375432908C044F68E08BF8B92D635FF24F8");
  // One protected command moves the counter up by one, from C226 to C227.
  EXPECT_EQ(counter(), "887022120C06C227");
  // READ BINARY of 4 bytes: DO 97 alone.
  counterIs("887022120C06C228");
  // The answer in between took C227, so the next command starts from C228, set directly here.
  const unsigned char le = 0x04;
  ASSERT_EQ(card.EncryptSmData(0x0C, 0xB0, 0x00, 0x00, 1, nullptr, 0, true, &le, 1, out), 0);
  // Lc 0x0D = 13: DO 97 carrying the Le byte 04 (3 bytes) and DO 8E (10 bytes); with no command
  // data there is no DO 87.
  EXPECT_EQ(hexOf(Bytes(out.begin(), out.end())), "0CB000000D9701048E08ED6705417E96BA55");
}

TEST_F(SecureMessagingSession, OpensAnswersAsThePublishedExample) {
  // Each answer moves the counter up by one as well, so C227 here ends as C228.
  SecureBytes data;
  unsigned char sw1 = 0, sw2 = 0;
  counterIs("887022120C06C227");
  // DO 99 with status 90 00 and DO 8E but no data object, so data comes back empty and the status
  // bytes come from DO 99.
  const Bytes statusOnly = hex("990290008E08FA855A5D4C50A8ED");
  ASSERT_EQ(card.DecryptSmData(statusOnly.data(), statusOnly.size(), data, &sw1, &sw2), 0);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(sw1 << 8 | sw2, 0x9000);
  EXPECT_EQ(counter(), "887022120C06C228");
  counterIs("887022120C06C229");
  // DO 87 holds one block, which deciphers to 60 14 5F 01 and padding; the padding is removed.
  const Bytes withData = hex("8709019FF0EC34F9922651990290008E08AD55CC17140B2DED");
  ASSERT_EQ(card.DecryptSmData(withData.data(), withData.size(), data, &sw1, &sw2), 0);
  EXPECT_EQ(hexOf(Bytes(data.begin(), data.end())), "60145F01");
}

// Answers made here under the example's keys: a body of data objects and its MAC, which is
// right unless the case spoils it.
struct AnswerCase {
  std::string what;
  Bytes body;
  bool spoilMac;
  bool accepted;
  std::string data;        // accepted: the plain data
  unsigned short status;  // accepted: the inner status word
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

// Enciphers already padded plain text under the example's encryption key and wraps it as DO 87:
// tag, the cryptogram's length plus one for the padding indicator, 01, cryptogram.
Bytes cryptogram(const Bytes& plainPadded) {
  const Bytes c = dovatest::des(kIcaoEnc, plainPadded, true);
  return concat({{0x87, static_cast<unsigned char>(c.size() + 1), 0x01}, c});
}

class ProtectedAnswer : public SecureMessagingSession, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProtectedAnswer, IsOpenedOrRefused) {
  const AnswerCase& c = GetParam();
  // The MAC is made under the counter one above what the card holds, matching the one-step advance
  // the card makes for an answer.
  const Bytes start = hex("0011223344556677");
  counterIs("0011223344556677");
  Bytes next = start;
  dovatest::increment(next);
  Bytes mac = dovatest::retailMac(kIcaoMac, next, dovatest::isoPad(c.body));
  // Flipping one bit of the MAC must get the whole answer refused.
  if (c.spoilMac) mac[5] ^= 0x40;
  const Bytes answer = concat({c.body, {0x8E, 0x08}, mac});
  // data and the status bytes are prefilled so a refusal can be seen to clear them to empty and to
  // 00 00.
  SecureBytes data(3, 0xAA);
  unsigned char sw1 = 0xEE, sw2 = 0xEE;
  const long rv = card.DecryptSmData(answer.data(), answer.size(), data, &sw1, &sw2);
  // The counter moves up by one in every case, refusals included.
  EXPECT_EQ(counter(), hexOf(next)) << "the answer's MAC was computed";
  if (c.accepted) {
    ASSERT_EQ(rv, 0);
    EXPECT_EQ(hexOf(Bytes(data.begin(), data.end())), c.data);
    EXPECT_EQ(sw1 << 8 | sw2, c.status);
  } else {
    EXPECT_EQ(rv, SCARD_F_INTERNAL_ERROR);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(sw1 << 8 | sw2, 0);
  }
}

// DO 99 with status 90 00.
const Bytes kOk = hex("99029000");

// Accepted: data in DO 87 with its padding stripped, even a whole padding block, or plain in DO
// 81, a DO 99 before or after the data, and any status word. Refused: a bad MAC, no DO 99, a DO 99
// not of two bytes, an unknown tag such as 85, two data objects, a length past the MAC, a
// cryptogram of no whole block and padding without 80.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ProtectedAnswer,
    ::testing::Values(
        AnswerCase{"data and status", concat({cryptogram(hex("0102030480000000")), kOk}), false, true, "01020304",
                   0x9000},
        AnswerCase{"a whole padding block", concat({cryptogram(hex("01020304050607088000000000000000")), kOk}),
                   false, true, "0102030405060708", 0x9000},
        AnswerCase{"status before data", concat({hex("99026A82"), cryptogram(hex("AB80000000000000"))}), false, true,
                   "AB", 0x6A82},
        AnswerCase{"plain data in DO 81", concat({hex("8103C0FFEE"), kOk}), false, true, "C0FFEE", 0x9000},
        AnswerCase{"a card status word other than 90 00", hex("99026982"), false, true, "", 0x6982},
        AnswerCase{"a spoiled MAC", concat({cryptogram(hex("0102030480000000")), kOk}), true, false, "", 0},
        AnswerCase{"no status object", cryptogram(hex("0102030480000000")), false, false, "", 0},
        AnswerCase{"a status object of three bytes", hex("9903900000"), false, false, "", 0},
        AnswerCase{"an unknown object", concat({hex("8501AA"), kOk}), false, false, "", 0},
        AnswerCase{"two data objects", concat({cryptogram(hex("0180000000000000")), hex("810101"), kOk}), false,
                   false, "", 0},
        AnswerCase{"a length past the MAC", concat({kOk, hex("8720")}), false, false, "", 0},
        AnswerCase{"a cryptogram of no whole block", concat({hex("870501AABBCCDD"), kOk}), false, false, "", 0},
        AnswerCase{"padding without 80", concat({cryptogram(hex("0102030405060708")), kOk}), false, false, "", 0}),
    casename::FromWhat());

// Eight bytes cannot hold DO 8E with an 8-byte MAC, which takes 10, so the answer is refused and,
// unlike the refusals above, the counter stays unchanged.
TEST_F(SecureMessagingSession, RefusesAnAnswerTooShortForItsMacWithoutCounting) {
  counterIs("0000000000000010");
  SecureBytes data;
  unsigned char sw1 = 0, sw2 = 0;
  const Bytes answer = hex("8E08010203040506");
  EXPECT_EQ(card.DecryptSmData(answer.data(), answer.size(), data, &sw1, &sw2), SCARD_F_INTERNAL_ERROR);
  EXPECT_EQ(counter(), "0000000000000010");
}

// ---- byte strings ----

struct CounterCase {
  // Hex of an 8-byte counter before and after one increment.
  std::string what, before, after;
};
void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.what; }
class IncLongLong : public ::testing::TestWithParam<CounterCase> {};

// IncLongLong works in place on 8 bytes as one big-endian number, carrying from the last byte
// toward the first; all FF wraps to zero with no sign of overflow.
TEST_P(IncLongLong, AddsOne) {
  Bytes counter = hex(GetParam().before);
  SmartCard_ISO::IncLongLong(counter.data());
  EXPECT_EQ(hexOf(counter), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Values, IncLongLong,
                         ::testing::Values(CounterCase{"the last byte", "0000000000000001", "0000000000000002"},
                                           CounterCase{"a carry", "00000000000000FF", "0000000000000100"},
                                           CounterCase{"a carry through seven bytes", "00FFFFFFFFFFFFFF",
                                                       "0100000000000000"},
                                           CounterCase{"all FF wraps to zero", "FFFFFFFFFFFFFFFF",
                                                       "0000000000000000"}),
                         casename::FromWhat());

// a and b are big-endian numbers of equal length; difference is a − b modulo 256 to the power of
// the length.
struct ArithmeticCase {
  std::string what, a, b, difference;
  bool aGreater;
};
void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.what; }
class SubtractAndCompare : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(SubtractAndCompare, AsBigEndianNumbers) {
  const ArithmeticCase& c = GetParam();
  const Bytes a = hex(c.a), b = hex(c.b);
  // out starts as 0xEE so every byte has to be written.
  Bytes out(a.size(), 0xEE);
  SmartCard_ISO::SubLong(a.data(), b.data(), out.data(), a.size());
  EXPECT_EQ(hexOf(out), c.difference);
  EXPECT_EQ(SmartCard_ISO::IsGreaterThan(a.data(), b.data(), a.size()), c.aGreater);
  Bytes inPlace = b;
  // Writing into b's own buffer must still give a − b, so SubLong may not lose a byte of b before
  // it has used it.
  SmartCard_ISO::SubLong(a.data(), inPlace.data(), inPlace.data(), a.size());
  EXPECT_EQ(hexOf(inPlace), c.difference) << "into the subtrahend";
}

// IsGreaterThan is strict, so equal numbers give false; a smaller a wraps around, 0001 − 0002 =
// FFFF.
INSTANTIATE_TEST_SUITE_P(
    Values, SubtractAndCompare,
    ::testing::Values(ArithmeticCase{"no borrow", "0506", "0102", "0404", true},
                      ArithmeticCase{"a borrow into the first byte", "0200", "0001", "01FF", true},
                      ArithmeticCase{"a borrow through every byte", "010000", "000001", "00FFFF", true},
                      ArithmeticCase{"equal numbers", "ABCD", "ABCD", "0000", false},
                      ArithmeticCase{"a smaller first number wraps", "0001", "0002", "FFFF", false},
                      ArithmeticCase{"the first byte decides", "0200", "01FF", "0001", true}),
    casename::FromWhat());

// With length zero there are no bytes to compare, and the answer is false.
TEST(IsGreaterThan, OfNothingIsFalse) {
  const unsigned char a = 2, b = 1;
  EXPECT_FALSE(SmartCard_ISO::IsGreaterThan(&a, &b, 0));
}

struct DoubleCase {
  std::string what, in, out;
  int carry;
};
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.what; }
class DoubleLong : public ::testing::TestWithParam<DoubleCase> {};

// DoubleLong shifts the big-endian number left by one bit into out and returns the bit shifted out
// of the first byte, e.g. 8001 gives 0002 and carry 1.
TEST_P(DoubleLong, DoublesWithTheCarryOut) {
  const Bytes in = hex(GetParam().in);
  Bytes out(in.size());
  EXPECT_EQ(SmartCard_ISO::DoubleLong(in.data(), out.data(), in.size()), GetParam().carry);
  EXPECT_EQ(hexOf(out), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Values, DoubleLong,
                         ::testing::Values(DoubleCase{"no carry", "0102", "0204", 0},
                                           DoubleCase{"a carry between bytes", "0080", "0100", 0},
                                           DoubleCase{"a carry out of the first byte", "8001", "0002", 1},
                                           DoubleCase{"all ones", "FFFF", "FFFE", 1}),
                         casename::FromWhat());

struct PaddingCase {
  std::string what;
  unsigned short length;
  unsigned short padded;
};
void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.what; }
class IsoPadding : public ::testing::TestWithParam<PaddingCase> {};

// The buffer has 8 spare bytes of 0xEE; padding adds 80 then zeros up to the next multiple of 8,
// from 1 to 8 bytes, and updates len.
TEST_P(IsoPadding, Writes80AndZerosToTheNextBlock) {
  const PaddingCase& c = GetParam();
  Bytes buf(c.length + 8, 0xEE);
  unsigned short len = c.length;
  ASSERT_TRUE(SmartCard_ISO::IsoPadding(buf.data(), &len));
  EXPECT_EQ(len, c.padded);
  Bytes expected(c.padded - c.length, 0x00);
  expected[0] = 0x80;
  EXPECT_EQ(Bytes(buf.begin() + c.length, buf.begin() + c.padded), expected);
  // When the padding uses all 8 spare bytes the next byte lies outside the buffer, so the check is
  // skipped.
  if (c.padded < buf.size()) {
    EXPECT_EQ(buf[c.padded], 0xEE) << "nothing written beyond";
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, IsoPadding,
                         ::testing::Values(PaddingCase{"nothing gains a whole block", 0, 8},
                                           PaddingCase{"5 bytes gain 80 00 00", 5, 8},
                                           PaddingCase{"7 bytes gain 80 alone", 7, 8},
                                           PaddingCase{"a whole block gains another", 8, 16},
                                           PaddingCase{"9 bytes go to 16", 9, 16}),
                         casename::FromWhat());

// Two draws in a row differ: the bytes come from the system's generator, not from a clock.
TEST(GetRandom, TwoDrawsInARowDiffer) {
  // Two equal 16-byte draws from a working generator have a chance of 2 to the power −128, so a
  // repeat or all zeros points to bytes that do not come from a generator.
  Bytes a(16), b(16);
  ASSERT_EQ(SmartCard_ISO::GetRandom(a.data(), a.size()), 0);
  ASSERT_EQ(SmartCard_ISO::GetRandom(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(16, 0));
}

// ---- terminal key ----

TEST(BuiltInTerminalKey, UnscramblesToTheProjectsTestChain) {
  // DoMutate unscrambles this 129-byte copy in place into a length byte of 128 followed by the
  // 128-byte modulus.
  Bytes modulus(VELA3_modulusIfd_Enc, VELA3_modulusIfd_Enc + 129);
  SmartCard_ISO::DoMutate(modulus.data(), modulus.size());
  EXPECT_EQ(modulus[0], 128);
  EXPECT_EQ(Bytes(modulus.begin() + 1, modulus.end()), dovatest::terminalModulus());
  // Only the copy was unscrambled, so the stored array must keep its first byte.
  EXPECT_EQ(VELA3_modulusIfd_Enc[0], 0xF9) << "the stored constant stays scrambled";

  // The built-in material must give the test chain's modulus and both exponents, and each
  // certificate as its signature followed by the public-key remainder.
  auto keys = TerminalKeyMaterial::builtIn();
  ASSERT_TRUE(keys->usable());
  SecureBytes n, d;
  ASSERT_TRUE(keys->privateKey(n, d));
  EXPECT_EQ(Bytes(n.begin(), n.end()), dovatest::terminalModulus());
  EXPECT_EQ(Bytes(d.begin(), d.end()), dovatest::terminalPrivateExponent());
  EXPECT_EQ(keys->publicExponent(), dovatest::terminalPublicExponent());
  EXPECT_EQ(keys->caCertificate(), concat({dovatest::bytesOf(dovachain::kCaSignature),
                                           dovatest::bytesOf(dovachain::kCaPkRemainder)}));
  EXPECT_EQ(keys->terminalCertificate(), concat({dovatest::bytesOf(dovachain::kTerminalSignature),
                                                 dovatest::bytesOf(dovachain::kTerminalPkRemainder)}));
  // Pinned so that any change in the sizes of the stored certificate parts shows up here.
  EXPECT_EQ(lenSignatureCa, 132u);
  EXPECT_EQ(lenPkRemainderCa, 64u);
  EXPECT_EQ(lenSignatureIfd, 132u);
  EXPECT_EQ(lenPkRemainderIfd, 63u);
}

// One "name = HEX" line of a key file.
std::string field(const std::string& name, const Bytes& value) { return name + " = " + hexOf(value) + "\n"; }

// A key file with a comment line, a blank line and the five fields in order; the cases alter it
// one line at a time.
std::string validKeyFile() {
  return "# terminal key\n\n" + field("modulus", dovatest::terminalModulus()) +
         field("publicExponent", dovatest::terminalPublicExponent()) +
         field("privateExponent", dovatest::terminalPrivateExponent()) +
         field("caCertificate", concat({dovatest::bytesOf(dovachain::kCaSignature),
                                        dovatest::bytesOf(dovachain::kCaPkRemainder)})) +
         field("terminalCertificate", concat({dovatest::bytesOf(dovachain::kTerminalSignature),
                                              dovatest::bytesOf(dovachain::kTerminalPkRemainder)}));
}

// The valid file with one line replaced (or added, when the name is not there).
std::string withLine(const std::string& name, const std::string& line) {
  // Matching needs the name followed by " = ", so "exponent" is not found inside "publicExponent",
  // where the case differs, and the line is appended instead.
  std::string text = validKeyFile();
  std::size_t at = text.find(name + " = ");
  if (at == std::string::npos) return text + line + "\n";
  std::size_t end = text.find('\n', at);
  // Replaces the text from the name up to its newline, which stays, so the line keeps its line
  // end.
  return text.replace(at, end - at, line);
}

// Turns the field's line into a comment, so the field is absent while the rest of the file is
// unchanged.
std::string without(const std::string& name) { return withLine(name, "# " + name + " left out"); }

struct KeyFileCase {
  std::string what;
  std::string text;
  bool usable;
  std::string reason;  // part of the error
};
void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.what; }
class TerminalKeyFile : public ::testing::TestWithParam<KeyFileCase> {};

// parse takes the text, its length and an error string; on refusal it returns null and leaves a
// reason in error.
TEST_P(TerminalKeyFile, IsReadOrRefusedWithAReason) {
  const KeyFileCase& c = GetParam();
  std::string error;
  auto keys = TerminalKeyMaterial::parse(c.text.data(), c.text.size(), &error);
  if (!c.usable) {
    EXPECT_FALSE(keys);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The reason must not quote key bytes: the hex of the private exponent's first 8 bytes may not
    // appear in it.
    EXPECT_EQ(error.find(hexOf(dovatest::terminalPrivateExponent()).substr(0, 16)), std::string::npos)
        << "no key bytes in the reason";
    return;
  }
  ASSERT_TRUE(keys) << error;
  SecureBytes n, d;
  ASSERT_TRUE(keys->privateKey(n, d));
  EXPECT_EQ(Bytes(n.begin(), n.end()), dovatest::terminalModulus());
  EXPECT_EQ(Bytes(d.begin(), d.end()), dovatest::terminalPrivateExponent());
  // Drops leading zero bytes so that a public exponent given as 010001 and one given longer
  // compare as the same number.
  auto number = [](Bytes b) { return hexOf(Bytes(std::find_if(b.begin(), b.end(), [](unsigned char x) { return x; }), b.end())); };
  EXPECT_EQ(number(keys->publicExponent()), number(dovatest::terminalPublicExponent()));
}

std::string crlf(std::string text) {
  // Puts a CR before every LF; stepping by 2 passes over the inserted CR and that LF, so each LF
  // gets exactly one CR.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
  return text;
}

// Names match without case, blanks and colons inside a value are ignored, "=" may stand without
// spaces and # starts a trailing comment; a leading zero byte does not count toward the modulus's
// 128 bytes; the public exponent may be short but five bytes is too long; a private exponent of
// zero is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, TerminalKeyFile,
    ::testing::Values(
        KeyFileCase{"the documented form", validKeyFile(), true, ""},
        KeyFileCase{"CR LF line ends", crlf(validKeyFile()), true, ""},
        KeyFileCase{"names in another case, blanks and colons in values",
                    withLine("publicExponent", "PUBLICEXPONENT=00:01 00:01   # 65537"), true, ""},
        KeyFileCase{"a short public exponent", withLine("publicExponent", "publicExponent = 010001"), true, ""},
        KeyFileCase{"no modulus", without("modulus"), false, "modulus: missing"},
        KeyFileCase{"no terminal certificate", without("terminalCertificate"), false, "terminalCertificate: missing"},
        KeyFileCase{"a name given twice", validKeyFile() + "publicExponent = 03\n", false, "given twice"},
        KeyFileCase{"an unknown name", withLine("exponent", "exponent = 03"), false, "unknown name"},
        KeyFileCase{"a line without a value", withLine("junk", "just words"), false, "without '='"},
        KeyFileCase{"an odd number of digits", withLine("publicExponent", "publicExponent = 01000"), false,
                    "not hexadecimal"},
        KeyFileCase{"a value that is no hex", withLine("privateExponent", "privateExponent = 12XY"), false,
                    "not hexadecimal"},
        KeyFileCase{"an empty value", withLine("caCertificate", "caCertificate ="), false, "not hexadecimal"},
        KeyFileCase{"a 127-byte modulus", withLine("modulus", "modulus = " + hexOf(Bytes(127, 0xC1))), false,
                    "not 128 bytes"},
        KeyFileCase{"a modulus with a leading zero byte",
                    withLine("modulus", "modulus = 00" + hexOf(Bytes(127, 0xC1))), false, "not 128 bytes"},
        KeyFileCase{"a five-byte public exponent", withLine("publicExponent", "publicExponent = 0100000001"), false,
                    "publicExponent"},
        KeyFileCase{"a private exponent of zero", withLine("privateExponent", "privateExponent = 0000"), false,
                    "privateExponent"},
        KeyFileCase{"an empty file", "", false, "missing"}),
    casename::FromWhat());

// none() yields material that is not usable and gives no private key.
TEST(TerminalKeyFile, NoKeyIsNotUsable) {
  SecureBytes n, d;
  EXPECT_FALSE(TerminalKeyMaterial::none()->usable());
  EXPECT_FALSE(TerminalKeyMaterial::none()->privateKey(n, d));
}

}  // namespace
