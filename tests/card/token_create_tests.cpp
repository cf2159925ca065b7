// Objects made and destroyed on the card through the module: certificates in free certificate
// places, RSA key import, data objects, session EC public keys, copies and key pairs. After each
// write the simulated card's file system is checked; a write that fails part-way must leave
// nothing behind, and a deletion the card refuses must leave the object visible.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/slotManager.h"
#include "simcard/core/certificates.h"
#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/card/attributes.h"
#include "tests/card/openssl_expectations.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"
#include "tests/common/test_log.h"

namespace tokentest {
namespace {

using simcard::fromHex;

// File identifiers of application DFs directly under the MF. Tests pass them as the first step of
// file({df, ...}) to reach a DF or one of its files in the simulated card's tree.
constexpr uint16_t kMorvelDF = 0xDF02;
constexpr uint16_t kRecoveryDF = 0x4101;
constexpr uint16_t kExternalDF = 0xDF03;
constexpr uint16_t kDataDF = 0xDF44;
// The record the key directory holds where no key is named. A destroyed private key's descriptor
// becomes this record, and a record that a failed import appended must read back as it.
const Bytes kFreeDescriptor = fromHex("A0 03 83 01 FE");
// The DF name that the first data object gives the data-object application when it creates it. The
// data-object test compares the new DF's name with this.
const Bytes kAidData = fromHex("D2 76 00 00 03 0E 01");

// Gives only class, type, ID, modulus and exponent, with no label. The token picks the label, and
// the import test expects "Public Import Key" from it.
Attributes rsaPublicTemplate(const simcard::Key& key, const Bytes& id) {
  Attributes a;
  a.number(CKA_CLASS, CKO_PUBLIC_KEY).number(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_ID, id);
  a.bytes(CKA_MODULUS, key.modulus()).bytes(CKA_PUBLIC_EXPONENT, key.publicExponent());
  return a;
}

// The parts of an RSA private key; `skip` leaves one attribute out, `change` alters one.
Attributes rsaPrivateTemplate(const simcard::Key& key, const Bytes& id, CK_ATTRIBUTE_TYPE skip = ~0UL,
                              std::function<void(CK_ATTRIBUTE_TYPE, Bytes&)> change = {}) {
  // The CRT parts are taken from the key once. With the default skip of ~0UL no attribute type in
  // the list equals it, so all eight parts go into the template.
  simcard::RsaCrt crt = key.rsaCrt();
  const std::pair<CK_ATTRIBUTE_TYPE, Bytes> parts[] = {{CKA_ID, id},
                                                       {CKA_MODULUS, key.modulus()},
                                                       {CKA_PUBLIC_EXPONENT, key.publicExponent()},
                                                       {CKA_PRIME_1, crt.p},
                                                       {CKA_PRIME_2, crt.q},
                                                       {CKA_EXPONENT_1, crt.dp},
                                                       {CKA_EXPONENT_2, crt.dq},
                                                       {CKA_COEFFICIENT, crt.qinv}};
  Attributes a;
  a.number(CKA_CLASS, CKO_PRIVATE_KEY).number(CKA_KEY_TYPE, CKK_RSA);
  // The structured binding copies each pair, so change edits only the copy added to the template;
  // parts itself is const. Example: skip = CKA_COEFFICIENT gives class, key type and seven of the
  // eight parts.
  for (auto [type, value] : parts) {
    if (type == skip) continue;
    if (change) change(type, value);
    a.bytes(type, value);
  }
  return a;
}

// CKA_TOKEN is left out, so the module's default decides it. The application text and object ID
// are fixed, so every data object made here differs only in label, value and CKA_PRIVATE.
Attributes dataTemplate(const std::string& label, const Bytes& value, bool isPrivate = true) {
  Attributes a;
  a.number(CKA_CLASS, CKO_DATA).text(CKA_LABEL, label).text(CKA_APPLICATION, "create tests");
  a.bytes(CKA_OBJECT_ID, fromHex("06 03 2A 03 04")).bytes(CKA_VALUE, value).flag(CKA_PRIVATE, isPrivate);
  return a;
}

// Turns an OpenSSL short name such as "prime256v1" into the DER of its OID, the form CKA_EC_PARAMS
// takes.
Bytes curveParameters(const std::string& opensslName) {
  int nid = OBJ_sn2nid(opensslName.c_str());
  ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  unsigned char* out = nullptr;
  // i2d_ASN1_OBJECT allocates the output buffer because out starts null, and returns its length. A
  // negative return is clamped to zero below, so a failed encoding gives an empty Bytes, not an
  // invalid range.
  int n = oid != nullptr ? i2d_ASN1_OBJECT(oid, &out) : 0;
  Bytes der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return der;
}

// An empty params or point leaves that attribute out entirely. The "no parameters" and "no point"
// cases rely on this to reach CKR_TEMPLATE_INCOMPLETE rather than an invalid value.
Attributes ecPublicTemplate(const Bytes& params, const Bytes& point) {
  Attributes a;
  a.number(CKA_CLASS, CKO_PUBLIC_KEY).number(CKA_KEY_TYPE, CKK_EC).flag(CKA_VERIFY, true);
  if (!params.empty()) a.bytes(CKA_EC_PARAMS, params);
  if (!point.empty()) a.bytes(CKA_EC_POINT, point);
  return a;
}

// Adds writing helpers on top of TokenTest: a logged-in read/write session kept in session,
// wrappers around C_CreateObject, walks through the simulated card's file tree, and searches by
// class with label or ID. The using declarations put these base members in the public section
// because the case tables' lambdas call t.attribute and similar from outside the class.
class CreateTest : public TokenTest {
 public:
  using TokenTest::attribute;
  using TokenTest::find;
  using TokenTest::view;

  // A card of the profile, a read/write session and the user logged in; the trace starts empty.
  void startWriting(const std::string& profile, const std::function<void(simcard::Card&)>& adjust = {}) {
    // An ASSERT inside this void helper returns only from the helper. Callers therefore wrap
    // startWriting in ASSERT_NO_FATAL_FAILURE so the test stops as well.
    ASSERT_NO_FATAL_FAILURE(start(profile, adjust));
    session = open(kReadWrite);
    ASSERT_EQ(login(session, CKU_USER), CKR_OK);
    // Clearing the trace after the login means wroteToCard() later judges only the commands the
    // test body caused, not those of setup and login.
    card->clearTrace();
  }

  // The template is taken by value so temporaries from the template builders can be passed
  // directly. The handle is reported even when the call fails, and then it keeps whatever the
  // module left in h, starting from 0.
  CK_RV create(Attributes a, CK_OBJECT_HANDLE* out = nullptr) {
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = C_CreateObject(session, a.data(), a.size(), &h);
    if (out != nullptr) *out = h;
    return rv;
  }
  // Uses EXPECT, not ASSERT, so a failed create is reported and the test goes on with the handle
  // 0.
  CK_OBJECT_HANDLE created(Attributes a) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(create(std::move(a), &h), CKR_OK);
    return h;
  }

  // A file by its path from the MF; null when there is none.
  simcard::File* file(std::initializer_list<uint16_t> path) {
    // Starts at the MF and steps through children by file identifier. An empty path gives the MF
    // itself, and the first missing step gives null.
    simcard::File* f = &card->mf();
    for (uint16_t fid : path) {
      f = f->child(fid);
      if (f == nullptr) return nullptr;
    }
    return f;
  }
  // True when any record of directory file dir in DF df contains the byte sequence 0x60, the high
  // and low byte of keyFile, then 0x01. Example: keyFile 0x5103 searches for 60 51 03 01 anywhere
  // in each record. It returns false when the directory file is absent.
  bool keyDirectoryNames(uint16_t df, uint16_t dir, uint16_t keyFile) {
    simcard::File* d = file({df, dir});
    if (d == nullptr) return false;
    const Bytes pattern{0x60, uint8_t(keyFile >> 8), uint8_t(keyFile), 0x01};
    return std::any_of(d->records.begin(), d->records.end(), [&](const Bytes& r) {
      return std::search(r.begin(), r.end(), pattern.begin(), pattern.end()) != r.end();
    });
  }

  // Asks the simulator, not the module, for the key with reference ref in DF df. It returns null
  // when the DF or the key is missing, which callers check with ASSERT_TRUE.
  std::shared_ptr<simcard::Key> cardKey(uint16_t df, uint8_t ref) {
    simcard::File* dir = file({df});
    std::optional<simcard::CardKey> k = dir != nullptr ? simcard::findKey(*card, *dir, ref) : std::nullopt;
    return k ? k->key : nullptr;
  }
  // An OpenSSL-made certificate for a key, issued by the simulator's test CA.
  static Bytes certificateFor(const simcard::Key& key, const std::string& subject, bool keyIdentifier) {
    simcard::CertificateRequest request{subject, 0x7777, keyIdentifier, true, true};
    // The issuing CA key and name are chosen by a single flag, so an EC key gets the EC test CA
    // and every other kind the non-EC one.
    const bool ec = key.kind() == simcard::KeyKind::Ec;
    return simcard::sharedCertificate(request, key, *simcard::testCaKey(ec), simcard::testCaName(ec));
  }

  // Returns 0 both when no object matches and when several do, so a duplicated label looks the
  // same as a missing one. The label is matched by its bytes without a terminating null.
  CK_OBJECT_HANDLE findOne(CK_OBJECT_CLASS cls, const std::string& label) {
    std::vector<CK_OBJECT_HANDLE> found =
        find(session, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    return found.size() == 1 ? found[0] : 0;
  }
  std::vector<CK_OBJECT_HANDLE> findById(CK_OBJECT_CLASS cls, const Bytes& id) {
    return find(session, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}});
  }
  // Searches with an empty template, which lists every object the session may see. It is used
  // after destroy calls to tell whether the token still shows an object.
  bool visible(CK_OBJECT_HANDLE h) {
    std::vector<CK_OBJECT_HANDLE> all = find(session);
    return std::find(all.begin(), all.end(), h) != all.end();
  }

