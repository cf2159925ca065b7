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
using simcard::test::send;
using simcard::test::status;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One reply split into data and status word.
struct Answer {
  Bytes data;
  std::string sw;
};

Answer transmit(Card& card, const Bytes& apdu) {
  Bytes r = card.transmit(apdu).response;
  if (r.size() < 2) return {{}, "none"};
  return {Bytes(r.begin(), r.end() - 2), toHex(Bytes(r.end() - 2, r.end()))};
}

Bytes command(const std::string& head, const Bytes& data, bool withLe = false) {
  Bytes apdu = fromHex(head);
  apdu.push_back(uint8_t(data.size()));
  apdu.insert(apdu.end(), data.begin(), data.end());
  if (withLe) apdu.push_back(0x00);
  return apdu;
}

std::string selectAid(Card& card, const Bytes& aid) { return transmit(card, command("00 A4 04 0C", aid)).sw; }

std::string selectEf(Card& card, uint16_t fid) {
  Bytes id;
  appendU16(id, fid);
  return transmit(card, command("00 A4 02 0C", id)).sw;
}

// The whole current transparent EF, in short reads of "as much as there is".
Bytes readWhole(Card& card) {
  Bytes all;
  for (;;) {
    Answer a = transmit(card, Bytes{0x00, 0xB0, uint8_t(all.size() >> 8), uint8_t(all.size()), 0x00});
    all.insert(all.end(), a.data.begin(), a.data.end());
    if (a.sw != "90 00" || a.data.size() < 256) return all;
  }
}

std::vector<Bytes> readRecords(Card& card) {
  std::vector<Bytes> out;
  for (uint8_t n = 1;; ++n) {
    Answer a = transmit(card, Bytes{0x00, 0xB2, n, 0x04, 0x00});
    if (a.sw != "90 00") return out;
    out.push_back(a.data);
  }
}

std::string commonName(X509_NAME* name) {
  char cn[128] = {0};
  X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
  return cn;
}

cardtest::Pkey rsaPublic(const Bytes& modulus, const Bytes& exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  cardtest::Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return cardtest::Pkey(key);
}

// ---- every profile with applications: files as described, EF.DIR ----

class ProfileApplications : public ::testing::TestWithParam<std::string> {};

TEST_P(ProfileApplications, FilesArePresentOrAbsentAsDescribed) {
  auto contents = cardContents(GetParam());
  ASSERT_TRUE(contents);
  auto card = makeCard(GetParam());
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
    EXPECT_LE(records[i].size(), 48u) << "a reader keeps 48 bytes of a record";
    EXPECT_EQ(selectAid(*card, (*inner)[0].value), "90 00");
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileApplications,
                         ::testing::Values("morvel", "morvel-transport", "contactless", "morvel-full", "signature",
                                           "signature13"),
                         [](const auto& info) { return casename::fromText(info.param); });

// ---- certificates and public key files of each key ----

struct KeyCase {
  std::string what;
  std::string profile;
  Bytes aid;
  uint8_t ref;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class ProfileKeys : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    contents = *cardContents(GetParam().profile);
    card = makeCard(GetParam().profile);
    const Application* app = findApplication(contents, GetParam().aid);
    ASSERT_TRUE(app);
    for (const KeyPosition& k : app->keys)
      if (k.ref == GetParam().ref) position = k;
    ASSERT_TRUE(position.key) << "no key in this position";
    ASSERT_EQ(selectAid(*card, GetParam().aid), "90 00");
    df = card->mf().findDfByName(GetParam().aid);
    // The key the card signs and deciphers with, found the way its commands find it.
    auto used = findKey(*card, *df, GetParam().ref);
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
    EXPECT_EQ(der, certificateDer(position, c)) << "what tests take as expected";
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
    ASSERT_TRUE(cert) << std::hex << c.fid;
    EXPECT_EQ(p, der.data() + der.size()) << "the file holds the certificate and nothing else";
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    cardtest::Pkey pub(X509_get_pubkey(cert.get()));
    cardtest::Pkey cardKey = cardtest::publicKey(position.key->publicKeyDer());
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), cardKey.get()), 1) << std::hex << c.fid;
    EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), c.subject);
    bool ec = position.key->kind() == KeyKind::Ec;
    EVP_PKEY* issuer = c.selfSigned ? cardKey.get() : testCaKey(ec)->pkey();
    EXPECT_EQ(X509_verify(cert.get(), issuer), 1) << "signed by " << (c.selfSigned ? "itself" : testCaName(ec));
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1) >= 0, c.subjectKeyId);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert.get())), V_ASN1_UTCTIME);
  }
}

