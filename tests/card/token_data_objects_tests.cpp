// The data objects of the data-object application as the token shows them: each 44xx file of
// the card read once by the content rules, private files added after the user login, and no
// private value in the log.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "pkcs11_vl3x/readConfig.h"
#include "simcard/core/data_objects.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"
#include "tests/common/test_log.h"
#include "tokenmodel/CKO_Object.h"

namespace tokentest {
namespace {

constexpr std::size_t kKeptValue = 10240;  // what a data object keeps of a longer value

const simcard::DataObjectApplication& dataApplication() {
  static const simcard::DataObjectApplication app = simcard::dataObjectApplication();
  return app;
}

std::vector<simcard::DataObjectFile> dataObjectFiles() {
  std::vector<simcard::DataObjectFile> files;
  for (const simcard::DataObjectFile& f : dataApplication().files)
    if (f.isDataObject()) files.push_back(f);
  return files;
}

CK_OBJECT_HANDLE handleOf(uint16_t fid) {
  const Bytes& aid = dataApplication().aid;
  return CKO_Object::generateHandle(aid.data(), aid.size(), fid);
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }


class DataObjectTest : public TokenTest {
 protected:
  // The morvel-data token with a user session; logged in when asked.
  CK_SESSION_HANDLE session(bool loggedIn) {
    start("morvel-data");
    CK_SESSION_HANDLE h = open();
    if (loggedIn) {
      EXPECT_EQ(login(h, CKU_USER), CKR_OK);
    }
    return h;
  }
  std::vector<CK_OBJECT_HANDLE> dataObjects(CK_SESSION_HANDLE h) {
    std::vector<CK_OBJECT_HANDLE> found = findClass(h, CKO_DATA);
    std::sort(found.begin(), found.end());
    return found;
  }
};

// ---- every file of the card by the content rules ----

struct FileCase {
  std::string what;
  simcard::DataObjectFile file;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }

std::vector<FileCase> fileCases() {
  std::vector<FileCase> cases;
  for (const simcard::DataObjectFile& f : dataObjectFiles()) cases.push_back({f.what, f});
  return cases;
}

class TokenDataObjectFiles : public DataObjectTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(TokenDataObjectFiles, ReadByTheContentRules) {
  const simcard::DataObjectFile& f = GetParam().file;
  CK_SESSION_HANDLE h = session(true);
  const CK_OBJECT_HANDLE object = handleOf(f.fid);
  const std::vector<CK_OBJECT_HANDLE> all = dataObjects(h);
  ASSERT_EQ(std::count(all.begin(), all.end(), object), 1) << "one object for file " << std::hex << f.fid;

  EXPECT_EQ(attribute(h, object, CKA_LABEL), bytes(f.label.value_or(""))) << "CKA_LABEL";
  EXPECT_EQ(attribute(h, object, CKA_APPLICATION), bytes(f.application.value_or(""))) << "CKA_APPLICATION";
  EXPECT_EQ(attribute(h, object, CKA_OBJECT_ID), f.objectId.value_or(Bytes())) << "CKA_OBJECT_ID";
  const Bytes kept(f.value.begin(), f.value.begin() + std::min(f.value.size(), kKeptValue));
  EXPECT_EQ(attribute(h, object, CKA_VALUE), kept) << "CKA_VALUE";
  EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_TOKEN), CK_TRUE);
  // What the card lets anyone read is public; what it shows only after the PIN is private.
  EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_PRIVATE), f.privateObject ? CK_TRUE : CK_FALSE);
}

INSTANTIATE_TEST_SUITE_P(MorvelData, TokenDataObjectFiles, ::testing::ValuesIn(fileCases()), casename::FromWhat());

// ---- which files become objects, and when ----

TEST_F(DataObjectTest, OnlyFiles44xxBecomeObjectsEachOnce) {
  CK_SESSION_HANDLE h = session(true);
  std::vector<CK_OBJECT_HANDLE> expected;
  for (const simcard::DataObjectFile& f : dataObjectFiles()) expected.push_back(handleOf(f.fid));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dataObjects(h), expected) << "4500 and the security environment EF are no data objects";

  // A second login reads nothing twice.
  ASSERT_EQ(C_Logout(h), CKR_OK);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  EXPECT_EQ(dataObjects(h), expected);
}

