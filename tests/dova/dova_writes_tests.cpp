// What the Dova flavour writes to a Dova card, in-process over the PC/SC stand-in: public data
// objects in the data-object application, which the Dova PIN (local to the Dova application)
// cannot guard. Each write is read back by the module started again, as by the next
// application; a write the token refuses sends no command that changes the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "simcard/core/card.h"
#include "tests/card/attributes.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

namespace {

using namespace tokentest;

constexpr uint16_t kDataDF = 0xDF44;
// The INS bytes of commands that change the card; they stay in clear under secure messaging.
constexpr uint8_t kWrites[] = {0xE0, 0xD6, 0xDC, 0xE2, 0xE4, 0x44};

Attributes dataTemplate(const std::string& label, const Bytes& value) {
  Attributes a;
  a.number(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).text(CKA_LABEL, label).bytes(CKA_VALUE, value);
  return a;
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
  bool wroteToCard() const {
    for (const simcard::TraceEntry& e : card->trace())
      if (e.command.size() > 1 && std::count(std::begin(kWrites), std::end(kWrites), e.command[1])) return true;
    return false;
  }

  CK_SESSION_HANDLE session = 0;
};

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
