// SELECT, reading and listing against the simulated card, byte for byte.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/card/card_fixture.h"
#include "support/log.h"
#include "support/secureMemory.h"

using namespace cardtest;

namespace {

// Reads a file whole, in binary; SecretReadsLogLengthsOnly reads the log twice and takes the tail
// past the first read's length as what the later command alone wrote.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Used both in the SELECT by AID case, where its seven bytes must appear verbatim after Lc 07, and
// as the AID searched for in the application directory.
const Bytes kMorvelAid = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x01, 0x02};

class FileCommands : public CardTest {};

// Each case pairs a call with the exact APDU it must send; P2 carries the answer form: 0C none, 00
// FCI, 04 FCP, 08 FMD, and a Le 00 is appended whenever an answer is asked for.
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
    // Each case starts from the MF, and the trace is cleared around that SELECT so lastSent
    // returns the case's own command rather than the reset.
    card->clearTrace();
    smartCard->SelectMF();
    card->clearTrace();
    EXPECT_EQ(c.call(*smartCard), 0);
    EXPECT_EQ(lastSent(), c.apdu);
    EXPECT_EQ(smartCard->sw, 0x9000);
  }
}

// commandCount of zero at the end proves that all four refusals happen in the module, before
// anything reaches the card: offset 0x8000, a two-byte path and a null search pattern.
TEST_F(FileCommands, ArgumentsRefusedBeforeSending) {
  EXPECT_EQ(smartCard->ReadBinary(0x8000, 10), static_cast<long>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(smartCard->ReadBinary(0x8000), static_cast<long>(SCARD_E_INVALID_PARAMETER));
  const unsigned char shortPath[] = {0x3F, 0x00};
  EXPECT_EQ(smartCard->Select(shortPath, 2, FCP), static_cast<long>(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(smartCard->SearchRecord(nullptr, 0), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(card->commandCount(), 0u);
}

// The test expects emptySlot to be false as soon as one of the three FIDs exists, here 0x2F02 in
// the middle, and true when none does.
TEST_F(FileCommands, MissingFileMapsToNotFound) {
  EXPECT_EQ(smartCard->Select(0x1234), static_cast<long>(SCARD_E_FILE_NOT_FOUND));
  EXPECT_EQ(smartCard->sw, 0x6A82);
  EXPECT_EQ(smartCard->selectableFID(0x2F02), 0);
  EXPECT_FALSE(smartCard->emptySlot(0x1111, 0x2F02, 0x2222));
  EXPECT_TRUE(smartCard->emptySlot(0x1111, 0x2222, 0x3333));
}

// A card that vanishes mid-command leaves no answer: the status word of the command before
// would otherwise be read as this one's.
TEST_F(FileCommands, AFailedExchangeLeavesNoStatusWordBehind) {
  // The password status answer gives a non-9000 status word first, so a status left over from it
  // would be plainly visible after the dropped command.
  ASSERT_EQ(smartCard->getPasswordStatus(0x00), 0);
  ASSERT_EQ(smartCard->sw, 0x63C3);
  card->injectFault(simcard::Fault::drop());
  EXPECT_NE(smartCard->getPasswordStatus(0x00), 0);
  EXPECT_EQ(smartCard->sw, 0);
  EXPECT_EQ(smartCard->responseLength, 0u);
}

TEST_F(FileCommands, ChainedReadCollectsTheWholeFile) {
  // Certificates and data objects run past 8 KB.
  for (std::size_t size : {600u, 2048u, 2500u, 8300u, 9000u, 20000u}) {
    SCOPED_TRACE(size);
    // The fill depends on the size, so a file read back from an earlier, differently sized FID
    // would not compare equal.
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<unsigned char>(i * 7 + size);
    // One FID per size, for example 600 gives 0x5258, so every size gets a fresh file under the
    // MF.
    uint16_t fid = static_cast<uint16_t>(0x5000 + size);
    card->mf().addTransparent(fid, content);
    ASSERT_EQ(smartCard->Select(fid), 0);
    card->clearTrace();
    ASSERT_EQ(smartCard->ReadBinary(0), 0);
    EXPECT_EQ(responseData(), content);
    // READ BINARY with Le 00 at 0, 256, 512, ...; a size that is a multiple of 256 takes one
    // more command, answered with the card's end of file, and still succeeds.
    std::vector<Bytes> commands = sent();
    // For 600 bytes: 600 / 256 + 1 = 3 reads at 0, 256 and 512, the last returning 88 bytes; for
    // 2048 the ninth read at 2048 is the one answered with end of file.
    ASSERT_EQ(commands.size(), size / 256 + 1);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const Bytes& apdu = commands[i];
      // P1 holds the offset's high byte and P2 stays 00 because every offset is a multiple of 256;
      // read 33 starts at 8448, so P1 is 0x21.
      EXPECT_EQ(apdu, (Bytes{0x00, 0xB0, static_cast<unsigned char>((i * 256) >> 8), 0x00, 0x00}));
    }
  }
}

// READ BINARY reaches no offset from 0x8000 on: a file that ends within the answer read at the
// last offsets comes back whole, one that runs further fails instead of coming back cut.
TEST_F(FileCommands, ChainedReadAtTheEndOfTheAddressableRange) {
  struct Case {
    const char* what;
    std::size_t size;
    unsigned short from;
    long result;
  } cases[] = {
      {"file ends at offset 0x8000", 0x8000, 0, 0},
      {"file ends inside the answer read at 0x7F10", 0x8010, 0x10, 0},
      {"file runs one byte past 0x8000", 0x8001, 0, SCARD_E_INSUFFICIENT_BUFFER},
      {"file runs far past 0x8000", 40000, 0, SCARD_E_INSUFFICIENT_BUFFER},
  };
  // Pre-incremented in the loop, so the first case uses 0x6101 and no case reuses another's file.
  uint16_t fid = 0x6100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes content(c.size);
    // The added i / 256 makes each 256-byte block differ from the others, so a repeated or skipped
    // block changes the result.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<unsigned char>(i * 13 + i / 256);
    card->mf().addTransparent(++fid, content);
    ASSERT_EQ(smartCard->Select(fid), 0);
    // From 0x10 the reads land at 0x10, 0x110, up to 0x7F10, whose 256 bytes end exactly at
    // 0x8010, the file's size; no read past 0x7FFF is needed.
    EXPECT_EQ(smartCard->ReadBinary(c.from), c.result);
    if (c.result == 0)
      EXPECT_EQ(responseData(), Bytes(content.begin() + c.from, content.end()));
    else
      EXPECT_EQ(smartCard->responseLength, 0u);
  }
}

// Every reading and writing command maps the card's status word through one table each.
TEST_F(FileCommands, ReadAndWriteStatusWordMappings) {
  // The values themselves: callers and the card layer's other users know the codes by number.
  const long eof = 0x80100023, internal = 0x80100001, unsupported = 0x8010001F, access = 0x80100027,
             notFound = 0x80100024;
  // One row per status word, one column per command; for example 0x6282 is end of file for READ
  // BINARY, success for READ RECORD, not found for SEARCH RECORD and internal error for UPDATE
  // BINARY.
  struct Case {
    unsigned short sw;
    long binary, record, search, update;
  } cases[] = {
      {0x9000, 0, 0, 0, 0},
      {0x6281, eof, 0, 0, internal},
      {0x6282, eof, 0, notFound, internal},
      {0x6581, internal, internal, internal, internal},
      {0x6A86, internal, internal, internal, internal},
      {0x6A88, internal, internal, internal, internal},
      {0x6A80, 0, 0, internal, internal},
      {0x6A84, 0, 0, internal, internal},
      {0x6884, unsupported, unsupported, unsupported, unsupported},
      {0x6981, unsupported, unsupported, unsupported, unsupported},
      {0x6985, 0, 0, unsupported, internal},
      {0x6982, access, access, access, access},
      {0x69F0, access, access, access, access},
      {0x6986, notFound, notFound, notFound, notFound},
      {0x6A82, notFound, notFound, notFound, notFound},
      {0x6A83, 0, eof, eof, internal},
      {0x6700, 0, 0, 0, internal},
  };
  const unsigned char pattern[] = {0x61};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw));
    // Every one of the four calls gets its own forced status, so each column is checked against
    // the same status word.
    card->injectFault(simcard::Fault::forceStatus(c.sw));
    EXPECT_EQ(smartCard->ReadBinary(0, 10), c.binary);
    card->injectFault(simcard::Fault::forceStatus(c.sw));
    EXPECT_EQ(smartCard->ReadRecord(1), c.record);
    card->injectFault(simcard::Fault::forceStatus(c.sw));
    EXPECT_EQ(smartCard->SearchRecord(pattern, sizeof pattern), c.search);
    card->injectFault(simcard::Fault::forceStatus(c.sw));
    EXPECT_EQ(smartCard->UpdateBinary(0, pattern, sizeof pattern), c.update);
  }
}

