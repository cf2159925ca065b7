// The objects a token shows against what the simulated card holds, the find operation and
// attribute reads (which never talk to the card).
#include <algorithm>
#include <cstdio>

#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/slotManager.h"
#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "tests/card/openssl_expectations.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

// ---- what a reader of the card should find, by OpenSSL and the card's contents ----

// The labels of one key position's objects; certificates by position.
struct PositionLabels {
  std::string privateKey, publicKey;
  std::vector<std::string> certificates;
};

// Formats each pattern with k through snprintf into 64-byte buffers, so a longer label would be
// cut short; for k = 2, "Morvel Public Recovery Key %d" gives "Morvel Public Recovery Key 2". Only
// one certificate label comes back, so a position named this way may hold a present certificate
// only in its first file, or the certificate lookup in expectedObjects throws std::out_of_range.
PositionLabels numbered(const char* privateKey, const char* publicKey, const char* certificate, int k) {
  char priv[64], pub[64], cert[64];
  std::snprintf(priv, sizeof priv, privateKey, k);
  std::snprintf(pub, sizeof pub, publicKey, k);
  std::snprintf(cert, sizeof cert, certificate, k);
  return {priv, pub, {cert}};
}

// Indexed by key position minus one. Each certificate label sits at the index of its certificate
// file in the position. The fourth position has a label for its first certificate file only.
const std::vector<PositionLabels> kMorvelRsaLabels = {
    {"Morvel Private Signature Key",
     "Morvel Public Signature Key",
     {"Morvel Signature Certificate 1", "Morvel Signature Certificate 2", "Morvel Signature Certificate 3"}},
    {"Morvel Private Encryption Key",
     "Morvel Public Encryption Key",
     {"Morvel Encryption Certificate 1", "Morvel Encryption Certificate 2", "Morvel Encryption Certificate 3"}},
    {"Morvel Private Auth. Key",
     "Morvel Public Auth. Key",
     {"Morvel Authentication Cert. 1", "Morvel Authentication Cert. 2", "Morvel Authentication Cert. 3"}},
    {"Morvel Private Enc. Key 1024", "Morvel Public Enc. Key 1024", {"Morvel Enc. Certificate 1024"}},
};

// Used in place of the RSA table when a Morvel position's key is EC. The first three positions
// name two certificate files each, the fourth names one.
const std::vector<PositionLabels> kMorvelEcLabels = {
    {"Private Signature Key ECC",
     "Public Signature Key ECC",
     {"ECC Signature Certificate", "ECC Reserve Signature Certificate"}},
    {"Private Encryption Key ECC",
     "Public Encryption Key ECC",
     {"ECC Encryption Certificate", "ECC Reserve Encryption Certificate"}},
    {"Private Authentication Key ECC",
     "Public Authentication Key ECC",
     {"ECC Authentication Certificate", "ECC Reserve Authentication Certificate"}},
    {"Private External Key ECC", "Public External Key ECC", {"ECC External Certificate"}},
};

// How the module names an application's objects, and the application file identifier that
// starts a CKA_ID made without certificate.
struct ApplicationPlan {
  // Written high byte first into a CKA_ID by keyId, for example 0xDF02 becomes DF 02.
  unsigned short applicationFid;
  // Called with the 1-based key position and returns that position's labels.
  std::function<PositionLabels(int k)> labels;
};

// The plan is chosen per key position, since the EC flag comes from each position's own key. An
// unknown application records a test failure and yields FID 0 with empty labels, so any present
// certificate at such a position then throws in labels.certificates.at.
ApplicationPlan planFor(const simcard::Application& app, bool ec) {
  namespace ids = simcard::ids;
  // k - 1 turns the 1-based position into a table index; .at throws for a fifth position, which
  // has no labels here.
  if (app.aid == ids::kAidMorvel && ec) return {0xDF02, [](int k) { return kMorvelEcLabels.at(k - 1); }};
  if (app.aid == ids::kAidMorvel) return {0xDF02, [](int k) { return kMorvelRsaLabels.at(k - 1); }};
  if (app.aid == ids::kAidKeyRecovery)
    return {0x4101, [](int k) {
              return numbered("Morvel Private Recovery Key %d", "Morvel Public Recovery Key %d",
                              "Morvel KeyRecovery Certificate %d", k);
            }};
  if (app.aid == ids::kAidEncryptionKeys)
    return {0xDF01, [](int k) {
              return numbered("MSCP Private Encryption Key %d", "MSCP Public Encryption Key %d",
                              "MSCP Encryption Certificate %d", k);
            }};
  if (app.aid == ids::kAidExternalKeys)
    // The profile names the Morvel DF here, not the application's own.
    return {0xDF02, [](int k) {
              return numbered("Ext. Private Encryption Key %d", "Ext. Public Encryption Key %d", "Ext. Certificate %d",
                              k);
            }};
  ADD_FAILURE() << "no plan for application " << app.label;
  return {0, [](int) { return PositionLabels{}; }};
}

