// Command APDU forms and the log form of secret exchanges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Smartcards/terminal_pcsc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// CreateCAPDU replaces buffer and len with a new APDU that is freed here with delete[], while the
// data itself stays owned by the vector. With no data, the buffer passed in is null.
Bytes build(unsigned long dataLen, unsigned long le, bool withLe) {
  Bytes data(dataLen, 0xAA);
  unsigned char* buffer = dataLen > 0 ? data.data() : nullptr;
  unsigned long len = dataLen;
  EXPECT_TRUE(Terminal::CreateCAPDU(0x00, 0xB0, 0x01, 0x02, le, &buffer, len, withLe));
  Bytes apdu(buffer, buffer + len);
  delete[] buffer;
  return apdu;
}

// This prefixes the fixed CLA, INS, P1 and P2 that build uses.
Bytes header(const Bytes& tail) {
  Bytes b{0x00, 0xB0, 0x01, 0x02};
  for (unsigned char c : tail) b.push_back(c);
  return b;
}

TEST(CreateCAPDU, Forms) {
  EXPECT_EQ(build(0, 0, false), header({}));
  EXPECT_EQ(build(0, 0, true), header({0x00}));
  EXPECT_EQ(build(0, 255, true), header({0xFF}));
  // An Le of 256 no longer fits one byte, so the extended form 00 01 00 is used.
  EXPECT_EQ(build(0, 256, true), header({0x00, 0x01, 0x00}));
  EXPECT_EQ(build(0, 0xFFFF, true), header({0x00, 0xFF, 0xFF}));

  struct Case {
    unsigned long lc, le;
    bool withLe, extended;
  } cases[] = {
      {1, 0, false, false},   {128, 0, true, false},  {128, 128, true, false}, {129, 0, true, true},
      {10, 256, true, true},  {10, 129, false, true}, {65535, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lc) + "/" + std::to_string(c.le));
    Bytes apdu = build(c.lc, c.le, c.withLe);
    // The extended Lc is 00 followed by the length in two bytes, big-endian, e.g. 129 gives 00 00
    // 81.
    Bytes expected = c.extended ? header({0x00, static_cast<unsigned char>(c.lc >> 8), static_cast<unsigned char>(c.lc)})
                                : header({static_cast<unsigned char>(c.lc)});
    expected.insert(expected.end(), c.lc, 0xAA);
    if (c.withLe) expected.insert(expected.end(), c.extended ? 2 : 1, 0x00);  // Le is always zero with data
    EXPECT_EQ(apdu, expected);
  }
}

TEST(CreateCAPDU, RefusesDataBeyondExtendedLength) {
  Bytes data(65536, 0x11);
  unsigned char* buffer = data.data();
  unsigned long len = data.size();
  // This overload takes no Le, and 65536 bytes cannot be written in two length bytes.
  EXPECT_FALSE(Terminal::CreateCAPDU(0x00, 0xD6, 0, 0, &buffer, len));
  // After the refusal the caller's pointer and length are left as they were, so nothing is freed
  // or replaced.
  EXPECT_EQ(buffer, data.data());
  EXPECT_EQ(len, 65536u);
}

TEST(ApduLog, SecretDataBecomesItsLength) {
  const unsigned char verify[] = {0x00, 0x20, 0x00, 0x81, 0x06, '1', '2', '3', '4', '5', '6'};
  // The VERIFY command is classed as secret command data even though the default passed in is
  // None.
  EXPECT_EQ(Terminal::secrecyOf(verify, sizeof verify, ApduSecrecy::None), ApduSecrecy::CommandData);
  // With hiding on, the header and Lc stay, and only the data turns into its byte count.
  EXPECT_EQ(Terminal_PCSC::describeCommand(verify, sizeof verify, true), "00200081" "06[secret, 6 bytes]");
  EXPECT_EQ(Terminal_PCSC::describeCommand(verify, sizeof verify, false), "0020008106313233343536");

  unsigned char extended[7 + 300 + 2] = {0x00, 0x2A, 0x80, 0x86, 0x00, 0x01, 0x2C};
  std::string text = Terminal_PCSC::describeCommand(extended, sizeof extended, true);
  // Here 00 01 2C is an extended Lc of 300; the zeroed data is hidden, and the two Le bytes after
  // it are still shown.
  EXPECT_EQ(text, "002A808600012C[secret, 300 bytes]0000");

  // A declared length beyond the bytes held is cut to what is there.
  const unsigned char lying[] = {0x00, 0x24, 0x00, 0x81, 0xFF, 0x31, 0x32};
  EXPECT_EQ(Terminal_PCSC::describeCommand(lying, sizeof lying, true), "00240081FF[secret, 2 bytes]");

  const unsigned char plain[] = {0x31, 0x32, 0x33, 0x90, 0x00};
  // In a response, only the data before the last two bytes is hidden, and the status word stays.
  EXPECT_EQ(Terminal_PCSC::describeResponse(plain, sizeof plain, true), "[secret, 3 bytes]9000");
  const unsigned char statusOnly[] = {0x69, 0x82};
  EXPECT_EQ(Terminal_PCSC::describeResponse(statusOnly, 2, true), "6982");

  const unsigned char select[] = {0x00, 0xA4, 0x04, 0x0C, 0x02, 0x3F, 0x00};
  EXPECT_EQ(Terminal::secrecyOf(select, sizeof select, ApduSecrecy::None), ApduSecrecy::None);
  // For a command that is not secret, the default passed in comes back unchanged.
  EXPECT_EQ(Terminal::secrecyOf(select, sizeof select, ApduSecrecy::ResponseData), ApduSecrecy::ResponseData);
}

}  // namespace