// A private data object read with the secrecy mark reaches the log as lengths only.
TEST_F(FileCommands, SecretReadsLogLengthsOnly) {
  // mkdtemp replaces the X's to give a directory of its own for the log.
  char dir[] = "/tmp/vela-read-log.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/p11.log";
  Bytes value(300), record(40);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(0x5A + i * 3);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(0xC1 + i * 5);
  card->mf().addTransparent(0x0D01, value);
  card->mf().addRecords(0x0D02, simcard::FileKind::LinearVariable, {record});

  setLogPath(log);
  ASSERT_EQ(smartCard->Select(0x0D01), 0);
  // The 300-byte file needs two READ BINARY answers, 256 and 300 - 256 = 44 bytes, which is why
  // the log must show those two lengths.
  EXPECT_EQ(smartCard->ReadBinary(0, ApduSecrecy::ResponseData), 0);
  EXPECT_EQ(responseData(), value);
  ASSERT_EQ(smartCard->Select(0x0D02), 0);
  EXPECT_EQ(smartCard->ReadRecord(1, ApduSecrecy::ResponseData), 0);
  EXPECT_EQ(responseData(), record);
  std::string secretPart = readFile(log);
  // Unmarked, the same reads show their data.
  EXPECT_EQ(smartCard->ReadRecord(1), 0);
  std::string openPart = readFile(log).substr(secretPart.size());
  setLogPath("");
  std::remove(log.c_str());
  rmdir(dir);

  // The first eight bytes of each value, in hex, serve as the probe for leaked data.
  const std::string valueHex = hexString(value.data(), 8), recordHex = hexString(record.data(), 8);
  EXPECT_EQ(secretPart.find(valueHex), std::string::npos) << secretPart;
  EXPECT_EQ(secretPart.find(recordHex), std::string::npos) << secretPart;
  EXPECT_NE(secretPart.find("RAPDU: [secret, 256 bytes]9000"), std::string::npos) << secretPart;
  EXPECT_NE(secretPart.find("RAPDU: [secret, 44 bytes]9000"), std::string::npos) << secretPart;
  // The 40-byte record, read marked, must appear as a length only.
  EXPECT_NE(secretPart.find("RAPDU: [secret, 40 bytes]9000"), std::string::npos) << secretPart;
  EXPECT_NE(openPart.find("RAPDU: " + hexString(record.data(), record.size()) + "9000"), std::string::npos)
      << openPart;
}

