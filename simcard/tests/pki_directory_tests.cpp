// The security card's PKI application directory read back the way a reader of the card reads
// it: on logical channel 1, descriptor records decoded here element by element, public key
// templates and certificates checked with OpenSSL, and the keys at work behind the user PIN.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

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
using simcard::test::transmit;

namespace {

// Opened by MANAGE CHANNEL in SetUp; commands below name it by starting with CLA 01.
constexpr uint8_t kChannel = 0x01;

// ---- a reader's view of the descriptor records ----

// BER elements one after another; stops at the first one that does not fit.
struct Element {
  unsigned tag = 0;
  Bytes value;
};

// Reads consecutive BER elements; anything that does not parse ends the list, and the elements
// read so far are kept.
std::vector<Element> elements(const Bytes& b) {
  std::vector<Element> out;
  size_t i = 0;
  while (i < b.size()) {
    Element e;
    e.tag = b[i++];
    // When the low five bits are all set the tag takes a second byte, so 7F 49 becomes 0x7F49.
    if ((e.tag & 0x1F) == 0x1F) {
      if (i >= b.size()) break;
      e.tag = e.tag << 8 | b[i++];
    }
    if (i >= b.size()) break;
    size_t n = b[i++];
    // 81 takes one more length byte and 82 two, e.g. 82 01 2C gives 300; other lengths above 80
    // stop parsing.
    if (n == 0x81 || n == 0x82) {
      size_t bytes = n & 0x7F;
      if (i + bytes > b.size()) break;
      n = 0;
      for (size_t k = 0; k < bytes; ++k) n = n << 8 | b[i++];
    } else if (n > 0x80) {
      break;
    }
    if (i + n > b.size()) break;
    e.value.assign(b.begin() + long(i), b.begin() + long(i + n));
    i += n;
    out.push_back(std::move(e));
  }
  return out;
}

// First element with the tag, or null; later duplicates are ignored.
const Element* find(const std::vector<Element>& list, unsigned tag) {
  for (const Element& e : list)
    if (e.tag == tag) return &e;
  return nullptr;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct KeyRecord {
  // 0xFF marks a reference or curve id that the record did not give.
  uint8_t templateTag = 0, algorithm = 0, publicRef = 0xFF, privateRef = 0xFF, curveId = 0xFF;
  bool ec = false, valid = false;
  uint16_t fileId = 0;
  std::string label;
  Bytes id;
};

// Template (B6/B8 with 80, 83, 84), optional 7F49 with 90, A3 with 81, then 0C or 04.
KeyRecord decodeKey(const Bytes& record) {
  KeyRecord r;
  std::vector<Element> e = elements(record);
  // i is the position of the element being read; it moves past the first element whether or not
  // that was a template.
  size_t i = 0;
  bool valid = true;
  if (i < e.size() && (e[i].tag == 0xB6 || e[i].tag == 0xB8)) {
    r.templateTag = uint8_t(e[i].tag);
    std::vector<Element> t = elements(e[i].value);
    const Element* alg = find(t, 0x80);
    if (!alg || alg->value.empty()) return r;
    r.algorithm = alg->value[0];
    if (const Element* x = find(t, 0x83); x && !x->value.empty()) r.publicRef = x->value[0];
    if (const Element* x = find(t, 0x84); x && !x->value.empty()) r.privateRef = x->value[0];
    // A template stays valid only if it names a public or a private reference.
    valid = r.publicRef != 0xFF || r.privateRef != 0xFF;
  }
  ++i;
  if (i < e.size() && e[i].tag == 0x7F49) {
    std::vector<Element> inner = elements(e[i].value);
    const Element* curve = find(inner, 0x90);
    if (curve && !curve->value.empty()) {
      r.curveId = curve->value[0];
      r.ec = true;
    } else {
      // A 7F49 without a 90 curve id makes the record invalid.
      valid = false;
    }
    ++i;
  }
  std::vector<Element> location = i < e.size() && e[i].tag == 0xA3 ? elements(e[i].value) : std::vector<Element>{};
  const Element* file = find(location, 0x81);
  if (file && file->value.size() >= 2) {
    r.fileId = uint16_t(file->value[0] << 8 | file->value[1]);
    // Without an 83 reference the public reference becomes the file id's low byte: file 12 34
    // gives fileId 0x1234 and publicRef 0x34.
    if (r.publicRef == 0xFF) r.publicRef = file->value[1];
  } else {
    valid = false;
  }
  ++i;
  // The record must end in either a 0C label or an 04 identifier, never both.
  if (i < e.size() && e[i].tag == 0x0C)
    r.label = text(e[i].value);
  else if (i < e.size() && e[i].tag == 0x04)
    r.id = e[i].value;
  else
    valid = false;
  r.valid = valid;
  return r;
}

struct CertificateRecord {
  uint8_t templateTag = 0, keyRef = 0xFF;
  uint16_t fileId = 0;
  std::string label;
  bool valid = false;
};

// Template with 83, A3 with 81, then an optional 0C.
CertificateRecord decodeCertificate(const Bytes& record) {
  CertificateRecord r;
  std::vector<Element> e = elements(record);
  bool valid = true;
  // Elements are taken at fixed positions: template at 0, location at 1, label at 2.
  if (!e.empty() && (e[0].tag == 0xB6 || e[0].tag == 0xB8)) {
    r.templateTag = uint8_t(e[0].tag);
    std::vector<Element> inner = elements(e[0].value);
    const Element* ref = find(inner, 0x83);
    if (ref && !ref->value.empty())
      r.keyRef = ref->value[0];
    else
      valid = false;
  }
  std::vector<Element> location = e.size() > 1 && e[1].tag == 0xA3 ? elements(e[1].value) : std::vector<Element>{};
  const Element* file = find(location, 0x81);
  if (file && file->value.size() >= 2)
    r.fileId = uint16_t(file->value[0] << 8 | file->value[1]);
  else
    valid = false;
  if (e.size() > 2 && e[2].tag == 0x0C) r.label = text(e[2].value);
  r.valid = valid;
  return r;
}

struct CurveRecord {
  uint8_t id = 0;
  unsigned secondTag = 0;
  Bytes value;
  bool valid = false;
};

// 90 curve id, then one of 06, 0C, 04.
CurveRecord decodeCurve(const Bytes& record) {
  CurveRecord r;
  std::vector<Element> e = elements(record);
  // A record without a leading non-empty 90 element decodes as invalid with id 0.
  if (e.empty() || e[0].tag != 0x90 || e[0].value.empty()) return r;
  r.id = e[0].value[0];
  if (e.size() > 1 && (e[1].tag == 0x06 || e[1].tag == 0x0C || e[1].tag == 0x04)) {
    r.secondTag = e[1].tag;
    r.value = e[1].value;
    r.valid = true;
  }
  return r;
}

const char* curveName(uint8_t id) {
  // Null for ids the namedCurves table does not list, which callers check before use.
  for (const NamedCurve& c : namedCurves())
    if (c.id == id) return c.name;
  return nullptr;
}

// An extended command: header, Lc over three bytes, data, Le 00 00.
Bytes extended(const std::string& head, const Bytes& data) {
  Bytes apdu = fromHex(head);
  // For a 32-byte hash the length field is 00 00 20, and 00 00 follows the data as Le.
  apdu.insert(apdu.end(), {0x00, uint8_t(data.size() >> 8), uint8_t(data.size())});
  apdu.insert(apdu.end(), data.begin(), data.end());
  apdu.insert(apdu.end(), {0x00, 0x00});
  return apdu;
}

// ---- the card as its reader opens it: channel 1, the directory selected ----

class SecurityCard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory the profile is expected to hold, kept for comparison with what the card
    // answers.
    dir = *cardContents("security")->pkiDirectory;
    card = makeCard("security");
    // MANAGE CHANNEL open returns the new channel number, which must be 1.
    ASSERT_EQ(transmit(*card, fromHex("00 70 00 00 01")).data, Bytes{kChannel});
    ASSERT_EQ(selectAid(*card, dir.aid, kChannel), "90 00");
  }

