// What the profiles carry in their applications, read back through the card's own commands
// and checked with OpenSSL: files present and absent as described, certificates that belong
// to the keys the card works with, EC public-key templates, EF.DIR, LIST FILES on and off,
// and imported key positions that sign after VERIFY.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>

#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/tests/card_helpers.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/common/case_name.h"

using namespace simcard;
using simcard::test::Answer;
using simcard::test::command;
using simcard::test::readRecords;
using simcard::test::readWhole;
using simcard::test::selectAid;
using simcard::test::selectEf;
using simcard::test::send;
using simcard::test::status;
using simcard::test::transmit;

namespace {

// ---- every profile with applications: files as described, EF.DIR ----

class ProfileApplications : public ::testing::TestWithParam<std::string> {};

// For every application the profile describes, selects its AID and then each described FID,
// expecting 90 00 where the description says present and 6A 82 (file not found) where it says
// absent.
TEST_P(ProfileApplications, FilesArePresentOrAbsentAsDescribed) {
  auto contents = cardContents(GetParam());
  ASSERT_TRUE(contents);
  auto card = makeCard(GetParam());
  // A FID of zero means the position has no such file at all, so nothing is selected for it.
  auto expect = [&](uint16_t fid, bool present, const std::string& what) {
    if (fid) {
      EXPECT_EQ(selectEf(*card, fid), present ? "90 00" : "6A 82") << what << " " << std::hex << fid;
    }
  };
  for (const Application& app : contents->applications) {
    ASSERT_EQ(selectAid(*card, app.aid), "90 00") << app.label;
    expect(app.keyDirectoryFid, true, app.label + " key directory");
    for (const KeyPosition& k : app.keys) {
      expect(k.publicKeyFid, k.publicKeyPresent, app.label + " public key");
      expect(k.privateKeyFid, k.privateKeyPresent, app.label + " private key");
      for (const CertificateFile& c : k.certificates) expect(c.fid, c.present, app.label + " certificate");
    }
  }
}

// EF.DIR must hold one record per application, in the same order as the description, each a single
// 61 template with exactly a 4F AID followed by a 50 entry.
TEST_P(ProfileApplications, EfDirListsEachApplicationOnce) {
  auto contents = cardContents(GetParam());
  ASSERT_TRUE(contents);
  auto card = makeCard(GetParam());
  ASSERT_EQ(selectEf(*card, ids::kEfDir), "90 00");
  std::vector<Bytes> records = readRecords(*card);
  ASSERT_EQ(records.size(), contents->applications.size());
  for (size_t i = 0; i < records.size(); ++i) {
    auto outer = parseTlvs(records[i]);
    ASSERT_TRUE(outer && outer->size() == 1 && outer->front().tag == 0x61) << toHex(records[i]);
    auto inner = parseTlvs(outer->front().value);
    ASSERT_TRUE(inner && inner->size() == 2 && (*inner)[0].tag == 0x4F && (*inner)[1].tag == 0x50);
    EXPECT_EQ((*inner)[0].value, contents->applications[i].aid);
    // The limit is taken from how a reader reads records: anything past 48 bytes would be cut off.
    EXPECT_LE(records[i].size(), 48u) << "a reader keeps 48 bytes of a record";
    // The AID read back from EF.DIR must itself select, which ties the directory to the
    // applications the card actually routes.
    EXPECT_EQ(selectAid(*card, (*inner)[0].value), "90 00");
  }
}

// Only the profiles that carry applications are listed; the others have nothing to select.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileApplications,
                         ::testing::Values("morvel", "morvel-transport", "contactless", "morvel-full", "signature",
                                           "signature13", "dova", "dova-m", "dova-signature"),
                         [](const auto& info) { return casename::fromText(info.param); });

// ---- certificates and public key files of each key ----

