// Token and slot information per card, the PIN state the token flags report, and the
// mechanisms a token offers.
#include <algorithm>
#include <map>

#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

// Token flags that every recognised token in these tables reports, whatever its PIN state; the PIN
// tests require all three to stay set even when a PIN is locked.
constexpr CK_FLAGS kFixedTokenFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
// The slot flags with no token in the reader; a present card, recognised or not, adds only
// CKF_TOKEN_PRESENT to them.
constexpr CK_FLAGS kSlotWithoutToken = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;

// ---- token information per profile ----

struct TokenCase {
  // The case name; PrintTo prints it in place of the raw bytes of the case.
  const char* what;
  const char* profile;
  const char* cardNumber;  // the label
  const char* model;
  // Worked example: the card number 9276000123456789012 taken from its sixth character gives the
  // serial 00123456789012.
  const char* serial;  // the card number from its sixth character
  // The complete token flags; the test compares them for equality, so any extra or missing bit
  // fails the case.
  CK_FLAGS flags;
};
// gtest calls this overload to show a parameter in its messages, so a failing case is reported by
// its description.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.what; }

// The morvel, morvel-full and contactless cases expect the same fields. The transport case differs
// only in reporting CKF_USER_PIN_TO_BE_CHANGED instead of CKF_USER_PIN_INITIALIZED.
const TokenCase kTokenCases[] = {
    {"Morvel card", "morvel", "9276000123456789012", "VELA 3.0 Morvel", "00123456789012",
     kFixedTokenFlags | CKF_USER_PIN_INITIALIZED},
    {"Morvel card without LIST FILES", "morvel-full", "9276000123456789012", "VELA 3.0 Morvel", "00123456789012",
     kFixedTokenFlags | CKF_USER_PIN_INITIALIZED},
    {"contactless Morvel card", "contactless", "9276000123456789012", "VELA 3.0 Morvel", "00123456789012",
     kFixedTokenFlags | CKF_USER_PIN_INITIALIZED},
    {"Morvel card with the transport PIN", "morvel-transport", "9276000123456789012", "VELA 3.0 Morvel",
     "00123456789012", kFixedTokenFlags | CKF_USER_PIN_TO_BE_CHANGED},
    {"signature card", "signature", "9276000123456789012", "VELA ECC Card", "00123456789012",
     kFixedTokenFlags | CKF_USER_PIN_INITIALIZED},
    {"signature card with the short ATR", "signature13", "9276000123456789012", "VELA ECC Card", "00123456789012",
     kFixedTokenFlags | CKF_USER_PIN_INITIALIZED},
    // The model field holds 16 characters.
    {"security card", "security", "9276000234567890123", "VELA Security Ca", "00234567890123",
     kFixedTokenFlags | CKF_USER_PIN_INITIALIZED},
};

// One instance of the test for each entry of kTokenCases, with the case from GetParam.
class TokenInformation : public TokenTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenInformation, ComesFromTheCard) {
  const TokenCase& c = GetParam();
  start(c.profile);
  // Exactly one slot with a token, kSlot, must be listed before its token information means
  // anything; the assertion stops the test otherwise.
  ASSERT_EQ(presentSlots(), std::vector<CK_SLOT_ID>{kSlot});

  CK_TOKEN_INFO info = tokenInfo();
  // The fixed-width fields are blank-padded, and text() strips the padding before comparing; the
  // label is the card number.
  EXPECT_EQ(text(info.label, sizeof info.label), c.cardNumber);
  EXPECT_EQ(text(info.manufacturerID, sizeof info.manufacturerID), "Brannicke Card Works Limited");
  EXPECT_EQ(text(info.model, sizeof info.model), c.model);
  EXPECT_EQ(text(info.serialNumber, sizeof info.serialNumber), c.serial);
  // The flags are printed in hex on failure, so a wrong bit can be read off directly.
  EXPECT_EQ(info.flags, c.flags) << std::hex << info.flags;
  // No session has been opened yet, so both session counts must be zero.
  EXPECT_EQ(info.ulSessionCount, 0u);
  EXPECT_EQ(info.ulRwSessionCount, 0u);
  // The PIN length range is 6 to 24; the login tests rely on 5 and 25 characters being refused
  // before the card is asked.
  EXPECT_EQ(info.ulMaxPinLen, 24u);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  // Both totals must equal the total space configured in the simulated card, and the free public
  // memory must lie strictly between zero and that total.
  EXPECT_EQ(info.ulTotalPublicMemory, card->options().totalSpace);
  EXPECT_EQ(info.ulTotalPrivateMemory, card->options().totalSpace);
  EXPECT_GT(info.ulFreePublicMemory, 0u);
  EXPECT_LT(info.ulFreePublicMemory, info.ulTotalPublicMemory);

