// The configuration file: line syntax, known keys, reservations, re-reading.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pkcs11_vl3x/readConfig.h"

namespace {

P11Configuration parse(const std::string& text) {
  std::FILE* file = tmpfile();
  std::fputs(text.c_str(), file);
  std::rewind(file);
  P11Configuration config(file);
  std::fclose(file);
  return config;
}

TEST(Config, DefaultsWithoutLines) {
  P11Configuration c = parse("");
  EXPECT_TRUE(c.usePinPad);
  EXPECT_FALSE(c.ReadOnly);
  EXPECT_TRUE(c.Threading);
  EXPECT_EQ(c.logPath, "");
  EXPECT_EQ(c.usdDataFile, "/media/SD_VELA/_vela01.dat");
  EXPECT_EQ(c.usdStatusFile, "/media/SD_VELA/_vela00.dat");
  EXPECT_TRUE(c.reservations.empty());
}

struct SettingCase {
  const char* text;
  bool usePinPad, readOnly, threading;
  const char* logPath;
};

TEST(Config, LinesToSettings) {
  static const std::string longestLog = "Log=/" + std::string(254, 'x') + "\n";
  const SettingCase cases[] = {
      {"usePinPad = false\n", false, false, true, ""},
      {"USEPINPAD=FALSE\n", false, false, true, ""},
      {"usePinPad=no\n", true, false, true, ""},
      {"usePinPad=0\n", true, false, true, ""},
      {"usePinPad  = false\n", true, false, true, ""},  // two blanks: a reader name, value not a number
      {"usePinPad\t= false\n", true, false, true, ""},  // a trailing tab is not a known key
      {"ReadOnly=yes\n", true, false, true, ""},
      {"ReadOnly=TRUE\n", true, true, true, ""},
      {"Threading=TRUE\n", true, false, true, ""},
      {"Threading=1\n", true, false, false, ""},
      {"Threading=false\nThreading=true\n", true, false, true, ""},  // the later line wins
      {"Log=/tmp/a.log second\n", true, false, true, "/tmp/a.log"},
      {"Log=/tmp/a.log\nLog=\n", true, false, true, "/tmp/a.log"},  // empty value leaves it
      {"Log=/tmp/a.log\nLog=   \n", true, false, true, "/tmp/a.log"},
      {"log = /tmp/b.log\n", true, false, true, "/tmp/b.log"},
      {"Log=C:\\logs\\p11.log\\\n", true, false, true, "C:\\logs\\p11.log"},  // one trailing backslash dropped
      {longestLog.c_str(), true, false, true, ""},  // 255 characters fit
      {"#usePinPad=false\n;ReadOnly=true\n/Threading=false\n", true, false, true, ""},
      {" #usePinPad=false\n", true, false, true, ""},  // blank first: a reservation attempt, ignored
      {"use'PinPad=false\n", true, false, true, ""},   // apostrophe ends the key: no '=' follows
      {"=false\n", true, false, true, ""},
      {"usePinPad\n", true, false, true, ""},
      {"usePinPad=false", false, false, true, ""},  // last line without a line feed
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.text);
    P11Configuration config = parse(c.text);
    EXPECT_EQ(config.usePinPad, c.usePinPad);
    EXPECT_EQ(config.ReadOnly, c.readOnly);
    EXPECT_EQ(config.Threading, c.threading);
    if (std::string(c.text).rfind("Log=/x", 0) == 0)
      EXPECT_EQ(config.logPath.size(), 255u);
    else
      EXPECT_EQ(config.logPath, c.logPath);
  }
}

TEST(Config, OverlongValuesAreIgnored) {
  P11Configuration c = parse("Log=/a.log\nLog=/" + std::string(255, 'x') + "\nusd=/" + std::string(255, 'y') + "\n");
  EXPECT_EQ(c.logPath, "/a.log");
  EXPECT_EQ(c.usdDataFile, "/media/SD_VELA/_vela01.dat");
}

TEST(Config, UsdDirectoryGivesBothFileNames) {
  for (const char* line : {"usd=/mnt/card\n", "usd=/mnt/card/\n", "USD =/mnt/card\n"}) {
    SCOPED_TRACE(line);
    P11Configuration c = parse(line);
    EXPECT_EQ(c.usdDataFile, "/mnt/card/_vela01.dat");
    EXPECT_EQ(c.usdStatusFile, "/mnt/card/_vela00.dat");
  }
  // A directory whose file names would pass 255 characters changes nothing.
  P11Configuration c = parse("usd=/" + std::string(250, 'd') + "\n");
  EXPECT_EQ(c.usdDataFile, "/media/SD_VELA/_vela01.dat");
}

TEST(Config, ReservationsKeepTheKeyAsWrittenInFileOrder) {
  P11Configuration c = parse(
      "Virtual PCD 00 01=3\n"
      "Reader B =5\n"
      "Reader C=0\n"
      "Reader D=-2\n"
      "Reader E=word\n"
      "Reader F=7abc\n"
      "Virtual PCD 00 01=9\n"
      " ;Reader G=4\n"
      "Reader H=99999999999\n");
  ASSERT_EQ(c.reservations.size(), 5u);
  const std::vector<std::pair<std::string, unsigned long long>> expected = {
      {"Virtual PCD 00 01", 3}, {"Reader B ", 5}, {"Reader F", 7}, {"Virtual PCD 00 01", 9}, {" ;Reader G", 4}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(c.reservations[i].readerName, expected[i].first);
    EXPECT_EQ(c.reservations[i].slotID, expected[i].second);
  }
}