  std::vector<Bytes> records(uint16_t fid) {
    // EXPECT, not ASSERT, because a fatal assertion cannot return from a function that yields a
    // value.
    EXPECT_EQ(selectEf(*card, fid, kChannel), "90 00") << std::hex << fid;
    return readRecords(*card, kChannel);
  }

  // The key descriptor records that are not erased, in order: record of key k at k - 1.
  std::vector<Bytes> keyRecords() {
    std::vector<Bytes> out;
    for (const Bytes& r : records(dir.keyDescriptorFid))
      if (!r.empty() && r[0] != 0x00) out.push_back(r);
    return out;
  }

  std::string verifyUserPin() {
    // The 6-digit PIN is padded with FF to the card's 8-byte field, then verified on channel 1
    // with P2 01.
    Bytes field(kUserPin, kUserPin + 6);
    field.resize(8, 0xFF);
    return transmit(*card, command("01 20 00 01", field)).sw;
  }

  std::string mse(const char* head, uint8_t tag, uint8_t ref) {
    // MSE with one reference TLV in its data: tag, length 01, reference.
    return transmit(*card, command(head, Bytes{tag, 0x01, ref})).sw;
  }

  PkiDirectory dir;
  std::unique_ptr<Card> card;
};

TEST_F(SecurityCard, DirectoryIsListedAndSelectedUnderItsDfIdentifier) {
  Answer fcp = transmit(*card, command("01 A4 04 04", dir.aid, true));
  ASSERT_EQ(fcp.sw, "90 00");
  std::vector<Element> top = elements(fcp.data);
  ASSERT_EQ(top.size(), 1u);
  std::vector<Element> inner = elements(top[0].value);
  ASSERT_TRUE(find(inner, 0x83));
  // Tag 83 in the FCP holds the file identifier, here 7F92.
  EXPECT_EQ(find(inner, 0x83)->value, (Bytes{0x7F, 0x92}));
  EXPECT_EQ(dir.dfFid, 0x7F92);

  // Back to the MF on channel 1, where EF.DIR lists the directory once.
  ASSERT_EQ(transmit(*card, fromHex("01 A4 00 0C")).sw, "90 00");
  ASSERT_EQ(selectEf(*card, ids::kEfDir, kChannel), "90 00");
  std::vector<Bytes> dirRecords = readRecords(*card, kChannel);
  ASSERT_EQ(dirRecords.size(), 1u);
  EXPECT_EQ(dirRecords[0], dirRecord(dir.aid, "PKI"));
}

