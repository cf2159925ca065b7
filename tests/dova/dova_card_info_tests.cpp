// C_GetCardInfo in the Dova flavour: the record names the Dova library; the card's fields are
// filled as in the Morvel flavour.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pkcs11_vl3x/cardInfo.h"
#include "tests/card/token_fixture.h"

extern "C" CK_RV C_GetCardInfo(CK_SESSION_HANDLE hSession, CK_CARD_INFO* pInfo);

namespace {

using namespace tokentest;

std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

TEST_F(TokenTest, DovaCardInformationNamesTheDovaLibrary) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  CK_CARD_INFO info;
  // A non-zero fill means a field the call leaves unwritten shows up as 0xA5 bytes instead of
  // passing by chance as zeros.
  std::memset(&info, 0xA5, sizeof info);
  ASSERT_EQ(C_GetCardInfo(h, &info), CKR_OK);
  EXPECT_EQ(std::string(info.libraryName, 32), padded("p11vela3dova.dll", 32));
  EXPECT_EQ(std::string(info.description, 64), padded("VELA 3.0 PKCS#11 Dova 1.8.0.0", 64));
  EXPECT_EQ(std::string(info.version, 32), padded("1.8.0.0", 32));

  // The ATR sits at the end of the field with zeros before it: a 20-byte ATR in an n-byte field
  // gives n−20 zeros, then the ATR.
  const Bytes& atr = card->atr();
  ASSERT_LE(atr.size(), sizeof info.atr);
  Bytes expected(sizeof info.atr - atr.size(), 0x00);
  expected.insert(expected.end(), atr.begin(), atr.end());
  EXPECT_EQ(Bytes(info.atr, info.atr + sizeof info.atr), expected);

  std::vector<CK_OBJECT_HANDLE> vendor = findClass(h, CKO_VENDOR_DEFINED);
  ASSERT_EQ(vendor.size(), 1u);
  // The capabilities must equal the CKA_VALUE of the token's single vendor object.
  EXPECT_EQ(scalar<CK_ULONG>(h, vendor[0], CKA_VALUE), info.capabilities);
  EXPECT_EQ(info.encryptionKeyApp, 0);
}

}  // namespace
