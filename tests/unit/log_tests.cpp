// The trace log: entry format, hex and template dumps, redaction, file safety.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11_vl3x/readConfig.h"
#include "support/log.h"
#include "tests/common/case_name.h"

namespace {

// The log path comes from the configuration file, so these tests need a private /etc.
class LogFile : public ::testing::Test {
 protected:
  // Skipped unless the environment says /etc is private, since the configuration file is written
  // at its fixed path. Each test gets a fresh directory with the log inside it.
  void SetUp() override {
    if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
    char dir[] = "/tmp/vela-log.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/p11.log";
    useConfig("Log=" + path_ + "\n");
  }
  // Removes the configuration and resets readConfig so that the next test reads its own settings.
  void TearDown() override {
    unlink(readConfig::kConfigPath);
    readConfig::cleanUp();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // Reading the configuration writes setting lines into the log, so the log file is deleted
  // afterwards and every test starts with an empty log.
  void useConfig(const std::string& text) {
    std::ofstream(readConfig::kConfigPath) << text;
    readConfig::cleanUp();
    readConfig::init();  // writes the four setting lines
    unlink(path_.c_str());
  }
  // Binary mode keeps the \r\n pairs the entries begin with.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

// Each entry opens with \r\n, a time of day, the source name, the line number padded to four
// digits and the formatted message. A name with backslashes is cut to what follows the last one,
// while forward slashes are kept. The seconds field allows 60.
TEST_F(LogFile, EntryHeadAndBareLineFeed) {
  logprintf(false, 2, "/src/pkcs11_vl3x/slotManager.cpp", 88, "Leaving %s(): 0x%08X\n", "C_Login", 0xA0u);
  logprintf(false, 2, "C:\\build\\src\\file.cpp", 1234, "second");
  std::string log = contents();
  std::regex entry(
      "\r\n[0-2][0-9]:[0-5][0-9]:[0-6][0-9] /src/pkcs11_vl3x/slotManager.cpp:0088 Leaving C_Login\\(\\): 0x000000A0\n"
      "\r\n[0-2][0-9]:[0-5][0-9]:[0-6][0-9] file.cpp:1234 second");
  EXPECT_TRUE(std::regex_match(log, entry)) << log;
}

TEST_F(LogFile, SourceNameIsCutTo79Characters) {
  // 101 characters; the log keeps the first 79, a slash and 78 p.
  std::string longPath = "/" + std::string(100, 'p');
  logprintf(false, 2, longPath.c_str(), 5, "x");
  logprintf(false, 2, "\\lead", 6, "y");  // a backslash at the start is no separator
  std::string log = contents();
  EXPECT_NE(log.find(" /" + std::string(78, 'p') + ":0005 x"), std::string::npos) << log;
  EXPECT_NE(log.find(" \\lead:0006 y"), std::string::npos) << log;
}

TEST_F(LogFile, ReadingTheConfigurationLogsTheSettings) {
  readConfig::cleanUp();
  // With no configuration read, a call whose first argument is true writes nothing.
  logprintf(true, 2, "f.cpp", 1, "Entering %s()", "C_GetInfo");  // no configuration read: no log
  readConfig::init();
  logprintf(true, 2, "f.cpp", 1, "Entering %s()", "C_Initialize");
  std::string log = contents();
  // The four setting lines must come in this order, and all before the first entry made after
  // init.
  std::size_t pinPad = log.find("PinPad: TRUE"), readOnly = log.find("ReadOnly: FALSE"),
              threading = log.find("Threading: TRUE"), path = log.find("Log Path: " + path_),
              entering = log.find("Entering C_Initialize()");
  ASSERT_NE(entering, std::string::npos) << log;
  EXPECT_EQ(log.find("C_GetInfo"), std::string::npos) << log;
  EXPECT_LT(pinPad, readOnly);
  EXPECT_LT(readOnly, threading);
  EXPECT_LT(threading, path);
  EXPECT_LT(path, entering);
}

// Bytes are written as upper-case hex with no separators; a length of 0 or a null pointer gives
// NULL.
TEST_F(LogFile, BytesInUpperCaseHexOrNull) {
  const unsigned char bytes[] = {0x00, 0xAB, 0x10};
  logBytesprintf(2, "f.cpp", 1, "Data: %s;", bytes, 3);
  logBytesprintf(2, "f.cpp", 2, "Data: %s;", bytes, 0);
  logBytesprintf(2, "f.cpp", 3, "Data: %s;", nullptr, 3);
  std::string log = contents();
  EXPECT_NE(log.find(":0001 Data: 00AB10;"), std::string::npos) << log;
  EXPECT_NE(log.find(":0002 Data: NULL;"), std::string::npos) << log;
  EXPECT_NE(log.find(":0003 Data: NULL;"), std::string::npos) << log;
}

// Each line shows a two-digit index, the type in hex, a three-digit length and the bytes, each
// followed by a space.
TEST_F(LogFile, TemplateLines) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  unsigned char big[64];
  for (int i = 0; i < 64; ++i) big[i] = static_cast<unsigned char>(i);
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_LABEL, nullptr, 0},
      {0x80000001UL, big, 64},
  };
  logTemplate(2, "f.cpp", 7, tmpl, 3);
  std::string log = contents();
  EXPECT_NE(log.find("Template 00, Typ 0x0000 (008 byte): 01 00 00 00 00 00 00 00 \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Template 01, Typ 0x0003 (000 byte): NULL"), std::string::npos) << log;
  // An eight-digit type leaves room for 44 bytes; the rest is cut without a mark.
  std::string head = "Template 02, Typ 0x80000001 (064 byte): ";
  std::size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  std::string dump = log.substr(at + head.size());
  // 44 bytes of three characters each: bytes 0 through 43, so the dump ends with 2B.
  EXPECT_EQ(dump.size(), 44u * 3) << dump;
  EXPECT_EQ(dump.substr(dump.size() - 3), "2B ");
}