TEST_F(SecurityCard, ErasedKeyRecordCountsForNoKey) {
  std::vector<Bytes> all = records(dir.keyDescriptorFid);
  // One record more than there are keys: the erased one.
  ASSERT_EQ(all.size(), dir.keys.size() + 1);
  ASSERT_GE(dir.erasedKeyRecord, 1u);
  const Bytes& erased = all[dir.erasedKeyRecord - 1];
  EXPECT_FALSE(erased.empty());
  EXPECT_EQ(erased, Bytes(erased.size(), 0x00));
  // The record number just beyond the last one is not found.
  EXPECT_EQ(transmit(*card, Bytes{kChannel, 0xB2, uint8_t(all.size() + 1), 0x04, 0x00}).sw, "6A 83");
}

TEST_F(SecurityCard, CertificateDescriptorsNameTheKeysTheyBelongTo) {
  std::vector<Bytes> all = records(dir.certificateDescriptorFid);
  size_t expected = 0;
  for (const PkiKey& k : dir.keys) expected += k.certificates.size();
  ASSERT_EQ(all.size(), expected);
  for (const Bytes& r : all) {
    CertificateRecord c = decodeCertificate(r);
    EXPECT_TRUE(c.valid) << toHex(r);
    EXPECT_LE(c.label.size(), 20u);
    bool named = false;
    for (const PkiKey& k : dir.keys)
      named |= k.key && k.publicReference() == c.keyRef && k.templateTag == c.templateTag;
    EXPECT_TRUE(named) << "certificate " << std::hex << c.fileId << " names key " << int(c.keyRef);
  }
}

