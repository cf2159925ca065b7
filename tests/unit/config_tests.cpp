// The configuration file parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

}  // namespace
