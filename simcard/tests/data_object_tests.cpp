// The data-object application of the morvel-data card read back through the card's commands:
// every file's bytes decoded here by the content format (mask, then length-prefixed label,
// application and object identifier, then the value) without reading past the file's end,
// private objects behind the user PIN, and a card without the application taking the
// creation commands a writer sends for its first object.
#include <gtest/gtest.h>

#include <set>

#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/tests/card_helpers.h"
#include "tests/common/case_name.h"

using namespace simcard;
using simcard::test::Answer;
using simcard::test::command;
using simcard::test::readRecords;
using simcard::test::readWhole;
using simcard::test::selectAid;
using simcard::test::selectEf;
using simcard::test::send;
using simcard::test::transmit;

namespace {

// Reads each file of the morvel-data profile's data-object application through card commands, then
// checks its raw bytes and its decoded label, application, object identifier and value against the
// profile's description. decode splits a file according to the three low bits of its first byte.
// fileCases and the fixture load the same contents and share a file index, so each test instance
// works on one file after selecting the application by AID. Private files must refuse reading,
// updating and deleting until the user PIN is verified. Further tests check the application's
// listing commands and replay the creation of a first object on a card without the application.
std::optional<std::string> asText(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// One decoded file. Each optional is empty when its mask bit is clear or when its length runs past
// the end.
struct Decoded {
  std::optional<Bytes> label, application, objectId;
  Bytes value;
};

// A field whose length byte is missing or whose bytes run past the end is absent; an absent
// application ends the fields, and the value starts where the failed field's length byte is.
Decoded decode(const Bytes& f) {
  Decoded d;
  if (f.empty()) return d;
  const uint8_t mask = f[0];
  size_t p = 1;
  // take reads a length byte at p and then that many bytes. On failure it leaves both p and out
  // unchanged, so the next field starts at the same byte.
  auto take = [&](std::optional<Bytes>& out) {
    if (p >= f.size()) return false;
    size_t n = f[p];
    // For a 4-byte file with p = 1 and a length byte of 3, p + 1 + n is 5, which is past the end,
    // so the field is absent.
    if (p + 1 + n > f.size()) return false;
    out = Bytes(f.begin() + long(p + 1), f.begin() + long(p + 1 + n));
    p += 1 + n;
    return true;
  };
  // The result for the label is ignored, so after a failed label the application is read from the
  // label's length byte.
  if (mask & 0x01) take(d.label);
  bool more = true;
  if (mask & 0x02) more = take(d.application);
  // For example, the bytes 07 01 41 01 42 02 01 02 78 give label A, application B, object
  // identifier 01 02 and value 78.
  if ((mask & 0x04) && more) take(d.objectId);
  if (p < f.size()) d.value.assign(f.begin() + long(p), f.end());
  return d;
}

std::string verifyUserPin(Card& card) {
  // Sends the first six bytes of kUserPin as the body, so kUserPin must hold at least six; only
  // the status word is returned.
  return transmit(card, command("00 20 00 00", Bytes(kUserPin, kUserPin + 6))).sw;
}

struct FileCase {
  std::string what;
  size_t index;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }

std::vector<FileCase> fileCases() {
  std::vector<FileCase> out;
  // The fixture reloads this profile and looks the file up by the same index, so both loads must
  // list the files in the same order.
  DataObjectApplication app = *cardContents("morvel-data")->dataObjects;
  for (size_t i = 0; i < app.files.size(); ++i) out.push_back({app.files[i].what, i});
  return out;
}

class DataObjectFiles : public ::testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    app = *cardContents("morvel-data")->dataObjects;
    card = makeCard("morvel-data");
    ASSERT_EQ(selectAid(*card, app.aid), "90 00");
  }
  const DataObjectFile& file() const { return app.files[GetParam().index]; }

  DataObjectApplication app;
  std::unique_ptr<Card> card;
};

TEST_P(DataObjectFiles, ContentReadsAsDescribed) {
  const DataObjectFile& f = file();
  ASSERT_EQ(selectEf(*card, f.fid), "90 00");
  if (f.privateObject) {
    ASSERT_EQ(verifyUserPin(*card), "90 00");
  }
  Bytes content = readWhole(*card);
  // The raw bytes are compared first, then each decoded field against the profile's description.
  EXPECT_EQ(content, f.content);
  Decoded d = decode(content);
  EXPECT_EQ(asText(d.label), f.label);
  EXPECT_EQ(asText(d.application), f.application);
  EXPECT_EQ(d.objectId, f.objectId);
  EXPECT_EQ(d.value, f.value);
}

TEST_P(DataObjectFiles, PrivateOnesAreReadChangedAndDeletedAfterTheUserPinOnly) {
  const DataObjectFile& f = file();
  ASSERT_EQ(selectEf(*card, f.fid), "90 00");
  // A public file answers 90 00 to both read and update before any PIN is given; a private file
  // answers 69 82.
  const char* before = f.privateObject ? "69 82" : "90 00";
  EXPECT_EQ(transmit(*card, fromHex("00 B0 00 00 01")).sw, before) << "READ BINARY";
  // Writes the file's own first byte back at offset 0, so success leaves the content unchanged;
  // this needs non-empty content.
  EXPECT_EQ(transmit(*card, command("00 D6 00 00", Bytes{f.content[0]})).sw, before) << "UPDATE BINARY";
  if (f.privateObject) {
    EXPECT_EQ(transmit(*card, fromHex("00 E4 00 00")).sw, "69 82") << "DELETE FILE";
    ASSERT_EQ(verifyUserPin(*card), "90 00");
    EXPECT_EQ(transmit(*card, fromHex("00 B0 00 00 01")).sw, "90 00");
  }
  // Deleting succeeds for every file, after the PIN for private ones, and the file can no longer
  // be selected afterwards.
  EXPECT_EQ(transmit(*card, fromHex("00 E4 00 00")).sw, "90 00");
  EXPECT_EQ(selectEf(*card, f.fid), "6A 82");
}

