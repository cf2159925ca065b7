// What the Dova flavour writes to a Dova card, in-process over the PC/SC stand-in: certificates
// in the Dova application, whose files must answer to the Dova PIN 81, and public data objects
// in the data-object application, which that PIN (local to the Dova application) cannot guard.
// Each write is read back by the module started again, as by the next application; a write the
// token refuses sends no command that changes the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "simcard/core/card.h"
#include "simcard/core/dova.h"
#include "tests/card/attributes.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

namespace {

using namespace tokentest;

constexpr uint16_t kDataDF = 0xDF44;
const char kCertificateLabel[] = "Dova Signature Certificate 2";

Attributes dataTemplate(const std::string& label, const Bytes& value) {
  Attributes a;
  a.number(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).text(CKA_LABEL, label).bytes(CKA_VALUE, value);
  return a;
}

// Whether a security condition lets the holder of this PIN through.
bool admits(const simcard::Condition& c, uint8_t pin) {
  switch (c.kind) {
    case simcard::Condition::Kind::Pin:
      return c.pinRef == pin;
    case simcard::Condition::Kind::AnyPin:
      return std::count(c.anyOf.begin(), c.anyOf.end(), pin) > 0;
    case simcard::Condition::Kind::Either:
      return std::any_of(c.alternatives.begin(), c.alternatives.end(),
                         [pin](const simcard::Condition& a) { return admits(a, pin); });
    default:
      return false;
  }
}

class DovaWrites : public TokenTest {
 protected:
  // A Dova card of the profile, a read/write session and the user logged in.
  void startWriting(const std::string& profile) {
    ASSERT_NO_FATAL_FAILURE(start(profile));
    ASSERT_NO_FATAL_FAILURE(logIn());
  }
  // The module started again, as by the next application.
  void nextApplication(bool loggedIn) {
    ASSERT_NO_FATAL_FAILURE(restart());
    if (loggedIn) {
      ASSERT_NO_FATAL_FAILURE(logIn());
    } else {
      session = open(kReadWrite);
    }
  }
  void logIn() {
    session = open(kReadWrite);
    ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  }
  CK_RV create(Attributes a, CK_OBJECT_HANDLE* out = nullptr) {
    CK_OBJECT_HANDLE h = 0;
    CK_RV rv = C_CreateObject(session, a.data(), a.size(), &h);
    if (out != nullptr) *out = h;
    return rv;
  }
  std::vector<CK_OBJECT_HANDLE> certificatesValued(const Bytes& der) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    return find(session, {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()}});
  }
  simcard::File* dovaFile(uint16_t fid) { return card->mf().child(simcard::ids::kDfDova)->child(fid); }

  CK_SESSION_HANDLE session = 0;
};

// ---- certificates ----

struct DovaCardCase {
  const char* what;
  const char* profile;
};
void PrintTo(const DovaCardCase& c, std::ostream* os) { *os << c.what; }

class DovaCertificates : public DovaWrites, public ::testing::WithParamInterface<DovaCardCase> {};

// Deleted, then written back by the next application into the key's first free place: the new
// file's rules let the Dova PIN change and delete it, and the application after that reads the
// same DER.
TEST_P(DovaCertificates, ADeletedCertificateIsWrittenBack) {
  ASSERT_NO_FATAL_FAILURE(startWriting(GetParam().profile));
  const CK_OBJECT_HANDLE certificate = objectByLabel(session, CKO_CERTIFICATE, kCertificateLabel);
  const Bytes der = attribute(session, certificate, CKA_VALUE).value_or(Bytes{});
  ASSERT_FALSE(der.empty());
  ASSERT_EQ(C_DestroyObject(session, certificate), CKR_OK);

  ASSERT_NO_FATAL_FAILURE(nextApplication(true));
  CK_OBJECT_HANDLE written = 0;
  ASSERT_EQ(create(certificateTemplate(der), &written), CKR_OK);
  simcard::File* made = dovaFile(static_cast<uint16_t>(written & 0xFFFF));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->body, der);
  EXPECT_TRUE(admits(made->access.update, simcard::kDovaUserPin));
  EXPECT_TRUE(admits(made->access.erase, simcard::kDovaUserPin));

  ASSERT_NO_FATAL_FAILURE(nextApplication(false));
  const std::vector<CK_OBJECT_HANDLE> found = certificatesValued(der);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], written);
}