TEST(Config, KnownKeysAreMatchedBeforeTheReservationRule) {
  P11Configuration c = parse("Log=5\nusePinPad =7\n");
  EXPECT_EQ(c.logPath, "5");
  EXPECT_TRUE(c.reservations.empty());
}

TEST(Config, TailOfAnOverlongLineNeverBecomesASetting) {
  // The tail after 511 characters would read "ReadOnly=true" if taken as a line of its own.
  std::string line = "Reader X=1 " + std::string(500, 'z') + "ReadOnly=true\nThreading=false\n";
  P11Configuration c = parse(line);
  EXPECT_FALSE(c.ReadOnly);
  EXPECT_FALSE(c.Threading);  // the next real line still counts
  ASSERT_EQ(c.reservations.size(), 1u);
  EXPECT_EQ(c.reservations[0].readerName, "Reader X");
}

TEST(Config, ReaderNameOverlongIsNotCut) {
  P11Configuration c = parse(std::string(256, 'r') + "=3\n" + std::string(255, 's') + "=4\n");
  ASSERT_EQ(c.reservations.size(), 1u);
  EXPECT_EQ(c.reservations[0].readerName, std::string(255, 's'));
}

// The accessors read the fixed path. These tests run with a private /etc
// (tests/tools/private-etc.sh); elsewhere they are skipped.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
    readConfig::cleanUp();
  }
  void TearDown() override {
    unlink(readConfig::kConfigPath);
    readConfig::cleanUp();
  }
  static void write(const std::string& text) { std::ofstream(readConfig::kConfigPath) << text; }
};

TEST_F(ConfigFile, MissingFileGivesDefaults) {
  unlink(readConfig::kConfigPath);
  EXPECT_TRUE(readConfig::usePinPad());
  EXPECT_TRUE(readConfig::useThreading());
  EXPECT_FALSE(readConfig::ReadOnly());
  EXPECT_EQ(readConfig::getLogPath(), "");
  EXPECT_TRUE(readConfig::getReservations().empty());
  EXPECT_EQ(readConfig::getUSDStatusFile(), "/media/SD_VELA/_vela00.dat");
}

TEST_F(ConfigFile, ReadOnceThenAgainAfterCleanUp) {
  write("ReadOnly=true\nMy Reader=12\n");
  EXPECT_TRUE(readConfig::ReadOnly());
  write("ReadOnly=false\n");
  EXPECT_TRUE(readConfig::ReadOnly());  // read once: the change waits for cleanUp
  ASSERT_EQ(readConfig::getReservations().size(), 1u);
  readConfig::cleanUp();
  readConfig::cleanUp();  // twice in a row is harmless
  EXPECT_FALSE(readConfig::ReadOnly());
  EXPECT_TRUE(readConfig::getReservations().empty());
}

}  // namespace

namespace {

TEST(Config, BuiltInSecretsCanBeChanged) {
  P11Configuration defaults = parse("");
  EXPECT_EQ(defaults.transportPin, "12345");
  EXPECT_EQ(defaults.paceCAN, "123456");
  P11Configuration changed = parse("TransportPin=54321\nPaceCAN=654321\n");
  EXPECT_EQ(changed.transportPin, "54321");
  EXPECT_EQ(changed.paceCAN, "654321");
  EXPECT_TRUE(changed.reservations.empty());  // known keys, not reader names
  // Values of the wrong shape leave the defaults.
  P11Configuration wrong = parse("TransportPin=1234\nPaceCAN=12345a\nPaceCAN=1234567\n");
  EXPECT_EQ(wrong.transportPin, "12345");
  EXPECT_EQ(wrong.paceCAN, "123456");
}

// A NUL byte ends what a line says, not the line: the next line is read as usual.
TEST(Config, ANulByteInALineLeavesTheNextLine) {
  const std::string text("# note\0tail\nLog=/tmp/after-nul.log\n", 36);
  std::FILE* file = tmpfile();
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  P11Configuration config(file);
  std::fclose(file);
  EXPECT_EQ(config.logPath, "/tmp/after-nul.log");
}

// The terminal key file is a setting of its own, not a reader reservation; none means the
// built-in key.
TEST(Config, TerminalKeyFileNamesAPath) {
  EXPECT_EQ(parse("").terminalKeyFile, "");
  P11Configuration named = parse("terminalkeyfile=/etc/vela/terminal.key\n");
  EXPECT_EQ(named.terminalKeyFile, "/etc/vela/terminal.key");
  EXPECT_TRUE(named.reservations.empty());
  EXPECT_EQ(parse("TerminalKeyFile=/" + std::string(255, 'k') + "\n").terminalKeyFile, "") << "too long: ignored";
}

}  // namespace