TEST_F(FileCommands, ReadRecordsAndApplicationDirectory) {
  // Room for eleven entries of 48 bytes.
  unsigned char buffer[11 * 48];
  unsigned long n = smartCard->getApplications(buffer, sizeof buffer);
  ASSERT_EQ(n % 48, 0u);
  ASSERT_GE(n, 48u);
  // The AID stands in the first record's slot.
  EXPECT_NE(std::search(buffer, buffer + 48, kMorvelAid.begin(), kMorvelAid.end()), buffer + 48);
  unsigned char small[20];
  // A 20-byte buffer cannot hold one 48-byte entry, so nothing is returned.
  EXPECT_EQ(smartCard->getApplications(small, sizeof small), 0u);
  EXPECT_EQ(smartCard->hasApplication(kMorvelAid.data(), kMorvelAid.size()), 0);
  const unsigned char other[] = {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};
  // An AID absent from the directory yields SCARD_E_INVALID_VALUE rather than not found.
  EXPECT_EQ(smartCard->hasApplication(other, sizeof other), static_cast<long>(SCARD_E_INVALID_VALUE));
}

TEST_F(FileCommands, CardNumber) {
  unsigned char* text = nullptr;
  unsigned long len = 0;
  ASSERT_EQ(smartCard->getCardNumberAsString(&text, &len), 0);
  ASSERT_EQ(len, 19u);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "9276000123456789012");
  // The string is allocated with new[], so the caller frees it with delete[].
  delete[] text;
  // A number file too short for ten digit bytes is refused.
  card->mf().addTransparent(0x2F0A, Bytes{0x5A, 0x03, 0x12, 0x34, 0x56});
  EXPECT_NE(smartCard->getCardNumberAsString(&text, &len, 0x2F0A), 0);
  // On failure both outputs are reset, so the caller has nothing to free.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST_F(FileCommands, BrokenRepliesAreErrorsWithoutStaleStatus) {
  ASSERT_EQ(smartCard->SelectMF(), 0);
  EXPECT_EQ(smartCard->sw, 0x9000);
  // A one-byte reply cannot hold a status word; the earlier 9000 must not survive as this
  // command's status.
  card->injectFault(simcard::Fault::shortReply(1));
  EXPECT_NE(smartCard->Select(0x2F02), 0);
  EXPECT_EQ(smartCard->sw, 0);
  EXPECT_EQ(smartCard->responseLength, 0u);
}

}  // namespace

namespace {

TEST_F(FileCommands, ListingAndSpace) {
  ASSERT_EQ(smartCard->ListFiles(), 0);
  // A proprietary class-80 command listing files; the answer is read as two-byte FIDs.
  EXPECT_EQ(lastSent(), (Bytes{0x80, 0xAA, 0x02, 0x00, 0x00}));
  Bytes files = responseData();
  ASSERT_EQ(files.size() % 2, 0u);
  bool hasDir = false;
  // Steps in FID pairs looking for 2F00.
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
  // Neither side thinks a card is present, so stateMismatch reports no mismatch.
  EXPECT_FALSE(smartCard->bConnected());  // the reconnect found no card either
  EXPECT_FALSE(smartCard->stateMismatch(false));
  bool present = true;
  EXPECT_EQ(smartCard->getTokenPresent(&present), static_cast<long>(SCARD_E_NO_SMARTCARD));
  EXPECT_FALSE(present);

  simpcsc::insertCard(kReader, card);
  // After reinsertion the reader has a card while the object still thinks it has none, which is
  // the mismatch ReconnectIfNeeded resolves before the SELECT succeeds again.
  EXPECT_TRUE(smartCard->stateMismatch(false));  // a card is back while the object thinks none
  EXPECT_TRUE(smartCard->ReconnectIfNeeded());
  EXPECT_EQ(smartCard->Select(0x2F02), 0);
}

}  // namespace
