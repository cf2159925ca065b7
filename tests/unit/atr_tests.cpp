// Card kinds by their answer to reset.
#include <gtest/gtest.h>

#include <vector>

#include "Smartcards/SmartCard_ISO.h"

namespace {

using Bytes = std::vector<unsigned char>;

// TS T0(K=15) TA1 TD1 TD2(T=1) TA3, then 15 historical bytes, then TCK when asked.
Bytes contacted(unsigned char h5, unsigned char h9, bool withTck) {
  // The result is 21 bytes, or 22 with the check byte; h5 and h9 are the historical bytes the
  // tests vary.
  Bytes atr{0x3B, 0xDF, 0x18, 0x00, 0x81, 0x31};
  Bytes hist{0x00, 0x64, 0x05, 0x5D, 0x03, h5, 0x31, 0xC0, 0x73, h9, 0x01, 0x80, 0x00, 0x90, 0x00};
  atr.insert(atr.end(), hist.begin(), hist.end());
  if (withTck) atr.push_back(0x5A);
  return atr;
}

struct Kinds {
  // The flags follow the order of the predicates in classify, so one Kinds literal states all five
  // expected results.
  bool contacted, security, signature, contactless, vela3;
};

Kinds classify(const Bytes& atr) {
  const unsigned char* a = atr.data();
  unsigned long n = atr.size();
  return {SmartCard_ISO::isContactedVELA3ATR(a, n), SmartCard_ISO::isSecurityCardATR(a, n),
          SmartCard_ISO::isSignatureCardATR(a, n), SmartCard_ISO::isContactlessVELA3ATR(a, n),
          SmartCard_ISO::isVELA3ATR(a, n)};
}

void expectKinds(const Bytes& atr, Kinds want) {
  Kinds got = classify(atr);
  EXPECT_EQ(got.contacted, want.contacted);
  EXPECT_EQ(got.security, want.security);
  EXPECT_EQ(got.signature, want.signature);
  EXPECT_EQ(got.contactless, want.contactless);
  EXPECT_EQ(got.vela3, want.vela3);
}

TEST(Atr, ContactedKinds) {
  for (bool tck : {true, false}) {
    SCOPED_TRACE(tck ? "with TCK" : "without TCK");
    // Each layout is judged both with and without the final check byte, and the h9 value 0x37
    // fails every predicate.
    expectKinds(contacted(0x04, 0xB7, tck), {true, true, false, false, true});   // security card
    expectKinds(contacted(0x04, 0xF7, tck), {true, false, true, false, true});   // signature card
    expectKinds(contacted(0x05, 0xF7, tck), {true, false, false, false, true});  // h5 decides the signature card
    expectKinds(contacted(0x04, 0x37, tck), {false, false, false, false, false});
  }
}

TEST(Atr, LengthLimits) {
  Bytes atr = contacted(0x04, 0xB7, true);
  // This keeps the last 16 bytes and rewrites T0 so it still claims 15 historical bytes, which is
  // more than the slice can hold.
  Bytes shortAtr(atr.end() - 16, atr.end());
  shortAtr[1] = 0xDF;
  EXPECT_FALSE(SmartCard_ISO::isContactedVELA3ATR(shortAtr.data(), shortAtr.size()));
  Bytes longAtr = atr;
  while (longAtr.size() < 34) longAtr.insert(longAtr.begin() + 2, 0x00);
  EXPECT_FALSE(SmartCard_ISO::isContactedVELA3ATR(longAtr.data(), longAtr.size()));
  // A null pointer with a nonzero length must be refused, not read.
  EXPECT_FALSE(SmartCard_ISO::isVELA3ATR(nullptr, 20));
}

TEST(Atr, SignaturePatternAndContactless) {
  Bytes pattern(SmartCard_ISO::pucSigCardATR, SmartCard_ISO::pucSigCardATR + 13);
  // Only the first 13 bytes of the stored pattern are used, and they count as signature,
  // contactless and VELA3 but not as contacted.
  expectKinds(pattern, {false, false, true, true, true});
  Bytes shifted{0x3B, 0x88, 0x80, 0x01, 0xEE, 0x30, 0x4C, 0x47, 0x12, 0x77, 0x83, 0xD5, 0x00};
  expectKinds(shifted, {false, false, true, true, true});
  Bytes broken = pattern;
  // Changing byte 6 is enough to break the signature match.
  broken[6] = 0x00;
  EXPECT_FALSE(SmartCard_ISO::isSignatureCardATR(broken.data(), broken.size()));

  // Contactless: 00 64 xx xx 03 xx 00 90 00 as historical bytes, any K.
  Bytes contactless{0x3B, 0x89, 0x80, 0x01, 0x00, 0x64, 0x04, 0x44, 0x03, 0x01, 0x00, 0x90, 0x00, 0x77};
  expectKinds(contactless, {false, false, false, true, true});
  // A K larger than the ATR never reads outside it.
  Bytes lying{0x3B, 0x8F, 0x80, 0x01, 0x00, 0x64, 0x04, 0x44, 0x03, 0x01, 0x00};
  expectKinds(lying, {false, false, false, false, false});
}

}  // namespace