TEST_F(SecurityCard, CurveDescriptorsAsDescribed) {
  std::vector<Bytes> all = records(dir.curveDescriptorFid);
  ASSERT_EQ(all.size(), dir.curves.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const PkiCurve& want = dir.curves[i];
    CurveRecord got = decodeCurve(all[i]);
    ASSERT_TRUE(got.valid) << toHex(all[i]);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.value, want.value);
    switch (want.form) {
      case PkiCurve::Form::ObjectIdentifier: {
        EXPECT_EQ(got.secondTag, 0x06u);
        EXPECT_LE(got.value.size(), 14u);
        // The OID value must equal OpenSSL's encoding of the named curve with that id.
        const ASN1_OBJECT* oid = OBJ_nid2obj(OBJ_sn2nid(curveName(got.id)));
        ASSERT_TRUE(oid) << int(got.id);
        EXPECT_EQ(got.value, Bytes(OBJ_get0_data(oid), OBJ_get0_data(oid) + OBJ_length(oid))) << int(got.id);
        break;
      }
      case PkiCurve::Form::Label:
        EXPECT_EQ(got.secondTag, 0x0Cu);
        EXPECT_LE(got.value.size(), 20u);
        break;
      case PkiCurve::Form::Octets:
        EXPECT_EQ(got.secondTag, 0x04u);
        EXPECT_LE(got.value.size(), 20u);
        break;
    }
  }
  // Exactly one EC key lies on a curve the directory gives no parameters for.
  size_t without = 0;
  for (const PkiKey& k : dir.keys) {
    if (!k.curveId) continue;
    bool described = false;
    for (const Bytes& r : all) described |= decodeCurve(r).id == *k.curveId;
    without += !described;
  }
  EXPECT_EQ(without, 1u);
}

// ---- per key ----

struct KeyCase {
  std::string what;
  size_t index;  // key number - 1
};

// Lets gtest print a parameter by its description instead of raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

std::vector<KeyCase> keyCases(bool (*wanted)(const PkiKey&)) {
  std::vector<KeyCase> out;
  // Reads the directory when the suite is instantiated, before any fixture exists.
  PkiDirectory dir = securityPkiDirectory();
  for (size_t i = 0; i < dir.keys.size(); ++i) {
    const PkiKey& k = dir.keys[i];
    if (!wanted(k)) continue;
    // Cases are named by label, or by hex identifier when the key has no label.
    std::string name = k.label.empty() ? "with identifier " + toHex(k.id) : k.label;
    out.push_back({"key " + std::to_string(i + 1) + " " + name, i});
  }
  return out;
}

class PkiKeys : public SecurityCard, public ::testing::WithParamInterface<KeyCase> {
 protected:
  // The key this instance of the test runs for, found by index in the fixture's directory.
  const PkiKey& key() const { return dir.keys[GetParam().index]; }
};

class KeyDescriptors : public PkiKeys {};