// At slot build the private files cannot be read; the login reads them and only them.
TEST_F(DataObjectTest, TheLoginReadsTheFilesThatWereNotReadable) {
  CK_SESSION_HANDLE h = session(false);
  std::vector<uint16_t> privateFiles;
  for (const simcard::DataObjectFile& f : dataObjectFiles())
    if (f.privateObject) privateFiles.push_back(f.fid);
  ASSERT_FALSE(privateFiles.empty());
  const std::vector<CK_OBJECT_HANDLE> before = dataObjects(h);
  for (uint16_t fid : privateFiles)
    EXPECT_EQ(std::count(before.begin(), before.end(), handleOf(fid)), 0) << std::hex << fid;
  // The public ones are there for everyone.
  for (const simcard::DataObjectFile& f : dataObjectFiles())
    if (!f.privateObject) {
      EXPECT_EQ(std::count(before.begin(), before.end(), handleOf(f.fid)), 1) << std::hex << f.fid;
    }

  card->clearTrace();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  std::vector<uint16_t> selected;
  for (const auto& entry : card->trace()) {
    const auto& c = entry.command;
    // SELECT by file identifier of a 44xx file
    if (c.size() == 7 && c[1] == 0xA4 && c[2] == 0x02 && c[5] == 0x44) selected.push_back(uint16_t(c[5] << 8 | c[6]));
  }
  EXPECT_EQ(selected, privateFiles);
  const std::vector<CK_OBJECT_HANDLE> after = dataObjects(h);
  for (uint16_t fid : privateFiles) {
    EXPECT_EQ(std::count(after.begin(), after.end(), handleOf(fid)), 1) << std::hex << fid;
    EXPECT_EQ(scalar<CK_BBOOL>(h, handleOf(fid), CKA_PRIVATE), CK_TRUE) << std::hex << fid;
  }
}

// Another application wrote the first data object after the slot was built: the login finds
// the new application and reads every file of it.
TEST_F(DataObjectTest, TheLoginReadsAnApplicationMadeSinceTheBuild) {
  start("morvel");
  CK_SESSION_HANDLE h = open();
  ASSERT_TRUE(dataObjects(h).empty());
  simcard::installDataObjects(*card, dataApplication(), 0x00);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> expected;
  for (const simcard::DataObjectFile& f : dataObjectFiles()) expected.push_back(handleOf(f.fid));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dataObjects(h), expected);
}

// Another application left the card logged in: the private files can be read at slot build,
// yet they are no one's to see without the PIN.
TEST_F(DataObjectTest, FilesReadWhileTheCardWasLeftLoggedInStayPrivate) {
  insert("morvel-data");
  std::string pin = simcard::kUserPin;
  Bytes verify = {0x00, 0x20, 0x00, 0x00, static_cast<uint8_t>(pin.size())};
  verify.insert(verify.end(), pin.begin(), pin.end());
  ASSERT_EQ(simcard::toHex(card->transmit(verify).response), "90 00");
  start("");
  CK_SESSION_HANDLE h = open();
  const std::vector<CK_OBJECT_HANDLE> seen = dataObjects(h);
  for (const simcard::DataObjectFile& f : dataObjectFiles()) {
    if (!f.privateObject) continue;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), handleOf(f.fid)), 0) << f.what;
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(h, handleOf(f.fid), &value, 1), CKR_USER_NOT_LOGGED_IN) << f.what;
  }
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  for (const simcard::DataObjectFile& f : dataObjectFiles())
    EXPECT_EQ(scalar<CK_BBOOL>(h, handleOf(f.fid), CKA_PRIVATE), CK_TRUE) << f.what;
}

TEST_F(DataObjectTest, PrivateValuesNeverReachTheLog) {
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  TestLog log("data");
  CK_SESSION_HANDLE h = session(true);
  std::vector<CK_OBJECT_HANDLE> all = dataObjects(h);
  C_Finalize(nullptr);

  const std::string s = log.text();
  ASSERT_NE(s.find("refreshAID030E01"), std::string::npos) << "the log was written";
  for (const simcard::DataObjectFile& f : dataObjectFiles()) {
    if (!f.privateObject || f.value.size() < 4) continue;
    ASSERT_NE(std::find(all.begin(), all.end(), handleOf(f.fid)), all.end()) << f.what;
    EXPECT_EQ(s.find(compactHex(simcard::toHex(f.value))), std::string::npos) << f.what << " in\n" << s;
  }
}

}  // namespace
}  // namespace tokentest
