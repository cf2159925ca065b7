// The security card's token: one key and certificate bundle per key descriptor of its PKI
// directory, compared with what the simulated card holds; its mechanisms, its logical channel
// and its PIN field.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "tests/card/openssl_expectations.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

// Builds the security card's PKI directory once, on the first call, and keeps that copy for the
// whole run. Every key number k used below indexes it as keys[k - 1].
const simcard::PkiDirectory& directory() {
  static const simcard::PkiDirectory dir = *simcard::cardContents("security")->pkiDirectory;
  return dir;
}

// What the token should show for key descriptor k (counted from 1 over the records that are
// not erased).
struct ExpectedKey {
  std::string publicLabel, privateLabel;
  bool publicKey = false, privateKey = false;
  Bytes id;
  std::vector<std::pair<std::string, Bytes>> certificates;  // label, DER
};

// Needs 1 <= k <= keys.size(), since at() throws otherwise. Returns the labels, the key flags, the
// CKA_ID and the present certificates the token should show for that descriptor.
ExpectedKey expectedKey(std::size_t k) {
  const simcard::PkiKey& key = directory().keys.at(k - 1);
  ExpectedKey e;
  e.publicLabel = key.label + " Public";
  e.privateLabel = key.label + " Private";
  // A descriptor is freed when its public reference is FF and it has no private key reference. It
  // then keeps only its labels: no keys, an empty id and no certificates.
  const bool freed = key.publicReference() == 0xFF && !key.privateKeyRef;
  if (freed) return e;
  // A public key object needs both the presence flag and a nonzero file ID.
  e.publicKey = key.publicKeyPresent && key.publicKeyFid;
  // If the first certificate file is absent, the id stays four bytes. For example, k = 4 gives 00
  // 00 00 04. Only the first certificate decides this, so later certificates never change the id.
  e.privateKey = key.privateKeyRef.has_value();
  // The bundle's CKA_ID: k, then the key identifier of the key's first certificate.
  e.id = {0x00, 0x00, 0x00, static_cast<unsigned char>(k)};
  if (!key.certificates.empty() && key.certificates[0].file.present) {
    e.id = {static_cast<unsigned char>(k)};
    Bytes keyId = certificateId(simcard::pkiCertificateDer(key, key.certificates[0]));
    e.id.insert(e.id.end(), keyId.begin(), keyId.end());
  }
  // j counts every certificate slot, missing ones too, so labels keep their slot numbers. If slot
  // 2 is missing, a third certificate is still labelled "Certificate 3" and no "Certificate 2" is
  // expected.
  for (std::size_t j = 1; j <= key.certificates.size(); ++j) {
    const simcard::PkiCertificate& cert = key.certificates[j - 1];
    if (cert.file.present)
      e.certificates.emplace_back(key.label + " Certificate " + std::to_string(j),
                                  simcard::pkiCertificateDer(key, cert));
  }
  return e;
}

struct KeyCase {
  const char* what;
  std::size_t k;  // its key number
};
// Makes gtest print a case by its description instead of its raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

const KeyCase kKeyCases[] = {
    {"RSA signature key with a certificate with and one without key identifier", 1},
    {"RSA decryption key whose certificate has no key identifier", 2},
    {"RSA key without public key file", 3},
    {"P-256 signature key", 4},
    {"brainpoolP256r1 key whose curve descriptor is a label and whose second certificate is missing", 5},
    {"freed descriptor", 6},
    {"brainpoolP384r1 key whose curve descriptor is octets, after an erased record", 7},
    {"P-384 key without domain parameters", 8},
    {"key with an identifier instead of a label and its reference from the file", 9},
    {"brainpoolP224r1 key without certificate", 10},
};

