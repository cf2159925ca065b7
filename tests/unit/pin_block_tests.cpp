// ISO 9564 format-2 PIN blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each expected block is the control nibble 2, the PIN length as one nibble, the digits as
// nibbles, then F filler; "12345" gives 25 12 34 5F FF FF FF FF.
TEST(PinBlock, Format2) {
  struct Case {
    const char* pin;
    Bytes block;
  } cases[] = {
      {"12345", {0x25, 0x12, 0x34, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"1", {0x21, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"123456789", {0x29, 0x12, 0x34, 0x56, 0x78, 0x9F, 0xFF, 0xFF}},
      {"000000", {0x26, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    unsigned char block[8];
    ASSERT_TRUE(SmartCard_ISO::formISO9564Block(reinterpret_cast<const unsigned char*>(c.pin), std::strlen(c.pin),
                                                block));
    EXPECT_EQ(Bytes(block, block + 8), c.block) << c.pin;
  }
  // The cases show nine digits pass while ten are refused; a null PIN and a length of zero are
  // refused too, and the block is not checked then.
  unsigned char block[8];
  EXPECT_FALSE(SmartCard_ISO::formISO9564Block(reinterpret_cast<const unsigned char*>("1234567890"), 10, block));
  EXPECT_FALSE(SmartCard_ISO::formISO9564Block(nullptr, 4, block));
  EXPECT_FALSE(SmartCard_ISO::formISO9564Block(reinterpret_cast<const unsigned char*>("1"), 0, block));
}

// 6983 and 6985 give one flag each; 63Cx with x tries left keeps the base 0x408 for three or none
// counted, and adds a different flag for two, one and zero tries, while 9000 and any other word
// give no flags.
TEST(PinStatus, FlagsFromStatusWord) {
  struct Case {
    unsigned short sw;
    unsigned long flags;
  } cases[] = {
      {0x6983, CKF_USER_PIN_LOCKED},
      {0x6985, CKF_USER_PIN_TO_BE_CHANGED},
      {0x63C3, 0x408},
      {0x63C2, 0x10408},
      {0x63C1, 0x20408},
      {0x63C0, 0x40408},
      {0x6300, 0x408},
      {0x9000, 0},
      {0x6A88, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SmartCard_ISO::flagsFromPinStatus(c.sw), c.flags) << std::hex << c.sw;
}

}  // namespace