// An entry is either a certificate, with its DER in certificate and a null key, or a key, with key
// set and certificate left empty.
struct ExpectedObject {
  CK_OBJECT_CLASS objectClass;
  std::string label;
  Bytes id;
  Bytes certificate;                  // certificates: the card file
  std::shared_ptr<simcard::Key> key;  // keys: the card's key
};

// The keys' CKA_ID: the key identifier of the first certificate the position holds, else the
// application file identifier followed by the public key file identifier.
Bytes keyId(const ApplicationPlan& plan, const simcard::KeyPosition& position) {
  // Looks at no more than the first four certificate files. It returns the id of the
  // lowest-indexed present one, so the keys share a CKA_ID with that certificate.
  for (std::size_t i = 0; i < position.certificates.size() && i < 4; ++i)
    if (position.certificates[i].present)
      return certificateId(simcard::certificateDer(position, position.certificates[i]));
  // Without a certificate the id is four bytes, big-endian: applicationFid 0xDF02 with
  // publicKeyFid 0x1234 gives DF 02 12 34.
  return {static_cast<unsigned char>(plan.applicationFid >> 8), static_cast<unsigned char>(plan.applicationFid),
          static_cast<unsigned char>(position.publicKeyFid >> 8), static_cast<unsigned char>(position.publicKeyFid)};
}

// Every key and certificate object of the applications the module reads; empty positions give
// nothing, a position with only its public key file only the public key.
std::vector<ExpectedObject> expectedObjects(const std::string& profile, const std::vector<Bytes>& applications,
                                            bool withPrivateKeys) {
  std::vector<ExpectedObject> out;
  // Works on a copy of the profile's contents, taken by dereferencing cardContents.
  simcard::CardContents contents = *simcard::cardContents(profile);
  for (const Bytes& aid : applications) {
    const simcard::Application* app = simcard::findApplication(contents, aid);
    // A missing application is reported and skipped, so the objects of the remaining applications
    // are still checked.
    if (app == nullptr) {
      ADD_FAILURE() << profile << " has no application " << simcard::toHex(aid);
      continue;
    }
    // k runs from 1 because the label tables and numbered labels count positions from one.
    for (std::size_t k = 1; k <= app->keys.size(); ++k) {
      const simcard::KeyPosition& position = app->keys[k - 1];
      // A position without a key yields no objects at all, even if certificate files were present.
      if (!position.key) continue;
      ApplicationPlan plan = planFor(*app, position.key->kind() == simcard::KeyKind::Ec);
      PositionLabels labels = plan.labels(static_cast<int>(k));
      // Computed once, so the public and private key objects of a position carry the same CKA_ID.
      Bytes id = keyId(plan, position);
      bool anyCertificate = false;
      for (std::size_t i = 0; i < position.certificates.size(); ++i) {
        const simcard::CertificateFile& file = position.certificates[i];
        if (!file.present) continue;
        anyCertificate = true;
        Bytes der = simcard::certificateDer(position, file);
        // Each certificate gets the id of its own DER, not the position's key id; the two agree
        // only for the first present certificate among the first four.
        out.push_back({CKO_CERTIFICATE, labels.certificates.at(i), certificateId(der), der, nullptr});
      }
      // A certificate alone is enough to expect a public key object, even when the public key file
      // is absent.
      if (position.publicKeyPresent || anyCertificate)
        out.push_back({CKO_PUBLIC_KEY, labels.publicKey, id, {}, position.key});
      // Private keys are expected only when asked for, matching a user-logged-in session, and only
      // if the card holds the private key file.
      if (withPrivateKeys && position.privateKeyPresent)
        out.push_back({CKO_PRIVATE_KEY, labels.privateKey, id, {}, position.key});
    }
  }
  return out;
}