// Written back under the label it had, it goes back into its own file (on the model M the key's
// first free place is another, C000), and the application after that finds it by that label.
TEST_P(DovaCertificates, ACertificateWrittenBackUnderItsLabelReturnsToItsFile) {
  ASSERT_NO_FATAL_FAILURE(startWriting(GetParam().profile));
  const CK_OBJECT_HANDLE certificate = objectByLabel(session, CKO_CERTIFICATE, kCertificateLabel);
  const Bytes der = attribute(session, certificate, CKA_VALUE).value_or(Bytes{});
  ASSERT_FALSE(der.empty());
  ASSERT_EQ(C_DestroyObject(session, certificate), CKR_OK);

  CK_OBJECT_HANDLE written = 0;
  Attributes labelled = certificateTemplate(der);
  labelled.text(CKA_LABEL, kCertificateLabel);
  ASSERT_EQ(create(labelled, &written), CKR_OK);
  EXPECT_EQ(written, certificate);

  ASSERT_NO_FATAL_FAILURE(nextApplication(false));
  const CK_OBJECT_HANDLE found = objectByLabel(session, CKO_CERTIFICATE, kCertificateLabel);
  EXPECT_EQ(found, certificate);
  EXPECT_EQ(attribute(session, found, CKA_VALUE).value_or(Bytes{}), der);
}

INSTANTIATE_TEST_SUITE_P(Cards, DovaCertificates,
                         ::testing::Values(DovaCardCase{"the Dova card", "dova"},
                                           DovaCardCase{"the Dova card of model M", "dova-m"}),
                         casename::FromWhat());

// The card forgot the PIN behind the session's back (another application's device
// authentication began a new secure-messaging session with it): the write is refused before
// CREATE FILE, as the certificate could not follow it, and the place stays free for a write
// after the next login.
TEST_F(DovaWrites, ACertificateIsNotWrittenToACardThatForgotThePin) {
  ASSERT_NO_FATAL_FAILURE(startWriting("dova"));
  const CK_OBJECT_HANDLE certificate = objectByLabel(session, CKO_CERTIFICATE, kCertificateLabel);
  const Bytes der = attribute(session, certificate, CKA_VALUE).value_or(Bytes{});
  ASSERT_EQ(C_DestroyObject(session, certificate), CKR_OK);
  simcard::File& dova = *card->mf().child(simcard::ids::kDfDova);
  card->setVerified(*dova.pin(simcard::kDovaUserPin), false);
  card->clearTrace();
  EXPECT_EQ(create(certificateTemplate(der)), CKR_USER_NOT_LOGGED_IN);
  EXPECT_FALSE(wroteToCard());

  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  CK_OBJECT_HANDLE written = 0;
  ASSERT_EQ(create(certificateTemplate(der), &written), CKR_OK);
  ASSERT_NE(dovaFile(static_cast<uint16_t>(written & 0xFFFF)), nullptr);
  EXPECT_EQ(dovaFile(static_cast<uint16_t>(written & 0xFFFF))->body, der);
}

// ---- data objects ----

struct PrivateDataCase {
  const char* what;
  std::function<Attributes()> make;
};
void PrintTo(const PrivateDataCase& c, std::ostream* os) { *os << c.what; }

class PrivateDataObjects : public DovaWrites, public ::testing::WithParamInterface<PrivateDataCase> {};

// The Dova PIN belongs to the Dova application and reaches no file of the data-object
// application: a private object there could be read and deleted by no one.
TEST_P(PrivateDataObjects, AreRefusedBeforeAnyWrite) {
  ASSERT_NO_FATAL_FAILURE(startWriting("dova"));
  card->clearTrace();
  EXPECT_EQ(create(GetParam().make()), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_FALSE(wroteToCard());
  EXPECT_EQ(card->mf().child(kDataDF), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, PrivateDataObjects,
    ::testing::Values(PrivateDataCase{"marked private",
                                      [] { return dataTemplate("private", Bytes{1, 2}).flag(CKA_PRIVATE, true); }},
                      PrivateDataCase{"private by default", [] { return dataTemplate("unmarked", Bytes{1, 2}); }}),
    casename::FromWhat());

// A public object reaches the next application before any login, and its deletion takes the file.
TEST_F(DovaWrites, APublicDataObjectReachesTheNextApplication) {
  ASSERT_NO_FATAL_FAILURE(startWriting("dova"));
  const Bytes value = {'f', 'o', 'r', ' ', 'a', 'l', 'l'};
  CK_OBJECT_HANDLE made = 0;
  ASSERT_EQ(create(dataTemplate("public", value).flag(CKA_PRIVATE, false), &made), CKR_OK);

  ASSERT_NO_FATAL_FAILURE(nextApplication(false));
  EXPECT_EQ(objectByLabel(session, CKO_DATA, "public"), made);
  EXPECT_EQ(attribute(session, made, CKA_VALUE), value);
  EXPECT_EQ(scalar<CK_BBOOL>(session, made, CKA_PRIVATE), CK_FALSE);
  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session, made), CKR_OK);
  EXPECT_EQ(card->mf().child(kDataDF)->child(static_cast<uint16_t>(made & 0xFFFF)), nullptr);
}

}  // namespace
