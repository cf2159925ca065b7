// The part-10 readers of the stand-in, driven through SCardControl as host code drives them.
#include <gtest/gtest.h>
#include <reader.h>

#include "simcard/core/profiles.h"
#include "simcard/pcsc/features.h"
#include "tests/common/case_name.h"

using namespace simcard;
using namespace simpcsc;

namespace {

// One reader name serves adding the reader, inserting the card, connecting and the per-reader call
// counter.
const char* kReader = "Sim Pinpad 00 00";

// PIN_VERIFY_STRUCTUREs as the module sends them, for PIN reference `ref`.
Bytes asciiStructure(uint8_t ref) {
  // The PIN reference is appended as the last byte; the rest of the structure is the same for
  // every reference.
  Bytes s = fromHex("1E 05 82 00 04 08 06 07 00 07 09 00 00 00 00 04 00 00 00 00 20 00");
  s.push_back(ref);
  return s;
}
Bytes iso9564Structure(uint8_t ref) {
  // The reference is followed by eight more bytes appended after it, so it does not end the
  // structure.
  Bytes s = fromHex("1E 1E 89 47 04 08 06 07 01 07 09 00 00 00 00 0D 00 00 00 00 20 00");
  s.push_back(ref);
  for (uint8_t b : fromHex("08 20 FF FF FF FF FF FF FF")) s.push_back(b);
  return s;
}

// Resets the simulated PC/SC layer both before and after each test so readers, cards and counters
// never carry over; the reader is added before the context is established.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    simpcsc::reset();
    ASSERT_TRUE(simpcsc::addReader(kReader));
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    SCardReleaseContext(ctx_);
    simpcsc::reset();
  }

  // Returns the card as a shared_ptr so the test keeps reading its trace while the reader also
  // holds it; the checks use EXPECT, so a failed insert or connect still lets the test run on.
  std::shared_ptr<Card> insertAndConnect(const char* profile) {
    std::shared_ptr<Card> card = makeCard(profile);
    EXPECT_TRUE(simpcsc::insertCard(kReader, card));
    DWORD proto = 0;
    EXPECT_EQ(SCardConnect(ctx_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h_, &proto), SCARD_S_SUCCESS);
    return card;
  }

  // The reply as hex, or "rv XXXXXXXX" when the call fails.
  std::string control(DWORD code, const Bytes& in = {}) {
    uint8_t out[2048];
    DWORD got = 0;
    // Empty input is passed as a null pointer with length zero rather than a pointer into an empty
    // vector.
    LONG rv = SCardControl(h_, code, in.empty() ? nullptr : in.data(), DWORD(in.size()), out, sizeof out, &got);
    if (rv != SCARD_S_SUCCESS) {
      char text[32];
      // A failing call is rendered as eight hex digits, e.g. 0x80100004 gives "rv 80100004", which
      // the cases compare as text.
      snprintf(text, sizeof text, "rv %08lX", static_cast<unsigned long>(rv));
      return text;
    }
    // A successful call with no output bytes gives an empty string, which is how VERIFY PIN START
    // is seen to succeed.
    return toHex(out, got);
  }

  static DWORD code(uint8_t feature) { return part10::controlCode(feature); }

  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE h_ = 0;
};

struct VerifyCase {
  const char* what;
  const char* profile;
  Bytes structure;
  PinEntry entry;
  const char* reply;      // what the control call answers
  const char* cardSaw;    // the VERIFY the card received; empty: none
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.what; }

class DirectVerify : public Readers, public ::testing::WithParamInterface<VerifyCase> {};

// Checks three things: the control reply, that the card received exactly the expected VERIFY or
// nothing, and that the reader was handed the structure unchanged.
TEST_P(DirectVerify, FormsTheCommandAndReturnsTheAnswer) {
  const VerifyCase& p = GetParam();
  auto card = insertAndConnect(p.profile);
  auto reader = std::make_shared<DirectVerifyReader>();
  reader->setEntry(p.entry);
  ASSERT_TRUE(simpcsc::setFeatures(kReader, reader));
  EXPECT_EQ(control(code(part10::kVerifyPinDirect), p.structure), p.reply);
  auto trace = card->trace();
  // An empty cardSaw starts with the terminating zero, which marks the cases where nothing may
  // reach the card.
  if (*p.cardSaw) {
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(toHex(trace[0].command), p.cardSaw);
  } else {
    EXPECT_TRUE(trace.empty());
  }
  ASSERT_EQ(reader->calls().size(), 1u);
  EXPECT_EQ(reader->calls()[0].input, p.structure);
}

