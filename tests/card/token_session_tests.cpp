// Sessions on a token: handles across card changes, states and counts, logins that end with
// the application's last session, and a card that goes while the slot is built.
#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/slotManager.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

constexpr CK_SESSION_HANDLE handleNumber(CK_ULONG n) { return (kSlot << 16) | n; }

CK_ULONG sessionCount() {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  return info.ulSessionCount;
}
CK_ULONG rwSessionCount() {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  return info.ulRwSessionCount;
}

TEST_F(TokenTest, SessionHandlesAreNeverReusedAcrossACardChange) {
  start("morvel");
  CK_SESSION_HANDLE first = open(), second = open(kReadWrite);
  EXPECT_EQ(first, handleNumber(1));
  EXPECT_EQ(second, handleNumber(2));
  EXPECT_EQ(C_CloseSession(first), CKR_OK);
  EXPECT_EQ(C_CloseSession(second), CKR_OK);
  CK_SESSION_HANDLE third = open();
  EXPECT_EQ(third, handleNumber(3));

  // Another card of the same kind in place of the first.
  ASSERT_TRUE(simpcsc::removeCard(kReader));
  EXPECT_TRUE(presentSlots().empty());
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(third, &info), CKR_SESSION_HANDLE_INVALID);
  insert("morvel");
  ASSERT_EQ(presentSlots(), std::vector<CK_SLOT_ID>{kSlot});
  for (CK_SESSION_HANDLE old : {first, second, third}) {
    EXPECT_EQ(C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseSession(old), CKR_SESSION_HANDLE_INVALID);
  }
  EXPECT_EQ(open(), handleNumber(4));
}

