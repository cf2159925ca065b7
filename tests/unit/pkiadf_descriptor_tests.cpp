// The PKI directory's descriptor records and the data-object file content, parsed from bytes a
// card could hold, well formed or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkcs11_vl3x/dataObjectFormat.h"
#include "tests/common/case_name.h"
#include "tokenmodel/pkiadf_desc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Joins the parts in order; builds records from the fragments below.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Record fragments shared by the cases; the first case expects pubKeyRef 3 and privKeyRef 0x83
// from this template and curve 13 from kCurve13.
const Bytes kSignTemplate = {0xB6, 0x09, 0x80, 0x01, 0x02, 0x83, 0x01, 0x03, 0x84, 0x01, 0x83};
const Bytes kCurve13 = {0x7F, 0x49, 0x03, 0x90, 0x01, 0x0D};
const Bytes kKeyFile = {0xA3, 0x04, 0x81, 0x02, 0x0F, 0x01};
const Bytes kLabelSig = {0x0C, 0x03, 'S', 'i', 'g'};

// One descriptor record with every field the parsed key should end with; 0xFF is what the cases
// expect for a reference or curve the record does not supply.
struct KeyCase {
  const char* what;
  Bytes record;
  bool valid;
  int pubKeyRef, privKeyRef, curveID;
  bool isEC;
  const char* plainLabel;
  const char* privateLabel;
};
// Lets gtest print a case by its what text rather than its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class KeyDescriptor : public ::testing::TestWithParam<KeyCase> {};

// The descriptor parses in its constructor from a pointer and an int length; every field is
// checked, also for invalid records, so what a partial parse leaves behind is pinned down too.
TEST_P(KeyDescriptor, Parses) {
  const KeyCase& c = GetParam();
  pkiadf_desckey k(c.record.data(), static_cast<int>(c.record.size()));
  EXPECT_EQ(k.valid, c.valid);
  EXPECT_EQ(k.pubKeyRef, c.pubKeyRef);
  EXPECT_EQ(k.privKeyRef, c.privKeyRef);
  EXPECT_EQ(k.curveID, c.curveID);
  EXPECT_EQ(k.isEC, c.isEC);
  EXPECT_STREQ(k.plainLabel, c.plainLabel);
  EXPECT_STREQ(k.privateLabel, c.privateLabel);
}

// The cases show privateLabel as plainLabel plus " Private"; an identifier (tag 04) in place of a
// label leaves plainLabel empty; a 7F49 without a curve id or a missing key file element makes the
// record invalid while other fields still hold what was read.
INSTANTIATE_TEST_SUITE_P(
    Records, KeyDescriptor,
    ::testing::Values(
        KeyCase{"signature key on curve 13", cat({kSignTemplate, kCurve13, kKeyFile, kLabelSig}), true, 3, 0x83, 13,
                true, "Sig", "Sig Private"},
        KeyCase{"no public reference takes the key file's low byte",
                cat({{0xB6, 0x06, 0x80, 0x01, 0x02, 0x84, 0x01, 0x83}, kCurve13, kKeyFile, kLabelSig}), true, 0x01,
                0x83, 13, true, "Sig", "Sig Private"},
        KeyCase{"neither reference", cat({{0xB8, 0x03, 0x80, 0x01, 0x02}}), false, 0xFF, 0xFF, 0xFF, false, "",
                " Private"},
        KeyCase{"template without algorithm has no labels",
                cat({{0xB6, 0x03, 0x83, 0x01, 0x03}, kKeyFile, kLabelSig}), false, 0xFF, 0xFF, 0xFF, false, "", ""},
        KeyCase{"RSA key without 7F49", cat({kSignTemplate, kKeyFile, kLabelSig}), true, 3, 0x83, 0xFF, false, "Sig",
                "Sig Private"},
        KeyCase{"identifier instead of a label", cat({kSignTemplate, kKeyFile, {0x04, 0x02, 0x01, 0x02}}), true, 3,
                0x83, 0xFF, false, "", " Private"},
        KeyCase{"7F49 without a curve id", cat({kSignTemplate, {0x7F, 0x49, 0x00}, kKeyFile, kLabelSig}), false, 3,
                0x83, 0xFF, false, "Sig", "Sig Private"},
        KeyCase{"key file element missing", cat({kSignTemplate, kCurve13, kLabelSig}), false, 3, 0x83, 13, true, "",
                " Private"},
        KeyCase{"a length running past the record", cat({kSignTemplate, {0x7F, 0x49, 0x40, 0x90}}), false, 3, 0x83,
                0xFF, false, "", " Private"},
        KeyCase{"empty record", {}, false, 0xFF, 0xFF, 0xFF, false, "", " Private"}),
    casename::FromWhat());

