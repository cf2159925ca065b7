// The named curve table: each id's name and object identifier, the DER form checked against
// what openssl writes for the curve.
#include <gtest/gtest.h>

#include <cryptopp/oids.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/case_name.h"
#include "tokenmodel/CurveID.h"

namespace {

// openssl ecparam -outform DER writes the curve's named object identifier as DER. stderr is
// discarded, and the result is empty if popen fails or openssl writes nothing.
std::vector<unsigned char> opensslCurveOid(const std::string& name) {
  const std::string command = "openssl ecparam -name " + name + " -outform DER 2>/dev/null";
  std::vector<unsigned char> out;
  if (FILE* p = popen(command.c_str(), "r")) {
    for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(static_cast<unsigned char>(c));
    pclose(p);
  }
  return out;
}

// Copies exactly oidDerLen bytes of the entry's DER buffer.
std::vector<unsigned char> derOf(const CurveID& entry) {
  return std::vector<unsigned char>(entry.oidDer, entry.oidDer + entry.oidDerLen);
}

// opensslName differs from what only where openssl knows the curve by another name, as prime256v1
// for secp256r1.
struct CurveCase {
  const char* what;  // the name the table gives the curve
  unsigned char id;
  const char* opensslName;
  std::vector<CryptoPP::word32> arcs;  // RFC 5639 for brainpool, SEC 2 for the others
};

// googletest calls this to print a parameter in failure messages.
void PrintTo(const CurveCase& c, std::ostream* os) { *os << "id " << int(c.id) << ": " << c.what; }

// The table covers ids 11 to 17; the scan below expects every other byte value to give no entry.
const CurveCase kCurves[] = {
    {"brainpoolP224r1", 11, "brainpoolP224r1", {1, 3, 36, 3, 3, 2, 8, 1, 1, 5}},
    {"secp256r1", 12, "prime256v1", {1, 2, 840, 10045, 3, 1, 7}},
    {"brainpoolP256r1", 13, "brainpoolP256r1", {1, 3, 36, 3, 3, 2, 8, 1, 1, 7}},
    {"brainpoolP320r1", 14, "brainpoolP320r1", {1, 3, 36, 3, 3, 2, 8, 1, 1, 9}},
    {"secp384r1", 15, "secp384r1", {1, 3, 132, 0, 34}},
    {"brainpoolP384r1", 16, "brainpoolP384r1", {1, 3, 36, 3, 3, 2, 8, 1, 1, 11}},
    {"brainpoolP512r1", 17, "brainpoolP512r1", {1, 3, 36, 3, 3, 2, 8, 1, 1, 13}},
};

class CurveTable : public ::testing::TestWithParam<CurveCase> {};

TEST_P(CurveTable, NamesTheCurveAndItsObjectIdentifier) {
  const CurveCase& c = GetParam();
  const auto entry = CurveID::getCurveIDByID(c.id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->id, c.id);
  EXPECT_STREQ(entry->name, c.what);
  // Arcs are compared through Crypto++'s OID::GetValues, so the DER bytes are checked separately
  // below.
  EXPECT_EQ(entry->oid.GetValues(), c.arcs);
}

TEST_P(CurveTable, DerObjectIdentifierIsWhatOpensslWrites) {
  const auto entry = CurveID::getCurveIDByID(GetParam().id);
  ASSERT_NE(entry, nullptr);
  const auto want = opensslCurveOid(GetParam().opensslName);
  // An empty result means openssl could not be run or does not know the name, and it fails the
  // test instead of comparing against nothing.
  ASSERT_FALSE(want.empty()) << "openssl ecparam wrote nothing for " << GetParam().opensslName;
  EXPECT_EQ(derOf(*entry), want);
}

INSTANTIATE_TEST_SUITE_P(Ids, CurveTable, ::testing::ValuesIn(kCurves), casename::FromWhat());

// All 256 possible ids are tried: an entry must come back exactly for the ids listed in kCurves.
TEST(CurveIds, OutsideTheTableGiveNoEntry) {
  for (int id = 0; id <= 0xFF; ++id) {
    const bool inTable =
        std::any_of(std::begin(kCurves), std::end(kCurves), [&](const CurveCase& c) { return c.id == id; });
    EXPECT_EQ(CurveID::getCurveIDByID(static_cast<unsigned char>(id)) != nullptr, inTable) << "id " << id;
  }
}

// Each call builds an entry of its own: what one caller changes or frees, no other entry and
// no later lookup sees.
TEST(CurveEntries, AreIndependentOfEachOther) {
  auto first = CurveID::getCurveIDByID(12);
  auto second = CurveID::getCurveIDByID(12);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Taken before first is touched, so the comparisons below show that no change to first reached
  // second.
  const auto der = derOf(*second);
  std::strcpy(first->name, "changed");
  first->oid = CryptoPP::OID(2);
  std::fill(std::begin(first->oidDer), std::end(first->oidDer), 0);
  first->oidDerLen = 1;
  first.reset();

  EXPECT_STREQ(second->name, "secp256r1");
  EXPECT_EQ(second->oid, CryptoPP::ASN1::secp256r1());
  EXPECT_EQ(derOf(*second), der);
  const auto later = CurveID::getCurveIDByID(12);
  ASSERT_NE(later, nullptr);
  EXPECT_STREQ(later->name, "secp256r1");
  EXPECT_EQ(later->oid, CryptoPP::ASN1::secp256r1());
  EXPECT_EQ(derOf(*later), der);
}

TEST(CurveEntries, KeepAtMost127CharactersOfAName) {
  const std::string longName(200, 'n');
  const CurveID entry(12, CryptoPP::ASN1::secp256r1(), longName.c_str());
  EXPECT_EQ(std::string(entry.name), longName.substr(0, 127));
  // A null name gives an empty string and not a crash.
  const CurveID unnamed(12, CryptoPP::ASN1::secp256r1(), nullptr);
  EXPECT_STREQ(unnamed.name, "");
}

}  // namespace