class KeyPublicFiles : public ProfileKeys {};

TEST_P(KeyPublicFiles, HoldTheCardKey) {
  ASSERT_EQ(selectEf(*card, position.publicKeyFid), "90 00");
  cardtest::Pkey expected = cardtest::publicKey(position.key->publicKeyDer());
  if (position.key->kind() == KeyKind::Rsa) {
    std::vector<Bytes> records = readRecords(*card);
    ASSERT_EQ(records.size(), 2u) << "modulus, exponent";
    EXPECT_EQ(EVP_PKEY_eq(rsaPublic(records[0], records[1]).get(), expected.get()), 1);
    return;
  }
  // 7F49 { 06 curve, 81 p, 82 a, 83 b, 84 G, 85 order, 86 point, 87 cofactor }, checked
  // against OpenSSL's named curve.
  Bytes file = readWhole(*card);
  auto outer = parseTlvs(file);
  ASSERT_TRUE(outer && outer->size() == 1 && outer->front().tag == 0x7F49) << toHex(file);
  auto items = parseTlvs(outer->front().value);
  ASSERT_TRUE(items);
  std::vector<unsigned> tags;
  for (const Tlv& t : *items) tags.push_back(t.tag);
  ASSERT_EQ(tags, (std::vector<unsigned>{0x06, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87}));
  auto value = [&](size_t i) { return (*items)[i].value; };

  int nid = OBJ_sn2nid(position.key->curve().c_str());
  Bytes oid(size_t(OBJ_length(OBJ_nid2obj(nid))));
  std::copy(OBJ_get0_data(OBJ_nid2obj(nid)), OBJ_get0_data(OBJ_nid2obj(nid)) + oid.size(), oid.begin());
  EXPECT_EQ(value(0), oid);
  EC_GROUP* named = EC_GROUP_new_by_curve_name(nid);
  ASSERT_TRUE(named);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  EC_GROUP_get_curve(named, p, a, b, nullptr);
  auto same = [](const BIGNUM* n, const Bytes& v) {
    BIGNUM* given = BN_bin2bn(v.data(), int(v.size()), nullptr);
    bool equal = BN_cmp(n, given) == 0;
    BN_free(given);
    return equal;
  };
  EXPECT_TRUE(same(p, value(1))) << "p of " << position.key->curve();
  EXPECT_TRUE(same(a, value(2))) << "a";
  EXPECT_TRUE(same(b, value(3))) << "b";
  EXPECT_TRUE(same(EC_GROUP_get0_order(named), value(5))) << "order";
  EXPECT_TRUE(same(EC_GROUP_get0_cofactor(named), value(7))) << "cofactor";
  EC_POINT* g = EC_POINT_new(named);
  ASSERT_EQ(EC_POINT_oct2point(named, g, value(4).data(), value(4).size(), nullptr), 1);
  EXPECT_EQ(EC_POINT_cmp(named, g, EC_GROUP_get0_generator(named), nullptr), 0) << "generator";
  EC_POINT* q = EC_POINT_new(named);
  EXPECT_EQ(EC_POINT_oct2point(named, q, value(6).data(), value(6).size(), nullptr), 1);
  EXPECT_EQ(EC_POINT_is_on_curve(named, q, nullptr), 1);
  EXPECT_EQ(value(6), position.key->publicPoint());
  EC_POINT_free(q);
  EC_POINT_free(g);
  EC_GROUP_free(named);
  for (BIGNUM* n : {p, a, b}) BN_free(n);
}