  // Reaches the slot object for kSlot through the module's global slot manager, outside the
  // PKCS#11 calls. This lets tests inspect session keys' curve and coordinates directly.
  scSlot& slot() { return *globalSlotManager.load()->getSlotBySlotID(kSlot); }

  // Set by startWriting or by tests that open their own session. Every helper above works on this
  // handle.
  CK_SESSION_HANDLE session = 0;
};

// ---- what the token refuses before it writes ----

struct RefusalCase {
  // Names the case in test output through PrintTo and FromWhat.
  const char* what;
  const char* profile;
  // Runs on the simulated card before the module starts, to add or remove files. An empty function
  // leaves the profile's card as it is.
  std::function<void(simcard::Card&)> adjust;
  // Runs after the session is open and logged in, so it can search for existing objects to borrow
  // their CKA_ID.
  std::function<Attributes(CreateTest&)> make;
  CK_RV expected;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

// One 1024-bit RSA key fetched by a fixed name. Its modulus is 128 bytes, so half the modulus is
// 64 bytes.
std::shared_ptr<simcard::Key> importKey() { return simcard::sharedRsaKey("create-tests-import-1024", 1024); }

// Each row is what, profile, adjust, make and the CK_RV expected from C_CreateObject. In every row
// the card must stay unwritten and the object list unchanged.
const RefusalCase kRefusals[] = {
    {"a template without a class",
     "morvel",
     {},
     [](CreateTest&) { return Attributes().text(CKA_LABEL, "x"); },
     CKR_TOKEN_WRITE_PROTECTED},
    {"a secret key",
     "morvel",
     {},
     [](CreateTest&) { return Attributes().number(CKA_CLASS, CKO_SECRET_KEY); },
     CKR_TOKEN_WRITE_PROTECTED},
    {"a certificate without a value",
     "morvel",
     {},
     [](CreateTest&) { return Attributes().number(CKA_CLASS, CKO_CERTIFICATE); },
     CKR_TOKEN_WRITE_PROTECTED},
    {"a certificate value that is no certificate",
     "morvel",
     {},
     [](CreateTest&) { return certificateTemplate(fromHex("30 03 02 01 01")); },
     CKR_TEMPLATE_INCONSISTENT},
    {"a certificate for a key the card does not have",
     "morvel",
     {},
     [](CreateTest&) { return certificateTemplate(CreateTest::certificateFor(*importKey(), "Nobody", true)); },
     CKR_TEMPLATE_INCONSISTENT},
    {"a certificate for a key whose certificate places are all used", "morvel",
     // Key 80 of the Morvel DF has three certificate positions; the card fills the free one.
     [](simcard::Card& c) {
       // The adjust receives only the Card, so the key comes from the profile's own contents list:
       // the first key of the first application. A certificate for it is placed in file 0x4332,
       // the place the first certificate case expects the module to fill.
       auto key = simcard::cardContents("morvel")->applications.at(0).keys.at(0).key;
       c.mf().child(kMorvelDF)->addTransparent(0x4332, CreateTest::certificateFor(*key, "Third", false));
     },
     [](CreateTest& t) {
       // Asks for a certificate for key 0x80 of the Morvel DF as the module sees it on the card.
       // With file 0x4332 already present the request must be refused.
       return certificateTemplate(CreateTest::certificateFor(*t.cardKey(kMorvelDF, 0x80), "Morvel", true));
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"an EC public key on a card that is not the signature card",
     "morvel",
     {},
     [](CreateTest&) {
       // A valid P-256 public key. The point is that the Morvel profile refuses EC keys as
       // write-protected, not that the key is bad.
       auto key = simcard::sharedEcKey("create-tests-p256", "prime256v1");
       return ecPublicTemplate(curveParameters("prime256v1"), key->publicPoint());
     },
     CKR_TOKEN_WRITE_PROTECTED},
    {"an RSA private key without CKA_ID",
     "morvel",
     {},
     [](CreateTest&) { return rsaPrivateTemplate(*importKey(), Bytes{}, CKA_ID); },
     CKR_TEMPLATE_INCOMPLETE},
    {"an RSA private key without its coefficient",
     "morvel",
     {},
     [](CreateTest&) { return rsaPrivateTemplate(*importKey(), Bytes{0x42}, CKA_COEFFICIENT); },
     CKR_TEMPLATE_INCONSISTENT},
    {"an RSA private key with a prime longer than half the modulus",
     "morvel",
     {},
     [](CreateTest&) {
       // The default skip keeps every part. The change prepends a nonzero byte to prime 1 only,
       // making it at least 65 significant bytes against the 64 bytes of half this key's modulus.
       // A leading zero, by contrast, is accepted in a later test.
       return rsaPrivateTemplate(*importKey(), Bytes{0x42}, ~0UL, [](CK_ATTRIBUTE_TYPE type, Bytes& v) {
         if (type == CKA_PRIME_1) v.insert(v.begin(), 0x01);
       });
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"an RSA public key without its exponent",
     "morvel",
     {},
     [](CreateTest&) {
       Attributes a;
       // Modulus present but exponent absent. The expected answer is CKR_TEMPLATE_INCONSISTENT,
       // not CKR_TEMPLATE_INCOMPLETE.
       a.number(CKA_CLASS, CKO_PUBLIC_KEY).number(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_ID, Bytes{0x42});
       return a.bytes(CKA_MODULUS, importKey()->modulus());
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"an RSA private key whose CKA_ID names a key that has one",
     "morvel",
     {},
     [](CreateTest& t) {
       // Borrows the CKA_ID of an existing private key. An import under that ID would give the key
       // a second private part. If the attribute cannot be read, value_or falls back to an empty
       // ID.
       CK_OBJECT_HANDLE k = t.findOne(CKO_PRIVATE_KEY, "Morvel Private Recovery Key 1");
       return rsaPrivateTemplate(*importKey(), t.attribute(t.session, k, CKA_ID).value_or(Bytes{}));
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"an RSA private key whose CKA_ID names a public key of another modulus",
     "morvel",
     {},
     [](CreateTest& t) {
       // Key 2 of the key-recovery application has only its public part. An import under its ID is
       // refused because the import key's modulus differs from that public key's.
       CK_OBJECT_HANDLE k = t.findOne(CKO_PUBLIC_KEY, "Morvel Public Recovery Key 2");
       return rsaPrivateTemplate(*importKey(), t.attribute(t.session, k, CKA_ID).value_or(Bytes{}));
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"an RSA public key whose CKA_ID names a key of another application",
     "morvel",
     {},
     [](CreateTest& t) {
       // The signature key's ID belongs to another application than the one imports go into, so a
       // public key under it is refused.
       CK_OBJECT_HANDLE k = t.findOne(CKO_PRIVATE_KEY, "Morvel Private Signature Key");
       return rsaPublicTemplate(*importKey(), t.attribute(t.session, k, CKA_ID).value_or(Bytes{}));
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"a tenth new key in the external-key application", "morvel-full",
     // Keys 1 and 3 are there; the other positions up to 9 get a key file.
     [](simcard::Card& c) {
       // Seven files become one-record linear-variable files. With keys 1 and 3 already present,
       // that fills nine positions, leaving a new key no number.
       for (uint16_t fid : {0x5341, 0x5343, 0x5344, 0x5345, 0x5346, 0x5347, 0x5348})
         c.mf().child(kExternalDF)->addRecords(fid, simcard::FileKind::LinearVariable, {Bytes{0x00}});
     },
     [](CreateTest&) { return rsaPrivateTemplate(*importKey(), Bytes{0x42}); }, CKR_TOKEN_WRITE_PROTECTED},
    // The security card reads keys from its PKI directory only: no later reading would find one.
    {"an RSA public key on the security card",
     "security",
     {},
     [](CreateTest&) { return rsaPublicTemplate(*importKey(), Bytes{0x42}); },
     CKR_TOKEN_WRITE_PROTECTED},
    {"an RSA private key on the security card",
     "security",
     {},
     [](CreateTest&) { return rsaPrivateTemplate(*importKey(), Bytes{0x42}); },
     CKR_TOKEN_WRITE_PROTECTED},
    {"a data object without a value",
     "morvel",
     {},
     [](CreateTest&) { return Attributes().number(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "empty"); },
     CKR_TEMPLATE_INCOMPLETE},
    {"a data object longer than a data object reads back",
     "morvel",
     {},
     [](CreateTest&) { return dataTemplate("long", Bytes(10241, 0x5A)); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"a data object asked for as a session object",
     "morvel",
     {},
     [](CreateTest&) { return dataTemplate("session", Bytes{1, 2, 3}, false).flag(CKA_TOKEN, false); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"an RSA public key asked for as a session object",
     "morvel",
     {},
     [](CreateTest&) { return rsaPublicTemplate(*importKey(), Bytes{0x42}).flag(CKA_TOKEN, false); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"a data object whose CKA_PRIVATE is no CK_BBOOL value",
     "morvel",
     {},
     [](CreateTest&) {
       // A one-byte CKA_PRIVATE of 0xFF, which is neither CK_TRUE nor CK_FALSE.
       return Attributes().number(CKA_CLASS, CKO_DATA).bytes(CKA_VALUE, Bytes{1}).bytes(CKA_PRIVATE, Bytes{0xFF});
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"a data object whose CKA_PRIVATE is longer than a CK_BBOOL",
     "morvel",
     {},
     [](CreateTest&) {
       // Two bytes where a CK_BBOOL takes one. The size alone is enough for the module to refuse
       // it.
       return Attributes().number(CKA_CLASS, CKO_DATA).bytes(CKA_VALUE, Bytes{1}).bytes(CKA_PRIVATE, Bytes{1, 0});
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
};

// Each refusal runs on a fresh card of its row's profile, because the fixture starts the module
// per test.
class CreateRefusals : public CreateTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal is decided before the card is changed.
TEST_P(CreateRefusals, ComeBeforeAnyWrite) {
  const RefusalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWriting(c.profile, c.adjust));
  // make runs after startWriting because some rows search the logged-in session for an existing
  // key's ID.
  Attributes a = c.make(*this);
  // The object list is taken before the call so the test can prove afterwards that no object
  // appeared or went. The comparison depends on the order of handles too.
  const std::vector<CK_OBJECT_HANDLE> before = find(session);
  // make's searches and attribute reads happened after startWriting cleared the trace. Clearing it
  // again limits wroteToCard() to the create call.
  card->clearTrace();
  EXPECT_EQ(create(std::move(a)), c.expected);
  EXPECT_FALSE(wroteToCard());
  EXPECT_EQ(find(session), before);
}

// Each instance is named from its row's what text.
INSTANTIATE_TEST_SUITE_P(Templates, CreateRefusals, ::testing::ValuesIn(kRefusals), casename::FromWhat());

// ---- sessions and settings ----

struct SessionCase {
  const char* what;
  CK_FLAGS flags;
  // std::nullopt means the session is never logged in.
  std::optional<CK_USER_TYPE> who;
  CK_RV expected;
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.what; }

// All three calls in each row must give the same code: create, copy and destroy are all refused
// before any write. A security officer login counts as not logged in for these.
const SessionCase kSessionCases[] = {
    {"a read-only session", kReadOnly, CKU_USER, CKR_SESSION_READ_ONLY},
    {"a session without login", kReadWrite, std::nullopt, CKR_USER_NOT_LOGGED_IN},
    {"a session of the security officer", kReadWrite, CKU_SO, CKR_USER_NOT_LOGGED_IN},
};

class WriteSessionRefusals : public CreateTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(WriteSessionRefusals, CreateCopyAndDestroy) {
  const SessionCase& c = GetParam();
  // start is used instead of startWriting because the session flags and the login differ per row.
  ASSERT_NO_FATAL_FAILURE(start("morvel"));
  session = open(c.flags);
  if (c.who) {
    ASSERT_EQ(login(session, *c.who), CKR_OK);
  }
  // The certificate is found before the trace is cleared, so the search cannot count as a write.
  CK_OBJECT_HANDLE certificate = findOne(CKO_CERTIFICATE, "Morvel Encryption Certificate 1");
  ASSERT_NE(certificate, 0u);
  card->clearTrace();
  EXPECT_EQ(create(dataTemplate("refused", Bytes{1, 2, 3})), c.expected);
  CK_OBJECT_HANDLE copy = 0;
  // A null template with count 0 asks for a plain copy. It is refused with the same code as create
  // and destroy.
  EXPECT_EQ(C_CopyObject(session, certificate, nullptr, 0, &copy), c.expected);
  EXPECT_EQ(C_DestroyObject(session, certificate), c.expected);
  EXPECT_FALSE(wroteToCard());
}

INSTANTIATE_TEST_SUITE_P(Sessions, WriteSessionRefusals, ::testing::ValuesIn(kSessionCases), casename::FromWhat());

TEST_F(CreateTest, TheReadOnlySettingRefusesEveryChange) {
  // The test writes the module's configuration file, so it runs only when VELA_PRIVATE_ETC marks a
  // private /etc it may change.
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  // The ofstream is a temporary, so the file is closed and flushed at the end of this statement,
  // before the module is started by startWriting.
  std::ofstream(readConfig::kConfigPath) << "ReadOnly=true\n";
  // The destructor deletes the configuration file even when an ASSERT below returns early, so
  // later tests do not start read-only.
  struct Remove {
    ~Remove() { std::remove(readConfig::kConfigPath); }
  } remove;
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE certificate = findOne(CKO_CERTIFICATE, "Morvel Encryption Certificate 1");
  EXPECT_EQ(create(dataTemplate("refused", Bytes{1, 2, 3})), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_EQ(C_DestroyObject(session, certificate), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_FALSE(wroteToCard());
}

TEST_F(CreateTest, AnObjectTheSlotDoesNotHoldIsNoCopyOrDestroy) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE copy = 0;
  // 0x12345 is a handle the slot holds no object for. Copy and destroy then answer
  // CKR_FUNCTION_FAILED, not CKR_OBJECT_HANDLE_INVALID.
  EXPECT_EQ(C_CopyObject(session, 0x12345, nullptr, 0, &copy), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_DestroyObject(session, 0x12345), CKR_FUNCTION_FAILED);
}

TEST_F(CreateTest, TheVendorObjectCannotBeDestroyed) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  // Exactly one vendor-defined object is expected on this profile. The test stops if there is
  // none, rather than destroying handle garbage.
  std::vector<CK_OBJECT_HANDLE> vendor = findClass(session, CKO_VENDOR_DEFINED);
  ASSERT_EQ(vendor.size(), 1u);
  EXPECT_EQ(C_DestroyObject(session, vendor[0]), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_TRUE(visible(vendor[0]));
  EXPECT_FALSE(wroteToCard());
}

TEST_F(CreateTest, KeysOfTheCardsOwnAreNotDestroyed) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  for (const char* label : {"Morvel Private Signature Key", "Morvel Public Signature Key"}) {
    CK_OBJECT_HANDLE key =
        findOne(std::string(label).find("Private") != std::string::npos ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, label);
    ASSERT_NE(key, 0u) << label;
    EXPECT_EQ(C_DestroyObject(session, key), CKR_TOKEN_WRITE_PROTECTED) << label;
    EXPECT_TRUE(visible(key)) << label;
  }
  EXPECT_FALSE(wroteToCard());
}

// ---- certificates ----

struct CertificateCase {
  const char* what;
  // The certificate's key is looked up on the card by this reference, so the certificate names a
  // key that exists.
  uint8_t keyRef;         // the Morvel DF key the certificate is for
  bool keyIdentifier;     // the certificate carries a subject key identifier
  const char* label;      // given in the template, or none
  // Checked to be absent before the create and present with the certificate's DER after it.
  uint16_t expectedFile;  // the free place it takes
  const char* expectedLabel;
};
void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.what; }

// In the first row key 0x80 has one free place, 0x4332. In the second row key 0x82's first free
// place is 0xC500. In the last row a label in the template replaces the one the token would give.
const CertificateCase kCertificates[] = {
    {"the signature key's one free place", 0x80, true, nullptr, 0x4332, "Morvel Signature Certificate 3"},
    {"the first of the authentication key's free places", 0x82, true, nullptr, 0xC500, "Morvel Authentication Cert. 1"},
    {"a certificate without key identifier", 0x81, false, nullptr, 0x43B1, "Morvel Encryption Certificate 2"},
    {"a label given in the template", 0x83, true, "My own label", 0xC201, "My own label"},
};

class CertificatePlaces : public CreateTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificatePlaces, GoIntoAFreePlaceOfTheirKey) {
  const CertificateCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  auto key = cardKey(kMorvelDF, c.keyRef);
  ASSERT_TRUE(key);
  const Bytes der = certificateFor(*key, "Created Certificate", c.keyIdentifier);
  Attributes a = certificateTemplate(der);
  if (c.label != nullptr) a.text(CKA_LABEL, c.label);
  // The place must be free before the create, so finding it afterwards proves that this create
  // made it.
  ASSERT_EQ(file({kMorvelDF, c.expectedFile}), nullptr);

  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(create(std::move(a), &h), CKR_OK);
  simcard::File* written = file({kMorvelDF, c.expectedFile});
  ASSERT_NE(written, nullptr);
  // The file body must equal the DER byte for byte, with no wrapping added.
  EXPECT_EQ(written->body, der);
  ObjectView v = view(session, h);
  EXPECT_EQ(v.objectClass, CKO_CERTIFICATE);
  EXPECT_EQ(v.label, c.expectedLabel);
  EXPECT_EQ(attribute(session, h, CKA_VALUE), der);
  // The certificate shows its key's CKA_ID, and the key pair shows it too.
  std::vector<CK_OBJECT_HANDLE> withId = findById(CKO_PRIVATE_KEY, v.id);
  EXPECT_FALSE(v.id.empty());
  EXPECT_EQ(withId.size(), 1u);
  EXPECT_EQ(findById(CKO_PUBLIC_KEY, v.id).size(), 1u);
  EXPECT_TRUE(visible(h));
}

INSTANTIATE_TEST_SUITE_P(Places, CertificatePlaces, ::testing::ValuesIn(kCertificates), casename::FromWhat());

TEST_F(CreateTest, AKeyWithoutFreePlacesTakesNoSecondCertificate) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  // Key 0x80 has one free place. The first certificate takes it, and the second has nowhere to go.
  auto key = cardKey(kMorvelDF, 0x80);
  ASSERT_EQ(create(certificateTemplate(certificateFor(*key, "First", true))), CKR_OK);
  card->clearTrace();
  // The second certificate differs in subject and key identifier, so the refusal does not come
  // from a duplicate value.
  EXPECT_EQ(create(certificateTemplate(certificateFor(*key, "Second", false))), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_FALSE(wroteToCard());
}

// The write after CREATE FILE fails: the new file goes again and its place stays free.
TEST_F(CreateTest, AFailedCertificateWriteLeavesNoFile) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  auto key = cardKey(kMorvelDF, 0x80);
  const Bytes der = certificateFor(*key, "Created Certificate", true);
  const std::vector<CK_OBJECT_HANDLE> before = find(session);
  // The forced status answers the first command with instruction byte 0xD6, the write that follows
  // the file's creation.
  card->injectFault(simcard::Fault::forceStatus(0x6581).onIns(0xD6));
  EXPECT_EQ(create(certificateTemplate(der)), CKR_FUNCTION_FAILED);
  // 0x4332 is key 0x80's free place. After the failure the file created for it must be gone again.
  EXPECT_EQ(file({kMorvelDF, 0x4332}), nullptr);
  EXPECT_EQ(find(session), before);

  CK_OBJECT_HANDLE h = 0;
  // The fault was spent by the failed call, so the same template now succeeds and the place is
  // filled with the same DER.
  ASSERT_EQ(create(certificateTemplate(der), &h), CKR_OK);
  ASSERT_NE(file({kMorvelDF, 0x4332}), nullptr);
  EXPECT_EQ(file({kMorvelDF, 0x4332})->body, der);
}

TEST_F(CreateTest, ADestroyedCertificateFreesItsPlace) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE certificate = findOne(CKO_CERTIFICATE, "Morvel Signature Certificate 1");
  ASSERT_NE(certificate, 0u);
  // Certificate 1 of the signature key lives in file 0xC000. The destroy must remove the file, not
  // only the object.
  ASSERT_NE(file({kMorvelDF, 0xC000}), nullptr);
  ASSERT_EQ(C_DestroyObject(session, certificate), CKR_OK);
  EXPECT_EQ(file({kMorvelDF, 0xC000}), nullptr);
  EXPECT_FALSE(visible(certificate));

  // The key had one free place; now its old file is a second one, under the old label.
  auto key = cardKey(kMorvelDF, 0x80);
  // The place that was free from the start, 0x4332, is taken before the place freed by the
  // destroy.
  created(certificateTemplate(certificateFor(*key, "First", true)));
  EXPECT_NE(file({kMorvelDF, 0x4332}), nullptr);
  const Bytes der = certificateFor(*key, "Second", true);
  // The second new certificate goes into the freed 0xC000. It takes back the label that belongs to
  // that place, not one of its own.
  CK_OBJECT_HANDLE again = created(certificateTemplate(der));
  ASSERT_NE(file({kMorvelDF, 0xC000}), nullptr);
  EXPECT_EQ(file({kMorvelDF, 0xC000})->body, der);
  EXPECT_EQ(view(session, again).label, "Morvel Signature Certificate 1");
  // Both places of key 0x80 are now full, so a third certificate is refused.
  EXPECT_EQ(create(certificateTemplate(certificateFor(*key, "Third", true))), CKR_TEMPLATE_INCONSISTENT);
}

// DELETE FILE refused: the certificate stays on the card and in the token.
TEST_F(CreateTest, ACertificateTheCardKeepsStaysVisible) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE certificate = findOne(CKO_CERTIFICATE, "Morvel Encryption Certificate 1");
  ASSERT_NE(certificate, 0u);
  // The forced status answers the first command with instruction byte 0xE4, the file deletion. The
  // fault is used up by this one call.
  card->injectFault(simcard::Fault::forceStatus(0x6982).onIns(0xE4));
  EXPECT_EQ(C_DestroyObject(session, certificate), CKR_FUNCTION_FAILED);
  // Encryption Certificate 1 lives in file 0xC200. The file and the object must both remain after
  // the refused deletion.
  EXPECT_NE(file({kMorvelDF, 0xC200}), nullptr);
  EXPECT_TRUE(visible(certificate));
  // The next attempt finishes it.
  EXPECT_EQ(C_DestroyObject(session, certificate), CKR_OK);
  EXPECT_EQ(file({kMorvelDF, 0xC200}), nullptr);
  EXPECT_FALSE(visible(certificate));
}

TEST_F(CreateTest, ACopiedCertificateTakesTheNextFreePlace) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE source = findOne(CKO_CERTIFICATE, "Morvel Encryption Certificate 1");
  ASSERT_NE(source, 0u);
  Attributes label;
  label.text(CKA_LABEL, "Copied");
  CK_OBJECT_HANDLE copy = 0;
  // Only CKA_LABEL is given, so the copy keeps the source's value and takes the label from the
  // template.
  ASSERT_EQ(C_CopyObject(session, source, label.data(), label.size(), &copy), CKR_OK);
  EXPECT_NE(copy, source);
  // The source is in 0xC200 and belongs to key 0x81, whose free place 0x43B1 is also the place the
  // certificate case for key 0x81 expects.
  ASSERT_NE(file({kMorvelDF, 0x43B1}), nullptr);
  // Compares the two files on the card, not only the attributes the token reports.
  EXPECT_EQ(file({kMorvelDF, 0x43B1})->body, file({kMorvelDF, 0xC200})->body);
  EXPECT_EQ(view(session, copy).label, "Copied");
  EXPECT_EQ(attribute(session, copy, CKA_VALUE), attribute(session, source, CKA_VALUE));
}

TEST_F(CreateTest, ACopyWithATemplateItWouldRefuseWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE source = findOne(CKO_CERTIFICATE, "Morvel Encryption Certificate 1");
  Attributes a;
  a.number(CKA_CLASS, CKO_DATA);
  CK_OBJECT_HANDLE copy = 0;
  // Giving CKA_CLASS in a copy template is refused as read-only. 0x43B1, where a copy would go,
  // stays absent.
  EXPECT_EQ(C_CopyObject(session, source, a.data(), a.size(), &copy), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_FALSE(wroteToCard());
  EXPECT_EQ(file({kMorvelDF, 0x43B1}), nullptr);
}

TEST_F(CreateTest, OnlyCertificatesAreCopied) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE key = findOne(CKO_PUBLIC_KEY, "Morvel Public Encryption Key");
  CK_OBJECT_HANDLE copy = 0;
  // A public key copy is refused as write-protected, while certificates are copied.
  EXPECT_EQ(C_CopyObject(session, key, nullptr, 0, &copy), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_FALSE(wroteToCard());
}

// ---- RSA key import ----

struct ImportCase {
  const char* what;
  const char* profile;
  std::function<void(simcard::Card&)> adjust;
  // The file identifiers the import is expected to use: the key directory, the private and public
  // key files, and the certificate file of the same key. keyRef is the reference under which the
  // simulator must find the key.
  uint16_t df, keyDirectory, privateFile, publicFile, certificateFile;
  uint8_t keyRef;
};
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.what; }

// In the key-recovery rows the numbers move together. Key 1 gets 0x5103, 0x4E03, 0x4352 and
// reference 0x83; key 3 gets 0x5105, 0x4E05, 0x4354 and 0x85, each two higher. The external-key
// row has its own files and reference 0x82 for key 2.
const ImportCase kImports[] = {
    {"external-key application with keys 1 and 3: key 2",
     "morvel-full",
     {},
     kExternalDF,
     0x5349,
     0x5341,
     0x4E02,
     0x4332,
     0x82},
    {"key-recovery application with key 1 and key 2's public key: key 3",
     "morvel",
     {},
     kRecoveryDF,
     0x5183,
     0x5105,
     0x4E05,
     0x4354,
     0x85},
    {"a card with neither application gets the key-recovery DF: key 1", "morvel",
     [](simcard::Card& c) { c.mf().remove(c.mf().child(kRecoveryDF)); }, kRecoveryDF, 0x5183, 0x5103, 0x4E03, 0x4352,
     0x83},
};

class KeyImports : public CreateTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(KeyImports, TakeTheFirstFreeKeyNumber) {
  const ImportCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWriting(c.profile, c.adjust));
  auto key = importKey();
  // A made-up ID given by the caller. The private key must keep it until a certificate arrives.
  const Bytes id = fromHex("C0 FF EE 01");

  CK_OBJECT_HANDLE priv = 0;
  ASSERT_EQ(create(rsaPrivateTemplate(*key, id), &priv), CKR_OK);
  simcard::File* df = file({c.df});
  ASSERT_NE(df, nullptr);
  ASSERT_NE(file({c.df, c.privateFile}), nullptr);
  // The new private key file has six records.
  EXPECT_EQ(file({c.df, c.privateFile})->records.size(), 6u);
  // The key directory must name the new private key file.
  EXPECT_TRUE(keyDirectoryNames(c.df, c.keyDirectory, c.privateFile));
  // The card's own reading of the key directory finds the key under its reference.
  std::optional<simcard::CardKey> onCard = simcard::findKey(*card, *df, c.keyRef);
  ASSERT_TRUE(onCard);
  EXPECT_EQ(onCard->key->modulus(), key->modulus());
  EXPECT_EQ(view(session, priv).label, "Private Import Key");
  EXPECT_EQ(view(session, priv).id, id);
  // Exactly this one private key carries the caller's ID, so the import did not also relabel an
  // existing key.
  EXPECT_EQ(findById(CKO_PRIVATE_KEY, id), std::vector<CK_OBJECT_HANDLE>{priv});

  CK_OBJECT_HANDLE pub = 0;
  ASSERT_EQ(create(rsaPublicTemplate(*key, id), &pub), CKR_OK);
  ASSERT_NE(file({c.df, c.publicFile}), nullptr);
  // The public key file holds two records, the modulus and then the exponent, in that order.
  EXPECT_EQ(file({c.df, c.publicFile})->records, (std::vector<Bytes>{key->modulus(), key->publicExponent()}));
  EXPECT_EQ(view(session, pub).label, "Public Import Key");
  EXPECT_EQ(attribute(session, pub, CKA_MODULUS), key->modulus());

  // The imported key signs on the card, and OpenSSL verifies with the imported public key.
  const Bytes message = {'i', 'm', 'p', 'o', 'r', 't'};
  CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(session, &mechanism, priv), CKR_OK);
  // 512 bytes is more than a 1024-bit key's 128-byte signature. C_Sign reads the buffer size from
  // len, writes the real length back, and the resize trims the rest.
  Bytes signature(512);
  CK_ULONG len = signature.size();
  ASSERT_EQ(C_Sign(session, const_cast<uint8_t*>(message.data()), message.size(), signature.data(), &len), CKR_OK);
  signature.resize(len);
  cardtest::Pkey verifier = cardtest::publicKey(key->publicKeyDer());
  cardtest::Ctx ctx(EVP_PKEY_CTX_new(verifier.get(), nullptr));
  // SHA-1 gives 20 bytes. The digest is computed here because EVP_PKEY_verify checks a signature
  // against a digest, not against the message.
  Bytes digest(20);
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha1(), nullptr);
  // Padding and digest type are set after verify_init and before verify. PKCS#1 v1.5 with SHA-1
  // matches CKM_SHA1_RSA_PKCS on the card side.
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1());
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()), 1);

