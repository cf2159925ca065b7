// Secret keys keep their value to themselves when they are sensitive or not extractable: it is
// neither shown nor usable to guess it by matching a template.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/case_name.h"
#include "tokenmodel/CKO_Classes.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Two attribute flags to set on the key and whether CKA_VALUE may then be read.
struct ProtectionCase {
  std::string what;
  CK_BBOOL sensitive, extractable;
  bool shown;
};
void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << c.what; }

class SecretKeyValue : public ::testing::TestWithParam<ProtectionCase> {};

TEST_P(SecretKeyValue, IsShownAndMatchedOnlyWhenPlainAndExtractable) {
  const ProtectionCase& c = GetParam();
  Bytes value = {0x10, 0x20, 0x30, 0x40};
  // The key is built once per case and the flags are then set directly on its fields, so the cases
  // differ only in them.
  CKO_SecretKey key(value.size(), "k", 1, nullptr, 0, 1, 0xFF, CKK_GENERIC_SECRET, nullptr, 0, nullptr, 0, nullptr, 0,
                    PublicKeyUsage{false, false, false, false, false}, value.data(), value.size(), CK_TRUE);
  key.sensitive = c.sensitive;
  key.extractable = c.extractable;

  // out is prefilled with 0xEE so a refused read can be seen to write nothing.
  Bytes out(8, 0xEE);
  CK_ULONG valueLen = 0;
  CK_ATTRIBUTE read[] = {{CKA_VALUE, out.data(), out.size()}, {CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
  // Both attributes go in one call: a refused CKA_VALUE makes the call return
  // CKR_ATTRIBUTE_SENSITIVE, yet CKA_VALUE_LEN is still filled with 4.
  EXPECT_EQ(key.getAttribute(read, 2), c.shown ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(valueLen, 4u) << "the length is no secret";
  if (c.shown) {
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(read[0].ulValueLen)), value);
  } else {
    // The refused attribute is marked by its length set to CK_UNAVAILABLE_INFORMATION, as PKCS #11
    // has it.
    EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(out, Bytes(8, 0xEE)) << "nothing written";
  }

  // A template holding the true value must not match a hidden key, else the value could be
  // confirmed by searching.
  CK_ATTRIBUTE guess[] = {{CKA_VALUE, value.data(), value.size()}};
  EXPECT_EQ(key.getAllMatching(guess, 1) == CKR_OK, c.shown);
}

INSTANTIATE_TEST_SUITE_P(Flags, SecretKeyValue,
                         ::testing::Values(ProtectionCase{"plain and extractable", CK_FALSE, CK_TRUE, true},
                                           ProtectionCase{"sensitive", CK_TRUE, CK_TRUE, false},
                                           ProtectionCase{"not extractable", CK_FALSE, CK_FALSE, false},
                                           ProtectionCase{"sensitive and not extractable", CK_TRUE, CK_FALSE, false}),
                         casename::FromWhat());

}  // namespace