// The label element carries 30 bytes and plainLabel keeps the first 20; the length 6 + 11 + 32 is
// kKeyFile, kSignTemplate and the 32-byte label element. An identifier of 24 bytes is dropped
// whole, leaving idLen at zero.
TEST(KeyDescriptor, LongLabelIsCutAndLongIdentifierIgnored) {
  Bytes label = {0x0C, 30};
  label.insert(label.end(), 30, 'L');
  pkiadf_desckey withLabel(cat({kSignTemplate, kKeyFile, label}).data(), 6 + 11 + 32);
  EXPECT_EQ(std::string(withLabel.plainLabel), std::string(20, 'L'));
  Bytes id = {0x04, 24};
  id.insert(id.end(), 24, 0x11);
  Bytes record = cat({kSignTemplate, kKeyFile, id});
  pkiadf_desckey withId(record.data(), static_cast<int>(record.size()));
  EXPECT_EQ(withId.idLen, 0u);
}

// The 17-byte record holds a B8 template, an A3 file element and a 0C label; cut to 11 bytes only
// the label goes, which stays optional, while cut to 5 the file element goes and the record is
// invalid.
TEST(CertificateDescriptor, FieldsAndOptionalLabel) {
  Bytes full = {0xB8, 0x03, 0x83, 0x01, 0x05, 0xA3, 0x04, 0x81, 0x02, 0xC0, 0x05, 0x0C, 0x04, 'C', 'e', 'r', 't'};
  pkiadf_desccert c(full.data(), static_cast<int>(full.size()));
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.keyRef, 5);
  EXPECT_EQ(c.fileID, 0xC005);
  EXPECT_STREQ(c.label, "Cert");
  pkiadf_desccert noLabel(full.data(), 11);
  EXPECT_TRUE(noLabel.valid);
  EXPECT_STREQ(noLabel.label, "");
  pkiadf_desccert noFile(full.data(), 5);
  EXPECT_FALSE(noFile.valid);
}

// Curve id 0x0C is in the built-in table and yields the OID bytes shown; id 0x20 is not, yet the
// descriptor stays valid with a null pointer and length zero; a record whose second element is not
// tagged 0C is invalid.
TEST(CurveDescriptor, KnownAndUnknownCurves) {
  Bytes p256 = {0x90, 0x01, 0x0C, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  pkiadf_descdp known(p256.data(), static_cast<int>(p256.size()));
  EXPECT_TRUE(known.valid);
  ASSERT_NE(known.getCurveOIDBytes(), nullptr);
  EXPECT_EQ(Bytes(known.getCurveOIDBytes(), known.getCurveOIDBytes() + known.getLenCurveOIDBytes()),
            (Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}));  // the table's secp256r1
  EXPECT_EQ(known.curveOidDerLen, 9u);
  Bytes unknown = {0x90, 0x01, 0x20, 0x0C, 0x00};
  pkiadf_descdp other(unknown.data(), static_cast<int>(unknown.size()));
  EXPECT_TRUE(other.valid);
  EXPECT_EQ(other.getCurveOIDBytes(), nullptr);
  EXPECT_EQ(other.getLenCurveOIDBytes(), 0u);
  Bytes noSecond = {0x90, 0x01, 0x0C, 0x05, 0x00};
  EXPECT_FALSE(pkiadf_descdp(noSecond.data(), static_cast<int>(noSecond.size())).valid);
}