  // A certificate for it goes into the key's certificate file under the import label.
  const Bytes der = certificateFor(*key, "Imported", false);
  CK_OBJECT_HANDLE certificate = 0;
  ASSERT_EQ(create(certificateTemplate(der), &certificate), CKR_OK);
  ASSERT_NE(file({c.df, c.certificateFile}), nullptr);
  EXPECT_EQ(file({c.df, c.certificateFile})->body, der);
  // The certificate gets the import label, not the caller's, and goes into the certificate file of
  // the imported key's number.
  EXPECT_EQ(view(session, certificate).label, "Import Certificate");
  // The key pair takes the certificate's CKA_ID, as a fresh reading of the card gives it.
  const Bytes certificateId = view(session, certificate).id;
  EXPECT_EQ(findById(CKO_PRIVATE_KEY, certificateId), std::vector<CK_OBJECT_HANDLE>{priv});
  EXPECT_EQ(findById(CKO_PUBLIC_KEY, certificateId), std::vector<CK_OBJECT_HANDLE>{pub});
}

INSTANTIATE_TEST_SUITE_P(KeyNumbers, KeyImports, ::testing::ValuesIn(kImports), casename::FromWhat());

TEST_F(CreateTest, TheMissingKeyRecoveryDFIsMadeWithItsFiles) {
  // Without the key-recovery DF the import must build it first.
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel", [](simcard::Card& c) { c.mf().remove(c.mf().child(kRecoveryDF)); }));
  ASSERT_EQ(create(rsaPrivateTemplate(*importKey(), Bytes{0x42})), CKR_OK);
  simcard::File* df = file({kRecoveryDF});
  ASSERT_NE(df, nullptr);
  EXPECT_TRUE(df->isDf());
  // The new DF gets its fixed name, a one-record file 0x5345, and a key directory 0x5183 of at
  // most three records.
  EXPECT_EQ(df->name, fromHex("D2 76 00 01 05 00 02"));
  ASSERT_NE(file({kRecoveryDF, 0x5345}), nullptr);
  EXPECT_EQ(file({kRecoveryDF, 0x5345})->records.size(), 1u);
  ASSERT_NE(file({kRecoveryDF, 0x5183}), nullptr);
  EXPECT_EQ(file({kRecoveryDF, 0x5183})->maxRecords, 3u);
}