INSTANTIATE_TEST_SUITE_P(MorvelData, DataObjectFiles, ::testing::ValuesIn(fileCases()), casename::FromWhat());

TEST(DataObjectApplication, EfDirListAndListFilesNameIt) {
  CardContents contents = *cardContents("morvel-data");
  const DataObjectApplication& app = *contents.dataObjects;
  auto card = makeCard("morvel-data");
  ASSERT_EQ(selectEf(*card, ids::kEfDir), "90 00");
  std::vector<Bytes> dir = readRecords(*card);
  // EF.DIR holds one record per application in the contents plus one more, and the last record is
  // the data-object application's.
  ASSERT_EQ(dir.size(), contents.applications.size() + 1);
  EXPECT_EQ(dir.back(), dirRecord(app.aid, app.label));

  Answer listed = transmit(*card, fromHex("80 AA 01 00 00"));
  ASSERT_EQ(listed.sw, "90 00");
  // Looks for the bytes 4F, the AID's length and the AID anywhere in the listing.
  Bytes entry{0x4F, uint8_t(app.aid.size())};
  entry.insert(entry.end(), app.aid.begin(), app.aid.end());
  EXPECT_NE(std::search(listed.data.begin(), listed.data.end(), entry.begin(), entry.end()), listed.data.end());

  ASSERT_EQ(selectAid(*card, app.aid), "90 00");
  Answer files = transmit(*card, fromHex("80 AA 02 00 00"));
  ASSERT_EQ(files.sw, "90 00");
  Bytes expected;
  // The expected file listing is the environment EF's identifier followed by each file's, two
  // bytes each, in the profile's order.
  appendU16(expected, app.securityEnvironmentFid);
  for (const DataObjectFile& f : app.files) appendU16(expected, f.fid);
  EXPECT_EQ(files.data, expected);
  ASSERT_EQ(send(*card, "00 A4 00 0C"), "90 00");
  EXPECT_EQ(send(*card, "00 A4 01 0C 02 DF 44"), "90 00") << "the DF's file identifier";
}

// What a writer sends for the first data object on a card that lacks the application: the DF
// with its security environment EF, then a protected data file, written and activated.
TEST(DataObjectApplication, ACardWithoutItTakesItsCreation) {
  auto card = makeCard("morvel");
  const Bytes aid = ids::kAidDataObjects;
  ASSERT_EQ(selectAid(*card, aid), "6A 82");
  ASSERT_EQ(send(*card, "00 A4 00 0C"), "90 00");
  std::string df =
      "00 E0 00 00 2D 62 2B 83 02 DF 44 8A 01 05 82 01 38 AB 16 84 01 A4 84 01 E0 84 01 A2 90 00 "
      "84 01 E4 A4 06 95 01 08 83 01 00 84 07 " +
      toHex(aid);
  EXPECT_EQ(send(*card, df), "90 00");
  ASSERT_EQ(selectAid(*card, aid), "90 00");
  EXPECT_EQ(send(*card,
                 "00 E0 00 00 2E 62 2C 80 02 00 80 82 05 04 41 00 40 02 83 02 53 45 85 01 0C 88 00 8A 01 01 "
                 "AB 13 84 01 B2 84 01 B3 90 00 84 01 E4 A4 06 95 01 08 83 01 00"),
            "90 00");
  EXPECT_EQ(send(*card, "00 E2 00 00 10 7B 0E 80 01 01 8A 01 05 A4 06 95 01 08 83 01 00"), "90 00");
  EXPECT_EQ(send(*card, "00 44 00 00"), "90 00");

  Bytes content = dataObjectContent("New", std::nullopt, std::nullopt, Bytes{'v', 'a', 'l'});
  ASSERT_EQ(selectEf(*card, 0x4400), "6A 82");
  // The size is two bytes with a zero high byte, so the content must stay under 256 bytes.
  std::string size = toHex(Bytes{0x00, uint8_t(content.size())});
  EXPECT_EQ(send(*card, "00 E0 00 00 2B 62 29 80 02 " + size +
                            " 82 01 01 83 02 44 00 88 00 8A 01 03 AB 17 84 01 B0 "
                            "84 01 B1 84 01 D6 84 01 D7 84 01 E4 A4 06 95 01 08 83 01 00"),
            "90 00");
  ASSERT_EQ(selectEf(*card, 0x4400), "90 00");
  EXPECT_EQ(transmit(*card, command("00 D6 00 00", content)).sw, "90 00") << "written before activation";
  EXPECT_EQ(send(*card, "00 44 00 00"), "90 00");
  EXPECT_EQ(transmit(*card, fromHex("00 B0 00 00 00")).sw, "69 82") << "protected once active";
  ASSERT_EQ(verifyUserPin(*card), "90 00");
  Answer back = transmit(*card, fromHex("00 B0 00 00 00"));
  EXPECT_EQ(back.sw, "90 00");
  EXPECT_EQ(back.data, content);

  Answer files = transmit(*card, fromHex("80 AA 02 00 00"));
  // The listing now shows the environment EF 5345 followed by the data file 4400, the same shape
  // as the profile's listing.
  EXPECT_EQ(files.data, fromHex("53 45 44 00"));
  Answer apps = transmit(*card, fromHex("80 AA 01 00 00"));
  Bytes entry{0x4F, uint8_t(aid.size())};
  entry.insert(entry.end(), aid.begin(), aid.end());
  EXPECT_NE(std::search(apps.data.begin(), apps.data.end(), entry.begin(), entry.end()), apps.data.end());
}

}  // namespace
