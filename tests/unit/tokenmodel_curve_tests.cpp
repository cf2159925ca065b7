// The named curve table against the object identifiers openssl writes for each curve.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tokenmodel/CurveID.h"

namespace {

std::vector<unsigned char> opensslCurveOid(const std::string& name) {
  const std::string command = "openssl ecparam -name " + name + " -outform DER 2>/dev/null";
  std::vector<unsigned char> out;
  if (FILE* p = popen(command.c_str(), "r")) {
    for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(static_cast<unsigned char>(c));
    pclose(p);
  }
  return out;
}

TEST(CurveTable, EntriesMatchOpenSsl) {
  struct Case {
    unsigned char id;
    const char* name;
    const char* opensslName;
  };
  const Case cases[] = {
      {11, "brainpoolP224r1", "brainpoolP224r1"}, {12, "secp256r1", "prime256v1"},
      {13, "brainpoolP256r1", "brainpoolP256r1"}, {14, "brainpoolP320r1", "brainpoolP320r1"},
      {15, "secp384r1", "secp384r1"},             {16, "brainpoolP384r1", "brainpoolP384r1"},
      {17, "brainpoolP512r1", "brainpoolP512r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = CurveID::getCurveIDByID(c.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, c.id);
    EXPECT_STREQ(entry->name, c.name);
    const auto want = opensslCurveOid(c.opensslName);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(std::vector<unsigned char>(entry->oidDer, entry->oidDer + entry->oidDerLen), want);
  }
  EXPECT_EQ(CurveID::getCurveIDByID(10), nullptr);
  EXPECT_EQ(CurveID::getCurveIDByID(18), nullptr);
  EXPECT_NE(CurveID::getCurveIDByID(12).get(), CurveID::getCurveIDByID(12).get());
}

}  // namespace