TEST_F(CreateTest, AnExistingKeysNumberDecidesTheFiles) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  // Key 2 of the key-recovery application has its public key only.
  CK_OBJECT_HANDLE pub = findOne(CKO_PUBLIC_KEY, "Morvel Public Recovery Key 2");
  ASSERT_NE(pub, 0u);
  const Bytes id = attribute(session, pub, CKA_ID).value_or(Bytes{});
  // The key is taken from the profile's contents list as the second key of the second application.
  // The modulus check below confirms it is the key behind that public object before the import is
  // trusted.
  auto key = simcard::cardContents("morvel")->applications.at(1).keys.at(1).key;
  ASSERT_EQ(attribute(session, pub, CKA_MODULUS), key->modulus());
  CK_OBJECT_HANDLE priv = 0;
  // The borrowed ID and the matching modulus make the import complete key 2. It lands in 0x5104,
  // key 2's private file, instead of a new number.
  ASSERT_EQ(create(rsaPrivateTemplate(*key, id), &priv), CKR_OK);
  EXPECT_NE(file({kRecoveryDF, 0x5104}), nullptr);
  EXPECT_TRUE(keyDirectoryNames(kRecoveryDF, 0x5183, 0x5104));
  EXPECT_EQ(findById(CKO_PRIVATE_KEY, id), std::vector<CK_OBJECT_HANDLE>{priv});
  // Afterwards the ID still finds exactly one private key and one public key, so the pair is
  // joined, not duplicated.
  EXPECT_EQ(findById(CKO_PUBLIC_KEY, id), std::vector<CK_OBJECT_HANDLE>{pub});
}

