// Pin-pad entry and PACE through PC/SC part 10 readers of the stand-in.
#include <chrono>

#include "tests/card/card_fixture.h"
#include "simcard/pcsc/features.h"

using namespace cardtest;

namespace {

using simpcsc::part10::controlCode;
namespace part10 = simpcsc::part10;

// A reader offering any set of features, listed in the order given. Every feature call
// succeeds: the start of a verification answers no data (as readers do), the others 90 00.
class ListedFeatures : public simpcsc::Part10Reader {
 public:
  // The feature codes go to the base class, which lists them in the given order.
  explicit ListedFeatures(std::vector<uint8_t> features) : Part10Reader(std::move(features)) {}

 protected:
  // Answers every control call itself, so no command reaches the card and the PIN is never
  // checked.
  LONG handle(uint8_t feature, const simcard::Bytes&, simcard::Bytes& out, simcard::Card*) override {
    if (feature != part10::kVerifyPinStart) out = {0x90, 0x00};
    return SCARD_S_SUCCESS;
  }
};

class PinPad : public CardTest {
 protected:
  // No test waits for real between two key polls.
  void SetUp() override {
    CardTest::SetUp();
    // This must run after CardTest::SetUp, which creates the smartCard whose terminal is changed.
    noKeyPollPauses();
  }
  // The pause callback does nothing, so poll loops run without sleeping.
  void noKeyPollPauses() { smartCard->terminal().setKeyPollPause([](std::chrono::milliseconds) {}); }
  template <typename Reader>
  std::shared_ptr<Reader> useReader(std::shared_ptr<Reader> reader) {
    // The existing smartCard reads the reader's features at its next hasPinPad or VerifyPinPad
    // call, which is why the loops below can swap readers between calls.
    simpcsc::setFeatures(kReader, reader);
    return reader;
  }
  // A card object made with these options on the reader as it is.
  void recreate(const CardOptions& options) {
    // The old object is released before the new one connects to the same reader.
    smartCard.reset();
    smartCard = std::make_unique<SmartCard_ISO>(kReader, options);
    ASSERT_TRUE(smartCard->bConnected());
    // The new object's terminal has its real pause again, so the pause is replaced here too.
    noKeyPollPauses();
  }
};

// A reader qualifies with direct verification, or with start and finish together. Start alone,
// PACE alone, or an empty list do not qualify.
TEST_F(PinPad, FeatureListDecidesWhetherTheReaderQualifies) {
  struct Case {
    std::vector<uint8_t> features;
    bool trailingByte;
    bool qualifies;
  } cases[] = {
      {{part10::kVerifyPinDirect}, false, true},
      {{part10::kVerifyPinStart, part10::kVerifyPinFinish}, false, true},
      {{part10::kVerifyPinStart}, false, false},
      {{part10::kExecutePace}, false, false},
      {{}, false, false},
      {{part10::kVerifyPinDirect, part10::kVerifyPinStart}, true, false},  // 13 bytes: not whole entries
  };
  for (const Case& c : cases) {
    auto reader = useReader(std::make_shared<ListedFeatures>(c.features));
    // Two 6-byte entries plus this extra byte make a 13-byte list. The list is refused whole, even
    // though its direct entry would qualify on its own.
    if (c.trailingByte) reader->setListOptions({{}, {}, {0x00}});
    EXPECT_EQ(smartCard->hasPinPad(), c.qualifies) << c.features.size() << (c.trailingByte ? " +1" : "");
  }
}

TEST_F(PinPad, VerifyStructuresByteForByte) {
  auto reader = useReader(std::make_shared<simpcsc::DirectVerifyReader>());
  // The first structure is for PIN 0x00. The call for 0x81 fails, but its structure still reached
  // the reader, so two are collected below.
  ASSERT_EQ(smartCard->VerifyPinPad(0x00), 0);
  ASSERT_EQ(smartCard->VerifyPinPadISO9564(0x81), static_cast<long>(SCARD_E_CANCELLED));  // no such PIN
  std::vector<Bytes> structures;
  for (const auto& call : reader->calls())
    if (call.code == controlCode(part10::kVerifyPinDirect)) structures.emplace_back(call.input.begin(), call.input.end());
  ASSERT_EQ(structures.size(), 2u);
  // Both structures are compared whole, so any change to the template shows up here.
  EXPECT_EQ(structures[0], (Bytes{0x1E, 0x05, 0x82, 0x00, 0x04, 0x08, 0x06, 0x07, 0x00, 0x07, 0x09, 0x00,
                                  0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00}));
  EXPECT_EQ(structures[1], (Bytes{0x1E, 0x1E, 0x89, 0x47, 0x04, 0x08, 0x06, 0x07, 0x01, 0x07, 0x09,
                                  0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00,
                                  0x81, 0x08, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(PinPad, Iso9564TemplateGivesAValidFormat2Block) {
  insert("signature-iso9564");  // its PINs take ISO 9564 format-2 blocks
  auto reader = useReader(std::make_shared<simpcsc::DirectVerifyReader>());
  // The reader fills the template with the typed digits, so the card gets one complete 8-byte
  // block, 0x26 starting a six-digit PIN.
  EXPECT_EQ(smartCard->VerifyPinPadISO9564(0x03), 0);
  EXPECT_EQ(lastSent(), (Bytes{0x00, 0x20, 0x00, 0x03, 0x08, 0x26, 0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(PinPad, DirectReaderOutcomes) {
  // The same reader serves every case, and setEntry decides what the next verification meets.
  auto reader = useReader(std::make_shared<simpcsc::DirectVerifyReader>());
  struct Case {
    simpcsc::PinEntry entry;
    long result;
  } cases[] = {
      {simpcsc::PinEntry::typed("111111"), SCARD_E_NO_ACCESS},  // wrong PIN, tries left
      {simpcsc::PinEntry::timeout(), SCARD_E_CANCELLED},
      {simpcsc::PinEntry::cancel(), SCARD_E_CANCELLED},
      {simpcsc::PinEntry::typed("123456"), 0},
  };
  for (const Case& c : cases) {
    reader->setEntry(c.entry);
    // The digits are printed to tell which case failed.
    EXPECT_EQ(smartCard->VerifyPinPad(0x00), c.result) << c.entry.digits;
  }
}

// Finish and key-press features listed beside direct must not be used while direct verification is
// available.
TEST_F(PinPad, DirectVerificationHasNoKeyPressOrFinishStep) {
  // A reader that lists the direct feature beside the finish and key-press ones.
  auto reader = useReader(std::make_shared<ListedFeatures>(
      std::vector<uint8_t>{part10::kVerifyPinDirect, part10::kVerifyPinFinish, part10::kGetKeyPressed}));
  EXPECT_EQ(smartCard->VerifyPinPad(0x00), 0);
  EXPECT_EQ(reader->callCount(controlCode(part10::kVerifyPinDirect)), 1u);
  EXPECT_EQ(reader->callCount(controlCode(part10::kGetKeyPressed)), 0u);
  EXPECT_EQ(reader->callCount(controlCode(part10::kVerifyPinFinish)), 0u);
}

// Each step uses the control code of its own feature, whatever order the reader lists them in.
TEST_F(PinPad, FeatureOrderDoesNotMixControlCodes) {
  using part10::kGetKeyPressed, part10::kVerifyPinDirect, part10::kVerifyPinFinish, part10::kVerifyPinStart;
  struct Case {
    const char* what;
    std::vector<uint8_t> features;
    // Says which path the module must take: direct only, or start then finish.
    bool direct;
  } cases[] = {
      {"direct listed before start and finish",
       {kVerifyPinDirect, kVerifyPinStart, kVerifyPinFinish, kGetKeyPressed},
       true},
      {"direct listed after start and finish",
       {kVerifyPinStart, kVerifyPinFinish, kGetKeyPressed, kVerifyPinDirect},
       true},
      {"finish listed before start", {kVerifyPinFinish, kVerifyPinStart}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case installs a fresh reader, so its call counts start from zero.
    auto reader = useReader(std::make_shared<ListedFeatures>(c.features));
    EXPECT_EQ(smartCard->VerifyPinPad(0x00), 0);
    // A control code taken from the wrong position in the list would show up as a call counted
    // under another feature.
    EXPECT_EQ(reader->callCount(controlCode(kVerifyPinDirect)), c.direct ? 1u : 0u);
    EXPECT_EQ(reader->callCount(controlCode(kVerifyPinStart)), c.direct ? 0u : 1u);
    EXPECT_EQ(reader->callCount(controlCode(kVerifyPinFinish)), c.direct ? 0u : 1u);
  }
}

TEST_F(PinPad, StartFinishReaderWithKeyPresses) {
  auto reader = useReader(std::make_shared<simpcsc::StartFinishReader>());
  EXPECT_EQ(smartCard->VerifyPinPad(0x00), 0);
  EXPECT_EQ(reader->callCount(controlCode(part10::kGetKeyPressed)), 7u);  // six digits, then Enter
  EXPECT_EQ(reader->callCount(controlCode(part10::kVerifyPinFinish)), 1u);

  reader->setEntry(simpcsc::PinEntry::cancel());
  // A cancelled entry on the pad gives SCARD_E_CANCELLED.
  EXPECT_EQ(smartCard->VerifyPinPad(0x00), static_cast<long>(SCARD_E_CANCELLED));
  // Eight digit keys end the loop without Enter.
  reader->setEntry(simpcsc::PinEntry::typed("123456"));
  reader->setKeys(Bytes(12, part10::kKeyDigit));
  // The counts add up across calls, so the difference gives this call's polls.
  std::size_t before = reader->callCount(controlCode(part10::kGetKeyPressed));
  smartCard->VerifyPinPad(0x00);
  EXPECT_EQ(reader->callCount(controlCode(part10::kGetKeyPressed)) - before, 8u);
}

// The reader answers 00 while no key has been pressed yet: the loop waits between polls and
// reads on until a key ends the entry.
TEST_F(PinPad, KeyPollsPauseWhileNoKeyIsPressed) {
  auto reader = useReader(std::make_shared<simpcsc::StartFinishReader>());
  // Three empty polls, six digits, two empty polls and Enter make 12 polls in all.
  Bytes keys = {0x00, 0x00, 0x00};
  keys.insert(keys.end(), 6, part10::kKeyDigit);
  keys.insert(keys.end(), {0x00, 0x00, part10::kKeyEnter});
  reader->setKeys(keys);
  std::vector<std::chrono::milliseconds> pauses;
  // The callback records each requested wait instead of sleeping.
  smartCard->terminal().setKeyPollPause([&](std::chrono::milliseconds d) { pauses.push_back(d); });
  EXPECT_EQ(smartCard->VerifyPinPad(0x00), 0);
  EXPECT_EQ(reader->callCount(controlCode(part10::kGetKeyPressed)), keys.size());
  EXPECT_EQ(reader->callCount(controlCode(part10::kVerifyPinFinish)), 1u);
  // Twelve polls leave eleven gaps, each with a pause, whether the poll before it saw a key or
  // not.
  ASSERT_EQ(pauses.size(), keys.size() - 1) << "one pause between two polls";
  for (auto d : pauses) EXPECT_GE(d, std::chrono::milliseconds(50));
}

// A reader that never reports a key does not hold the loop (and the module's lock) for ever.
TEST_F(PinPad, KeyPollsEndWhenNoKeyEverComes) {
  auto reader = useReader(std::make_shared<simpcsc::StartFinishReader>());
  reader->setKeys(Bytes{0x00});  // repeated for every poll
  std::chrono::milliseconds waited{0};
  // The callback only adds up the requested waits, so the loop's whole timeout is measured without
  // real sleeping.
  smartCard->terminal().setKeyPollPause([&](std::chrono::milliseconds d) { waited += d; });
  smartCard->VerifyPinPad(0x00);
  // Even after the loop gives up, the finish step is sent once to close the reader's entry.
  EXPECT_EQ(reader->callCount(controlCode(part10::kVerifyPinFinish)), 1u);
  EXPECT_GE(waited, std::chrono::seconds(30)) << "at least the reader's own timeout";
  EXPECT_LE(waited, std::chrono::seconds(90));
}

// Only 90 00 is success. Any 63 Cx and 69 85 count as a wrong PIN, and every other reply,
// including short or empty ones, counts as a cancel.
TEST_F(PinPad, ReplyMapping) {
  struct Case {
    Bytes reply;
    long result;
  } cases[] = {
      {{0x90, 0x00}, 0},
      {{0x63, 0xC0}, SCARD_E_NO_ACCESS},
      {{0x63, 0xC1}, SCARD_E_NO_ACCESS},
      {{0x63, 0xC3}, SCARD_E_NO_ACCESS},  // tries left is a wrong PIN, not a cancel
      {{0x69, 0x85}, SCARD_E_NO_ACCESS},
      {{0x64, 0x00}, SCARD_E_CANCELLED},
      {{0x64, 0x01}, SCARD_E_CANCELLED},
      {{0x90, 0x01}, SCARD_E_CANCELLED},
      {{0x90}, SCARD_E_CANCELLED},
      {{}, SCARD_E_CANCELLED},
  };
  for (const Case& c : cases) EXPECT_EQ(Terminal_PCSC::mapPinPadReply(c.reply), c.result);
}

TEST_F(PinPad, FirmwareIdentifierStaysOffStandardOutput) {
  auto reader = useReader(std::make_shared<simpcsc::DirectVerifyReader>());
  // The reader's property list carries a firmware string that the pin-pad check reads.
  reader->setListOptions({simpcsc::Part10Reader::tlvPropertiesWithFirmware("FW-7.1"), {}, {}});
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(smartCard->hasPinPad());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PinPad, SettingOffMeansNoControlCall) {
  auto reader = useReader(std::make_shared<simpcsc::DirectVerifyReader>());
  CardOptions off;
  off.setUsePinPad(false);
  recreate(off);
  // The count is taken after recreate, so control calls made while connecting are left out.
  std::size_t before = simpcsc::controlCount(kReader);
  EXPECT_FALSE(smartCard->hasPinPad());
  // With the setting off, both calls answer without any control call to the reader.
  EXPECT_EQ(smartCard->VerifyPinPad(0x00), static_cast<long>(SCARD_E_UNSUPPORTED_FEATURE));
  EXPECT_EQ(simpcsc::controlCount(kReader), before);
}

// PACE runs when the card object is created on a PACE reader.
class Pace : public PinPad {
 protected:
  // Releases the card object, installs a PACE reader that accepts only can, and builds a new
  // object, because PACE runs only while an object is being created. Empty capabilities keep the
  // reader's own.
  std::shared_ptr<simpcsc::PaceReader> paceOn(const std::string& can, simcard::Bytes capabilities = {},
                                              const CardOptions& options = CardOptions()) {
    smartCard.reset();
    auto reader = std::make_shared<simpcsc::PaceReader>(can);
    if (!capabilities.empty()) reader->setCapabilities(capabilities);
    simpcsc::setFeatures(kReader, reader);
    smartCard = std::make_unique<SmartCard_ISO>(kReader, options);
    return reader;
  }
};

TEST_F(Pace, EstablishedWithTheAccessNumber) {
  auto reader = paceOn("123456");
  EXPECT_TRUE(smartCard->paceReader);
  ASSERT_EQ(reader->attempts().size(), 1u);
  // The single attempt uses PIN id 0x02 with the number as the PIN and no CHAT.
  EXPECT_EQ(reader->attempts()[0].pinId, 0x02);
  EXPECT_EQ(reader->attempts()[0].pin, "123456");
  EXPECT_TRUE(reader->attempts()[0].chat.empty());

  // This reader accepts only a number the module does not send by default, so PACE is not
  // established.
  reader = paceOn("999999");  // the reader refuses the number in its result field
  EXPECT_FALSE(smartCard->paceReader);
}

TEST_F(Pace, ConfiguredAccessNumberIsSent) {
  CardOptions options;
  // The configured number replaces the one the module would send otherwise.
  options.setPaceCAN("654321");
  auto reader = paceOn("654321", {}, options);
  EXPECT_TRUE(smartCard->paceReader);
  ASSERT_EQ(reader->attempts().size(), 1u);
  EXPECT_EQ(reader->attempts()[0].pin, "654321");
}

TEST_F(Pace, NoEstablishWithoutUsableCapabilities) {
  auto reader = paceOn("123456", simcard::fromHex("00 00 00 00 01 00"));  // 6 bytes
  EXPECT_FALSE(smartCard->paceReader);
  EXPECT_TRUE(reader->attempts().empty());
  reader = paceOn("123456", simcard::fromHex("01 00 00 00 01 00 40"));  // result not 0
  // Either capability answer stops the module before it tries PACE at all, so no attempt is
  // recorded.
  EXPECT_TRUE(reader->attempts().empty());
}

}  // namespace
