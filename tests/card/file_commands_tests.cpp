// SELECT, reading and listing against the simulated card, byte for byte.
#include <cstring>

#include "card/card_fixture.h"

namespace {

const Bytes kMorvelAid = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x01, 0x02};

class FileCommands : public CardTest {};

TEST_F(FileCommands, SelectForms) {
  struct Case {
    const char* name;
    std::function<long(SmartCard_ISO&)> call;
    Bytes apdu;
  } cases[] = {
      {"EF by FID, no answer", [](SmartCard_ISO& c) { return c.Select(0x2F00); }, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x00}},
      {"DF by AID with FCI",
       [](SmartCard_ISO& c) { return c.SelectApplicationAID(kMorvelAid.data(), 7, FCI); },
       {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x03, 0x01, 0x02, 0x00}},
      {"no AID falls back to the MF", [](SmartCard_ISO& c) { return c.SelectApplicationAID(nullptr, 0, FCP); },
       {0x00, 0xA4, 0x00, 0x04, 0x00}},
      {"MF without answer", [](SmartCard_ISO& c) { return c.SelectMF(); }, {0x00, 0xA4, 0x00, 0x0C}},
      {"EF with FMD", [](SmartCard_ISO& c) { return c.Select(0x2F02, FMD); }, {0x00, 0xA4, 0x02, 0x08, 0x02, 0x2F, 0x02, 0x00}},
      {"path from the MF", [](SmartCard_ISO& c) {
         const unsigned char path[] = {0x3F, 0x00, 0x2F, 0x02};
         return c.Select(path, 4, FCP);
       },
       {0x00, 0xA4, 0x08, 0x04, 0x04, 0x3F, 0x00, 0x2F, 0x02, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card->clearTrace();
    smartCard->SelectMF();
    card->clearTrace();
    EXPECT_EQ(c.call(*smartCard), 0);
    EXPECT_EQ(lastSent(), c.apdu);
    EXPECT_EQ(smartCard->sw, 0x9000);
  }
}

TEST_F(FileCommands, ArgumentsRefusedBeforeSending) {
  EXPECT_EQ(smartCard->ReadBinary(0x8000, 10), static_cast<long>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(smartCard->ReadBinary(0x8000), static_cast<long>(SCARD_E_INVALID_PARAMETER));
  const unsigned char shortPath[] = {0x3F, 0x00};
  EXPECT_EQ(smartCard->Select(shortPath, 2, FCP), static_cast<long>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(smartCard->SearchRecord(nullptr, 0), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(card->commandCount(), 0u);
}

TEST_F(FileCommands, MissingFileMapsToNotFound) {
  EXPECT_EQ(smartCard->Select(0x1234), static_cast<long>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(smartCard->sw, 0x6A82);
  EXPECT_EQ(smartCard->selectableFID(0x2F02), 0);
  EXPECT_FALSE(smartCard->emptySlot(0x1111, 0x2F02, 0x2222));
  EXPECT_TRUE(smartCard->emptySlot(0x1111, 0x2222, 0x3333));
}

TEST_F(FileCommands, ChainedReadCollectsTheWholeFile) {
  for (std::size_t size : {600u, 2048u, 2500u}) {
    SCOPED_TRACE(size);
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<unsigned char>(i * 7 + size);
    uint16_t fid = static_cast<uint16_t>(0x5000 + size);
    card->mf().addTransparent(fid, content);
    ASSERT_EQ(smartCard->Select(fid), 0);
    card->clearTrace();
    ASSERT_EQ(smartCard->ReadBinary(0), 0);
    EXPECT_EQ(responseData(), content);
    // READ BINARY with Le 00 at 0, 256, 512, ...; a size that is a multiple of 256 takes one
    // more command, answered with the card's end of file, and still succeeds.
    std::vector<Bytes> commands = sent();
    ASSERT_EQ(commands.size(), size / 256 + 1);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const Bytes& apdu = commands[i];
      EXPECT_EQ(apdu, (Bytes{0x00, 0xB0, static_cast<unsigned char>((i * 256) >> 8), 0x00, 0x00}));
    }
  }
}

TEST_F(FileCommands, ReadRecordsAndApplicationDirectory) {
  unsigned char buffer[11 * 48];
  unsigned long n = smartCard->getApplications(buffer, sizeof buffer);
  ASSERT_EQ(n % 48, 0u);
  ASSERT_GE(n, 48u);
  // The AID stands in the first record's slot.
  EXPECT_NE(std::search(buffer, buffer + 48, kMorvelAid.begin(), kMorvelAid.end()), buffer + 48);
  unsigned char small[20];
  EXPECT_EQ(smartCard->getApplications(small, sizeof small), 0u);
  EXPECT_EQ(smartCard->hasApplication(kMorvelAid.data(), kMorvelAid.size()), 0);
  const unsigned char other[] = {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};
  EXPECT_EQ(smartCard->hasApplication(other, sizeof other), static_cast<long>(SCARD_E_INVALID_VALUE));
}

TEST_F(FileCommands, CardNumber) {
  unsigned char* text = nullptr;
  unsigned long len = 0;
  ASSERT_EQ(smartCard->getCardNumberAsString(&text, &len), 0);
  ASSERT_EQ(len, 19u);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "9276000123456789012");
  delete[] text;
  // A number file too short for ten digit bytes is refused.
  card->mf().addTransparent(0x2F0A, Bytes{0x5A, 0x03, 0x12, 0x34, 0x56});
  EXPECT_NE(smartCard->getCardNumberAsString(&text, &len, 0x2F0A), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST_F(FileCommands, BrokenRepliesAreErrorsWithoutStaleStatus) {
  ASSERT_EQ(smartCard->SelectMF(), 0);
  EXPECT_EQ(smartCard->sw, 0x9000);
  card->injectFault(simcard::Fault::shortReply(1));
  EXPECT_NE(smartCard->Select(0x2F02), 0);
  EXPECT_EQ(smartCard->sw, 0);
  EXPECT_EQ(smartCard->responseLength, 0u);
}

}  // namespace

namespace {

TEST_F(FileCommands, ListingAndSpace) {
  ASSERT_EQ(smartCard->ListFiles(), 0);
  EXPECT_EQ(lastSent(), (Bytes{0x80, 0xAA, 0x02, 0x00, 0x00}));
  Bytes files = responseData();
  ASSERT_EQ(files.size() % 2, 0u);
  bool hasDir = false;
  for (std::size_t i = 0; i + 1 < files.size(); i += 2) hasDir |= files[i] == 0x2F && files[i + 1] == 0x00;
  EXPECT_TRUE(hasDir);

  unsigned long total = 0, free = 0;
  ASSERT_EQ(smartCard->querySpace(&total), 0);
  ASSERT_EQ(smartCard->queryFreeSpace(&free), 0);
  EXPECT_GT(total, 0u);
  EXPECT_LT(free, total);
  // The security card answers two bytes, low byte first.
  insert("security");
  ASSERT_EQ(smartCard->querySpace(&total), 0);
  EXPECT_EQ(total, 32000u);
}

}  // namespace

namespace {

TEST_F(FileCommands, CardDroppedMidCommand) {
  card->injectFault(simcard::Fault::drop());
  EXPECT_NE(smartCard->Select(0x2F02), 0);
  EXPECT_FALSE(smartCard->bConnected());  // the reconnect found no card either
  EXPECT_FALSE(smartCard->stateMismatch(false));
  bool present = true;
  EXPECT_EQ(smartCard->getTokenPresent(&present), static_cast<long>(SCARD_E_NO_SMARTCARD));
  EXPECT_FALSE(present);

  simpcsc::insertCard(kReader, card);
  EXPECT_TRUE(smartCard->stateMismatch(false));  // a card is back while the object thinks none
  EXPECT_TRUE(smartCard->ReconnectIfNeeded());
  EXPECT_EQ(smartCard->Select(0x2F02), 0);
}

}  // namespace