TEST_F(CreateTest, APartGivenWithALeadingZeroIsTaken) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  auto key = importKey();
  Attributes a = rsaPrivateTemplate(*key, Bytes{0x42}, ~0UL, [](CK_ATTRIBUTE_TYPE type, Bytes& v) {
    // A zero byte prepended to the coefficient does not change its value and is accepted, unlike
    // the nonzero byte in the refusal case.
    if (type == CKA_COEFFICIENT) v.insert(v.begin(), 0x00);
  });
  ASSERT_EQ(create(std::move(a)), CKR_OK);
  // 0x85 is key 3 of the key-recovery application, the first free number on this profile as in the
  // import table.
  std::optional<simcard::CardKey> onCard = simcard::findKey(*card, *file({kRecoveryDF}), 0x85);
  ASSERT_TRUE(onCard);
  EXPECT_EQ(onCard->key->modulus(), key->modulus());
}

// A step after the first write fails: the key file and a descriptor written for it go again.
struct ImportFailureCase {
  const char* what;
  const char* profile;
  // Chooses which template is imported: the private key, or the public key alone.
  bool privateKey;
  simcard::Fault fault;
  // keyFile is the file the failed import would have made. It must be absent afterwards and
  // unnamed in the directory.
  uint16_t df, keyDirectory, keyFile;
};
void PrintTo(const ImportFailureCase& c, std::ostream* os) { *os << c.what; }

// after(1) lets the first matching command pass. Per the row's name, the public key file's first
// part is written and its exponent refused. The other rows fail on the first command of their
// instruction.
const ImportFailureCase kImportFailures[] = {
    {"descriptor written, key file refused", "morvel", true, simcard::Fault::forceStatus(0x6A84).onIns(0xE0),
     kRecoveryDF, 0x5183, 0x5105},
    {"key file made, its first part refused", "morvel", true, simcard::Fault::forceStatus(0x6A84).onIns(0xE2),
     kRecoveryDF, 0x5183, 0x5105},
    {"appended descriptor, key file activation refused", "morvel-full", true,
     simcard::Fault::forceStatus(0x6581).onIns(0x44), kExternalDF, 0x5349, 0x5341},
    {"public key file made, its exponent refused", "morvel", false,
     simcard::Fault::forceStatus(0x6A84).onIns(0xE2).after(1), kRecoveryDF, 0x5183, 0x4E05},
};

class KeyImportFailures : public CreateTest, public ::testing::WithParamInterface<ImportFailureCase> {};

TEST_P(KeyImportFailures, LeaveNothingOnTheCard) {
  const ImportFailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWriting(c.profile));
  // The directory is copied before the fault, so records present before and records appended by
  // the import can be told apart.
  const std::vector<Bytes> directoryBefore = file({c.df, c.keyDirectory})->records;
  const std::vector<CK_OBJECT_HANDLE> before = find(session);
  auto key = importKey();
  card->injectFault(c.fault);
  EXPECT_EQ(create(c.privateKey ? rsaPrivateTemplate(*key, Bytes{0x42}) : rsaPublicTemplate(*key, Bytes{0x42})),
            CKR_FUNCTION_FAILED);
  // No fault is left pending, so the failure really came from the injected step and not from an
  // earlier one.
  EXPECT_EQ(card->pendingFaults(), 0u);
  EXPECT_EQ(file({c.df, c.keyFile}), nullptr);
  EXPECT_FALSE(keyDirectoryNames(c.df, c.keyDirectory, c.keyFile));
  // A record the import appended stays, as the free-record marker.
  const std::vector<Bytes>& directory = file({c.df, c.keyDirectory})->records;
  ASSERT_GE(directory.size(), directoryBefore.size());
  // Records up to the old count must be unchanged. Any record beyond them must be the free
  // descriptor.
  for (std::size_t i = 0; i < directory.size(); ++i)
    EXPECT_EQ(directory[i], i < directoryBefore.size() ? directoryBefore[i] : kFreeDescriptor) << i;
  EXPECT_EQ(find(session), before);

  // The same import goes through afterwards.
  EXPECT_EQ(create(c.privateKey ? rsaPrivateTemplate(*key, Bytes{0x42}) : rsaPublicTemplate(*key, Bytes{0x42})),
            CKR_OK);
  EXPECT_NE(file({c.df, c.keyFile}), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Steps, KeyImportFailures, ::testing::ValuesIn(kImportFailures), casename::FromWhat());

// ---- destroying keys ----

TEST_F(CreateTest, ADestroyedPrivateKeyFreesItsDescriptor) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE priv = findOne(CKO_PRIVATE_KEY, "Morvel Private Recovery Key 1");
  CK_OBJECT_HANDLE pub = findOne(CKO_PUBLIC_KEY, "Morvel Public Recovery Key 1");
  ASSERT_NE(priv, 0u);
  // The directory names key 1's private file 0x5103 before the destroy.
  ASSERT_TRUE(keyDirectoryNames(kRecoveryDF, 0x5183, 0x5103));
  ASSERT_EQ(C_DestroyObject(session, priv), CKR_OK);
  EXPECT_EQ(file({kRecoveryDF, 0x5103}), nullptr);
  // The first directory record became the free descriptor, and the public key file 0x4E03 remains
  // with its object.
  EXPECT_EQ(file({kRecoveryDF, 0x5183})->records.at(0), kFreeDescriptor);
  EXPECT_FALSE(visible(priv));
  EXPECT_TRUE(visible(pub));
  EXPECT_NE(file({kRecoveryDF, 0x4E03}), nullptr);
}

// The descriptor update is refused after the key file went: the key stays visible, and the next
// attempt frees the descriptor.
TEST_F(CreateTest, APrivateKeyWhoseDescriptorStaysStaysVisible) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE priv = findOne(CKO_PRIVATE_KEY, "Morvel Private Recovery Key 1");
  // The forced status answers the first command with instruction byte 0xDC.
  card->injectFault(simcard::Fault::forceStatus(0x6982).onIns(0xDC));
  EXPECT_EQ(C_DestroyObject(session, priv), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(visible(priv));
  // The directory still names 0x5103, which is why the key remains visible.
  EXPECT_TRUE(keyDirectoryNames(kRecoveryDF, 0x5183, 0x5103));
  // The retry, without the fault, completes the destroy and frees the record.
  ASSERT_EQ(C_DestroyObject(session, priv), CKR_OK);
  EXPECT_EQ(file({kRecoveryDF, 0x5183})->records.at(0), kFreeDescriptor);
  EXPECT_FALSE(visible(priv));
}