// The keys of the profiles that have certificates, or public key files, on the card.
std::vector<KeyCase> keyCases(bool (*has)(const KeyPosition&)) {
  std::vector<KeyCase> out;
  for (const char* profile : {"morvel", "morvel-full", "signature"}) {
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

bool hasCertificate(const KeyPosition& k) {
  for (const CertificateFile& c : k.certificates)
    if (c.present) return true;
  return false;
}

bool hasPublicKeyFile(const KeyPosition& k) { return k.publicKeyPresent; }

INSTANTIATE_TEST_SUITE_P(Profiles, KeyCertificates, ::testing::ValuesIn(keyCases(hasCertificate)),
                         casename::FromWhat());
INSTANTIATE_TEST_SUITE_P(Profiles, KeyPublicFiles, ::testing::ValuesIn(keyCases(hasPublicKeyFile)),
                         casename::FromWhat());

// ---- LIST FILES ----

TEST(ListFiles, NamesExactlyThePresentFilesOfTheApplication) {
  auto card = makeCard("morvel");
  CardContents contents = *cardContents("morvel");
  for (const Application& app : contents.applications) {
    ASSERT_EQ(selectAid(*card, app.aid), "90 00");
    Answer a = transmit(*card, fromHex("80 AA 02 00 00"));
    ASSERT_EQ(a.sw, "90 00");
    std::set<uint16_t> listed;
    for (size_t i = 0; i + 1 < a.data.size(); i += 2) listed.insert(uint16_t(a.data[i] << 8 | a.data[i + 1]));
    for (const KeyPosition& k : app.keys) {
      EXPECT_EQ(listed.count(k.publicKeyFid) != 0, k.publicKeyPresent) << app.label;
      if (k.imported()) {
        EXPECT_EQ(listed.count(k.privateKeyFid) != 0, k.privateKeyPresent) << app.label;
      }
      for (const CertificateFile& c : k.certificates) EXPECT_EQ(listed.count(c.fid) != 0, c.present) << app.label;
    }
  }
}

TEST(ListFiles, ACardWithoutItRefusesOnlyThatQuery) {
  auto card = makeCard("morvel-full");
  ASSERT_EQ(selectAid(*card, ids::kAidExternalKeys), "90 00");
  EXPECT_EQ(status(*card, "80 AA 02 00 00"), "6A86");
  EXPECT_EQ(status(*card, "80 AA 04 00 00"), "9000") << "space";
  EXPECT_EQ(status(*card, "80 AA 05 00 00"), "9000") << "free space";
  EXPECT_EQ(status(*card, "80 AA 01 00 00"), "9000") << "applications";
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
  ASSERT_EQ(transmit(*card, command("00 22 41 B6", Bytes{0x84, 0x01, c.ref})).sw, "90 00");
  Bytes hash = cardtest::sha256(Bytes{'s', 'i', 'g', 'n'});
  Bytes digestInfo = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
  Bytes pso = command("00 2A 9E 9A", digestInfo, true);
  EXPECT_EQ(transmit(*card, pso).sw, "69 82") << "not before the user PIN";
  ASSERT_EQ(transmit(*card, command("00 20 00 00", Bytes(kUserPin, kUserPin + 6))).sw, "90 00");
  Answer sig = transmit(*card, pso);
  ASSERT_EQ(sig.sw, "90 00");
  EXPECT_TRUE(cardtest::verifyRsaSha256(rsaPublic(pub[0], pub[1]).get(), hash, sig.data));
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ImportedPosition,
    ::testing::Values(ImportCase{"key recovery position 1", "morvel", ids::kAidKeyRecovery, 0x83, 0x4E03},
                      ImportCase{"external key position 1", "morvel-full", ids::kAidExternalKeys, 0x81, 0x4E01},
                      ImportCase{"external key position 3", "morvel-full", ids::kAidExternalKeys, 0x83, 0x4E03}),
    casename::FromWhat());

TEST(ImportedPosition, WithoutKeyFileTheCardHasNoKey) {
  auto card = makeCard("morvel");
  ASSERT_EQ(selectAid(*card, ids::kAidKeyRecovery), "90 00");
  EXPECT_EQ(status(*card, "00 22 41 B6 03 84 01 84"), "6A88") << "position 2: public key only";
  EXPECT_EQ(status(*card, "00 22 41 B6 03 84 01 85"), "6A88") << "position 3: empty";
  // The freed descriptor waits for the next import.
  ASSERT_EQ(selectEf(*card, 0x5183), "90 00");
  EXPECT_EQ(send(*card, "00 A2 00 00 05 A0 03 83 01 FE"), "02 90 00");
}

}  // namespace