TEST_P(KeyDescriptors, RecordDecodesAsDescribed) {
  std::vector<Bytes> all = keyRecords();
  ASSERT_EQ(all.size(), dir.keys.size());
  const PkiKey& k = key();
  KeyRecord r = decodeKey(all[GetParam().index]);
  EXPECT_EQ(r.templateTag, k.templateTag);
  EXPECT_EQ(r.algorithm, k.algorithm);
  // A descriptor whose key was freed must decode as invalid and keep no references.
  EXPECT_EQ(r.valid, k.key != nullptr) << "a freed descriptor keeps no reference";
  EXPECT_EQ(r.privateRef, k.privateKeyRef.value_or(0xFF));
  EXPECT_EQ(r.publicRef, k.publicReference());
  EXPECT_EQ(r.ec, k.curveId.has_value());
  EXPECT_EQ(r.curveId, k.curveId.value_or(0xFF));
  if (!k.key) {
    EXPECT_EQ(r.publicRef, 0xFF);
    EXPECT_EQ(r.privateRef, 0xFF);
    return;
  }
  EXPECT_EQ(r.fileId, k.publicKeyFid.value_or(0));
  EXPECT_EQ(r.label, k.label);
  EXPECT_EQ(r.id, k.id);
  EXPECT_LE(r.label.size(), 20u);
  EXPECT_LE(r.id.size(), 23u);
  if (r.ec) {
    ASSERT_TRUE(curveName(r.curveId)) << "curve id outside the table";
    EXPECT_EQ(k.key->curve(), curveName(r.curveId));
  }
}

INSTANTIATE_TEST_SUITE_P(Security, KeyDescriptors, ::testing::ValuesIn(keyCases([](const PkiKey&) { return true; })),
                         casename::FromWhat());

class KeyFiles : public PkiKeys {};

TEST_P(KeyFiles, PublicKeyFileIsATemplateOfTheCardKey) {
  const PkiKey& k = key();
  ASSERT_TRUE(k.publicKeyFid);
  if (!k.publicKeyPresent) {
    // A public key file the directory marks absent must not be selectable.
    EXPECT_EQ(selectEf(*card, *k.publicKeyFid, kChannel), "6A 82");
    return;
  }
  ASSERT_EQ(selectEf(*card, *k.publicKeyFid, kChannel), "90 00");
  Bytes file = readWhole(*card, kChannel);
  if (k.curveId) {
    EXPECT_TRUE(cardtest::ecTemplateMatches(file, curveName(*k.curveId), k.key->publicPoint()));
    return;
  }
  std::vector<Element> top = elements(file);
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(top[0].tag, 0x7F49u);
  std::vector<Element> inner = elements(top[0].value);
  // An RSA template holds exactly the modulus (81) and the exponent (82).
  ASSERT_EQ(inner.size(), 2u);
  ASSERT_EQ(inner[0].tag, 0x81u) << "modulus";
  ASSERT_EQ(inner[1].tag, 0x82u) << "exponent";
  cardtest::Pkey expected = cardtest::publicKey(k.key->publicKeyDer());
  EXPECT_EQ(EVP_PKEY_eq(cardtest::rsaPublicKey(inner[0].value, inner[1].value).get(), expected.get()), 1);
}

TEST_P(KeyFiles, CertificatesHoldTheKeyAndParse) {
  const PkiKey& k = key();
  std::vector<CertificateRecord> mine;
  for (const Bytes& r : records(dir.certificateDescriptorFid)) {
    CertificateRecord c = decodeCertificate(r);
    // Certificates are matched to the key by reference and kept in descriptor order, which must
    // match the key's list.
    if (c.keyRef == k.publicReference()) mine.push_back(c);
  }
  ASSERT_EQ(mine.size(), k.certificates.size());
  for (size_t j = 0; j < mine.size(); ++j) {
    const PkiCertificate& want = k.certificates[j];
    EXPECT_EQ(mine[j].fileId, want.file.fid);
    EXPECT_EQ(mine[j].label, want.label);
    if (!want.file.present) {
      EXPECT_EQ(selectEf(*card, want.file.fid, kChannel), "6A 82");
      continue;
    }
    ASSERT_EQ(selectEf(*card, want.file.fid, kChannel), "90 00");
    Bytes der = readWhole(*card, kChannel);
    EXPECT_EQ(der, pkiCertificateDer(k, want)) << "what tests take as expected";
    const unsigned char* p = der.data();
    cardtest::X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
    ASSERT_TRUE(cert) << std::hex << want.file.fid;
    // The DER must parse to its last byte with no trailing data.
    EXPECT_EQ(p, der.data() + der.size());
    cardtest::Pkey pub(X509_get_pubkey(cert.get()));
    cardtest::Pkey cardKey = cardtest::publicKey(k.key->publicKeyDer());
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), cardKey.get()), 1);
    EXPECT_EQ(cardtest::commonName(X509_get_subject_name(cert.get())), want.file.subject);
    // A self-signed certificate checks against the card key, any other against the test CA key.
    EVP_PKEY* issuer = want.file.selfSigned ? cardKey.get() : testCaKey(false)->pkey();
    EXPECT_EQ(X509_verify(cert.get(), issuer), 1);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1) >= 0, want.file.subjectKeyId);
  }
}