// Operations another session started with a key end with the key: a key imported later may
// take its handle.
TEST_F(CreateTest, DestroyingAKeyEndsTheOperationsThatUseIt) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  // A second session of the same token. Operations started there must end when the first session
  // destroys their key.
  CK_SESSION_HANDLE other = open(kReadOnly);
  CK_OBJECT_HANDLE priv = findOne(CKO_PRIVATE_KEY, "Morvel Private Recovery Key 1");
  CK_OBJECT_HANDLE pub = findOne(CKO_PUBLIC_KEY, "Morvel Public Recovery Key 2");
  ASSERT_NE(priv, 0u);
  ASSERT_NE(pub, 0u);
  // A private key and a public key of the key-recovery application, each used for two operations.
  CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0}, rsa{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(other, &sha256, priv), CKR_OK);
  ASSERT_EQ(C_DecryptInit(other, &rsa, priv), CKR_OK);
  ASSERT_EQ(C_VerifyInit(other, &sha256, pub), CKR_OK);
  ASSERT_EQ(C_EncryptInit(other, &rsa, pub), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session, priv), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session, pub), CKR_OK);
  CK_BYTE data[128] = {1, 2, 3};
  CK_ULONG len = 0;
  // A null output buffer would ask for the length. Each call instead reports its operation gone,
  // so no operation can go on with a handle a later import may take.
  EXPECT_EQ(C_Sign(other, data, 3, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Decrypt(other, data, sizeof data, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Verify(other, data, 3, data, sizeof data), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Encrypt(other, data, 3, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(CreateTest, ADestroyedPublicKeyTakesItsFile) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE pub = findOne(CKO_PUBLIC_KEY, "Morvel Public Recovery Key 2");
  ASSERT_NE(pub, 0u);
  ASSERT_EQ(C_DestroyObject(session, pub), CKR_OK);
  // 0x4E04, key 2's public key file, is deleted with the object.
  EXPECT_EQ(file({kRecoveryDF, 0x4E04}), nullptr);
  EXPECT_FALSE(visible(pub));
}

TEST_F(CreateTest, AKeyFileTheCardKeepsKeepsTheKey) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE pub = findOne(CKO_PUBLIC_KEY, "Morvel Public Recovery Key 2");
  // The forced status answers the first command with instruction byte 0xE4, the deletion of the
  // key file.
  card->injectFault(simcard::Fault::forceStatus(0x6982).onIns(0xE4));
  EXPECT_EQ(C_DestroyObject(session, pub), CKR_FUNCTION_FAILED);
  EXPECT_NE(file({kRecoveryDF, 0x4E04}), nullptr);
  EXPECT_TRUE(visible(pub));
}

// ---- data objects ----

TEST_F(CreateTest, DataObjectsGetTheirApplicationAndTheNextFreeFiles) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  // No data-object application exists at the start, so the first create must also make the DF
  // 0xDF44.
  ASSERT_EQ(file({kDataDF}), nullptr);
  const Bytes first = {'o', 'n', 'e'};
  CK_OBJECT_HANDLE one = created(dataTemplate("first", first));
  simcard::File* df = file({kDataDF});
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(df->name, kAidData);
  EXPECT_NE(file({kDataDF, 0x5345}), nullptr);
  // The first data object takes file 0x4400, and the file's body is compared byte for byte.
  ASSERT_NE(file({kDataDF, 0x4400}), nullptr);
  EXPECT_EQ(file({kDataDF, 0x4400})->body,
            fromHex("07 05 66 69 72 73 74 0C 63 72 65 61 74 65 20 74 65 73 74 73 05 06 03 2A 03 04 6F 6E 65"));
  // A private object's file is read only after the user PIN.
  EXPECT_EQ(file({kDataDF, 0x4400})->access.read.kind, simcard::Condition::Kind::Pin);

  // A public data object of 300 bytes takes the next file, 0x4401. Its file can be read without a
  // PIN.
  CK_OBJECT_HANDLE two = created(dataTemplate("second", Bytes(300, 0x22), false));
  ASSERT_NE(file({kDataDF, 0x4401}), nullptr);
  EXPECT_EQ(file({kDataDF, 0x4401})->access.read.kind, simcard::Condition::Kind::Always);
  EXPECT_NE(one, two);
  EXPECT_EQ(attribute(session, one, CKA_VALUE), first);
  EXPECT_EQ(attribute(session, two, CKA_VALUE), Bytes(300, 0x22));
  EXPECT_EQ(view(session, two).label, "second");
  // findClass lists the objects in creation order.
  EXPECT_EQ(findClass(session, CKO_DATA), (std::vector<CK_OBJECT_HANDLE>{one, two}));
}

TEST_F(CreateTest, ADestroyedDataObjectTakesItsFile) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE one = created(dataTemplate("first", Bytes{1}));
  CK_OBJECT_HANDLE two = created(dataTemplate("second", Bytes{2}));
  ASSERT_EQ(C_DestroyObject(session, one), CKR_OK);
  EXPECT_EQ(file({kDataDF, 0x4400}), nullptr);
  EXPECT_NE(file({kDataDF, 0x4401}), nullptr);
  EXPECT_EQ(findClass(session, CKO_DATA), std::vector<CK_OBJECT_HANDLE>{two});
  // The freed file identifier is the next one taken.
  created(dataTemplate("third", Bytes{3}));
  EXPECT_NE(file({kDataDF, 0x4400}), nullptr);
}

// A data object is private unless its template says otherwise: its value stays out of the log
// when it is created, with or without CKA_PRIVATE, and when a search names it.
TEST_F(CreateTest, APrivateDataObjectsValueStaysOutOfTheLog) {
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  // Captures the module's log under the name "create" for the checks at the end.
  TestLog log("create");
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  const Bytes secret = fromHex("5E C2 E7 DA 7A 00 11 22 33 44 55 66 77 88 99 AA");
  const Bytes unmarked = fromHex("5E C2 E7 DA 7A 01 11 22 33 44 55 66 77 88 99 BB");
  const Bytes declaredPublic = fromHex("0B E2 00 00 00 02 11 22 33 44 55 66 77 88 99 CC");
  created(dataTemplate("secret", secret, true));
  // No CKA_PRIVATE is given, so the module's default applies. The next check expects CK_TRUE from
  // it.
  Attributes withoutPrivate;
  withoutPrivate.number(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).text(CKA_LABEL, "unmarked");
  const CK_OBJECT_HANDLE object = created(withoutPrivate.bytes(CKA_VALUE, unmarked));
  EXPECT_EQ(attribute(session, object, CKA_PRIVATE), Bytes{CK_TRUE});
  Attributes byValue;
  // A search by value alone, with an attribute count of 1, must not log the private value either.
  ASSERT_EQ(C_FindObjectsInit(session, byValue.bytes(CKA_VALUE, unmarked).data(), 1), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
  Attributes byClassAndValue;
  byClassAndValue.number(CKA_CLASS, CKO_DATA).bytes(CKA_VALUE, secret);
  ASSERT_EQ(C_FindObjectsInit(session, byClassAndValue.data(), 2), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
  created(dataTemplate("public", declaredPublic, false));
  // The module is finalized before the log text is read.
  C_Finalize(nullptr);

  const std::string text = log.text();
  // Guards against a passing test with an empty log: C_CreateObject must appear in it.
  ASSERT_NE(text.find("C_CreateObject"), std::string::npos) << "the log was written";
  for (const Bytes& value : {secret, unmarked}) {
    // The value is looked for both in the hex form from toHex and in its compact form, so neither
    // spelling may appear.
    EXPECT_EQ(text.find(simcard::toHex(value)), std::string::npos) << text;
    EXPECT_EQ(text.find(compactHex(simcard::toHex(value))), std::string::npos) << text;
  }
  // What the caller declared public may be shown: the log did show values.
  EXPECT_NE(text.find(simcard::toHex(declaredPublic).substr(0, 20)), std::string::npos) << text;
}

TEST_F(CreateTest, AFailedDataObjectWriteLeavesNoFile) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  created(dataTemplate("first", Bytes{1}));
  // The forced status answers the first command with instruction byte 0xD6, while the second
  // object's file is written.
  card->injectFault(simcard::Fault::forceStatus(0x6581).onIns(0xD6));
  EXPECT_EQ(create(dataTemplate("second", Bytes{2})), CKR_FUNCTION_FAILED);
  EXPECT_EQ(file({kDataDF, 0x4401}), nullptr);
  EXPECT_EQ(findClass(session, CKO_DATA).size(), 1u);
}

// The application DF is made, but its security environment cannot be written: the DF goes again.
TEST_F(CreateTest, AnApplicationMadeInPartGoesAgain) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  // The forced status answers the first command with instruction byte 0xE2, which comes while the
  // application is being made on the first create.
  card->injectFault(simcard::Fault::forceStatus(0x6A84).onIns(0xE2));
  // A half-made application is reported as CKR_DEVICE_ERROR, unlike the CKR_FUNCTION_FAILED of a
  // failed object write.
  EXPECT_EQ(create(dataTemplate("first", Bytes{1})), CKR_DEVICE_ERROR);
  EXPECT_EQ(file({kDataDF}), nullptr);
  // The fault is spent, so the retry builds the application again and places the object in 0x4400.
  EXPECT_EQ(create(dataTemplate("first", Bytes{1})), CKR_OK);
  EXPECT_NE(file({kDataDF, 0x4400}), nullptr);
}

TEST_F(CreateTest, ADataObjectTheCardKeepsStaysVisible) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel"));
  CK_OBJECT_HANDLE one = created(dataTemplate("first", Bytes{1}));
  // The forced status answers the first command with instruction byte 0xE4. The data object's file
  // and object must remain.
  card->injectFault(simcard::Fault::forceStatus(0x6982).onIns(0xE4));
  EXPECT_EQ(C_DestroyObject(session, one), CKR_FUNCTION_FAILED);
  EXPECT_NE(file({kDataDF, 0x4400}), nullptr);
  EXPECT_TRUE(visible(one));
}