// Card answers such as 63 C2 and 69 85 come back as the reply; timeout, cancel and a too-short PIN
// end in the reader's own 64 xx status with no VERIFY sent; a structure whose length disagrees
// fails the call itself.
INSTANTIATE_TEST_SUITE_P(
    Entries, DirectVerify,
    ::testing::Values(
        VerifyCase{"ASCII PIN", "morvel", asciiStructure(0x00), PinEntry::typed("123456"), "90 00",
                   "00 20 00 00 06 31 32 33 34 35 36"},
        VerifyCase{"ASCII PIN, wrong", "morvel", asciiStructure(0x00), PinEntry::typed("12345678"), "63 C2",
                   "00 20 00 00 08 31 32 33 34 35 36 37 38"},
        VerifyCase{"ISO 9564 block", "signature-iso9564", iso9564Structure(0x03), PinEntry::typed("123456"), "90 00",
                   "00 20 00 03 08 26 12 34 56 FF FF FF FF"},
        VerifyCase{"ISO 9564 block of eight digits", "signature-iso9564", iso9564Structure(0x03),
                   PinEntry::typed("87654321"), "63 C2", "00 20 00 03 08 28 87 65 43 21 FF FF FF"},
        VerifyCase{"transport PIN on the pad", "morvel-transport", asciiStructure(0x00), PinEntry::typed("123456"),
                   "69 85", "00 20 00 00 06 31 32 33 34 35 36"},
        VerifyCase{"timeout", "morvel", asciiStructure(0x00), PinEntry::timeout(), "64 00", ""},
        VerifyCase{"cancel", "morvel", asciiStructure(0x00), PinEntry::cancel(), "64 01", ""},
        VerifyCase{"fewer digits than the structure allows", "morvel", asciiStructure(0x00), PinEntry::typed("12345"),
                   "64 03", ""},
        VerifyCase{"structure whose data length disagrees", "morvel",
                   fromHex("1E 05 82 00 04 08 06 07 00 07 09 00 00 00 00 05 00 00 00 00 20 00 00"),
                   PinEntry::typed("123456"), "rv 80100004", ""}),
    casename::FromWhat());

// Eight key polls give six digit presses and then 0D twice, because after the scripted sequence
// the last key repeats; the VERIFY reaches the card only at finish.
TEST_F(Readers, StartFinishHandsOutKeysThenVerifies) {
  auto card = insertAndConnect("morvel");
  auto reader = std::make_shared<StartFinishReader>();
  ASSERT_TRUE(simpcsc::setFeatures(kReader, reader));
  EXPECT_EQ(control(code(part10::kVerifyPinFinish)), "rv 80100016") << "finish before start";
  EXPECT_EQ(control(code(part10::kVerifyPinStart), asciiStructure(0x00)), "");
  std::string keys;
  for (int i = 0; i < 8; ++i) keys += control(code(part10::kGetKeyPressed)) + " ";
  EXPECT_EQ(keys, "2B 2B 2B 2B 2B 2B 0D 0D ") << "after the sequence the last key repeats";
  EXPECT_TRUE(card->trace().empty()) << "nothing reaches the card before finish";
  EXPECT_EQ(control(code(part10::kVerifyPinFinish)), "90 00");
  EXPECT_EQ(toHex(card->trace().at(0).command), "00 20 00 00 06 31 32 33 34 35 36");
  EXPECT_EQ(reader->callCount(code(part10::kGetKeyPressed)), 8u);
}

// A cancel entry shows 1B as the first key and makes finish answer 64 01; setKeys replaces the
// sequence, and the fourth poll repeats its last key.
TEST_F(Readers, StartFinishCancelAndScriptedKeys) {
  insertAndConnect("morvel");
  auto reader = std::make_shared<StartFinishReader>();
  ASSERT_TRUE(simpcsc::setFeatures(kReader, reader));
  reader->setEntry(PinEntry::cancel());
  control(code(part10::kVerifyPinStart), asciiStructure(0x00));
  EXPECT_EQ(control(code(part10::kGetKeyPressed)), "1B");
  EXPECT_EQ(control(code(part10::kVerifyPinFinish)), "64 01");
  reader->setKeys(fromHex("2B 08 2B"));
  control(code(part10::kVerifyPinStart), asciiStructure(0x00));
  std::string keys;
  for (int i = 0; i < 4; ++i) keys += control(code(part10::kGetKeyPressed)) + " ";
  EXPECT_EQ(keys, "2B 08 2B 2B ");
}