TEST_F(LogFile, TemplateNeverReadsAnUnavailableValue) {
  unsigned char one = 0x55;  // a one-byte buffer whose length came back as -1
  // CK_UNAVAILABLE_INFORMATION is printed as length -001, and none of the one-byte buffer may be
  // read.
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, &one, CK_UNAVAILABLE_INFORMATION}};
  logTemplate(2, "f.cpp", 8, tmpl, 1);
  std::string log = contents();
  // The entry ends there: no byte of the buffer follows (the time in its head may hold a 55).
  const std::string tail = "Typ 0x0003 (-001 byte): UNAVAILABLE";
  ASSERT_GE(log.size(), tail.size()) << log;
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
  EXPECT_EQ(log.find(" 55 "), std::string::npos) << log;
}

// Private-key attributes and CKA_VALUE are redacted; TemplateValue::Secret redacts even without a
// class; logSecretBytes gives only the label and the length.
TEST_F(LogFile, SecretsAppearAsTypeAndLengthOnly) {
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  unsigned char exponent[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  unsigned char value[4] = {0xCA, 0xFE, 0xBA, 0xBE};
  CK_ATTRIBUTE privateKey[] = {{CKA_CLASS, &priv, sizeof priv},
                               {CKA_PRIVATE_EXPONENT, exponent, 4},
                               {CKA_VALUE, value, 4}};
  logTemplate(2, "f.cpp", 1, privateKey, 3);
  CK_ATTRIBUTE valueOnly[] = {{CKA_VALUE, value, 4}};
  logTemplate(2, "f.cpp", 2, valueOnly, 1, TemplateValue::Secret);
  logSecretBytes(2, "f.cpp", 3, "Input: %s", "plaintext", 16);
  std::string log = contents();
  EXPECT_EQ(log.find("DE AD"), std::string::npos) << log;
  EXPECT_EQ(log.find("CA FE"), std::string::npos) << log;
  EXPECT_NE(log.find("Typ 0x0123 (004 byte): [redacted]"), std::string::npos) << log;
  EXPECT_NE(log.find("Typ 0x0011 (004 byte): [redacted]"), std::string::npos) << log;
  EXPECT_NE(log.find(":0003 Input: [plaintext, 16 bytes]"), std::string::npos) << log;

  // The same value of a public object is shown.
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
  CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &cert, sizeof cert}, {CKA_VALUE, value, 4}};
  logTemplate(2, "f.cpp", 4, certificate, 2);
  EXPECT_NE(contents().find("(004 byte): CA FE BA BE "), std::string::npos);
}

// Whether a template's CKA_VALUE is shown: only for an object public for certain.
struct ValueCase {
  std::string what;
  std::vector<CK_OBJECT_CLASS> objectClass;  // none or one
  std::vector<CK_BBOOL> privateFlag;         // none or one
  TemplateValue kind;
  bool shown;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }

class TemplateValues : public LogFile, public ::testing::WithParamInterface<ValueCase> {};