  CK_SLOT_INFO slot{};
  ASSERT_EQ(C_GetSlotInfo(kSlot, &slot), CKR_OK);
  // The slot description is the reader's name with its blank padding removed.
  EXPECT_EQ(text(slot.slotDescription, sizeof slot.slotDescription), kReader);
  EXPECT_EQ(slot.flags, kSlotWithoutToken | CKF_TOKEN_PRESENT);
  // Only these two version fields are compared between token and slot.
  EXPECT_EQ(info.hardwareVersion.major, slot.hardwareVersion.major);
  EXPECT_EQ(info.firmwareVersion.minor, slot.firmwareVersion.minor);
}

INSTANTIATE_TEST_SUITE_P(Profiles, TokenInformation, ::testing::ValuesIn(kTokenCases), casename::FromWhat());

TEST_F(TokenTest, AnEmptyReaderHasNoToken) {
  // An empty profile inserts no card, but the module is still initialised over the empty reader.
  start("");
  EXPECT_TRUE(presentSlots().empty());
  CK_SLOT_INFO slot{};
  // The slot exists for the reader even without a card, so C_GetSlotInfo succeeds; only the token
  // calls report the missing token.
  ASSERT_EQ(C_GetSlotInfo(kSlot, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, kSlotWithoutToken);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(kSlot, kReadOnly, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(TokenTest, AForeignCardIsPresentButNotRecognised) {
  // The foreign profile gives a card that the slot list counts as present, while every token-level
  // call answers CKR_TOKEN_NOT_RECOGNIZED.
  start("foreign");
  EXPECT_EQ(presentSlots(), std::vector<CK_SLOT_ID>{kSlot});
  CK_SLOT_INFO slot{};
  ASSERT_EQ(C_GetSlotInfo(kSlot, &slot), CKR_OK);
  EXPECT_EQ(slot.flags, kSlotWithoutToken | CKF_TOKEN_PRESENT) << "the slot information agrees with the slot list";
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_TOKEN_NOT_RECOGNIZED);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(kSlot, kReadOnly, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
  CK_ULONG count = 0;
  // Even the size query, with a null list, is refused for an unrecognised token.
  EXPECT_EQ(C_GetMechanismList(kSlot, nullptr, &count), CKR_TOKEN_NOT_RECOGNIZED);
}

// ---- PIN state in the token flags, asked of the card on every call ----

constexpr CK_FLAGS kPinBits = CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                              CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_COUNT_LOW |
                              CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;
// The user and SO PIN references that tries() adjusts on the morvel profile.
constexpr unsigned char kUserPinRef = 0x00, kSoPinRef = 0x01;

struct PinCase {
  const char* what;
  const char* profile;
  std::function<void(simcard::Card&)> card;  // PIN states set before the card goes in
  bool userLogin;                            // the user logs in first
  std::vector<unsigned short> forced;        // status words the card answers the queries with
  CK_FLAGS pinFlags;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.what; }

// The result sets the PIN's maximum and remaining tries before the card goes in. Example:
// tries(kUserPinRef, 2) leaves two of three tries, which the table expects to show as
// CKF_USER_PIN_COUNT_LOW.
std::function<void(simcard::Card&)> tries(unsigned char ref, unsigned char left, unsigned char max = 3) {
  return [=](simcard::Card& card) {
    card.mf().pin(ref)->maxTries = max;
    card.mf().pin(ref)->triesLeft = left;
  };
}

// A blocked PIN reports LOCKED together with TO_BE_CHANGED. An SO PIN in transport state reports
// LOCKED alone, and a user PIN in transport state reports TO_BE_CHANGED without INITIALIZED. An
// answer the module does not know drops INITIALIZED and locks both PINs.
const PinCase kPinCases[] = {
    {"three tries left is an initialised PIN without warnings", "morvel", {}, false, {}, CKF_USER_PIN_INITIALIZED},
    {"five tries left is no lock",
     "morvel",
     [](simcard::Card& card) {
       // Both PINs are set to their maximum of five tries, five left, and the expected flags carry
       // no try warning.
       tries(kUserPinRef, 5, 5)(card);
       tries(kSoPinRef, 5, 5)(card);
     },
     false,
     {},
     CKF_USER_PIN_INITIALIZED},
    {"a verified user PIN is no lock", "morvel", {}, true, {}, CKF_USER_PIN_INITIALIZED},
    {"user PIN with two tries left",
     "morvel",
     tries(kUserPinRef, 2),
     false,
     {},
     CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW},
    {"user PIN with its final try",
     "morvel",
     tries(kUserPinRef, 1),
     false,
     {},
     CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_FINAL_TRY},
    {"user PIN blocked",
     "morvel",
     tries(kUserPinRef, 0),
     false,
     {},
     CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED},
    {"user PIN in transport state", "morvel-transport", {}, false, {}, CKF_USER_PIN_TO_BE_CHANGED},
    {"SO PIN with two tries left",
     "morvel",
     tries(kSoPinRef, 2),
     false,
     {},
     CKF_USER_PIN_INITIALIZED | CKF_SO_PIN_COUNT_LOW},
    {"SO PIN with its final try",
     "morvel",
     tries(kSoPinRef, 1),
     false,
     {},
     CKF_USER_PIN_INITIALIZED | CKF_SO_PIN_FINAL_TRY},
    {"SO PIN blocked",
     "morvel",
     tries(kSoPinRef, 0),
     false,
     {},
     CKF_USER_PIN_INITIALIZED | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED},
    {"SO PIN in transport state is locked",
     "morvel",
     [](simcard::Card& card) { card.mf().pin(kSoPinRef)->transport = true; },
     false,
     {},
     CKF_USER_PIN_INITIALIZED | CKF_SO_PIN_LOCKED},
    {"no tries left answered 63C0",
     "morvel",
     {},
     false,
     {0x63C0, 0x63C0},
     CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_LOCKED |
         CKF_SO_PIN_TO_BE_CHANGED},
    {"an unknown answer is a lock", "morvel", {}, false, {0x6A88, 0x6A88}, CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED},
};

class PinStatusFlags : public TokenTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinStatusFlags, FollowTheCardsAnswer) {
  const PinCase& c = GetParam();
  // The case's adjuster sets the PIN states on the fresh card before the module sees it.
  start(c.profile, c.card);
  CK_SESSION_HANDLE h = open();
  // Logging in first shows that a verified user PIN still reports no try warnings.
  if (c.userLogin) {
    ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  }
  for (unsigned short sw : c.forced) card->injectFault(simcard::Fault::forceStatus(sw).onIns(0x20));
  CK_TOKEN_INFO info = tokenInfo();
  // Only the PIN bits are compared, the fixed flags separately.
  EXPECT_EQ(info.flags & kPinBits, c.pinFlags) << std::hex << info.flags;
  EXPECT_EQ(info.flags & kFixedTokenFlags, kFixedTokenFlags);
  EXPECT_EQ(card->pendingFaults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, PinStatusFlags, ::testing::ValuesIn(kPinCases), casename::FromWhat());

// ---- mechanisms ----

struct MechanismCase {
  const char* what;
  const char* profile;
  std::map<CK_MECHANISM_TYPE, CK_FLAGS> mechanisms;  // what C_GetMechanismInfo reports
  // The key sizes expected for every mechanism of the case, the digests included.
  CK_ULONG minKeySize, maxKeySize;
};
void PrintTo(const MechanismCase& c, std::ostream* os) { *os << c.what; }

// The flags of raw CKM_RSA_PKCS, the only RSA mechanism here offering encryption and decryption.
constexpr CK_FLAGS kRsaFull = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kHwSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kEc =
    CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

// A std::map keeps its keys in ascending order. Iterating it therefore yields the sorted mechanism
// list that the test compares against the card's sorted list.
const std::map<CK_MECHANISM_TYPE, CK_FLAGS> kRsaMechanisms = {
    {CKM_SHA_1, CKF_DIGEST},
    {CKM_SHA256, CKF_DIGEST},
    {CKM_SHA384, CKF_DIGEST},
    {CKM_SHA512, CKF_DIGEST},
    {CKM_RIPEMD160, CKF_DIGEST},
    {CKM_RSA_PKCS, kRsaFull},
    {CKM_RSA_9796, CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER},
    {CKM_SHA1_RSA_PKCS, kHwSignVerify},
    {CKM_SHA256_RSA_PKCS, kHwSignVerify},
    {CKM_SHA384_RSA_PKCS, kHwSignVerify},
    {CKM_SHA512_RSA_PKCS, kHwSignVerify},
    {CKM_SHA1_RSA_PKCS_PSS, kHwSignVerify},
    {CKM_SHA256_RSA_PKCS_PSS, kHwSignVerify},
    {CKM_SHA384_RSA_PKCS_PSS, kHwSignVerify},
    {CKM_SHA512_RSA_PKCS_PSS, kHwSignVerify},
    {CKM_RIPEMD160_RSA_PKCS, kHwSignVerify},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
};

// Each mechanism of a case, digests included, is expected to report the same minimum and maximum
// key size.
const MechanismCase kMechanismCases[] = {
    {"RSA card with two applications", "morvel", kRsaMechanisms, 1024, 2048},
    {"RSA card with four applications", "morvel-full", kRsaMechanisms, 1024, 2048},
    {"ECC card",
     "signature",
     {{CKM_SHA_1, CKF_DIGEST},
      {CKM_SHA256, CKF_DIGEST},
      {CKM_SHA384, CKF_DIGEST},
      {CKM_SHA512, CKF_DIGEST},
      {CKM_RIPEMD160, CKF_DIGEST},
      {CKM_ECDSA, kEc},
      {CKM_ECDSA_SHA1, kEc},
      {CKM_ECDH1_DERIVE, kEc}},
     201,
     201},
};

class Mechanisms : public TokenTest, public ::testing::WithParamInterface<MechanismCase> {};

TEST_P(Mechanisms, EachListedOnceWithItsInformation) {
  const MechanismCase& c = GetParam();
  start(c.profile);
  CK_ULONG count = 0;
  // A null list asks only for the count; the second call fills a vector of that size.
  ASSERT_EQ(C_GetMechanismList(kSlot, nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> listed(count);
  ASSERT_EQ(C_GetMechanismList(kSlot, listed.data(), &count), CKR_OK);
  // The count must not change between the two calls.
  ASSERT_EQ(count, listed.size());

  // Sorting a copy lets adjacent_find detect a mechanism listed twice.
  std::vector<CK_MECHANISM_TYPE> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a mechanism listed twice";
  std::vector<CK_MECHANISM_TYPE> expected;
  for (const auto& m : c.mechanisms) expected.push_back(m.first);
  // Against the sorted keys of the case, this fails on any mechanism missing or extra.
  EXPECT_EQ(sorted, expected);

  for (const auto& m : c.mechanisms) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(kSlot, m.first, &info), CKR_OK) << std::hex << m.first;
    EXPECT_EQ(info.flags, m.second) << std::hex << "mechanism " << m.first << " flags " << info.flags;
    EXPECT_EQ(info.ulMinKeySize, c.minKeySize) << std::hex << m.first;
    EXPECT_EQ(info.ulMaxKeySize, c.maxKeySize) << std::hex << m.first;
  }
  CK_MECHANISM_INFO info{};
  // A mechanism the token does not offer is refused, not reported with empty information.
  EXPECT_EQ(C_GetMechanismInfo(kSlot, CKM_AES_ECB, &info), CKR_MECHANISM_INVALID);

  // One entry short: the first ones are filled and the full count comes back.
  std::vector<CK_MECHANISM_TYPE> shorter(listed.size() - 1, 0);
  // One entry less than the full list: the call must fill all of it, return CKR_BUFFER_TOO_SMALL
  // and set room to the full count.
  CK_ULONG room = shorter.size();
  EXPECT_EQ(C_GetMechanismList(kSlot, shorter.data(), &room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, listed.size());
  // The entries written must be the first ones of the full list, in the same order.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), listed.begin()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, Mechanisms, ::testing::ValuesIn(kMechanismCases), casename::FromWhat());

}  // namespace
}  // namespace tokentest
