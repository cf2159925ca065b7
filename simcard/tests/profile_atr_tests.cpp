// Each profile's ATR as the module's own recognition sees it.
#include <gtest/gtest.h>

#include <algorithm>

#include "Smartcards/SmartCard_ISO.h"
#include "simcard/core/profiles.h"
#include "tests/common/case_name.h"

using namespace simcard;

namespace {

// One row per profile: each flag is the answer the SmartCard_ISO recogniser in the same order must
// give for that profile's ATR, so a profile can be of several kinds at once.
struct Kind {
  const char* profile;
  bool vela3, contacted, security, signature, contactless;
};

// gtest calls this to print a failing parameter, so a failure names the profile instead of dumping
// the struct's bytes.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.profile; }

class ProfileAtr : public ::testing::TestWithParam<Kind> {};

// Builds the card and feeds its own ATR to the five recognisers, comparing each answer with the
// flag from the profile's row in kKinds.
TEST_P(ProfileAtr, IsRecognisedAsItsKind) {
  auto card = makeCard(GetParam().profile);
  ASSERT_TRUE(card);
  const Bytes& a = card->atr();
  EXPECT_EQ(SmartCard_ISO::isVELA3ATR(a.data(), a.size()), GetParam().vela3);
  EXPECT_EQ(SmartCard_ISO::isContactedVELA3ATR(a.data(), a.size()), GetParam().contacted);
  EXPECT_EQ(SmartCard_ISO::isSecurityCardATR(a.data(), a.size()), GetParam().security);
  EXPECT_EQ(SmartCard_ISO::isSignatureCardATR(a.data(), a.size()), GetParam().signature);
  EXPECT_EQ(SmartCard_ISO::isContactlessVELA3ATR(a.data(), a.size()), GetParam().contactless);
}

// The 13-byte signature ATR is also taken for a contactless card: the module's pattern test
// answers both questions.
const Kind kKinds[] = {{"morvel", true, true, false, false, false},
                       {"morvel-full", true, true, false, false, false},
                       {"morvel-data", true, true, false, false, false},
                       {"morvel-transport", true, true, false, false, false},
                       {"security", true, true, true, false, false},
                       {"signature", true, true, false, true, false},
                       {"signature13", true, false, false, true, true},
                       {"signature-iso9564", true, true, false, true, false},
                       {"contactless", true, false, false, false, true},
                       {"dova", true, true, false, false, false},
                       {"dova-m", true, true, false, false, false},
                       {"dova-signature", true, true, false, true, false},
                       {"foreign", false, false, false, false, false}};

// Each row becomes a case named from its profile text, so a failure points at one profile.
INSTANTIATE_TEST_SUITE_P(All, ProfileAtr, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return casename::fromText(info.param.profile); });

// Keeps kKinds complete: a profile added to profiles() without a row here fails this test instead
// of silently going unchecked.
TEST(ProfileAtr, EveryProfileHasItsKindAbove) {
  for (const ProfileInfo& p : profiles())
    EXPECT_TRUE(std::any_of(std::begin(kKinds), std::end(kKinds), [&](const Kind& k) { return p.name == k.profile; }))
        << p.name;
}

// Every ATR offers T=1 in one of its TDi bytes and carries a correct check byte.
TEST(ProfileAtr, OffersT1WithCheckByte) {
  for (const ProfileInfo& p : profiles()) {
    const Bytes atr = makeCard(p.name)->atr();
    bool t1 = false;
    // i is the index of the last interface byte counted, starting at T0 at index 1; each Y byte's
    // bits 4 to 6 announce TAi, TBi and TCi, and bit 7 announces a following TDi.
    size_t i = 1;
    for (uint8_t y = atr[1]; ; ) {
      i += ((y >> 4) & 1) + ((y >> 5) & 1) + ((y >> 6) & 1);  // TAi, TBi, TCi
      if (!(y & 0x80)) break;
      ++i;
      ASSERT_LT(i, atr.size()) << p.name;
      y = atr[i];
      // Only TDi bytes name protocols in their low nibble; T0's low nibble is the historical byte
      // count, which is why the protocol is read only after stepping onto a TD byte.
      t1 = t1 || (y & 0x0F) == 1;
    }
    EXPECT_TRUE(t1) << p.name;
    size_t historical = atr[1] & 0x0F;
    // Example: T0 = 0x81 with TD1 = 0x01 gives i = 2 and one historical byte, so the ATR must be 2
    // + 1 + 1 + 1 = 5 bytes long: TS, T0, TD1, one historical byte, TCK.
    EXPECT_EQ(atr.size(), i + 1 + historical + 1) << p.name << ": TS..TDn, historical bytes, TCK";
    uint8_t x = 0;
    // XOR over T0 through TCK must come out zero; TS at index 0 is left out of the check.
    for (size_t k = 1; k < atr.size(); ++k) x ^= atr[k];
    EXPECT_EQ(x, 0) << p.name;
  }
}

}  // namespace