// c is a copy because CK_ATTRIBUTE needs a non-const pointer; the template points into c's
// vectors, which stay alive for the call.
TEST_P(TemplateValues, AreShownOnlyForPublicObjects) {
  ValueCase c = GetParam();
  unsigned char value[5] = {0x5E, 0xC2, 0xE7, 0x0A, 0x11};
  std::vector<CK_ATTRIBUTE> tmpl;
  for (CK_OBJECT_CLASS& cls : c.objectClass) tmpl.push_back({CKA_CLASS, &cls, sizeof cls});
  for (CK_BBOOL& flag : c.privateFlag) tmpl.push_back({CKA_PRIVATE, &flag, sizeof flag});
  tmpl.push_back({CKA_VALUE, value, sizeof value});
  logTemplate(2, "f.cpp", 1, tmpl.data(), tmpl.size(), c.kind);
  const std::string log = contents();
  if (c.shown) {
    EXPECT_NE(log.find("Typ 0x0011 (005 byte): 5E C2 E7 0A 11 "), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find("Typ 0x0011 (005 byte): [redacted]"), std::string::npos) << log;
    EXPECT_EQ(log.find("5E C2"), std::string::npos) << log;
  }
}

// With FromTemplate a value is shown only for a certificate not marked private, or for a data
// object or a search that has CKA_PRIVATE set to false. Public shows it unless CKA_PRIVATE is
// true, and Secret never shows it.
INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateValues,
    ::testing::Values(
        ValueCase{"a data object without CKA_PRIVATE", {CKO_DATA}, {}, TemplateValue::FromTemplate, false},
        ValueCase{"a data object declared private", {CKO_DATA}, {CK_TRUE}, TemplateValue::FromTemplate, false},
        ValueCase{"a data object declared public", {CKO_DATA}, {CK_FALSE}, TemplateValue::FromTemplate, true},
        ValueCase{"a search naming no class", {}, {}, TemplateValue::FromTemplate, false},
        ValueCase{"a search naming no class but public objects", {}, {CK_FALSE}, TemplateValue::FromTemplate, true},
        ValueCase{"a vendor-defined object", {CKO_VENDOR_DEFINED}, {}, TemplateValue::FromTemplate, false},
        ValueCase{"a certificate", {CKO_CERTIFICATE}, {}, TemplateValue::FromTemplate, true},
        ValueCase{"a certificate declared private", {CKO_CERTIFICATE}, {CK_TRUE}, TemplateValue::FromTemplate, false},
        ValueCase{"a secret key declared public", {CKO_SECRET_KEY}, {CK_FALSE}, TemplateValue::FromTemplate, false},
        ValueCase{"an object known to be public", {}, {}, TemplateValue::Public, true},
        ValueCase{"an object known to be public made private", {}, {CK_TRUE}, TemplateValue::Public, false},
        ValueCase{"an object known to be secret", {CKO_CERTIFICATE}, {CK_FALSE}, TemplateValue::Secret, false}),
    casename::FromWhat());

// The file must be created with mode 0600, and later entries go after earlier ones.
TEST_F(LogFile, FileIsCreatedForTheOwnerOnlyAndAppended) {
  logprintf(false, 2, "f.cpp", 1, "one");
  logprintf(false, 2, "f.cpp", 2, "two");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log = contents();
  EXPECT_LT(log.find("one"), log.find("two"));
}

TEST_F(LogFile, NeverFollowsALink) {
  std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  // A link in the log's place must not redirect writes: the target keeps its text.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  logprintf(false, 2, "f.cpp", 1, "through the link");
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep");
}

// A FIFO in the log's place would block every call until someone reads it.
TEST_F(LogFile, AFifoInItsPlaceIsNotWaitedFor) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  auto call = std::async(std::launch::async, [] { logprintf(false, 2, "f.cpp", 1, "into a fifo"); });
  // Waits at most five seconds. If the call is stuck, a reader is opened so that it can finish,
  // because the std::async future blocks in its destructor until the task ends.
  const bool returned = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);  // lets the stuck call end
    call.wait();
    close(reader);
  }
  EXPECT_TRUE(returned) << "the call waited for a reader of the FIFO";
}

TEST_F(LogFile, NothingWithoutTheSettingOrAWritableDirectory) {
  // Without a Log setting no file appears; with a missing directory the log writes nothing and
  // creates no directories.
  useConfig("ReadOnly=true\n");
  logprintf(false, 2, "f.cpp", 1, "nothing");
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  useConfig("Log=" + dir_ + "/missing/dir/p11.log\n");
  logprintf(false, 2, "f.cpp", 1, "nothing");
  EXPECT_NE(access((dir_ + "/missing").c_str(), F_OK), 0);
}

}  // namespace
