// The card object over a real pcscd and vpcd with the simulated card (run in the pcscd
// harness): SELECT by AID, EF.DIR, card number, a chained read and the ATR as PC/SC
// reports it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string reader() {
  const char* r = std::getenv("VELA_SIM_READER");
  return r != nullptr ? r : "Virtual PCD 00 00";
}

TEST(CardOverPcscd, ReadsTheCard) {
  std::string name = reader();
  SmartCard_ISO card(name.c_str());
  ASSERT_TRUE(card.bConnected());
  EXPECT_EQ(card.terminal().activeProtocol(), static_cast<unsigned long>(SCARD_PROTOCOL_T1));

  const unsigned char aid[] = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x01, 0x02};
  EXPECT_EQ(card.SelectApplicationAID(aid, sizeof aid, FCI), 0);
  EXPECT_EQ(card.sw, 0x9000);

  unsigned char dir[11 * 48];
  unsigned long n = card.getApplications(dir, sizeof dir);
  ASSERT_GE(n, 48u);
  EXPECT_NE(std::search(dir, dir + n, aid, aid + sizeof aid), dir + n);

  unsigned char* number = nullptr;
  unsigned long len = 0;
  ASSERT_EQ(card.getCardNumberAsString(&number, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(number), len), "9276000123456789012");
  delete[] number;

  const char* chained = std::getenv("VELA_CHAINED_FILE");  // "FID:SIZE" of a large file in the Morvel DF
  if (chained != nullptr) {
    unsigned fid = 0, size = 0;
    ASSERT_EQ(std::sscanf(chained, "%x:%u", &fid, &size), 2);
    ASSERT_EQ(card.SelectApplicationAID(aid, sizeof aid, NONE), 0);
    ASSERT_EQ(card.Select(static_cast<unsigned short>(fid)), 0);
    ASSERT_EQ(card.ReadBinary(0), 0);
    EXPECT_EQ(card.responseLength, size);
  }
}

TEST(CardOverPcscd, AtrAsPcscReportsIt) {
  std::string name = reader();
  SmartCard_ISO card(name.c_str());
  unsigned char* atr = nullptr;
  unsigned long len = 0;
  ASSERT_EQ(card.getATR(&atr, &len), 0);
  Bytes bytes(atr, atr + len);
  delete[] atr;
  ASSERT_GE(len, 2u);
  EXPECT_EQ(bytes[0], 0x3B);
  // The kind the profile stands for, as the harness names it.
  std::string kind = std::getenv("VELA_EXPECT_KIND") != nullptr ? std::getenv("VELA_EXPECT_KIND") : "contacted";
  bool contacted = SmartCard_ISO::isContactedVELA3ATR(bytes.data(), len);
  bool security = SmartCard_ISO::isSecurityCardATR(bytes.data(), len);
  bool signature = SmartCard_ISO::isSignatureCardATR(bytes.data(), len);
  bool contactless = SmartCard_ISO::isContactlessVELA3ATR(bytes.data(), len);
  bool expected = kind == "contacted"     ? contacted && !security && !signature
                  : kind == "security"    ? security
                  : kind == "signature"   ? signature
                  : kind == "contactless" ? contactless && !contacted
                                          : !SmartCard_ISO::isVELA3ATR(bytes.data(), len);
  EXPECT_TRUE(expected) << kind;
  EXPECT_EQ(card.isSignatureCardATR(), signature);
  EXPECT_EQ(card.isSecurityCardATR(), security);
}

}  // namespace