// Both descriptors carry curve id 12; lookup returns the one inserted first, and the list takes
// ownership through unique_ptr.
TEST(DescriptorLists, FirstMatchInInsertionOrder) {
  pkiadf_descdp_List list;
  Bytes first = {0x90, 0x01, 0x0C, 0x0C, 0x01, 'a'};
  Bytes second = {0x90, 0x01, 0x0C, 0x0C, 0x01, 'b'};
  list.Insert(std::make_unique<pkiadf_descdp>(first.data(), 6));
  list.Insert(std::make_unique<pkiadf_descdp>(second.data(), 6));
  ASSERT_NE(list.getByCurveID(12), nullptr);
  EXPECT_STREQ(list.getByCurveID(12)->label, "a");
  EXPECT_EQ(list.getByCurveID(13), nullptr);
}

// Expected label, application, object identifier and value of one data-object file, as text.
struct ContentCase {
  const char* what;
  Bytes file;
  std::string label, application, objectID, value;
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.what; }

class DataObjectContent : public ::testing::TestWithParam<ContentCase> {};

// Turns bytes into a string so failures print readable text; zero bytes are kept.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// parse takes a pointer and a size_t length and returns all four fields by value.
TEST_P(DataObjectContent, Parses) {
  const ContentCase& c = GetParam();
  dataObjectFile::Content content = dataObjectFile::parse(c.file.data(), c.file.size());
  EXPECT_EQ(text(content.label), c.label);
  EXPECT_EQ(text(content.application), c.application);
  EXPECT_EQ(text(content.objectID), c.objectID);
  EXPECT_EQ(std::string(content.value.begin(), content.value.end()), c.value);
}

// The first byte is a mask: the build test shows 0x05 for label and object identifier, so 0x01
// marks the label, 0x02 the application and 0x04 the object identifier, each as a length byte and
// bytes, and all bytes after the present fields are the value. The case names say where the bytes
// of a field running past the end go.
INSTANTIATE_TEST_SUITE_P(
    Files, DataObjectContent,
    ::testing::Values(
        ContentCase{"every field", {0x07, 2, 'L', 'b', 3, 'a', 'p', 'p', 1, 'O', 'v', 'a', 'l'}, "Lb", "app", "O",
                    "val"},
        ContentCase{"mask zero: all value", {0x00, 1, 2, 3}, "", "", "", "\x01\x02\x03"},
        ContentCase{"only the mask byte", {0x07}, "", "", "", ""},
        ContentCase{"label past the end is absent and its length read as the application's",
                    {0x03, 9, 'x', 'y'}, "", "", "", "\x09xy"},
        ContentCase{"application past the end ends the fields", {0x06, 1, 'a', 5, 'O'}, "", "a", "", "\x05O"},
        ContentCase{"object identifier past the end is absent", {0x04, 4, 'O'}, "", "", "", "\x04O"}),
    casename::FromWhat());

// A mask of zero makes all 12000 following bytes the value, and only the first 10240 are kept.
TEST(DataObjectContent, LongValueKeepsItsFirst10240Bytes) {
  Bytes file(1 + 12000, 0x5A);
  file[0] = 0x00;
  EXPECT_EQ(dataObjectFile::parse(file.data(), file.size()).value.size(), 10240u);
}

// build writes the mask 0x05 since the application is empty, then the length-prefixed label and
// object identifier and the raw value; parsing that gives the same fields back.
TEST(DataObjectContent, BuiltFileParsesBack) {
  dataObjectFile::Content c;
  c.label = {'L'};
  c.objectID = {0x06, 0x01, 0x2A};
  c.value = {1, 2, 3};
  SecureBytes file = dataObjectFile::build(c);
  EXPECT_EQ(Bytes(file.begin(), file.end()), (Bytes{0x05, 1, 'L', 3, 0x06, 0x01, 0x2A, 1, 2, 3}));
  dataObjectFile::Content back = dataObjectFile::parse(file.data(), file.size());
  EXPECT_EQ(back.label, c.label);
  EXPECT_TRUE(back.application.empty());
  EXPECT_EQ(back.objectID, c.objectID);
  EXPECT_EQ(back.value, c.value);
}

}  // namespace