// ---- data objects that a later reading finds ----

struct DataObjectCardCase {
  const char* what;
  const char* profile;
  // Compared with the pinRef of the private object's read and erase conditions.
  uint8_t userPin;  // the card's user PIN, which guards a private object's file
};
void PrintTo(const DataObjectCardCase& c, std::ostream* os) { *os << c.what; }

// The security card's user PIN has reference 0x01, and the two Morvel profiles use 0x00.
const DataObjectCardCase kDataObjectCards[] = {
    {"a Morvel card", "morvel", 0x00},
    {"a Morvel card that lists no files", "morvel-full", 0x00},
    {"the security card", "security", 0x01},
};

class DataObjectsOnCards : public CreateTest, public ::testing::WithParamInterface<DataObjectCardCase> {
 protected:
  // The module started again, as by the next application: a read/write session.
  void nextApplication() {
    // The module restarts, and the old session handle is replaced. No login follows here, so each
    // test decides when to log in.
    ASSERT_NO_FATAL_FAILURE(restart());
    session = open(kReadWrite);
  }
};

// The module started again reads both objects from the card alone: the public one before a
// login, the private one after it. Once they are destroyed the next start finds neither, and
// no file stays behind.
TEST_P(DataObjectsOnCards, ReachTheNextApplication) {
  const DataObjectCardCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWriting(c.profile));
  const Bytes publicValue = {'s', 'h', 'o', 'w', 'n'}, privateValue = {'k', 'e', 'p', 't'};
  const CK_OBJECT_HANDLE publicMade = created(dataTemplate("public", publicValue, false));
  const CK_OBJECT_HANDLE privateMade = created(dataTemplate("private", privateValue, true));
  // The test relies on the low 16 bits of a data object's handle being its file identifier. For
  // example, a handle ending in 0x4400 names file 0x4400.
  const uint16_t files[] = {uint16_t(publicMade & 0xFFFF), uint16_t(privateMade & 0xFFFF)};
  simcard::File* privateFile = file({kDataDF, files[1]});
  ASSERT_NE(privateFile, nullptr);
  // Both reading and erasing the private object's file need the card's user PIN.
  for (const simcard::Condition& guard : {privateFile->access.read, privateFile->access.erase}) {
    EXPECT_EQ(guard.kind, simcard::Condition::Kind::Pin);
    EXPECT_EQ(guard.pinRef, c.userPin);
  }

  ASSERT_NO_FATAL_FAILURE(nextApplication());
  // After the restart the public object is found under the same handle, read from the card alone.
  EXPECT_EQ(findOne(CKO_DATA, "public"), publicMade);
  EXPECT_EQ(attribute(session, publicMade, CKA_VALUE), publicValue);
  EXPECT_EQ(findOne(CKO_DATA, "private"), 0u) << "a private object before the login";
  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  EXPECT_EQ(findOne(CKO_DATA, "private"), privateMade);
  EXPECT_EQ(attribute(session, privateMade, CKA_VALUE), privateValue);
  EXPECT_EQ(scalar<CK_BBOOL>(session, privateMade, CKA_PRIVATE), CK_TRUE);
  EXPECT_EQ(C_DestroyObject(session, publicMade), CKR_OK);
  EXPECT_EQ(C_DestroyObject(session, privateMade), CKR_OK);

  ASSERT_NO_FATAL_FAILURE(nextApplication());
  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  // The second restart and login find no data object, and both files are gone from the DF.
  EXPECT_TRUE(findClass(session, CKO_DATA).empty());
  for (uint16_t fid : files) EXPECT_EQ(file({kDataDF, fid}), nullptr) << std::hex << fid;
}

INSTANTIATE_TEST_SUITE_P(Cards, DataObjectsOnCards, ::testing::ValuesIn(kDataObjectCards), casename::FromWhat());

// A card that lists no files: the first free file is found by SELECT, also one that a destroyed
// object freed, and the first write makes the whole application at once.
TEST_F(CreateTest, ACardThatListsNoFilesGetsTheFirstFreeDataFile) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel-full"));
  const CK_OBJECT_HANDLE first = created(dataTemplate("first", Bytes{1}));
  // On a card that lists no files, the first write makes file 0x5345 with one record along with
  // the application.
  ASSERT_NE(file({kDataDF, 0x5345}), nullptr);
  EXPECT_EQ(file({kDataDF, 0x5345})->records.size(), 1u);
  ASSERT_NE(file({kDataDF, 0x4400}), nullptr);
  created(dataTemplate("second", Bytes{2}));
  EXPECT_NE(file({kDataDF, 0x4401}), nullptr);
  ASSERT_EQ(C_DestroyObject(session, first), CKR_OK);
  created(dataTemplate("third", Bytes{3}));
  ASSERT_NE(file({kDataDF, 0x4400}), nullptr);
  // The last body byte is the value of "third". 0x4400 now holds the new object, not the destroyed
  // first one, whose value was 1.
  EXPECT_EQ(file({kDataDF, 0x4400})->body.back(), 3);
}

// On a card that lists no files the build tries every data-object file identifier; the login
// after it tries only the files that the build found but could not read.
TEST_F(CreateTest, ALoginOnACardThatListsNoFilesTriesOnlyWhatTheBuildCouldNotRead) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel-full"));
  created(dataTemplate("public", Bytes{1}, false));
  const CK_OBJECT_HANDLE privateMade = created(dataTemplate("private", Bytes{2}, true));
  ASSERT_NO_FATAL_FAILURE(restart());
  session = open(kReadWrite);
  // Clearing after the restart and open leaves only the login's commands in the trace.
  card->clearTrace();
  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  std::vector<uint16_t> selected;
  for (const simcard::TraceEntry& e : card->trace()) {
    const Bytes& c = e.command;
    // Keeps 7-byte commands whose second byte is 0xA4, third byte 0x02 and sixth byte 0x44, that
    // is, file identifiers 0x44xx. The file identifier is rebuilt from the last two bytes, e.g. 44
    // 01 gives 0x4401.
    if (c.size() == 7 && c[1] == 0xA4 && c[2] == 0x02 && c[5] == 0x44) selected.push_back(uint16_t(c[5] << 8 | c[6]));
  }
  // Only the private object's file is tried at login. The public one was read during the build.
  EXPECT_EQ(selected, std::vector<uint16_t>{uint16_t(privateMade & 0xFFFF)});
  EXPECT_EQ(findOne(CKO_DATA, "private"), privateMade);
}

// ---- the signature card ----

struct SignatureCardCase {
  const char* what;
  std::function<CK_RV(CreateTest&)> run;
};
void PrintTo(const SignatureCardCase& c, std::ostream* os) { *os << c.what; }

// Every row expects CKR_TOKEN_WRITE_PROTECTED: data objects, imports, deletions and copies are all
// refused on this profile.
const SignatureCardCase kSignatureCardRefusals[] = {
    {"a data object", [](CreateTest& t) { return t.create(dataTemplate("refused", Bytes{1})); }},
    {"an RSA key import", [](CreateTest& t) { return t.create(rsaPrivateTemplate(*importKey(), Bytes{0x42})); }},
    {"destroying a certificate",
     [](CreateTest& t) { return C_DestroyObject(t.session, t.findOne(CKO_CERTIFICATE, "ECC Signature Certificate")); }},
    {"destroying a private key",
     [](CreateTest& t) { return C_DestroyObject(t.session, t.findOne(CKO_PRIVATE_KEY, "Private External Key ECC")); }},
    {"copying a certificate",
     [](CreateTest& t) {
       CK_OBJECT_HANDLE copy = 0;
       // Copying is refused even with no template to check.
       return C_CopyObject(t.session, t.findOne(CKO_CERTIFICATE, "ECC Signature Certificate"), nullptr, 0, &copy);
     }},
};

class SignatureCardWrites : public CreateTest, public ::testing::WithParamInterface<SignatureCardCase> {};

TEST_P(SignatureCardWrites, Refuses) {
  // Each row runs on a fresh signature card with the user logged in.
  ASSERT_NO_FATAL_FAILURE(startWriting("signature"));
  const std::vector<CK_OBJECT_HANDLE> before = find(session);
  card->clearTrace();
  EXPECT_EQ(GetParam().run(*this), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_FALSE(wroteToCard());
  EXPECT_EQ(find(session), before);
}

INSTANTIATE_TEST_SUITE_P(Changes, SignatureCardWrites, ::testing::ValuesIn(kSignatureCardRefusals),
                         casename::FromWhat());

// ---- session EC public keys ----

struct CurveCase {
  const char* what;
  const char* opensslName;
  // The number slot().getCurveOID must report for a key on this curve.
  unsigned char curveId;  // in the card's named-curve table
  // When true the point goes into CKA_EC_POINT wrapped by ecPointAttribute, otherwise as raw
  // bytes.
  bool wrapped;           // CKA_EC_POINT as a DER OCTET STRING
};
void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.what; }

// An uncompressed 512-bit point is 1 + 2 × 64 = 129 bytes. That is over 127, so its DER OCTET
// STRING length takes the long form. A 384-bit point's 97 bytes fit the short form.
const CurveCase kCurves[] = {
    {"brainpoolP224r1 raw", "brainpoolP224r1", 11, false},
    {"secp256r1 raw", "prime256v1", 12, false},
    {"secp256r1 in an octet string", "prime256v1", 12, true},
    {"brainpoolP256r1 in an octet string", "brainpoolP256r1", 13, true},
    {"brainpoolP320r1 in an octet string", "brainpoolP320r1", 14, true},
    {"secp384r1 in an octet string", "secp384r1", 15, true},
    {"brainpoolP384r1 raw", "brainpoolP384r1", 16, false},
    {"brainpoolP512r1 in an octet string with a long length", "brainpoolP512r1", 17, true},
};

class SessionEcKeys : public CreateTest, public ::testing::WithParamInterface<CurveCase> {};

