// C_GetCardInfo: the vendor record's layout, the ATR placed right-aligned, the PIN states by
// retry counter, the capability bits and the library texts.
#include <cstddef>
#include <cstring>

#include "pkcs11_vl3x/cardInfo.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

// The vendor entry point is declared with C linkage so the tests call the module's exported
// function directly.
extern "C" CK_RV C_GetCardInfo(CK_SESSION_HANDLE hSession, CK_CARD_INFO* pInfo);

namespace tokentest {
namespace {

// Width of the record's ATR field; every ATR case expects exactly this many bytes back,
// zero-filled on the left when the card's ATR is shorter.
constexpr std::size_t kAtrField = 24;

// Applications read the record at these offsets.
TEST(CardInfoLayout, FieldsLieWhereApplicationsReadThem) {
  EXPECT_EQ(offsetof(CK_CARD_INFO, libraryName), 0u);
  EXPECT_EQ(offsetof(CK_CARD_INFO, description), 32u);
  EXPECT_EQ(offsetof(CK_CARD_INFO, version), 96u);
  EXPECT_EQ(offsetof(CK_CARD_INFO, atr), 128u);
  // Capabilities take the eight bytes from 152 to 160, the four one-byte fields follow at 160 to
  // 163, and the size of 168 leaves four bytes after the last of them.
  EXPECT_EQ(offsetof(CK_CARD_INFO, capabilities), 152u);
  EXPECT_EQ(offsetof(CK_CARD_INFO, userPinInitialized), 160u);
  EXPECT_EQ(offsetof(CK_CARD_INFO, userPinState), 161u);
  EXPECT_EQ(offsetof(CK_CARD_INFO, soPinState), 162u);
  EXPECT_EQ(offsetof(CK_CARD_INFO, encryptionKeyApp), 163u);
  EXPECT_EQ(sizeof(CK_CARD_INFO), 168u);
  EXPECT_EQ(sizeof(CK_CARD_INFO::libraryName), 32u);
  EXPECT_EQ(sizeof(CK_CARD_INFO::description), 64u);
  EXPECT_EQ(sizeof(CK_CARD_INFO::version), 32u);
  EXPECT_EQ(sizeof(CK_CARD_INFO::atr), kAtrField);
}

class CardInfoTest : public TokenTest {
 protected:
  // The record for a session on the token, every byte preset so untouched ones show.
  CK_CARD_INFO cardInfo() {
    CK_CARD_INFO info;
    std::memset(&info, 0xA5, sizeof info);
    // Opens a fresh session for each read; EXPECT rather than ASSERT lets the caller go on
    // comparing fields even when the call fails.
    EXPECT_EQ(C_GetCardInfo(open(), &info), CKR_OK);
    return info;
  }
  // Takes exactly width bytes, NULs included, so a terminator inside the field makes the
  // comparison with a padded text fail.
  static std::string field(const char* text, std::size_t width) { return std::string(text, width); }
  // Right-pads with spaces to width; e.g. the 7-byte version text gets 25 spaces to fill 32.
  static std::string padded(const std::string& text, std::size_t width) {
    return text + std::string(width - text.size(), ' ');
  }
};

TEST_F(CardInfoTest, LibraryTextsAreBlankPadded) {
  start("morvel");
  CK_CARD_INFO info = cardInfo();
  EXPECT_EQ(field(info.libraryName, 32), padded("p11vela3morvel.dll", 32));
  EXPECT_EQ(field(info.description, 64), padded("VELA 3.0 PKCS#11 Morvel 1.8.0.0", 64));
  EXPECT_EQ(field(info.version, 32), padded("1.8.0.0", 32));
}

// ---- the ATR ----

// A VELA3 contact ATR of 30 bytes: more interface bytes before the fifteen historical ones.
Bytes longAtr() {
  // Fourteen bytes ahead of the fifteen historical ones, plus the check byte appended below, give
  // the 30.
  Bytes atr = simcard::fromHex("3B 9F 96 81 B1 FE 45 F1 FE 45 00 31 FE 45");
  const Bytes historical = simcard::fromHex("00 64 05 60 03 00 31 C0 73 F7 01 00 00 90 00");
  atr.insert(atr.end(), historical.begin(), historical.end());
  // The check byte is the XOR of every byte after the first, as ISO/IEC 7816-3 defines it, so the
  // built ATR stays consistent whatever bytes precede it.
  unsigned char tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

// One ATR case: its printed name and a factory called in the test, so each run builds its own
// card.
struct AtrCase {
  const char* what;
  std::function<std::shared_ptr<simcard::Card>()> card;
};
// Lets GoogleTest print a case by its name instead of its bytes.
void PrintTo(const AtrCase& c, std::ostream* os) { *os << c.what; }

// A card of the given ATR with only the card number and the user and SO PINs.
std::shared_ptr<simcard::Card> cardWithAtr(const Bytes& atr) {
  // The card is made from the ATR alone, then given the transparent file 0x2F02 and PIN objects at
  // references 0x00 and 0x01, 6 and 8 bytes long.
  auto card = std::make_shared<simcard::Card>("long-atr", atr);
  card->mf().addTransparent(0x2F02, simcard::fromHex("5A 0A 92 76 00 01 23 45 67 89 01 2F"));
  card->mf().addPin(0x00, Bytes(simcard::kUserPin, simcard::kUserPin + 6));
  card->mf().addPin(0x01, Bytes(simcard::kPuk, simcard::kPuk + 8));
  return card;
}

// Right alignment for each length: 13 bytes get 11 zero bytes ahead, 23 bytes get one, and 30
// bytes are cut to their first 24 with none.
const AtrCase kAtrCases[] = {
    {"13-byte ATR of the signature card",
     [] { return std::shared_ptr<simcard::Card>(simcard::makeCard("signature13")); }},
    {"23-byte ATR of the Morvel card", [] { return std::shared_ptr<simcard::Card>(simcard::makeCard("morvel")); }},
    {"30-byte ATR keeps its first 24 bytes", [] { return cardWithAtr(longAtr()); }},
};

class CardInfoAtr : public CardInfoTest, public ::testing::WithParamInterface<AtrCase> {};

TEST_P(CardInfoAtr, LiesRightAligned) {
  // The parameter's card replaces the fixture's and is inserted before start, so the record is
  // read from it.
  card = GetParam().card();
  ASSERT_TRUE(simpcsc::insertCard(kReader, card));
  start("");
  CK_CARD_INFO info = cardInfo();
  const Bytes& atr = card->atr();
  // n caps the copied length at the field width; the expected record is 24 - n zero bytes followed
  // by the first n ATR bytes.
  const std::size_t n = std::min(atr.size(), kAtrField);
  Bytes expected(kAtrField - n, 0x00);
  expected.insert(expected.end(), atr.begin(), atr.begin() + n);
  // Both sides go through toHex so a failure prints readable bytes.
  EXPECT_EQ(simcard::toHex(Bytes(info.atr, info.atr + kAtrField)), simcard::toHex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cards, CardInfoAtr, ::testing::ValuesIn(kAtrCases), casename::FromWhat());

// ---- PIN states, capabilities and the encryption-key application ----

struct PinStateCase {
  const char* what;
  const char* profile;
  std::function<void(simcard::Card&)> adjust;
  // Expected record bytes: userPinInitialized, then userPinState and soPinState, which carry the
  // tries left.
  std::uint8_t userPinInitialized, userPinState, soPinState;
};
void PrintTo(const PinStateCase& c, std::ostream* os) { *os << c.what; }

std::function<void(simcard::Card&)> triesLeft(unsigned char ref, unsigned char left) {
  // Captures ref and left by value; the adjustment runs on the card before the session starts and
  // sets that PIN's retry counter directly.
  return [=](simcard::Card& card) { card.mf().pin(ref)->triesLeft = left; };
}

// Tries left pass straight into the states, 3, 2, 1 or 0; the transport profile yields an
// uninitialised user PIN with state 0 while the SO PIN keeps 3.
const PinStateCase kPinStateCases[] = {
    {"both PINs with three tries", "morvel", {}, 1, 3, 3},
    {"user PIN with two tries", "morvel", triesLeft(0x00, 2), 1, 2, 3},
    {"user PIN with one try and the SO PIN in order", "morvel", triesLeft(0x00, 1), 1, 1, 3},
    {"user PIN blocked", "morvel", triesLeft(0x00, 0), 1, 0, 3},
    {"user PIN to be changed first", "morvel-transport", {}, 0, 0, 3},
    {"SO PIN with two tries", "morvel", triesLeft(0x01, 2), 1, 3, 2},
    {"SO PIN with one try", "morvel", triesLeft(0x01, 1), 1, 3, 1},
    {"SO PIN blocked", "morvel", triesLeft(0x01, 0), 1, 3, 0},
    // The security card's user PIN is 01, its PUK 02.
    {"security card user PIN with one try", "security", triesLeft(0x01, 1), 1, 1, 3},
    {"security card PUK with one try", "security", triesLeft(0x02, 1), 1, 3, 1},
};

class CardInfoPins : public CardInfoTest, public ::testing::WithParamInterface<PinStateCase> {};

TEST_P(CardInfoPins, FollowTheRetryCounters) {
  const PinStateCase& c = GetParam();
  start(c.profile, c.adjust);
  CK_CARD_INFO info = cardInfo();
  EXPECT_EQ(info.userPinInitialized, c.userPinInitialized);
  EXPECT_EQ(info.userPinState, c.userPinState);
  EXPECT_EQ(info.soPinState, c.soPinState);
}

INSTANTIATE_TEST_SUITE_P(States, CardInfoPins, ::testing::ValuesIn(kPinStateCases), casename::FromWhat());

struct ApplicationCase {
  const char* what;
  const char* profile;
  std::uint8_t encryptionKeyApp;
};
void PrintTo(const ApplicationCase& c, std::ostream* os) { *os << c.what; }

class CardInfoApplications : public CardInfoTest, public ::testing::WithParamInterface<ApplicationCase> {};

TEST_P(CardInfoApplications, CapabilitiesAreTheVendorObjectsValue) {
  const ApplicationCase& c = GetParam();
  start(c.profile);
  CK_SESSION_HANDLE h = open();
  // The card must carry exactly one vendor-defined object; its CKA_VALUE read as a CK_ULONG is
  // what the record's capabilities must equal.
  std::vector<CK_OBJECT_HANDLE> vendor = findClass(h, CKO_VENDOR_DEFINED);
  ASSERT_EQ(vendor.size(), 1u);
  std::optional<CK_ULONG> capabilities = scalar<CK_ULONG>(h, vendor[0], CKA_VALUE);
  ASSERT_TRUE(capabilities);
  // cardInfo opens a second session, so the two reads come through different sessions of the same
  // token.
  CK_CARD_INFO info = cardInfo();
  EXPECT_EQ(info.capabilities, *capabilities);
  EXPECT_EQ(info.encryptionKeyApp, c.encryptionKeyApp);
}

// Only the profile with encryption keys expects encryptionKeyApp to be 1.
INSTANTIATE_TEST_SUITE_P(Cards, CardInfoApplications,
                         ::testing::Values(ApplicationCase{"Morvel card without encryption keys", "morvel", 0},
                                           ApplicationCase{"Morvel card with encryption keys", "morvel-full", 1},
                                           ApplicationCase{"contactless card", "contactless", 0},
                                           ApplicationCase{"signature card", "signature", 0}),
                         casename::FromWhat());

// ---- failures ----

TEST_F(CardInfoTest, AnUnknownSessionLeavesTheRecordUntouched) {
  start("morvel");
  // Two records preset with the same byte; memcmp then shows whether the failing call wrote any
  // byte.
  CK_CARD_INFO info, untouched;
  std::memset(&info, 0xA5, sizeof info);
  std::memset(&untouched, 0xA5, sizeof untouched);
  // A handle never opened is refused before anything is written.
  EXPECT_EQ(C_GetCardInfo(0x10000099, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
  // A null record on a valid session is refused with CKR_ATTRIBUTE_VALUE_INVALID.
  EXPECT_EQ(C_GetCardInfo(open(), nullptr), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(CardInfoTest, ACardTakenOutLeavesTheRecordUntouched) {
  start("morvel");
  CK_SESSION_HANDLE h = open();
  // The session is opened while the card is present, so the call meets the missing card rather
  // than an unknown handle.
  ASSERT_TRUE(simpcsc::removeCard(kReader));
  CK_CARD_INFO info, untouched;
  std::memset(&info, 0xA5, sizeof info);
  std::memset(&untouched, 0xA5, sizeof untouched);
  // Only a failure is required, not a particular code.
  EXPECT_NE(C_GetCardInfo(h, &info), CKR_OK);
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
}

}  // namespace
}  // namespace tokentest