TEST_F(Readers, PaceNeedsTheAccessNumber) {
  insertAndConnect("contactless");
  auto reader = std::make_shared<PaceReader>("654321");
  ASSERT_TRUE(simpcsc::setFeatures(kReader, reader));
  // Function 01 asks for capabilities and 02 establishes a channel; the two-byte little-endian
  // length after the function byte counts the rest of the input.
  const DWORD pace = code(part10::kExecutePace);
  EXPECT_EQ(control(pace, fromHex("01 00 00")), "00 00 00 00 01 00 40");
  auto establish = [&](const char* can) {
    Bytes in = fromHex("02 09 00 02 00 06");
    in.insert(in.end(), can, can + 6);
    return control(pace, in);
  };
  // substr(0, 11) keeps the first four bytes, "XX XX XX XX"; a wrong access number still returns
  // success from the call, with the failure carried in the result bytes.
  EXPECT_EQ(establish("123456").substr(0, 11), "00 63 03 F0") << "a failure in the result, not the call";
  EXPECT_EQ(establish("654321").substr(0, 11), "00 00 00 00");
  // A certificate description length after the PIN is part of the input too.
  EXPECT_EQ(control(pace, fromHex("02 0B 00 02 00 06 36 35 34 33 32 31 00 00")).substr(0, 11), "00 00 00 00");
  // The length 07 announces seven PIN bytes where only six follow, so the call itself fails and no
  // attempt is recorded.
  EXPECT_EQ(control(pace, fromHex("02 09 00 02 00 07 36 35 34 33 32 31")), "rv 80100004") << "PIN runs past";
  // Three attempts: the two establish calls and the one with a description length, but not the
  // overrunning input.
  auto attempts = reader->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].pinId, 0x02);
  EXPECT_EQ(attempts[0].pin, "123456");
  EXPECT_FALSE(attempts[0].established);
  EXPECT_TRUE(attempts[1].established);
  // The capabilities reply is exactly what setCapabilities last stored.
  reader->setCapabilities(fromHex("00 00 00 00 00 00"));
  EXPECT_EQ(control(pace, fromHex("01 00 00")), "00 00 00 00 00 00");
}

// Feature lists: the entries each reader offers, with the options that malform them.
TEST_F(Readers, FeatureListsAndProperties) {
  insertAndConnect("morvel");
  // Each feature entry is six bytes: tag, length 4 and a four-byte control code.
  const std::string direct = "06 04 42 33 00 06", tlv = "12 04 42 33 00 12", pin = "0A 04 42 33 00 0A";
  // With no features set, the reader answers an empty list and direct VERIFY fails the call.
  EXPECT_EQ(control(CM_IOCTL_GET_FEATURE_REQUEST), "") << "the stand-in's plain reader";
  EXPECT_EQ(control(code(part10::kVerifyPinDirect), asciiStructure(0)), "rv 8010001F");

  auto reader = std::make_shared<DirectVerifyReader>();
  ASSERT_TRUE(simpcsc::setFeatures(kReader, reader));
  EXPECT_EQ(control(CM_IOCTL_GET_FEATURE_REQUEST), direct);
  Bytes firmware = Part10Reader::tlvPropertiesWithFirmware("SIM 1.0");
  reader->setListOptions({firmware, fromHex("00 00 01"), fromHex("00")});
  // Three six-byte entries and the trailing 00 option give 19 bytes; an empty option drops the PIN
  // properties entry.
  EXPECT_EQ(control(CM_IOCTL_GET_FEATURE_REQUEST), direct + " " + tlv + " " + pin + " 00") << "a 19-byte list";
  EXPECT_EQ(control(code(part10::kGetTlvProperties)), toHex(firmware));
  EXPECT_NE(toHex(firmware).find("08 07 53 49 4D 20 31 2E 30"), std::string::npos) << "firmware id property";
  EXPECT_EQ(control(code(part10::kIfdPinProperties)), "00 00 01");
  reader->setListOptions({firmware, {}, fromHex("00")});
  // Two entries and the trailing byte give 13 bytes.
  EXPECT_EQ(control(CM_IOCTL_GET_FEATURE_REQUEST), direct + " " + tlv + " 00") << "a 13-byte list";

  // Seven control calls in all reach the reader, including the two made before the features were
  // set; the feature object itself saw only the last five, three of them feature requests.
  EXPECT_EQ(simpcsc::controlCount(kReader), 7u) << "every call counts, the plain reader's too";
  EXPECT_EQ(reader->calls().size(), 5u);
  EXPECT_EQ(reader->callCount(CM_IOCTL_GET_FEATURE_REQUEST), 3u);
}

}  // namespace