// ---- objects per profile ----

struct ProfileCase {
  const char* what;
  const char* profile;
  // Hex text, turned into bytes by aids() in the same order.
  std::vector<const char*> applications;  // AIDs of what the module reads of the card, in order
  CK_ULONG capabilities;                  // the vendor object's value
  std::vector<Bytes> aids() const {
    std::vector<Bytes> out;
    for (const char* aid : applications) out.push_back(simcard::fromHex(aid));
    return out;
  }
};
// Lets gtest print a case by its description instead of its raw bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.what; }

namespace ids = simcard::ids;
constexpr const char* kMorvel = "D2 76 00 00 03 01 02";
constexpr const char* kKeyRecovery = "D2 76 00 01 05 00 02";
constexpr const char* kEncryptionKeys = "D2 76 00 00 03 0C 01";
constexpr const char* kExternalKeys = "D2 76 00 00 03 0D 01";

// capabilities is compared with the vendor-defined object's CKA_VALUE in
// PublicObjectsAreWhatTheCardHolds.
const ProfileCase kProfileCases[] = {
    {"Morvel card", "morvel", {kMorvel, kKeyRecovery}, 0x04},
    {"Morvel card without LIST FILES", "morvel-full", {kMorvel, kKeyRecovery, kEncryptionKeys, kExternalKeys}, 0x04},
    {"contactless Morvel card", "contactless", {kMorvel, kKeyRecovery}, 0x0C},
    // eSign stays unread: a signature card gets the ECC Morvel profile only.
    {"signature card", "signature", {kMorvel}, 0x24},
    // The short ATR is also the contactless one.
    {"signature card with the short ATR", "signature13", {kMorvel}, 0x2C},
};

class ProfileObjects : public TokenTest, public ::testing::WithParamInterface<ProfileCase> {
 protected:
  // The token's key and certificate objects equal the expected ones, each found once.
  void expectObjects(CK_SESSION_HANDLE h, const std::vector<ExpectedObject>& expected) {
    // One snapshot of all visible objects serves both the count and the per-label lookups.
    std::vector<ObjectView> views = viewAll(h);
    std::size_t keysAndCertificates = 0;
    for (const ObjectView& v : views)
      if (v.objectClass == CKO_CERTIFICATE || v.objectClass == CKO_PUBLIC_KEY || v.objectClass == CKO_PRIVATE_KEY)
        ++keysAndCertificates;
    // Counting only certificates and keys leaves the vendor-defined object out of the total.
    // Together with each expected label matching exactly once, this means the token shows no extra
    // key or certificate objects.
    EXPECT_EQ(keysAndCertificates, expected.size());
    for (const ExpectedObject& e : expected) {
      SCOPED_TRACE(e.label);
      std::vector<ObjectView> matches;
      std::copy_if(views.begin(), views.end(), std::back_inserter(matches),
                   [&](const ObjectView& v) { return v.objectClass == e.objectClass && v.label == e.label; });
      // An ASSERT inside this void helper ends only expectObjects, not the calling test.
      ASSERT_EQ(matches.size(), 1u) << "objects of class " << e.objectClass;
      const CK_OBJECT_HANDLE object = matches[0].handle;
      // Comparing hex strings makes a mismatch readable in the failure output.
      EXPECT_EQ(simcard::toHex(matches[0].id), simcard::toHex(e.id)) << "CKA_ID";
      if (e.objectClass == CKO_CERTIFICATE) {
        EXPECT_EQ(attribute(h, object, CKA_VALUE), e.certificate) << "CKA_VALUE is the card file";
        continue;
      }
      const bool ec = e.key->kind() == simcard::KeyKind::Ec;
      EXPECT_EQ(scalar<CK_KEY_TYPE>(h, object, CKA_KEY_TYPE), ec ? CKK_EC : CKK_RSA);
      // CKA_PRIVATE must be true for private keys and false for public ones.
      EXPECT_EQ(scalar<CK_BBOOL>(h, object, CKA_PRIVATE), e.objectClass == CKO_PRIVATE_KEY ? CK_TRUE : CK_FALSE);
      if (ec) {
        EXPECT_EQ(attribute(h, object, CKA_EC_PARAMS), curveOid(e.key->curve())) << "CKA_EC_PARAMS";
        EXPECT_EQ(attribute(h, object, CKA_EC_POINT), ecPointAttribute(e.key->publicPoint())) << "CKA_EC_POINT";
      } else if (e.objectClass == CKO_PUBLIC_KEY) {
        EXPECT_EQ(attribute(h, object, CKA_MODULUS), e.key->modulus());
        EXPECT_EQ(attribute(h, object, CKA_PUBLIC_EXPONENT), e.key->publicExponent());
      }
    }
  }
};