TEST_P(KeyFiles, PrivateKeyWorksAfterTheUserPinOnly) {
  const PkiKey& k = key();
  ASSERT_TRUE(k.privateKeyRef);
  cardtest::Pkey pub = cardtest::publicKey(k.key->publicKeyDer());
  // Signing keys run under template B6, deciphering keys under B8; the other template is kept for
  // the wrong-use check.
  const char* other = k.signature() ? "01 22 41 B8" : "01 22 41 B6";
  ASSERT_EQ(mse(k.signature() ? "01 22 41 B6" : "01 22 41 B8", 0x84, *k.privateKeyRef), "90 00");
  Bytes hash = cardtest::sha256(Bytes{'p', 'k', 'i'});
  Bytes request;
  if (k.signature() && k.curveId) {
    request = extended("01 2A 9E 9A", hash);
  } else if (k.signature()) {
    // A full PKCS #1 type-1 block of the key's size around the DigestInfo.
    Bytes digestInfo = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());
    // Pads to the key size: a 256-byte key leaves 256 - 51 = 205 bytes of 00 01 FF … 00 before the
    // 19-byte prefix and 32-byte hash.
    Bytes block(k.key->size() - digestInfo.size(), 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block.back() = 0x00;
    block.insert(block.end(), digestInfo.begin(), digestInfo.end());
    request = extended("01 2A 9E 9A", block);
  }
  cardtest::Pkey peer;
  Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
  if (!k.signature()) {
    Bytes cryptogram;
    if (k.curveId) {
      // For EC deciphering, a fresh peer key on the same curve supplies the public point that the
      // card receives as the cryptogram.
      peer = cardtest::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName(*k.curveId)));
      ASSERT_TRUE(peer);
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(peer.get(), "pub", nullptr, 0, &n);
      cryptogram.resize(n);
      EVP_PKEY_get_octet_string_param(peer.get(), "pub", cryptogram.data(), n, &n);
    } else {
      cryptogram = cardtest::rsaEncryptPkcs1(pub.get(), message);
    }
    // A leading 00 byte goes before the cryptogram in the decipher data.
    request = Bytes{0x00};
    request.insert(request.end(), cryptogram.begin(), cryptogram.end());
    request = extended("01 2A 80 86", request);
  }
  // Every operation is refused until the user PIN is verified.
  EXPECT_EQ(transmit(*card, request).sw, "69 82") << "not before the user PIN";
  ASSERT_EQ(verifyUserPin(), "90 00");
  Answer a = transmit(*card, request);
  ASSERT_EQ(a.sw, "90 00");
  if (k.signature() && k.curveId) {
    EXPECT_TRUE(cardtest::verifyEcdsaRs(pub.get(), hash, a.data));
  } else if (k.signature()) {
    EXPECT_TRUE(cardtest::verifyRsaSha256(pub.get(), hash, a.data));
  } else if (k.curveId) {
    cardtest::Ctx ctx(EVP_PKEY_CTX_new(peer.get(), nullptr));
    size_t n = 0;
    ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), pub.get()), 1);
    EVP_PKEY_derive(ctx.get(), nullptr, &n);
    Bytes shared(n);
    ASSERT_EQ(EVP_PKEY_derive(ctx.get(), shared.data(), &n), 1);
    // The card's answer must equal what OpenSSL derives from the peer's private key and the card's
    // public key.
    EXPECT_EQ(a.data, shared) << "x-coordinate of the shared point";
  } else {
    ASSERT_GE(a.data.size(), message.size());
    EXPECT_EQ(Bytes(a.data.end() - long(message.size()), a.data.end()), message);
    // Byte 1 being 02 shows the card returned the type-2 padded block unstripped.
    EXPECT_EQ(a.data[1], 0x02) << "the encryption block comes back whole";
  }
  // The key does only what its template says.
  ASSERT_EQ(mse(other, 0x84, *k.privateKeyRef), "90 00");
  Bytes wrongUse =
      k.signature() ? extended("01 2A 80 86", Bytes(k.key->size() + 1, 0x00)) : extended("01 2A 9E 9A", hash);
  EXPECT_EQ(transmit(*card, wrongUse).sw, "69 85");
}