TEST_P(SessionEcKeys, TakeTheirCurveFromTheParameters) {
  const CurveCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWriting("signature"));
  // The key is fetched by a name made from the curve, so each curve has its own key.
  auto key = simcard::sharedEcKey(std::string("create-tests-") + c.opensslName, c.opensslName);
  const Bytes point = key->publicPoint();
  const Bytes params = curveParameters(c.opensslName);
  CK_OBJECT_HANDLE h = 0;
  // Creates a session key, because CKA_TOKEN is not given. The card is not written.
  ASSERT_EQ(create(ecPublicTemplate(params, c.wrapped ? ecPointAttribute(point) : point), &h), CKR_OK);
  EXPECT_FALSE(wroteToCard());
  // Answered in the DER form whichever form it came in.
  EXPECT_EQ(attribute(session, h, CKA_EC_POINT), ecPointAttribute(point));
  EXPECT_EQ(attribute(session, h, CKA_EC_PARAMS), params);
  // CKA_TOKEN reads CK_FALSE, so the key is a session object.
  EXPECT_EQ(scalar<CK_BBOOL>(session, h, CKA_TOKEN), CK_FALSE);
  EXPECT_EQ(slot().getCurveOID(h), c.curveId);
  std::vector<unsigned char> x, y;
  ASSERT_TRUE(slot().getPublicKey(h, x, y));
  // The point is one prefix byte followed by x and y of equal length. A P-256 point of 65 bytes
  // gives (65 − 1) / 2 = 32 bytes of x.
  EXPECT_EQ(x.size(), (point.size() - 1) / 2);
  // Session keys are no part of a search.
  EXPECT_FALSE(visible(h));
}

INSTANTIATE_TEST_SUITE_P(Curves, SessionEcKeys, ::testing::ValuesIn(kCurves), casename::FromWhat());

struct BadEcCase {
  const char* what;
  std::function<Attributes()> make;
  CK_RV expected;
};
void PrintTo(const BadEcCase& c, std::ostream* os) { *os << c.what; }

// The same P-256 key each time, fetched by a fixed name.
Bytes p256Point() { return simcard::sharedEcKey("create-tests-prime256v1", "prime256v1")->publicPoint(); }

const BadEcCase kBadEcKeys[] = {
    {"a point off the curve",
     [] {
       Bytes p = p256Point();
       // Flipping the lowest bit of y moves the point off the curve.
       p.back() ^= 0x01;
       return ecPublicTemplate(curveParameters("prime256v1"), p);
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"a point of another curve", [] { return ecPublicTemplate(curveParameters("brainpoolP256r1"), p256Point()); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"a compressed point",
     [] {
       Bytes p = p256Point();
       // x alone, 33 bytes with the prefix, and the prefix byte 0x02 or 0x03 set from the parity
       // of y.
       Bytes compressed(p.begin(), p.begin() + 33);
       compressed[0] = static_cast<uint8_t>(0x02 | (p.back() & 1));
       return ecPublicTemplate(curveParameters("prime256v1"), compressed);
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"an octet string longer than its point",
     [] {
       Bytes wrapped = ecPointAttribute(p256Point());
       // A trailing byte after the DER OCTET STRING, so the encoding is longer than the point it
       // wraps.
       wrapped.push_back(0x00);
       return ecPublicTemplate(curveParameters("prime256v1"), wrapped);
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"parameters of a curve outside the table",
     [] { return ecPublicTemplate(curveParameters("secp521r1"), p256Point()); }, CKR_ATTRIBUTE_VALUE_INVALID},
    {"no parameters", [] { return ecPublicTemplate(Bytes{}, p256Point()); }, CKR_TEMPLATE_INCOMPLETE},
    {"no point", [] { return ecPublicTemplate(curveParameters("prime256v1"), Bytes{}); }, CKR_TEMPLATE_INCOMPLETE},
};

class BadSessionEcKeys : public CreateTest, public ::testing::WithParamInterface<BadEcCase> {};

TEST_P(BadSessionEcKeys, AreRefused) {
  ASSERT_NO_FATAL_FAILURE(startWriting("signature"));
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(create(GetParam().make(), &h), GetParam().expected);
  // A refused key must leave no session key behind in the slot.
  EXPECT_TRUE(slot().getNonTokenKeys().empty());
}

INSTANTIATE_TEST_SUITE_P(Templates, BadSessionEcKeys, ::testing::ValuesIn(kBadEcKeys), casename::FromWhat());

TEST_F(CreateTest, SessionKeyHandlesAndNumbersAreNeverReused) {
  ASSERT_NO_FATAL_FAILURE(startWriting("signature"));
  const Bytes params = curveParameters("prime256v1");
  CK_OBJECT_HANDLE first = created(ecPublicTemplate(params, p256Point()));
  CK_OBJECT_HANDLE second = created(ecPublicTemplate(params, p256Point()));
  // The label has two spaces before the number, and the number counts keys made in this session.
  EXPECT_EQ(view(session, first).label, "Non Token Public Key  1");
  EXPECT_EQ(view(session, second).label, "Non Token Public Key  2");
  ASSERT_EQ(C_DestroyObject(session, first), CKR_OK);
  EXPECT_FALSE(wroteToCard());
  // Numbering goes on after the destroy: the third key gets a new handle and number 3, not the
  // first key's.
  CK_OBJECT_HANDLE third = created(ecPublicTemplate(params, p256Point()));
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  const ObjectView v = view(session, third);
  EXPECT_EQ(v.label, "Non Token Public Key  3");
  // The CKA_ID equals the label's bytes.
  EXPECT_EQ(v.id, Bytes(v.label.begin(), v.label.end()));
  CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
  // The destroyed key's handle is invalid, not reused.
  EXPECT_EQ(C_GetAttributeValue(session, first, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(CreateTest, SessionKeysGoWithTheirSession) {
  ASSERT_NO_FATAL_FAILURE(startWriting("signature"));
  CK_SESSION_HANDLE other = open(kReadWrite);
  CK_OBJECT_HANDLE mine = created(ecPublicTemplate(curveParameters("prime256v1"), p256Point()));
  // The key is visible from another session of the same token.
  ASSERT_EQ(view(other, mine).label, "Non Token Public Key  1");
  ASSERT_EQ(C_CloseSession(session), CKR_OK);
  CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
  // Closing the session that made the key removes it, also for the other session.
  EXPECT_EQ(C_GetAttributeValue(other, mine, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(slot().getNonTokenKeys().empty());
}

// ---- key pairs ----

TEST_F(CreateTest, AKeyPairWithoutCertificateIsHandedBack) {
  ASSERT_NO_FATAL_FAILURE(startWriting("morvel-full"));
  // Key 3 of the external-key application has a pair but no certificate.
  CK_OBJECT_HANDLE pub = findOne(CKO_PUBLIC_KEY, "Ext. Public Encryption Key 3");
  CK_OBJECT_HANDLE priv = findOne(CKO_PRIVATE_KEY, "Ext. Private Encryption Key 3");
  ASSERT_NE(pub, 0u);
  ASSERT_NE(priv, 0u);
  Attributes publicTemplate, privateTemplate;
  publicTemplate.number(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_LABEL, "Ext. Public Encryption Key 3");
  privateTemplate.number(CKA_CLASS, CKO_PRIVATE_KEY);
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE outPub = 0, outPriv = 0;
  // Key-pair generation with a template naming the existing pair hands back its two handles
  // without writing to the card.
  ASSERT_EQ(C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(), privateTemplate.data(),
                              privateTemplate.size(), &outPub, &outPriv),
            CKR_OK);
  EXPECT_EQ(outPub, pub);
  EXPECT_EQ(outPriv, priv);
  EXPECT_FALSE(wroteToCard());
}

struct KeyPairCase {
  const char* what;
  CK_MECHANISM_TYPE mechanism;
  const char* publicLabel;
  bool login;
  CK_RV expected;
};
void PrintTo(const KeyPairCase& c, std::ostream* os) { *os << c.what; }

// Refused when the pair has a certificate, when no key matches the label, for an EC mechanism, and
// without a login.
const KeyPairCase kKeyPairRefusals[] = {
    {"a key whose bundle has a certificate", CKM_RSA_PKCS_KEY_PAIR_GEN, "Ext. Public Encryption Key 1", true,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"a template no key matches", CKM_RSA_PKCS_KEY_PAIR_GEN, "No Such Key", true, CKR_ATTRIBUTE_VALUE_INVALID},
    {"another mechanism", CKM_EC_KEY_PAIR_GEN, "Ext. Public Encryption Key 3", true, CKR_MECHANISM_INVALID},
    {"no login", CKM_RSA_PKCS_KEY_PAIR_GEN, "Ext. Public Encryption Key 3", false, CKR_USER_NOT_LOGGED_IN},
};

class KeyPairRefusals : public CreateTest, public ::testing::WithParamInterface<KeyPairCase> {};

TEST_P(KeyPairRefusals, HandBackNothing) {
  const KeyPairCase& c = GetParam();
  // start is used because whether to log in differs per row.
  ASSERT_NO_FATAL_FAILURE(start("morvel-full"));
  session = open(kReadWrite);
  if (c.login) {
    ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  }
  Attributes publicTemplate, privateTemplate;
  publicTemplate.number(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_LABEL, c.publicLabel);
  privateTemplate.number(CKA_CLASS, CKO_PRIVATE_KEY);
  CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
  // Both outputs start at 7, so the checks below see that the module wrote 0 into them on refusal.
  CK_OBJECT_HANDLE outPub = 7, outPriv = 7;
  EXPECT_EQ(C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(), privateTemplate.data(),
                              privateTemplate.size(), &outPub, &outPriv),
            c.expected);
  EXPECT_EQ(outPub, 0u);
  EXPECT_EQ(outPriv, 0u);
}

INSTANTIATE_TEST_SUITE_P(Templates, KeyPairRefusals, ::testing::ValuesIn(kKeyPairRefusals), casename::FromWhat());

}  // namespace
}  // namespace tokentest