TEST_P(ProfileObjects, PublicObjectsAreWhatTheCardHolds) {
  const ProfileCase& c = GetParam();
  // The session is not logged in, so private keys are neither shown nor expected.
  start(c.profile);
  CK_SESSION_HANDLE h = open();
  expectObjects(h, expectedObjects(c.profile, c.aids(), false));

  std::vector<CK_OBJECT_HANDLE> vendor = findClass(h, CKO_VENDOR_DEFINED);
  // Exactly one vendor-defined object must exist; a missing CKA_LABEL reads as empty bytes and
  // fails the label check.
  ASSERT_EQ(vendor.size(), 1u);
  Bytes label = attribute(h, vendor[0], CKA_LABEL).value_or(Bytes());
  EXPECT_EQ(std::string(label.begin(), label.end()), "p11vela3morvel.dll");
  EXPECT_EQ(scalar<CK_ULONG>(h, vendor[0], CKA_VALUE), c.capabilities);
}

TEST_P(ProfileObjects, PrivateKeysAppearAfterTheUserLogin) {
  const ProfileCase& c = GetParam();
  start(c.profile);
  CK_SESSION_HANDLE h = open();
  // After the user login the expected set also contains every private key file the card holds.
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  expectObjects(h, expectedObjects(c.profile, c.aids(), true));
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileObjects, ::testing::ValuesIn(kProfileCases), casename::FromWhat());

// The eSign application's keys carry their own curve's parameters (brainpoolP256r1), not the
// Morvel keys' secp256r1; no card build reads it in this flavour, so it is read here directly.
TEST_F(TokenTest, ESignKeysCarryTheirOwnCurve) {
  start("signature");
  {
    // The slot is refreshed while objectManagerMutex is held; the inner scope drops the lock
    // before the session calls below.
    CallbackLock lock(objectManagerMutex.load());
    ASSERT_TRUE(lock.locked());
    objectManager* manager = globalSlotManager.load();
    scSlot* slot = manager->getSlotBySlotID(kSlot);
    ASSERT_NE(slot, nullptr);
    manager->refreshAID49474E(*slot);
  }
  simcard::CardContents contents = *simcard::cardContents("signature");
  // The first key position of the eSign application supplies the expected curve and point.
  const simcard::KeyPosition& esign = simcard::findApplication(contents, ids::kAidEsign)->keys.at(0);
  ASSERT_EQ(esign.key->curve(), "brainpoolP256r1");

  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // Counts both eSign key objects; the private one is visible only because of the login above, so
  // seen must reach 2.
  int seen = 0;
  for (const ObjectView& v : viewAll(h)) {
    if (v.label != "Private eSign Signature Key ECC" && v.label != "Public eSign Signature Key ECC") continue;
    SCOPED_TRACE(v.label);
    ++seen;
    EXPECT_EQ(attribute(h, v.handle, CKA_EC_PARAMS), curveOid(esign.key->curve()));
    EXPECT_EQ(attribute(h, v.handle, CKA_EC_POINT), ecPointAttribute(esign.key->publicPoint()));
  }
  EXPECT_EQ(seen, 2);
}

// ---- search and attributes ----