class SecurityCardKeys : public TokenTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  // The objects of the class with the label.
  std::vector<CK_OBJECT_HANDLE> labelled(CK_SESSION_HANDLE h, CK_OBJECT_CLASS objectClass, const std::string& label) {
    // Searches on class and label together. The label is passed with its length and no terminating
    // zero. The const_cast is only there because the attribute's pointer field is not const.
    return find(
        h, {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
  }
};

TEST_P(SecurityCardKeys, ObjectsAreWhatTheCardHolds) {
  const std::size_t k = GetParam().k;
  const simcard::PkiKey& key = directory().keys.at(k - 1);
  const ExpectedKey e = expectedKey(k);
  // The user login comes before any search, so private key objects are visible.
  start("security");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // Whether a key is EC is decided only by whether the descriptor has a curve ID; otherwise the
  // RSA attributes are checked.
  const bool ec = key.curveId.has_value();

  std::vector<CK_OBJECT_HANDLE> publicKeys = labelled(h, CKO_PUBLIC_KEY, e.publicLabel);
  std::vector<CK_OBJECT_HANDLE> privateKeys = labelled(h, CKO_PRIVATE_KEY, e.privateLabel);
  // Exactly one object or none is allowed, so a duplicate object for a label fails here as well as
  // a missing one.
  ASSERT_EQ(publicKeys.size(), e.publicKey ? 1u : 0u) << e.publicLabel;
  ASSERT_EQ(privateKeys.size(), e.privateKey ? 1u : 0u) << e.privateLabel;
  for (CK_OBJECT_HANDLE object : publicKeys) {
    SCOPED_TRACE(e.publicLabel);
    // A missing CKA_ID becomes empty bytes, so the test reports a mismatch instead of failing on
    // the empty optional. Comparing as hex gives a readable failure message.
    EXPECT_EQ(simcard::toHex(attribute(h, object, CKA_ID).value_or(Bytes())), simcard::toHex(e.id)) << "CKA_ID";
    EXPECT_EQ(scalar<CK_KEY_TYPE>(h, object, CKA_KEY_TYPE), ec ? CKK_EC : CKK_RSA);
    // Signing keys verify but do not encrypt, and decryption keys do the reverse. The flags must
    // always be opposites.
    EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_VERIFY), key.signature() ? CK_TRUE : CK_FALSE);
    EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_ENCRYPT), key.signature() ? CK_FALSE : CK_TRUE);
    if (ec) {
      EXPECT_EQ(attribute(h, object, CKA_EC_PARAMS), curveOid(key.key->curve())) << "CKA_EC_PARAMS";
      EXPECT_EQ(attribute(h, object, CKA_EC_POINT), ecPointAttribute(key.key->publicPoint()));
    } else {
      EXPECT_EQ(attribute(h, object, CKA_MODULUS), key.key->modulus());
      EXPECT_EQ(attribute(h, object, CKA_PUBLIC_EXPONENT), key.key->publicExponent());
    }
  }
  for (CK_OBJECT_HANDLE object : privateKeys) {
    SCOPED_TRACE(e.privateLabel);
    EXPECT_EQ(simcard::toHex(attribute(h, object, CKA_ID).value_or(Bytes())), simcard::toHex(e.id)) << "CKA_ID";
    EXPECT_EQ(scalar<CK_KEY_TYPE>(h, object, CKA_KEY_TYPE), ec ? CKK_EC : CKK_RSA);
    EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_SIGN), key.signature() ? CK_TRUE : CK_FALSE);
    // An EC key of a B8 template agrees on keys instead of deciphering.
    EXPECT_EQ(scalar<CK_BBOOL>(h, object, ec ? CKA_DERIVE : CKA_DECRYPT), key.signature() ? CK_FALSE : CK_TRUE);
    // Private keys must be sensitive and not extractable, whatever their algorithm.
    EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_SENSITIVE), CK_TRUE);
    EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_EXTRACTABLE), CK_FALSE);
    if (ec) {
      EXPECT_EQ(attribute(h, object, CKA_EC_PARAMS), curveOid(key.key->curve())) << "CKA_EC_PARAMS";
    }
  }

  // Certificates by position among the key's descriptors; a missing file leaves its number out.
  std::size_t certificatesOfKey = 0;
  // Counting by CKA_ID also catches certificates of this bundle that carry an unexpected label.
  // For a freed descriptor e.id is empty, so certificates without an ID are counted and none are
  // expected.
  for (const ObjectView& v : viewAll(h))
    if (v.objectClass == CKO_CERTIFICATE && v.id == e.id) ++certificatesOfKey;
  EXPECT_EQ(certificatesOfKey, e.certificates.size());
  for (const auto& [label, der] : e.certificates) {
    SCOPED_TRACE(label);
    std::vector<CK_OBJECT_HANDLE> found = labelled(h, CKO_CERTIFICATE, label);
    // Each certificate label must name exactly one object.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(attribute(h, found[0], CKA_VALUE), der);
    EXPECT_EQ(simcard::toHex(attribute(h, found[0], CKA_ID).value_or(Bytes())), simcard::toHex(e.id)) << "CKA_ID";
  }
}

// Runs the key test once per entry of kKeyCases.
INSTANTIATE_TEST_SUITE_P(SecurityCard, SecurityCardKeys, ::testing::ValuesIn(kKeyCases), casename::FromWhat());

// ---- the whole token ----

using ClassAndLabel = std::tuple<CK_OBJECT_CLASS, std::string>;

// A multiset keeps duplicates, so an object listed twice makes the comparison fail. Before a
// login, private keys are left out because they are not visible then.
std::multiset<ClassAndLabel> expectedObjects(bool withPrivateKeys) {
  std::multiset<ClassAndLabel> out;
  for (std::size_t k = 1; k <= directory().keys.size(); ++k) {
    ExpectedKey e = expectedKey(k);
    if (e.publicKey) out.emplace(CKO_PUBLIC_KEY, e.publicLabel);
    if (e.privateKey && withPrivateKeys) out.emplace(CKO_PRIVATE_KEY, e.privateLabel);
    for (const auto& cert : e.certificates) out.emplace(CKO_CERTIFICATE, cert.first);
  }
  return out;
}