INSTANTIATE_TEST_SUITE_P(Security, KeyFiles,
                         ::testing::ValuesIn(keyCases([](const PkiKey& k) { return k.key != nullptr; })),
                         casename::FromWhat());

class KeyVerification : public PkiKeys {};

// The card checks signatures with the public key reference, PIN or not.
TEST_P(KeyVerification, CardVerifiesWithThePublicReference) {
  const PkiKey& k = key();
  Bytes hash = cardtest::sha256(Bytes{'v', 'e', 'r', 'i', 'f', 'y'});
  // A signature by the key, made by a second card after its PIN.
  auto signer = makeCard("security");
  // The second card uses the basic channel, so its commands start with CLA 00.
  ASSERT_EQ(selectAid(*signer, dir.aid), "90 00");
  Bytes pin(kUserPin, kUserPin + 6);
  pin.resize(8, 0xFF);
  ASSERT_EQ(transmit(*signer, command("00 20 00 01", pin)).sw, "90 00");
  ASSERT_EQ(transmit(*signer, command("00 22 41 B6", Bytes{0x84, 0x01, *k.privateKeyRef})).sw, "90 00");
  Answer sig = transmit(*signer, extended("00 2A 9E 9A", hash));
  ASSERT_EQ(sig.sw, "90 00");

  // MSE with 81 B6 sets the public reference for verifying a signature.
  ASSERT_EQ(mse("01 22 81 B6", 0x83, k.publicReference()), "90 00");
  auto check = [&](const Bytes& signature) {
    Bytes data;
    // The verify data carries the hash under 9E and the signature under 9A.
    appendTlv(data, 0x9E, hash);
    appendTlv(data, 0x9A, signature);
    return transmit(*card, command("01 2A 00 A8", data)).sw;
  };
  EXPECT_EQ(check(sig.data), "90 00");
  Bytes tampered = sig.data;
  tampered.back() ^= 0x01;
  // Flipping the last bit of the signature makes the check fail with 63 00.
  EXPECT_EQ(check(tampered), "63 00");
  ASSERT_EQ(mse("01 22 41 B6", 0x84, k.publicReference()), "90 00");
  // A public reference set as a private key (tag 84) cannot be used to sign.
  EXPECT_EQ(transmit(*card, extended("01 2A 9E 9A", hash)).sw, "69 85") << "a public reference signs nothing";
}

INSTANTIATE_TEST_SUITE_P(Security, KeyVerification, ::testing::ValuesIn(keyCases([](const PkiKey& k) {
                           // Only keys with key material, a curve and a signing template verify
                           // here.
                           return k.key && k.curveId && k.signature();
                         })),
                         casename::FromWhat());

}  // namespace