struct KeyCase {
  std::string what;
  std::string profile;
  Bytes aid;
  uint8_t ref;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

// Fixture that finds the described KeyPosition for the case's AID and reference, selects that
// application and checks that the card resolves the same key; the tests below rely on position,
// card and df being set in this order.
class ProfileKeys : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    contents = *cardContents(GetParam().profile);
    card = makeCard(GetParam().profile);
    const Application* app = findApplication(contents, GetParam().aid);
    ASSERT_TRUE(app);
    for (const KeyPosition& k : app->keys)
      if (k.ref == GetParam().ref) position = k;
    // A default KeyPosition has no key, so a null key here means no position carried the
    // reference.
    ASSERT_TRUE(position.key) << "no key in this position";
    ASSERT_EQ(selectAid(*card, GetParam().aid), "90 00");
    // The DF is looked up by name on the card's own file tree so findKey searches it the way the
    // card's commands do.
    df = card->mf().findDfByName(GetParam().aid);
    // The key the card signs and deciphers with, found the way its commands find it.
    auto used = findKey(*card, *df, GetParam().ref);
    // Only a position whose private key is present has to be found by the card; then its public
    // key DER must match the description's.
    if (position.privateKeyPresent) {
      ASSERT_TRUE(used);
      EXPECT_EQ(used->key->publicKeyDer(), position.key->publicKeyDer());
    }
  }

  CardContents contents;
  std::unique_ptr<Card> card;
  KeyPosition position;
  File* df = nullptr;
};

class KeyCertificates : public ProfileKeys {};

TEST_P(KeyCertificates, HoldTheCardKeyAndParse) {
  for (const CertificateFile& c : position.certificates) {
    if (!c.present) continue;
    ASSERT_EQ(selectEf(*card, c.fid), "90 00");
    Bytes der = readWhole(*card);
    // certificateDer is what other tests take as the expected file, so equality here keeps them in
    // step with the card.
    EXPECT_EQ(der, certificateDer(position, c)) << "what tests take as expected";
    const unsigned char* p = der.data();
    cardtest::X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
    ASSERT_TRUE(cert) << std::hex << c.fid;
    // d2i_X509 advances p past the bytes it consumed; landing exactly at the end proves no
    // trailing bytes follow the certificate.
    EXPECT_EQ(p, der.data() + der.size()) << "the file holds the certificate and nothing else";
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    cardtest::Pkey pub(X509_get_pubkey(cert.get()));
    cardtest::Pkey cardKey = cardtest::publicKey(position.key->publicKeyDer());
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), cardKey.get()), 1) << std::hex << c.fid;
    EXPECT_EQ(cardtest::commonName(X509_get_subject_name(cert.get())), c.subject);
    bool ec = position.key->kind() == KeyKind::Ec;
    // A self-signed certificate must verify with the card's own key; any other must verify with
    // the test CA of the same kind, EC or RSA.
    EVP_PKEY* issuer = c.selfSigned ? cardKey.get() : testCaKey(ec)->pkey();
    EXPECT_EQ(X509_verify(cert.get(), issuer), 1) << "signed by " << (c.selfSigned ? "itself" : testCaName(ec));
    // The subject key identifier extension must be present exactly when the description says so.
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1) >= 0, c.subjectKeyId);
    // Both validity times must be encoded as UTCTime rather than GeneralizedTime.
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_UTCTIME);
  }
}

class KeyPublicFiles : public ProfileKeys {};

// RSA public key files are record files holding modulus and exponent as two records; EC ones are
// one transparent template read whole.
TEST_P(KeyPublicFiles, HoldTheCardKey) {
  ASSERT_EQ(selectEf(*card, position.publicKeyFid), "90 00");
  cardtest::Pkey expected = cardtest::publicKey(position.key->publicKeyDer());
  if (position.key->kind() == KeyKind::Rsa) {
    std::vector<Bytes> records = readRecords(*card);
    ASSERT_EQ(records.size(), 2u) << "modulus, exponent";
    EXPECT_EQ(EVP_PKEY_eq(cardtest::rsaPublicKey(records[0], records[1]).get(), expected.get()), 1);
    return;
  }
  // 7F49 { 06 curve, 81 p, 82 a, 83 b, 84 G, 85 order, 86 point, 87 cofactor }.
  EXPECT_TRUE(cardtest::ecTemplateMatches(readWhole(*card), position.key->curve(), position.key->publicPoint()));
}