TEST_F(TokenTest, SecurityCardKeysAndCertificatesEachOnce) {
  start("security");
  CK_SESSION_HANDLE h = open();
  auto keysAndCertificates = [&] {
    std::multiset<ClassAndLabel> seen;
    for (const ObjectView& v : viewAll(h))
      if (v.objectClass != CKO_VENDOR_DEFINED) seen.emplace(v.objectClass, v.label);
    return seen;
  };
  EXPECT_EQ(keysAndCertificates(), expectedObjects(false));
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  EXPECT_EQ(keysAndCertificates(), expectedObjects(true));
}

// A curve the module cannot name gives its key no objects; the other keys stay.
struct UnnamedCurveCase {
  const char* what;
  unsigned char curveId;
};
void PrintTo(const UnnamedCurveCase& c, std::ostream* os) { *os << c.what; }

class UnnamedCurve : public TokenTest, public ::testing::WithParamInterface<UnnamedCurveCase> {};

TEST_P(UnnamedCurve, GivesTheKeyNoObjects) {
  const unsigned char curveId = GetParam().curveId;
  // Works on the last descriptor. The callback below assumes its record is the last one in the key
  // descriptor file.
  const std::size_t last = directory().keys.size();
  const simcard::PkiKey& changed = directory().keys.at(last - 1);
  // The test needs that key to have a curve ID.
  ASSERT_TRUE(changed.curveId);
  // The callback edits the card's files before the module first reads them.
  start("security", [&](simcard::Card& c) {
    simcard::File* keys = c.mf().child(simcard::ids::kDfPkiDir)->child(directory().keyDescriptorFid);
    Bytes& record = keys->records.back();
    // The pattern ends with the key's own curve ID, so the search finds the spot inside that
    // record that holds it.
    const Bytes curve = {0x7F, 0x49, 0x03, 0x90, 0x01, *changed.curveId};
    auto at = std::search(record.begin(), record.end(), curve.begin(), curve.end());
    ASSERT_NE(at, record.end());
    // Overwrites the pattern's sixth byte, which is the curve ID, with the case's value.
    at[5] = curveId;
  });
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // Erasing by value from the multiset removes the key's public and private entries. The key's
  // certificates stay expected, because certificates do not depend on the curve.
  std::multiset<ClassAndLabel> expected = expectedObjects(true), seen;
  const ExpectedKey gone = expectedKey(last);
  expected.erase(ClassAndLabel{CKO_PUBLIC_KEY, gone.publicLabel});
  expected.erase(ClassAndLabel{CKO_PRIVATE_KEY, gone.privateLabel});
  for (const ObjectView& v : viewAll(h))
    if (v.objectClass != CKO_VENDOR_DEFINED) seen.emplace(v.objectClass, v.label);
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(SecurityCard, UnnamedCurve,
                         ::testing::Values(UnnamedCurveCase{"a curve descriptor without named curve", 0x20},
                                           UnnamedCurveCase{"no curve descriptor and an id outside the table", 0x30}),
                         casename::FromWhat());

// The first certificate of a key gives the key its CKA_ID and is one of its objects: one read
// serves both.
TEST_F(TokenTest, SecurityCardReadsEachCertificateFileOnce) {
  // The card is inserted and C_Initialize is called directly, so the trace holds only the commands
  // of the slot's build.
  insert("security");
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  ASSERT_EQ(presentSlots().size(), 1u);

  // Counts reads starting at offset 0, keyed by the file most recently selected.
  std::map<Bytes, std::size_t> readsFromStart;  // by the file selected before the read
  std::size_t certificateFiles = 0;
  Bytes selected;
  for (const simcard::TraceEntry& e : card->trace()) {
    const Bytes& c = e.command;
    // A 7-byte command with instruction A4 and P1 02 selects a file by its two-byte ID. Its data
    // bytes become the current file.
    if (c.size() == 7 && c[1] == 0xA4 && c[2] == 0x02) selected = Bytes(c.begin() + 5, c.end());
    // Every read from offset 0 is counted for the current file. The short-circuit runs the
    // increment before the ID check, so every file is counted, not only certificates. Only a
    // file's first read whose ID starts with C0 counts as a certificate file.
    if (c.size() == 5 && c[1] == 0xB0 && c[2] == 0x00 && c[3] == 0x00 && ++readsFromStart[selected] == 1 &&
        selected.size() == 2 && selected[0] == 0xC0)
      ++certificateFiles;
  }
  // At least five certificate files must have been read at all, so the loop below cannot pass on
  // an empty trace.
  EXPECT_GE(certificateFiles, 5u) << "the card's certificates were read";
  // No file may be read from its start twice, certificates included.
  for (const auto& [file, reads] : readsFromStart) EXPECT_EQ(reads, 1u) << simcard::toHex(file);
}

// ---- mechanisms, channel and PIN field ----

TEST_F(TokenTest, SecurityCardMechanisms) {
  constexpr CK_FLAGS kRsa = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
  constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
  constexpr CK_FLAGS kEc =
      CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
  struct Row {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
    CK_ULONG minKeySize, maxKeySize;
  };
  // In this order: digests, RSA without sign-recover and RIPEMD-160 signatures, then EC.
  const std::vector<Row> expected = {
      {CKM_SHA_1, CKF_DIGEST, 1024, 2048},
      {CKM_SHA256, CKF_DIGEST, 1024, 2048},
      {CKM_SHA384, CKF_DIGEST, 1024, 2048},
      {CKM_SHA512, CKF_DIGEST, 1024, 2048},
      {CKM_RIPEMD160, CKF_DIGEST, 1024, 2048},
      {CKM_RSA_PKCS, kRsa, 1024, 2048},
      {CKM_SHA1_RSA_PKCS, kSignVerify, 1024, 2048},
      {CKM_SHA256_RSA_PKCS, kSignVerify, 1024, 2048},
      {CKM_SHA384_RSA_PKCS, kSignVerify, 1024, 2048},
      {CKM_SHA512_RSA_PKCS, kSignVerify, 1024, 2048},
      {CKM_SHA1_RSA_PKCS_PSS, kSignVerify, 1024, 2048},
      {CKM_SHA256_RSA_PKCS_PSS, kSignVerify, 1024, 2048},
      {CKM_SHA384_RSA_PKCS_PSS, kSignVerify, 1024, 2048},
      {CKM_SHA512_RSA_PKCS_PSS, kSignVerify, 1024, 2048},
      {CKM_ECDSA, kEc, 256, 512},
      {CKM_ECDSA_SHA1, kEc, 256, 512},
      {CKM_ECDH1_DERIVE, kEc, 256, 512},
  };
  start("security");
  CK_ULONG count = 0;
  // The first call, with a null list, only reports the count. The second call fills a vector of
  // that size.
  ASSERT_EQ(C_GetMechanismList(kSlot, nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> listed(count);
  ASSERT_EQ(C_GetMechanismList(kSlot, listed.data(), &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> types;
  for (const Row& row : expected) types.push_back(row.type);
  // The list must match the table's order and length exactly, not just as a set.
  EXPECT_EQ(listed, types);
  for (const Row& row : expected) {
    // Zeroed first, so any field the call leaves unset shows up as 0 in the checks.
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(kSlot, row.type, &info), CKR_OK) << std::hex << row.type;
    EXPECT_EQ(info.flags, row.flags) << std::hex << row.type;
    EXPECT_EQ(info.ulMinKeySize, row.minKeySize) << std::hex << row.type;
    EXPECT_EQ(info.ulMaxKeySize, row.maxKeySize) << std::hex << row.type;
  }
}

// The slot opens logical channel 1 and sends everything there; VERIFY keeps class 00 and
// carries the PIN in an 8-byte field padded with FF.
TEST_F(TokenTest, SecurityCardWorksOnChannelOne) {
  insert("security");
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);

  // Copies the trace after login, so it covers opening the channel, the build, the session and the
  // VERIFY.
  const std::vector<simcard::TraceEntry> trace = card->trace();
  ASSERT_GT(trace.size(), 2u);
  // The very first command must be the one that opens the channel.
  EXPECT_EQ(trace.front().command, (Bytes{0x00, 0x70, 0x00, 0x00, 0x00})) << "MANAGE CHANNEL open";
  // The field is the header, then Lc 08, then the six PIN digits padded with two FF bytes to
  // eight. The assert below ties it to kUserPin.
  const Bytes pinField = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
  ASSERT_EQ(std::string(simcard::kUserPin), "123456");
  std::size_t logins = 0;
  // Starts at index 1 to skip the channel-opening command, which itself goes on class 00.
  for (std::size_t i = 1; i < trace.size(); ++i) {
    const Bytes& c = trace[i].command;
    // The VERIFY matches exactly and is skipped, because it keeps class 00.
    if (c == pinField) {
      ++logins;
      continue;
    }
    // Every other command must carry channel 1 in the low two bits of its class byte.
    EXPECT_EQ(c[0] & 0x03, 0x01) << "command " << i << ": " << simcard::toHex(c);
  }
  // Exactly one VERIFY with the padded PIN: the login's.
  EXPECT_EQ(logins, 1u);
}

}  // namespace
}  // namespace tokentest