TEST_F(TokenTest, SearchAndAttributeReadsSendNoCommand) {
  start("morvel-full");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // Cleared after the login, so the trace holds only commands sent during the finds and reads
  // below.
  card->clearTrace();
  std::vector<ObjectView> views = viewAll(h);
  // More than 20 objects ensures the reads cover every kind of object on the full profile.
  ASSERT_GT(views.size(), 20u);
  for (const ObjectView& v : views) {
    CK_ULONG size = 0;
    C_GetObjectSize(h, v.handle, &size);
    // Every attribute type is asked of every object whatever its class, and the results are
    // ignored; only the absence of card commands is checked.
    for (CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_MODULUS, CKA_EC_POINT, CKA_SUBJECT, CKA_SIGN})
      attribute(h, v.handle, type);
  }
  // gtest evaluates the streamed message only on failure, so front() runs only when the trace is
  // not empty.
  EXPECT_TRUE(card->trace().empty()) << card->trace().size() << " commands, the first "
                                     << simcard::toHex(card->trace().front().command);
}

TEST_F(TokenTest, FindObjectsNeedsAnActiveSearch) {
  start("morvel");
  CK_SESSION_HANDLE h = open();
  CK_OBJECT_HANDLE found[4];
  // 99 is a sentinel that C_FindObjects would overwrite if it ran.
  CK_ULONG n = 99;
  EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
  // A null template with count 0 matches every object. Finalizing ends the search, so the later
  // C_FindObjects fails again.
  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
  EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(TokenTest, FindObjectsWithRoomForNoneKeepsTheCursor) {
  start("morvel");
  CK_SESSION_HANDLE h = open();
  // The helper's full search fixes the order that the cursor checks below compare against.
  const std::vector<CK_OBJECT_HANDLE> all = find(h);
  ASSERT_GE(all.size(), 3u);

  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 99;
  // A capacity of 0 returns nothing and must not advance the cursor, so the next call still starts
  // at all[0].
  ASSERT_EQ(C_FindObjects(h, found, 0, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(C_FindObjects(h, found, 2, &n), CKR_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(found[0], all[0]);
  EXPECT_EQ(found[1], all[1]);

  // A second C_FindObjectsInit starts over.
  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  ASSERT_EQ(C_FindObjects(h, found, 1, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(found[0], all[0]);
  EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(TokenTest, PrivateKeysAreFoundOnlyByTheUser) {
  start("morvel");
  const std::vector<Bytes> applications = {ids::kAidMorvel, ids::kAidKeyRecovery};
  // The private key count is the difference between the two expected sets; the morvel profile
  // gives 5.
  const std::size_t privateKeys =
      expectedObjects("morvel", applications, true).size() - expectedObjects("morvel", applications, false).size();
  ASSERT_EQ(privateKeys, 5u);
  int so = 0, user = 0;
  CK_SESSION_HANDLE soSession = open(kReadWrite, &so);
  // Before any login no private key is found.
  EXPECT_TRUE(findClass(soSession, CKO_PRIVATE_KEY).empty());
  ASSERT_EQ(login(soSession, CKU_SO), CKR_OK);
  EXPECT_TRUE(findClass(soSession, CKO_PRIVATE_KEY).empty()) << "an SO login reveals no private key";

  // This session is opened with its own int, so the user can log in even though the SO is logged
  // in on the other session.
  CK_SESSION_HANDLE userSession = open(kReadOnly, &user);
  ASSERT_EQ(login(userSession, CKU_USER), CKR_OK);
  EXPECT_EQ(findClass(userSession, CKO_PRIVATE_KEY).size(), privateKeys);
}

TEST_F(TokenTest, PrivateKeyAttributesNeedTheUserLogin) {
  start("morvel");
  int loggedIn = 0, other = 0;
  CK_SESSION_HANDLE user = open(kReadOnly, &loggedIn);
  ASSERT_EQ(login(user, CKU_USER), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> keys = findClass(user, CKO_PRIVATE_KEY);
  ASSERT_FALSE(keys.empty());

  // Another application's session is not logged in.
  CK_SESSION_HANDLE h = open(kReadOnly, &other);
  // Confirms that this session did not inherit the login from the user session.
  ASSERT_EQ(state(h), CKS_RO_PUBLIC_SESSION);
  CK_BYTE label[64];
  CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
  EXPECT_EQ(C_GetAttributeValue(h, keys[0], &a, 1), CKR_USER_NOT_LOGGED_IN);
  // The failed call may have changed ulValueLen, so the buffer size is restored before the same
  // template is reused.
  a.ulValueLen = sizeof label;
  EXPECT_EQ(C_GetAttributeValue(user, keys[0], &a, 1), CKR_OK);
}

}  // namespace
}  // namespace tokentest