// The keys of the profiles that have certificates, or public key files, on the card.
std::vector<KeyCase> keyCases(bool (*has)(const KeyPosition&)) {
  // Builds one case per key position that has a key and passes the predicate, named like "dova
  // <label> key 81" from profile, application label and reference in hex.
  std::vector<KeyCase> out;
  for (const char* profile : {"morvel", "morvel-full", "signature", "dova", "dova-m"}) {
    CardContents c = *cardContents(profile);
    for (const Application& app : c.applications) {
      // morvel-full repeats the applications of morvel; only its own are new.
      if (std::string(profile) == "morvel-full" && findApplication(*cardContents("morvel"), app.aid)) continue;
      for (const KeyPosition& k : app.keys)
        if (k.key && has(k))
          out.push_back({std::string(profile) + " " + app.label + " key " + toHex(&k.ref, 1), profile, app.aid, k.ref});
    }
  }
  return out;
}

// True as soon as any certificate of the position is present; a position whose certificates are
// all absent gives no case.
bool hasCertificate(const KeyPosition& k) {
  for (const CertificateFile& c : k.certificates)
    if (c.present) return true;
  return false;
}

bool hasPublicKeyFile(const KeyPosition& k) { return k.publicKeyPresent; }

// Both suites name their cases from the what field, so the name shows profile, application and key
// reference.
INSTANTIATE_TEST_SUITE_P(Profiles, KeyCertificates, ::testing::ValuesIn(keyCases(hasCertificate)),
                         casename::FromWhat());
INSTANTIATE_TEST_SUITE_P(Profiles, KeyPublicFiles, ::testing::ValuesIn(keyCases(hasPublicKeyFile)),
                         casename::FromWhat());

// ---- LIST FILES ----

TEST(ListFiles, NamesExactlyThePresentFilesOfTheApplication) {
  // Checks that LIST FILES names a public key or certificate FID exactly when the description
  // marks that file present.
  auto card = makeCard("morvel");
  CardContents contents = *cardContents("morvel");
  for (const Application& app : contents.applications) {
    ASSERT_EQ(selectAid(*card, app.aid), "90 00");
    Answer a = transmit(*card, fromHex("80 AA 02 00 00"));
    ASSERT_EQ(a.sw, "90 00");
    std::set<uint16_t> listed;
    // The reply is read as big-endian two-byte FIDs, e.g. 4E 01 4E 03 gives 0x4E01 and 0x4E03; a
    // lone trailing byte is dropped by the i + 1 bound.
    for (size_t i = 0; i + 1 < a.data.size(); i += 2) listed.insert(uint16_t(a.data[i] << 8 | a.data[i + 1]));
    for (const KeyPosition& k : app.keys) {
      EXPECT_EQ(listed.count(k.publicKeyFid) != 0, k.publicKeyPresent) << app.label;
      // Private key FIDs are checked only for imported positions; for the others, whether they are
      // listed is left open.
      if (k.imported()) {
        EXPECT_EQ(listed.count(k.privateKeyFid) != 0, k.privateKeyPresent) << app.label;
      }
      for (const CertificateFile& c : k.certificates) EXPECT_EQ(listed.count(c.fid) != 0, c.present) << app.label;
    }
  }
}

// morvel-full's external keys application refuses only the file list query with 6A86, while the
// other LIST FILES variants still answer 9000; status() gives compact hex, unlike the spaced sw of
// selectEf and transmit.
TEST(ListFiles, ACardWithoutItRefusesOnlyThatQuery) {
  auto card = makeCard("morvel-full");
  ASSERT_EQ(selectAid(*card, ids::kAidExternalKeys), "90 00");
  EXPECT_EQ(status(*card, "80 AA 02 00 00"), "6A86");
  EXPECT_EQ(status(*card, "80 AA 04 00 00"), "9000") << "space";
  EXPECT_EQ(status(*card, "80 AA 05 00 00"), "9000") << "free space";
  EXPECT_EQ(status(*card, "80 AA 01 00 00"), "9000") << "applications";
  // With no list available, whether a file exists is learnt by selecting it: 0x4E01 is there,
  // 0x4E02 is not.
  EXPECT_EQ(selectEf(*card, 0x4E01), "90 00") << "existence shows by selecting";
  EXPECT_EQ(selectEf(*card, 0x4E02), "6A 82");
}