// Without the reader monitor nobody watches in between: the next call still finds the card changed.
TEST_F(TokenTest, ACardSwappedBetweenTwoCallsEndsTheOldSessions) {
  start("morvel");
  CK_SESSION_HANDLE old = open();
  ASSERT_TRUE(simpcsc::removeCard(kReader));
  insert("morvel");
  EXPECT_EQ(C_FindObjectsInit(old, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(open(), handleNumber(2));
}

// Pulled and pushed back during a call's exchange: the terminal reconnects to the card, and the
// next call must still find it changed; the old card's sessions and login are gone, and the
// card, powered afresh, takes a login again.
TEST_F(TokenTest, ACardPulledAndPutBackDuringAnExchangeEndsTheOldSessions) {
  CK_SESSION_HANDLE old = loggedIn("morvel");
  card->injectFault(simcard::Fault::bounce());
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_DEVICE_REMOVED);
  ASSERT_EQ(card->pendingFaults(), 0u);
  ASSERT_EQ(simpcsc::card(kReader), card);
  EXPECT_EQ(C_FindObjectsInit(old, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE fresh = open();
  EXPECT_EQ(login(fresh, CKU_USER), CKR_OK);
  EXPECT_EQ(state(fresh), CKS_RO_USER_FUNCTIONS);
}

TEST_F(TokenTest, LoginThroughAClosedSessionIsRefused) {
  start("morvel");
  int app = 0;
  CK_SESSION_HANDLE a = open(kReadOnly, &app), b = open(kReadOnly, &app);
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  EXPECT_EQ(login(a, CKU_USER), CKR_SESSION_CLOSED);
  EXPECT_EQ(state(b), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(pinStatus(0x00), 0x63C3);  // no PIN went to the card
}

TEST_F(TokenTest, SessionsMustBeSerial) {
  start("morvel");
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(kSlot, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(kSlot, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(sessionCount() + rwSessionCount(), 0u);
}

TEST_F(TokenTest, TokenInformationCountsReadOnlyAndReadWriteSessionsApart) {
  start("morvel");
  CK_SESSION_HANDLE ro1 = open(), ro2 = open(), rw = open(kReadWrite);
  EXPECT_EQ(state(ro1), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(sessionCount(), 2u);
  EXPECT_EQ(rwSessionCount(), 1u);

  EXPECT_EQ(C_CloseSession(ro1), CKR_OK);
  EXPECT_EQ(C_CloseSession(ro1), CKR_SESSION_CLOSED);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(ro1, &info), CKR_SESSION_CLOSED);
  EXPECT_EQ(sessionCount(), 1u);
  EXPECT_EQ(rwSessionCount(), 1u);

  EXPECT_EQ(C_CloseAllSessions(kSlot), CKR_OK);
  EXPECT_EQ(sessionCount(), 0u);
  EXPECT_EQ(rwSessionCount(), 0u);
  for (CK_SESSION_HANDLE closed : {ro1, ro2, rw}) {
    EXPECT_EQ(C_GetSessionInfo(closed, &info), CKR_SESSION_CLOSED);
    EXPECT_EQ(C_CloseSession(closed), CKR_SESSION_CLOSED);
  }
}

// A service that opens a session per request: what a session held goes at its close, so the
// slot keeps a record per open session only, however many it opened before.
TEST_F(TokenTest, ClosedSessionsLeaveNoRecordBehind) {
  start("morvel");
  const scSlot& slot = *globalSlotManager.load()->getSlotBySlotID(kSlot);
  CK_SESSION_HANDLE kept = open(kReadWrite);
  constexpr CK_ULONG kCycles = 10000;
  CK_SESSION_HANDLE first = 0, last = 0;
  for (CK_ULONG i = 0; i < kCycles; ++i) {
    last = open(i % 2 == 0 ? kReadOnly : kReadWrite);
    if (first == 0) first = last;
    ASSERT_EQ(C_FindObjectsInit(last, nullptr, 0), CKR_OK);  // search results to give back too
    ASSERT_EQ(C_CloseSession(last), CKR_OK);
  }
  EXPECT_EQ(slot.sessionRecords(), 1u);
  EXPECT_EQ(last, handleNumber(kCycles + 1));
  CK_SESSION_INFO info{};
  for (CK_SESSION_HANDLE closed : {first, last}) EXPECT_EQ(C_GetSessionInfo(closed, &info), CKR_SESSION_CLOSED);
  EXPECT_EQ(state(kept), CKS_RW_PUBLIC_SESSION);

  std::vector<CK_SESSION_HANDLE> more;
  for (int i = 0; i < 100; ++i) more.push_back(open());
  EXPECT_EQ(slot.sessionRecords(), 101u);
  ASSERT_EQ(C_CloseAllSessions(kSlot), CKR_OK);
  EXPECT_EQ(slot.sessionRecords(), 0u);
  for (CK_SESSION_HANDLE closed : {kept, more.front(), more.back()})
    EXPECT_EQ(C_GetSessionInfo(closed, &info), CKR_SESSION_CLOSED);
  EXPECT_EQ(open(), handleNumber(kCycles + 102)) << "numbers go on";
}

// ---- what a handle that names no open session answers ----

struct SessionCall {
  const char* what;
  std::function<CK_RV(CK_SESSION_HANDLE)> call;
};
void PrintTo(const SessionCall& c, std::ostream* os) { *os << c.what; }

CK_RV findObjects(CK_SESSION_HANDLE h) {
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  return C_FindObjects(h, found, 4, &n);
}
CK_RV digestInit(CK_SESSION_HANDLE h) {
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  return C_DigestInit(h, &sha256);
}
CK_RV userLogin(CK_SESSION_HANDLE h) {
  std::string pin = simcard::kUserPin;
  return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
}
CK_RV setPin(CK_SESSION_HANDLE h) {
  std::string pin = simcard::kUserPin;
  CK_UTF8CHAR* p = reinterpret_cast<CK_UTF8CHAR*>(&pin[0]);
  return C_SetPIN(h, p, pin.size(), p, pin.size());
}
CK_RV initPin(CK_SESSION_HANDLE h) {
  std::string pin = simcard::kUserPin;
  return C_InitPIN(h, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
}

const SessionCall kSessionCalls[] = {
    {"C_GetSessionInfo",
     [](CK_SESSION_HANDLE h) {
       CK_SESSION_INFO info{};
       return C_GetSessionInfo(h, &info);
     }},
    {"C_CloseSession", C_CloseSession},
    {"C_Login", userLogin},
    {"C_Logout", C_Logout},
    {"C_SetPIN", setPin},
    {"C_InitPIN", initPin},
    {"C_FindObjectsInit", [](CK_SESSION_HANDLE h) { return C_FindObjectsInit(h, nullptr, 0); }},
    {"C_FindObjects", findObjects},
    {"C_FindObjectsFinal", C_FindObjectsFinal},
    {"C_DigestInit", digestInit},
};

class HandleWithoutOpenSession : public TokenTest, public ::testing::WithParamInterface<SessionCall> {};

// A handle the slot issued and that was closed answers CKR_SESSION_CLOSED; one it never issued,
// or issued before the card changed, CKR_SESSION_HANDLE_INVALID; and none of them reaches the card.
TEST_P(HandleWithoutOpenSession, AnswersClosedOnlyForWhatTheSlotIssuedAndClosed) {
  start("morvel");
  CK_SESSION_HANDLE beforeTheChange = open(kReadWrite);
  ASSERT_TRUE(simpcsc::removeCard(kReader));
  insert("morvel");
  ASSERT_EQ(presentSlots(), std::vector<CK_SLOT_ID>{kSlot});

  CK_SESSION_HANDLE closedOne = open(kReadWrite), closedAll = open(kReadWrite);
  ASSERT_EQ(findObjects(closedOne), CKR_OPERATION_NOT_INITIALIZED) << "no search yet";
  ASSERT_EQ(C_FindObjectsInit(closedOne, nullptr, 0), CKR_OK);
  ASSERT_EQ(C_FindObjectsInit(closedAll, nullptr, 0), CKR_OK);
  ASSERT_EQ(C_CloseSession(closedOne), CKR_OK);
  ASSERT_EQ(C_CloseAllSessions(kSlot), CKR_OK);
  CK_SESSION_HANDLE live = open(kReadWrite);
  card->clearTrace();

  const struct {
    const char* what;
    CK_SESSION_HANDLE handle;
    CK_RV expected;
  } handles[] = {
      {"closed by C_CloseSession", closedOne, CKR_SESSION_CLOSED},
      {"closed by C_CloseAllSessions", closedAll, CKR_SESSION_CLOSED},
      {"issued before the card changed", beforeTheChange, CKR_SESSION_HANDLE_INVALID},
      {"the next number, not issued yet", live + 1, CKR_SESSION_HANDLE_INVALID},
      {"number 0", handleNumber(0), CKR_SESSION_HANDLE_INVALID},
      {"of another slot", makeSessionHandle(kSlot + 1, 2), CKR_SESSION_HANDLE_INVALID},
      {"0", 0, CKR_SESSION_HANDLE_INVALID},
  };
  for (const auto& h : handles) EXPECT_EQ(GetParam().call(h.handle), h.expected) << h.what;
  EXPECT_TRUE(card->trace().empty());
  EXPECT_EQ(state(live), CKS_RW_PUBLIC_SESSION);
}

INSTANTIATE_TEST_SUITE_P(Calls, HandleWithoutOpenSession, ::testing::ValuesIn(kSessionCalls), casename::FromWhat());

TEST_F(TokenTest, AUserLoginCoversTheApplicationsSessions) {
  start("morvel");
  int app = 0, other = 0;
  CK_SESSION_HANDLE ro = open(kReadOnly, &app), rw = open(kReadWrite, &app);
  ASSERT_EQ(login(ro, CKU_USER), CKR_OK);
  EXPECT_EQ(state(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(state(open(kReadOnly, &app)), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(open(kReadWrite, &app)), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(state(open(kReadOnly, &other)), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(state(open(kReadWrite, &other)), CKS_RW_PUBLIC_SESSION);
}

TEST_F(TokenTest, AnSOSessionRefusesReadOnlySessionsOfItsApplication) {
  start("morvel");
  int app = 0, other = 0;
  CK_SESSION_HANDLE rw = open(kReadWrite, &app);
  ASSERT_EQ(login(rw, CKU_SO), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(state(open(kReadWrite, &app)), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(kSlot, kReadOnly, &app, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(state(open(kReadOnly, &other)), CKS_RO_PUBLIC_SESSION);
}

// ---- a login ends with the application's last open session ----

struct ClosingCase {
  const char* what;
  std::function<void(CK_SESSION_HANDLE)> closeLast;
};
void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.what; }

const ClosingCase kClosingCases[] = {
    {"C_CloseSession", [](CK_SESSION_HANDLE h) { EXPECT_EQ(C_CloseSession(h), CKR_OK); }},
    {"C_CloseAllSessions", [](CK_SESSION_HANDLE) { EXPECT_EQ(C_CloseAllSessions(kSlot), CKR_OK); }},
};

class ClosingTheLastSession : public TokenTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingTheLastSession, EndsTheLoginOnTheCardToo) {
  start("morvel");
  int app = 0;
  CK_SESSION_HANDLE first = open(kReadWrite, &app), second = open(kReadOnly, &app);
  ASSERT_EQ(login(first, CKU_USER), CKR_OK);
  ASSERT_EQ(pinStatus(0x00), 0x9000) << "the card holds the verified PIN";

  // A closed session leaves the login with the others of the application.
  ASSERT_EQ(C_CloseSession(first), CKR_OK);
  EXPECT_EQ(state(second), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(open(kReadOnly, &app)), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(pinStatus(0x00), 0x9000);
  C_CloseAllSessions(kSlot);
  second = open(kReadOnly, &app);
  ASSERT_EQ(login(second, CKU_USER), CKR_OK);

  GetParam().closeLast(second);
  EXPECT_EQ(pinStatus(0x00), 0x63C3) << "the card forgot the PIN";
  CK_SESSION_HANDLE next = open(kReadWrite, &app);
  EXPECT_EQ(state(next), CKS_RW_PUBLIC_SESSION) << "no login inherited from closed sessions";
  EXPECT_TRUE(findClass(next, CKO_PRIVATE_KEY).empty());
  ASSERT_EQ(login(next, CKU_USER), CKR_OK) << "a new login is needed and accepted";
  EXPECT_EQ(findClass(next, CKO_PRIVATE_KEY).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Calls, ClosingTheLastSession, ::testing::ValuesIn(kClosingCases), casename::FromWhat());

// The SO logs in through a read/write session; the application's read-only session stays
// public, yet the login ends only with it, the application's last session.
TEST_F(TokenTest, AnSOLoginEndsWithTheApplicationsLastSessionThoughThatOneIsPublic) {
  start("morvel");
  int app = 0;
  CK_SESSION_HANDLE ro = open(kReadOnly, &app), rw = open(kReadWrite, &app);
  ASSERT_EQ(login(rw, CKU_SO), CKR_OK);
  ASSERT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
  ASSERT_EQ(pinStatus(0x01), 0x9000) << "the card holds the verified SO PIN";
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  EXPECT_EQ(pinStatus(0x01), 0x9000) << "the application still has a session";
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(pinStatus(0x01), 0x63C3) << "the card forgot the SO PIN";
  EXPECT_EQ(state(open(kReadWrite, &app)), CKS_RW_PUBLIC_SESSION);
}

// An application that ends with C_Finalize alone ends its login too: the next one to use the
// card, through this module or not, finds no PIN in force.
TEST_F(TokenTest, FinalizeEndsTheLoginOnTheCard) {
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadWrite);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  ASSERT_EQ(pinStatus(0x00), 0x9000);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(pinStatus(0x00), 0x63C3) << "the card forgot the PIN";
}

TEST_F(TokenTest, FinalizeWithoutALoginLeavesTheCardAlone) {
  start("morvel");
  open(kReadWrite);
  card->clearTrace();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(card->trace().empty());
}

// ---- another application holds the card: a connection of its own, as another process's ----

class AnotherConnection : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    SCardReleaseContext(context_);
    TokenTest::TearDown();
  }
  void connectOther() {
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnect(context_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &other_, &protocol),
              SCARD_S_SUCCESS);
  }
  // SCARD_W_RESET_CARD once the card was reset under the other connection.
  LONG otherStatus() {
    DWORD state = 0, protocol = 0;
    return SCardStatus(other_, nullptr, nullptr, &state, &protocol, nullptr, nullptr);
  }

  SCARDCONTEXT context_ = 0;
  SCARDHANDLE other_ = 0;
};

// How the application's last session ends without a C_Logout.
struct EndingCase {
  const char* what;
  std::function<void(CK_SESSION_HANDLE)> end;
  bool moduleGoesOn;
};
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.what; }

const EndingCase kEndingCases[] = {
    {"C_CloseSession", [](CK_SESSION_HANDLE h) { EXPECT_EQ(C_CloseSession(h), CKR_OK); }, true},
    {"C_CloseAllSessions", [](CK_SESSION_HANDLE) { EXPECT_EQ(C_CloseAllSessions(kSlot), CKR_OK); }, true},
    {"C_Finalize", [](CK_SESSION_HANDLE) { EXPECT_EQ(C_Finalize(nullptr), CKR_OK); }, false},
};

class EndingTheLastSessionBesideAnotherConnection : public AnotherConnection,
                                                    public ::testing::WithParamInterface<EndingCase> {};

// The module cannot see the other application's login: its own ends, the card keeps the PIN.
TEST_P(EndingTheLastSessionBesideAnotherConnection, LeavesTheCardAsItIs) {
  start("morvel");
  connectOther();
  int app = 0;
  CK_SESSION_HANDLE h = open(kReadOnly, &app);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);

  GetParam().end(h);
  EXPECT_EQ(otherStatus(), SCARD_S_SUCCESS) << "the card was not reset under the other connection";
  EXPECT_EQ(pinStatus(0x00), 0x9000) << "the card keeps the verified PIN";
  if (!GetParam().moduleGoesOn) return;
  CK_SESSION_HANDLE next = open(kReadOnly, &app);
  EXPECT_EQ(state(next), CKS_RO_PUBLIC_SESSION) << "the login ended in the module all the same";
  EXPECT_TRUE(findClass(next, CKO_PRIVATE_KEY).empty());
  ASSERT_EQ(login(next, CKU_USER), CKR_OK) << "the card is still reached";
  EXPECT_EQ(findClass(next, CKO_PRIVATE_KEY).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Calls, EndingTheLastSessionBesideAnotherConnection, ::testing::ValuesIn(kEndingCases),
                         casename::FromWhat());

// Once the other connection is gone the module is alone with the card again.
TEST_F(AnotherConnection, GoneAgainTheLastSessionResetsTheCard) {
  start("morvel");
  connectOther();
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  ASSERT_EQ(SCardDisconnect(other_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  EXPECT_EQ(pinStatus(0x00), 0x63C3) << "the card forgot the PIN";
  EXPECT_EQ(state(open()), CKS_RO_PUBLIC_SESSION);
}

TEST_F(AnotherConnection, LogoutStillResetsTheCard) {
  start("morvel");
  connectOther();
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_EQ(pinStatus(0x00), 0x63C3) << "the card forgot the PIN";
  EXPECT_EQ(otherStatus(), SCARD_W_RESET_CARD);
}

// ---- a card pulled while the slot is built ----

// Where in the build the card goes: the first command of the reference build that matches.
struct DropCase {
  const char* what;
  std::function<bool(const Bytes& command)> at;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.what; }

bool isIns(const Bytes& c, unsigned char ins) { return c.size() >= 2 && c[1] == ins; }
bool selects(const Bytes& c, const Bytes& name) {
  return isIns(c, 0xA4) && c.size() >= 5 + name.size() && Bytes(c.begin() + 5, c.begin() + 5 + name.size()) == name;
}

const DropCase kDropCases[] = {
    {"while the PIN state is read", [](const Bytes& c) { return isIns(c, 0x20); }},
    {"while EF.DIR is read", [](const Bytes& c) { return isIns(c, 0xB2); }},
    {"while a Morvel certificate is read",
     [](const Bytes& c) {
       return selects(c, {0xC0, 0x00});
     }},
    {"while the key recovery application is selected",
     [](const Bytes& c) { return selects(c, simcard::ids::kAidKeyRecovery); }},
    {"at the last command of the build", [](const Bytes&) { return false; }},
};

class CardPulledDuringTheBuild : public TokenTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(CardPulledDuringTheBuild, LeavesAnEmptyTokenUntilItComesBack) {
  // A reference build of the same card gives the command to drop on and the objects it shows.
  start("morvel");
  std::size_t objectsOfAFullBuild = find(open()).size();
  std::shared_ptr<simcard::Card> reference = card;
  C_Finalize(nullptr);
  ASSERT_TRUE(simpcsc::removeCard(kReader));
  reference->clearTrace();
  ASSERT_TRUE(simpcsc::insertCard(kReader, reference));
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  std::vector<simcard::TraceEntry> build = reference->trace();
  C_Finalize(nullptr);
  ASSERT_FALSE(build.empty());
  std::size_t at = build.size() - 1;
  for (std::size_t i = 0; i < build.size(); ++i)
    if (GetParam().at(build[i].command)) {
      at = i;
      break;
    }

  ASSERT_TRUE(simpcsc::removeCard(kReader));
  reference->clearTrace();
  reference->injectFault(simcard::Fault::drop().after(static_cast<unsigned>(at)));
  ASSERT_TRUE(simpcsc::insertCard(kReader, reference));
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  ASSERT_EQ(reference->pendingFaults(), 0u) << "the card was dropped";
  ASSERT_TRUE(reference->trace().back().faulted);

  EXPECT_TRUE(presentSlots().empty());
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(kSlot, kReadOnly, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);

  ASSERT_TRUE(simpcsc::insertCard(kReader, reference));
  ASSERT_EQ(presentSlots(), std::vector<CK_SLOT_ID>{kSlot});
  EXPECT_EQ(find(open()).size(), objectsOfAFullBuild);
}

INSTANTIATE_TEST_SUITE_P(Moments, CardPulledDuringTheBuild, ::testing::ValuesIn(kDropCases), casename::FromWhat());

}  // namespace
}  // namespace tokentest