// ---- imported key positions ----

struct ImportCase {
  std::string what;
  std::string profile;
  Bytes aid;
  uint8_t ref;
  uint16_t publicKeyFid;
};

void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.what; }

class ImportedPosition : public ::testing::TestWithParam<ImportCase> {};

// The card signs with the key of the position after the user PIN, and the signature checks
// out with the public key file of the same position.
TEST_P(ImportedPosition, SignsAfterVerifyWithItsPublicKey) {
  const ImportCase& c = GetParam();
  auto card = makeCard(c.profile);
  ASSERT_EQ(selectAid(*card, c.aid), "90 00");
  ASSERT_EQ(selectEf(*card, c.publicKeyFid), "90 00");
  std::vector<Bytes> pub = readRecords(*card);
  ASSERT_EQ(pub.size(), 2u);
  // MSE SET with tag 84 chooses the key reference the following PSO signs with.
  ASSERT_EQ(transmit(*card, command("00 22 41 B6", Bytes{0x84, 0x01, c.ref})).sw, "90 00");
  Bytes hash = cardtest::sha256(Bytes{'s', 'i', 'g', 'n'});
  // The fixed prefix followed by the 32-byte SHA-256 hash makes the DigestInfo that the card
  // signs.
  Bytes digestInfo = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
  Bytes pso = command("00 2A 9E 9A", digestInfo, true);
  // Before VERIFY the card must refuse with 69 82, security status not satisfied; the same command
  // is sent again below once the PIN is verified.
  EXPECT_EQ(transmit(*card, pso).sw, "69 82") << "not before the user PIN";
  // VERIFY with reference 00 and the six bytes of kUserPin unlocks signing.
  ASSERT_EQ(transmit(*card, command("00 20 00 00", Bytes(kUserPin, kUserPin + 6))).sw, "90 00");
  Answer sig = transmit(*card, pso);
  ASSERT_EQ(sig.sw, "90 00");
  // The signature must verify under the RSA key rebuilt from the position's own public key file
  // records, so the card signed with the key stored there.
  EXPECT_TRUE(cardtest::verifyRsaSha256(cardtest::rsaPublicKey(pub[0], pub[1]).get(), hash, sig.data));
}

// One position in the key recovery application of morvel and two in the external keys application
// of morvel-full.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ImportedPosition,
    ::testing::Values(ImportCase{"key recovery position 1", "morvel", ids::kAidKeyRecovery, 0x83, 0x4E03},
                      ImportCase{"external key position 1", "morvel-full", ids::kAidExternalKeys, 0x81, 0x4E01},
                      ImportCase{"external key position 3", "morvel-full", ids::kAidExternalKeys, 0x83, 0x4E03}),
    casename::FromWhat());

// Positions without a private key file cannot be chosen: MSE SET answers 6A88, referenced data not
// found.
TEST(ImportedPosition, WithoutKeyFileTheCardHasNoKey) {
  auto card = makeCard("morvel");
  ASSERT_EQ(selectAid(*card, ids::kAidKeyRecovery), "90 00");
  EXPECT_EQ(status(*card, "00 22 41 B6 03 84 01 84"), "6A88") << "position 2: public key only";
  EXPECT_EQ(status(*card, "00 22 41 B6 03 84 01 85"), "6A88") << "position 3: empty";
  // The freed descriptor waits for the next import.
  ASSERT_EQ(selectEf(*card, 0x5183), "90 00");
  // The expected reply carries one data byte before 90 00.
  EXPECT_EQ(send(*card, "00 A2 00 00 05 A0 03 83 01 FE"), "02 90 00");
}

}  // namespace
