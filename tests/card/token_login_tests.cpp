// Logins and the PIN operations through the cryptoki calls on simulated cards: login conflicts
// and user types, the card's answers to VERIFY, PIN lengths refused before the card counts a
// try, a PIN blocked and brought back with the PUK or by challenge-response, the
// challenge-response key changed, the transport PIN replaced, C_SetPIN, the reader's pin-pad,
// and PINs kept out of the log.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "pkcs11_vl3x/readConfig.h"
#include "simcard/core/keys.h"
#include "simcard/pcsc/features.h"
#include "tests/card/token_fixture.h"
#include "tests/common/case_name.h"

// The module's own exports beside the function list.
extern "C" {
// Mode 1 resets with the PUK (the card sees P1 00); the unknown mode 3 is refused with
// CKR_DATA_INVALID before any command.
CK_RV C_ResetPIN(CK_SESSION_HANDLE hSession, CK_ULONG mode, CK_BYTE_PTR pPuk, CK_ULONG ulPukLen, CK_BYTE_PTR pNewPin,
                 CK_ULONG ulNewPinLen);
// Resets the user PIN with the challenge-response key: GET CHALLENGE, EXTERNAL AUTHENTICATE, then
// RESET RETRY COUNTER with the new PIN alone.
CK_RV C_ResetPINCR(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pKey, CK_ULONG ulKeyLen, CK_BYTE_PTR pNewPin,
                   CK_ULONG ulNewPinLen);
// Replaces the key held in record 1 of the key file, but only after the old key authenticates; a
// 16-byte key on either side gives CKR_PIN_LEN_RANGE.
CK_RV C_ChangeCRKey(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOldKey, CK_ULONG ulOldKeyLen, CK_BYTE_PTR pNewKey,
                    CK_ULONG ulNewKeyLen);
}

namespace tokentest {
namespace {

using simcard::Fault;
using simpcsc::PinEntry;

// The INS bytes the tests look for in the card's trace through received(), lastWith() and
// countIns().
constexpr uint8_t kVerify = 0x20, kChangeReferenceData = 0x24, kResetRetryCounter = 0x2C, kGetChallenge = 0x84,
                  kExternalAuthenticate = 0x82, kUpdateRecord = 0xDC;
// The Morvel family's user PIN and PUK.
constexpr uint8_t kUserRef = 0x00, kPukRef = 0x01;
// The file whose first record holds the challenge-response key, read by cardChallengeKey().
constexpr uint16_t kChallengeResponseKeyFile = 0x4352;
// Refused with CKR_USER_TYPE_INVALID, like the unknown user type 3, before any command reaches the
// card.
constexpr CK_USER_TYPE kVendorUserType = 0x80000000UL;
// The mask leaves out CKF_USER_PIN_INITIALIZED and CKF_USER_PIN_TO_BE_CHANGED, so a blocked user
// PIN shows as CKF_USER_PIN_LOCKED alone.
constexpr CK_FLAGS kTryFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// The pointer is into the string's own buffer, so the string must outlive the call that uses it.
CK_UTF8CHAR* utf8(std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(&s[0]); }
CK_BYTE* bytes(Bytes& b) { return b.data(); }

class LoginTest : public TokenTest {
 public:
  // The calls with their secrets as text; public for the tables of cases.
  CK_RV loginAs(CK_SESSION_HANDLE h, CK_USER_TYPE who, std::string pin) {
    // The PIN is taken by value, and the pointer passed is into that copy, valid for the call; an
    // empty string gives length 0.
    return C_Login(h, who, utf8(pin), pin.size());
  }
  CK_RV initPin(CK_SESSION_HANDLE h, std::string pin) { return C_InitPIN(h, utf8(pin), pin.size()); }
  CK_RV setPin(CK_SESSION_HANDLE h, std::string oldPin, std::string newPin) {
    // Both PINs go as text with their own lengths; the card sees the old PIN followed by the new
    // one.
    return C_SetPIN(h, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size());
  }
  CK_RV resetWithPuk(CK_SESSION_HANDLE h, std::string puk, std::string newPin) {
    // Mode 1 is the PUK reset; both secrets pass as bytes of the strings, without a terminator.
    return C_ResetPIN(h, 1, reinterpret_cast<CK_BYTE*>(utf8(puk)), puk.size(), reinterpret_cast<CK_BYTE*>(utf8(newPin)),
                      newPin.size());
  }
  CK_RV resetByChallenge(CK_SESSION_HANDLE h, Bytes key, std::string newPin) {
    // The key goes as raw bytes; the tests pass 24 bytes, or 16 to check the refusal.
    return C_ResetPINCR(h, bytes(key), key.size(), reinterpret_cast<CK_BYTE*>(utf8(newPin)), newPin.size());
  }
  CK_RV changeKey(CK_SESSION_HANDLE h, Bytes oldKey, Bytes newKey) {
    return C_ChangeCRKey(h, bytes(oldKey), oldKey.size(), bytes(newKey), newKey.size());
  }

 protected:
  // Tries the card has left for the PIN.
  unsigned tries(uint8_t ref) { return card->mf().pin(ref)->triesLeft; }
  // Each call asks for the token information again, so the flags reflect the card's state at that
  // moment.
  CK_FLAGS tryFlags() { return tokenInfo().flags & kTryFlags; }
  // The challenge-response key the card holds in record 1 of its key file.
  Bytes cardChallengeKey() { return card->mf().child(kChallengeResponseKeyFile)->records.at(0); }

  // The commands the card received since the trace was cleared, parsed.
  std::vector<simcard::Command> received() const {
    std::vector<simcard::Command> out;
    for (const simcard::TraceEntry& e : card->trace()) {
      // An entry that does not parse as a command is dropped, so instructions() and lastWith() see
      // only well-formed commands.
      simcard::ParseResult parsed = simcard::parseCommand(e.command);
      if (parsed.command) out.push_back(*parsed.command);
    }
    return out;
  }
  std::vector<uint8_t> instructions() const {
    std::vector<uint8_t> out;
    // The INS of each parsed command, in the order the card received them.
    for (const simcard::Command& c : received()) out.push_back(c.ins);
    return out;
  }
  std::optional<simcard::Command> lastWith(uint8_t ins) const {
    std::optional<simcard::Command> found;
    for (const simcard::Command& c : received())
      if (c.ins == ins) found = c;
    return found;
  }
};

// The characters as bytes, without a terminator, as they appear in a command's data.
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A user PIN that the card still holds in transport state with this value.
std::function<void(simcard::Card&)> transportState(uint8_t ref, Bytes value) {
  // The card holds the PIN with this value and marks it as in transport state. The tests use it
  // for the user PIN 00 of the morvel profiles and for reference 03 of the signature card.
  return [ref, value](simcard::Card& c) {
    c.mf().pin(ref)->value = value;
    c.mf().pin(ref)->transport = true;
  };
}

// ---- logins refused before any PIN reaches the card ----

struct RefusedLoginCase {
  const char* what;
  CK_FLAGS flags;                      // of the session that logs in
  std::optional<CK_USER_TYPE> before;  // logged in first on another session of the application
  // The user type of the refused login.
  CK_USER_TYPE who;
  std::string pin;
  // The expected return value; every case must be refused before any command goes to the card.
  CK_RV expected;
};
void PrintTo(const RefusedLoginCase& c, std::ostream* os) { *os << c.what; }

// The lengths 5 and 25 lie just outside the token's range of 6 to 24, and an empty PIN is refused
// the same way, for the SO as for the user.
const RefusedLoginCase kRefusedLogins[] = {
    {"SO on a read-only session", kReadOnly, std::nullopt, CKU_SO, simcard::kPuk, CKR_SESSION_READ_ONLY_EXISTS},
    {"user twice", kReadOnly, CKU_USER, CKU_USER, simcard::kUserPin, CKR_USER_ALREADY_LOGGED_IN},
    {"SO twice", kReadWrite, CKU_SO, CKU_SO, simcard::kPuk, CKR_USER_ALREADY_LOGGED_IN},
    {"SO while the user is logged in", kReadWrite, CKU_USER, CKU_SO, simcard::kPuk,
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {"user while the SO is logged in", kReadWrite, CKU_SO, CKU_USER, simcard::kUserPin,
     CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {"context specific without a user login", kReadOnly, std::nullopt, CKU_CONTEXT_SPECIFIC, simcard::kUserPin,
     CKR_USER_NOT_LOGGED_IN},
    {"context specific with only the SO logged in", kReadWrite, CKU_SO, CKU_CONTEXT_SPECIFIC, simcard::kPuk,
     CKR_USER_NOT_LOGGED_IN},
    {"an unknown user type", kReadWrite, std::nullopt, 3, simcard::kUserPin, CKR_USER_TYPE_INVALID},
    {"a vendor user type", kReadWrite, std::nullopt, kVendorUserType, simcard::kPuk, CKR_USER_TYPE_INVALID},
    {"a PIN of five characters", kReadOnly, std::nullopt, CKU_USER, "12345", CKR_PIN_LEN_RANGE},
    {"a PIN of 25 characters", kReadOnly, std::nullopt, CKU_USER, std::string(25, '1'), CKR_PIN_LEN_RANGE},
    {"an empty PIN", kReadOnly, std::nullopt, CKU_USER, "", CKR_PIN_LEN_RANGE},
    {"an SO PIN of 25 characters", kReadWrite, std::nullopt, CKU_SO, std::string(25, '1'), CKR_PIN_LEN_RANGE},
};

class RefusedLogin : public LoginTest, public ::testing::WithParamInterface<RefusedLoginCase> {};

TEST_P(RefusedLogin, SendsNothingToTheCard) {
  const RefusedLoginCase& c = GetParam();
  start("morvel");
  int app = 0;
  // Both sessions pass the address of app as their application pointer. The first session is
  // read-write, so an SO login on it is allowed.
  CK_SESSION_HANDLE first = open(kReadWrite, &app);
  if (c.before) {
    ASSERT_EQ(login(first, *c.before), CKR_OK);
  }
  CK_SESSION_HANDLE h = open(c.flags, &app);
  // The state is read before the trace is cleared, so the refused call is the only thing the trace
  // can show.
  const CK_STATE stateBefore = state(h);
  card->clearTrace();
  EXPECT_EQ(loginAs(h, c.who, c.pin), c.expected);
  EXPECT_TRUE(card->trace().empty()) << "no card command";
  // Neither PIN nor PUK lost a try, on top of no command being sent.
  EXPECT_EQ(tries(kUserRef), 3u);
  EXPECT_EQ(tries(kPukRef), 3u);
  EXPECT_EQ(state(h), stateBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedLogin, ::testing::ValuesIn(kRefusedLogins), casename::FromWhat());

// ---- the card's answer to VERIFY ----

struct VerifyAnswerCase {
  const char* what;
  std::function<void(simcard::Card&)> adjust;  // the card's PIN state before it goes in
  std::optional<Fault> fault;                  // on the VERIFY
  std::string pin;
  CK_RV expected;
};
void PrintTo(const VerifyAnswerCase& c, std::ostream* os) { *os << c.what; }

// Like transportState, the result runs on the card before it goes in, setting the user PIN's
// maximum and remaining tries.
std::function<void(simcard::Card&)> userTries(uint8_t left, uint8_t max = 3) {
  return [left, max](simcard::Card& c) {
    c.mf().pin(kUserRef)->maxTries = max;
    c.mf().pin(kUserRef)->triesLeft = left;
  };
}

// Rules the table fixes: a wrong PIN on the last try, or any PIN on a blocked one, gives
// CKR_PIN_LOCKED. Status 6983 means blocked, while 6A88, 6F00 and the warning 6282 are plain
// failures. A one-byte reply is a device error.
const VerifyAnswerCase kVerifyAnswers[] = {
    {"the right PIN", {}, std::nullopt, simcard::kUserPin, CKR_OK},
    {"a wrong PIN with two tries left after it", {}, std::nullopt, "000000", CKR_PIN_INCORRECT},
    {"a wrong PIN with one try left after it", userTries(2), std::nullopt, "000000", CKR_PIN_INCORRECT},
    {"a wrong PIN with nine tries left after it", userTries(10, 10), std::nullopt, "000000", CKR_PIN_INCORRECT},
    {"a wrong PIN of the longest length", {}, std::nullopt, std::string(24, '9'), CKR_PIN_INCORRECT},
    {"a wrong PIN on the final try", userTries(1), std::nullopt, "000000", CKR_PIN_LOCKED},
    {"the right PIN on a blocked PIN", userTries(0), std::nullopt, simcard::kUserPin, CKR_PIN_LOCKED},
    {"a PIN still in transport state", transportState(kUserRef, Bytes(6, 0)), std::nullopt, simcard::kUserPin,
     CKR_USER_PIN_NOT_INITIALIZED},
    {"a blocked answer 6983", {}, Fault::forceStatus(0x6983), simcard::kUserPin, CKR_PIN_LOCKED},
    {"a reference the card does not know", {}, Fault::forceStatus(0x6A88), simcard::kUserPin, CKR_FUNCTION_FAILED},
    {"a status word the card's table lacks", {}, Fault::forceStatus(0x6F00), simcard::kUserPin,
     CKR_FUNCTION_FAILED},
    {"a warning instead of success", {}, Fault::forceStatus(0x6282), simcard::kUserPin, CKR_FUNCTION_FAILED},
    {"a reply of one byte", {}, Fault::shortReply(1), simcard::kUserPin, CKR_DEVICE_ERROR},
    // The slot is rebuilt, and the caller's session with it is gone.
    {"the card pulled during VERIFY", {}, Fault::drop(), simcard::kUserPin, CKR_SESSION_HANDLE_INVALID},
};

class VerifyAnswer : public LoginTest, public ::testing::WithParamInterface<VerifyAnswerCase> {};

TEST_P(VerifyAnswer, DecidesTheLoginResult) {
  const VerifyAnswerCase& c = GetParam();
  start("morvel", c.adjust);
  CK_SESSION_HANDLE h = open();
  // The PIN state query leaves 63Cx as the card's last status word: an exchange that fails
  // later must not be read by it.
  tokenInfo();
  // The fault is copied and limited to VERIFY, so the GET CHALLENGE or SELECT around it run
  // normally.
  if (c.fault) card->injectFault(Fault(*c.fault).onIns(kVerify));
  card->clearTrace();
  EXPECT_EQ(loginAs(h, CKU_USER, c.pin), c.expected);
  // Whatever the outcome, the trace must show the VERIFY with the user reference in P2 and the
  // PIN's characters as data; even a pulled card first received it.
  std::optional<simcard::Command> verify = lastWith(kVerify);
  ASSERT_TRUE(verify.has_value()) << "the PIN went to the card";
  EXPECT_EQ(verify->p2, kUserRef);
  EXPECT_EQ(verify->data, ascii(c.pin));
  // After the card was pulled the session handle is gone, so its state cannot be read.
  if (c.expected == CKR_SESSION_HANDLE_INVALID) return;
  // Only a successful login moves the read-only session to user functions; every failure leaves it
  // public.
  EXPECT_EQ(state(h), c.expected == CKR_OK ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
}

INSTANTIATE_TEST_SUITE_P(Answers, VerifyAnswer, ::testing::ValuesIn(kVerifyAnswers), casename::FromWhat());

// After a login the slot reads the data-object application again, and looks for it when the
// build did not find it (another application may have written the first data object since): on
// a card without one that is one SELECT after the VERIFY, and nothing else.
TEST_F(LoginTest, ALoginOnACardWithoutDataObjectsOnlyLooksForTheirApplication) {
  start("morvel");
  CK_SESSION_HANDLE h = open();
  card->clearTrace();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // Exactly VERIFY then SELECT (A4), with no other command after the login.
  EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x20, 0xA4}));
  std::optional<simcard::Command> select = lastWith(0xA4);
  ASSERT_TRUE(select.has_value());
  // P1 04 selects by application name, which must be the data-object application's identifier.
  EXPECT_EQ(select->p1, 0x04) << "by the application's name";
  EXPECT_EQ(select->data, simcard::ids::kAidDataObjects);
}

// The second authentication for one operation: the user PIN, never the SO's.

TEST_F(LoginTest, ContextSpecificLoginVerifiesTheUserPinNeverThePuk) {
  start("morvel");
  // A read-write session, so the expected state after the context-specific logins is
  // CKS_RW_USER_FUNCTIONS.
  CK_SESSION_HANDLE h = open(kReadWrite);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  card->clearTrace();
  // A context-specific login needs the user already logged in, as the refused-login table shows,
  // and it sends the user reference.
  EXPECT_EQ(loginAs(h, CKU_CONTEXT_SPECIFIC, simcard::kUserPin), CKR_OK);
  std::optional<simcard::Command> verify = lastWith(kVerify);
  ASSERT_TRUE(verify.has_value());
  EXPECT_EQ(verify->p2, kUserRef);

  // The PUK given as the PIN is a wrong user PIN: it costs a user try, no PUK try.
  EXPECT_EQ(loginAs(h, CKU_CONTEXT_SPECIFIC, simcard::kPuk), CKR_PIN_INCORRECT);
  EXPECT_EQ(lastWith(kVerify)->p2, kUserRef);
  // Worked count: the PUK keeps its three tries, and the user PIN drops from three to two.
  EXPECT_EQ(tries(kPukRef), 3u);
  EXPECT_EQ(tries(kUserRef), 2u);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS) << "the session's login stays";
}

// ---- blocked and unblocked ----

// The security card's PUK is reference 02: an SO login never tries the user PIN 01.
TEST_F(LoginTest, SecurityCardSOLoginVerifiesThePuk) {
  start("security");
  CK_SESSION_HANDLE h = open(kReadWrite);
  EXPECT_EQ(login(h, CKU_SO), CKR_OK);
  // The VERIFY without data sent past the module answers 63C3, three tries left on reference 01.
  EXPECT_EQ(pinStatus(0x01), 0x63C3);  // the user PIN untouched
  EXPECT_EQ(state(h), CKS_RW_SO_FUNCTIONS);
}

// Its PINs fill fields of eight bytes: a longer PIN is out of range, not a wrong one.
TEST_F(LoginTest, SecurityCardRefusesAPinLongerThanItsField) {
  start("security");
  CK_SESSION_HANDLE h = open(kReadWrite);
  card->clearTrace();
  // Nine characters lie within the token's 6 to 24 but exceed the card's eight-byte field, so the
  // module refuses before sending anything.
  EXPECT_EQ(loginAs(h, CKU_USER, "123456789"), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(card->trace().empty());
}

// How a login ends; the session to go on with.
struct LoginEnd {
  const char* what;
  // Ends the login and returns the session the test continues with, either the same one or a newly
  // opened one.
  std::function<CK_SESSION_HANDLE(CK_SESSION_HANDLE)> end;
};
void PrintTo(const LoginEnd& c, std::ostream* os) { *os << c.what; }

// Closing the only session ends the application's login; a new read-only session is then opened on
// the same slot.
CK_SESSION_HANDLE closeAndReopen(CK_SESSION_HANDLE h) {
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
  CK_SESSION_HANDLE next = 0;
  EXPECT_EQ(C_OpenSession(kSlot, kReadOnly, nullptr, nullptr, &next), CKR_OK);
  return next;
}

const LoginEnd kLoginEnds[] = {
    {"C_Logout resets the card", [](CK_SESSION_HANDLE h) {
       // The session stays open and is returned for the next login.
       EXPECT_EQ(C_Logout(h), CKR_OK);
       return h;
     }},
    {"the last session closed resets the card", closeAndReopen},
    {"the last session closed beside another connection leaves the card", [](CK_SESSION_HANDLE h) {
       SCARDCONTEXT context = 0;
       SCARDHANDLE other = 0;
       DWORD protocol = 0;
       // A second shared PC/SC connection to the reader is made before the close and released only
       // after the reopen, so it exists when the last session closes.
       EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
       EXPECT_EQ(SCardConnect(context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &other, &protocol),
                 SCARD_S_SUCCESS);
       CK_SESSION_HANDLE next = closeAndReopen(h);
       SCardReleaseContext(context);
       return next;
     }},
};

class SecurityCardAfterALogin : public LoginTest, public ::testing::WithParamInterface<LoginEnd> {};

// A reset closes the card's logical channels: the security card's channel 1 is opened again, so
// the next login and the next command reach the card; without a reset the channel stays.
TEST_P(SecurityCardAfterALogin, WorksAgain) {
  start("security");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // h is replaced by the session the case returns, since two of the cases close the original one.
  h = GetParam().end(h);
  // The second login must succeed in all three cases, with or without a reset in between.
  EXPECT_EQ(login(h, CKU_USER), CKR_OK);
  Bytes random(16);
  EXPECT_EQ(C_GenerateRandom(h, random.data(), random.size()), CKR_OK);  // GET CHALLENGE on channel 1
}

INSTANTIATE_TEST_SUITE_P(Ends, SecurityCardAfterALogin, ::testing::ValuesIn(kLoginEnds), casename::FromWhat());

TEST_F(LoginTest, ThreeWrongPinsBlockAndThePukUnblocks) {
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadWrite);
  // Worked sequence on three tries: the first wrong PIN leaves two (COUNT_LOW), the second leaves
  // one (FINAL_TRY), and the third reaches zero, so the login returns CKR_PIN_LOCKED.
  const struct {
    CK_RV result;
    CK_FLAGS flags;
  } wrongTries[] = {
      {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
      {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  for (const auto& t : wrongTries) {
    EXPECT_EQ(loginAs(h, CKU_USER, "000000"), t.result);
    EXPECT_EQ(tryFlags(), t.flags);
  }
  EXPECT_EQ(loginAs(h, CKU_USER, simcard::kUserPin), CKR_PIN_LOCKED) << "the right PIN no longer helps";

  // A wrong PUK costs a PUK try (3 to 2) and leaves the user PIN blocked.
  EXPECT_EQ(resetWithPuk(h, "87654321", "246810"), CKR_PIN_INCORRECT);
  EXPECT_EQ(tries(kPukRef), 2u);
  EXPECT_EQ(tryFlags(), CKF_USER_PIN_LOCKED);

  // The trace is cleared so lastWith finds only the RESET RETRY COUNTER of the successful reset.
  card->clearTrace();
  ASSERT_EQ(resetWithPuk(h, simcard::kPuk, "246810"), CKR_OK);
  std::optional<simcard::Command> reset = lastWith(kResetRetryCounter);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->p1, 0x00) << "PUK and new PIN";
  EXPECT_EQ(reset->p2, kUserRef);
  EXPECT_EQ(tryFlags(), 0u);
  // The successful reset brings the PUK back to three tries as well.
  EXPECT_EQ(tries(kPukRef), 3u);
  // The old PIN no longer works; this wrong try costs one of the new PIN's tries, which the next
  // login tolerates.
  EXPECT_EQ(loginAs(h, CKU_USER, simcard::kUserPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(loginAs(h, CKU_USER, "246810"), CKR_OK);
}

TEST_F(LoginTest, ChallengeResponseUnblocksThePin) {
  // The user PIN starts blocked, so only the reset can make the login possible.
  start("morvel", userTries(0));
  CK_SESSION_HANDLE h = open(kReadWrite);
  ASSERT_EQ(tryFlags(), CKF_USER_PIN_LOCKED);
  card->clearTrace();
  ASSERT_EQ(resetByChallenge(h, simcard::kChallengeResponseKey, "246810"), CKR_OK);
  std::vector<uint8_t> sequence = instructions();
  // The exact sequence of the reset: nothing is sent before GET CHALLENGE, and nothing after RESET
  // RETRY COUNTER.
  EXPECT_EQ(sequence, (std::vector<uint8_t>{kGetChallenge, kExternalAuthenticate, kResetRetryCounter}));
  std::optional<simcard::Command> reset = lastWith(kResetRetryCounter);
  ASSERT_TRUE(reset.has_value());
  // P1 02 carries only the new PIN, with no PUK, so the data must be the new PIN's characters
  // alone.
  EXPECT_EQ(reset->p1, 0x02) << "the new PIN alone";
  EXPECT_EQ(reset->data, ascii("246810"));
  // No PUK is used, so its tries stay at three.
  EXPECT_EQ(tries(kPukRef), 3u);
  EXPECT_EQ(tryFlags(), 0u);
  EXPECT_EQ(loginAs(h, CKU_USER, "246810"), CKR_OK);
}

TEST_F(LoginTest, AWrongChallengeResponseKeySendsNoReset) {
  start("morvel", userTries(0));
  CK_SESSION_HANDLE h = open(kReadWrite);
  card->clearTrace();
  Bytes wrongKey = simcard::kChallengeResponseKey;
  wrongKey[0] ^= 0x80;  // not a parity bit, which DES ignores
  // The failed EXTERNAL AUTHENTICATE gives CKR_DEVICE_ERROR, and the reset is never sent.
  EXPECT_EQ(resetByChallenge(h, wrongKey, "246810"), CKR_DEVICE_ERROR);
  EXPECT_EQ(card->countIns(kExternalAuthenticate), 1u);
  EXPECT_EQ(card->countIns(kResetRetryCounter), 0u);
  EXPECT_EQ(tryFlags(), CKF_USER_PIN_LOCKED);
}

TEST_F(LoginTest, ChangedChallengeResponseKeyIsStoredAndUsed) {
  start("morvel", userTries(0));
  CK_SESSION_HANDLE h = open(kReadWrite);
  // A new 24-byte key, the same length as the current one.
  const Bytes newKey = simcard::fromHex("0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0 13 57 9B DF 02 46 8A CE");

  Bytes wrongKey = simcard::kChallengeResponseKey;
  // The high bit of the last byte is flipped, as for the wrong key in the previous test.
  wrongKey[23] ^= 0x80;
  card->clearTrace();
  // The wrong old key fails authentication, so no UPDATE RECORD is sent and the card's record
  // stays unchanged.
  EXPECT_EQ(changeKey(h, wrongKey, newKey), CKR_DEVICE_ERROR);
  EXPECT_EQ(card->countIns(kUpdateRecord), 0u);
  EXPECT_EQ(cardChallengeKey(), simcard::kChallengeResponseKey);

  ASSERT_EQ(changeKey(h, simcard::kChallengeResponseKey, newKey), CKR_OK);
  EXPECT_EQ(cardChallengeKey(), newKey) << "record 1 of EF 4352";
  // After the change the old key fails authentication, and only the new one resets the PIN.
  EXPECT_EQ(resetByChallenge(h, simcard::kChallengeResponseKey, "246810"), CKR_DEVICE_ERROR) << "the old key";
  EXPECT_EQ(resetByChallenge(h, newKey, "246810"), CKR_OK);
  EXPECT_EQ(loginAs(h, CKU_USER, "246810"), CKR_OK);
}

TEST_F(LoginTest, AnUnknownResetModeSendsNothing) {
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadWrite);
  std::string puk = simcard::kPuk, pin = "246810";
  card->clearTrace();
  // Mode 3 is neither the PUK nor another known mode, so nothing is sent to the card.
  EXPECT_EQ(C_ResetPIN(h, 3, reinterpret_cast<CK_BYTE*>(utf8(puk)), puk.size(), reinterpret_cast<CK_BYTE*>(utf8(pin)),
                       pin.size()),
            CKR_DATA_INVALID);
  EXPECT_TRUE(card->trace().empty());
}

// ---- the transport PIN and C_SetPIN ----

TEST_F(LoginTest, InitPinReplacesTheBuiltInTransportPin) {
  start("morvel-transport");
  CK_SESSION_HANDLE h = open(kReadWrite);
  ASSERT_TRUE(tokenInfo().flags & CKF_USER_PIN_TO_BE_CHANGED);
  // A PIN in transport state cannot be used to log in until C_InitPIN has replaced it.
  EXPECT_EQ(loginAs(h, CKU_USER, "246810"), CKR_USER_PIN_NOT_INITIALIZED);
  card->clearTrace();
  ASSERT_EQ(initPin(h, "246810"), CKR_OK);
  std::optional<simcard::Command> change = lastWith(kChangeReferenceData);
  ASSERT_TRUE(change.has_value());
  Bytes expected(6, 0x00);  // six zero bytes, then the new PIN
  for (char ch : std::string("246810")) expected.push_back(static_cast<uint8_t>(ch));
  // CHANGE REFERENCE DATA carries the built-in transport value of six zero bytes followed by the
  // new PIN, both on the user reference.
  EXPECT_EQ(change->data, expected);
  EXPECT_EQ(change->p2, kUserRef);
  CK_FLAGS flags = tokenInfo().flags;
  EXPECT_TRUE(flags & CKF_USER_PIN_INITIALIZED);
  EXPECT_FALSE(flags & CKF_USER_PIN_TO_BE_CHANGED);
  EXPECT_EQ(loginAs(h, CKU_USER, "246810"), CKR_OK);
}

TEST_F(LoginTest, InitPinWithATransportPinTheCardDoesNotHoldFails) {
  start("morvel-transport", transportState(kUserRef, simcard::fromHex("01 02 03 04 05 06")));
  CK_SESSION_HANDLE h = open(kReadWrite);
  // The card holds a different transport value than the built-in one, so it refuses the change,
  // and the PIN stays in transport state.
  EXPECT_EQ(initPin(h, "246810"), CKR_PIN_INCORRECT);
  EXPECT_TRUE(tokenInfo().flags & CKF_USER_PIN_TO_BE_CHANGED);
}

// The transport PIN is no PIN of a card whose PIN is set: the card would count it as a wrong
// try, and three calls would lock the PIN.
TEST_F(LoginTest, InitPinOnAPinAlreadySetCostsNoTry) {
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadWrite);
  card->clearTrace();
  // Each of the three calls fails without sending CHANGE REFERENCE DATA, so none of them costs a
  // try.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(initPin(h, "246810"), CKR_FUNCTION_FAILED);
  EXPECT_FALSE(lastWith(kChangeReferenceData).has_value());
  // 63C3: all three tries remain after the three calls.
  EXPECT_EQ(pinStatus(kUserRef), 0x63C3) << "every try left";
  EXPECT_EQ(login(h, CKU_USER), CKR_OK);
}

TEST_F(LoginTest, InitPinOnAReadOnlySessionSendsNothing) {
  start("morvel-transport");
  CK_SESSION_HANDLE h = open(kReadOnly);
  card->clearTrace();
  // A read-only session is refused before any command reaches the card.
  EXPECT_EQ(initPin(h, "246810"), CKR_SESSION_READ_ONLY);
  EXPECT_TRUE(card->trace().empty());
}

TEST_F(LoginTest, SetPinChangesThePinAndEndsTheLogins) {
  start("morvel");
  int app = 0;
  // Two sessions of one application, the address of app; the login on h also covers other.
  CK_SESSION_HANDLE h = open(kReadWrite, &app), other = open(kReadOnly, &app);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  card->clearTrace();
  ASSERT_EQ(setPin(h, simcard::kUserPin, "246810"), CKR_OK);
  std::optional<simcard::Command> change = lastWith(kChangeReferenceData);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->p2, kUserRef);
  // The data is the old PIN followed by the new one, on the user reference.
  EXPECT_EQ(change->data, ascii(std::string(simcard::kUserPin) + "246810"));
  // A successful change ends the login on every session of the application, read-write and
  // read-only alike.
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(state(other), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(loginAs(h, CKU_USER, simcard::kUserPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(loginAs(h, CKU_USER, "246810"), CKR_OK);
}

TEST_F(LoginTest, SetPinOfTheSOChangesThePuk) {
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadWrite);
  ASSERT_EQ(login(h, CKU_SO), CKR_OK);
  // As SO, C_SetPIN changes the PUK on reference 01 and leaves the user PIN's value as it was.
  ASSERT_EQ(setPin(h, simcard::kPuk, "87654321"), CKR_OK);
  EXPECT_EQ(lastWith(kChangeReferenceData)->p2, kPukRef);
  EXPECT_EQ(card->mf().pin(kPukRef)->value, ascii("87654321"));
  EXPECT_EQ(card->mf().pin(kUserRef)->value, ascii(simcard::kUserPin));
}

TEST_F(LoginTest, SetPinWithAWrongOldPinKeepsTheLogins) {
  start("morvel");
  int app = 0;
  CK_SESSION_HANDLE h = open(kReadWrite, &app), other = open(kReadOnly, &app);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // A wrong old PIN keeps both sessions logged in and leaves the card's PIN value unchanged.
  EXPECT_EQ(setPin(h, "000000", "246810"), CKR_PIN_INCORRECT);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(state(other), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(card->mf().pin(kUserRef)->value, ascii(simcard::kUserPin));
}

TEST_F(LoginTest, SetPinOnAReadOnlySessionSendsNothing) {
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadOnly);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  card->clearTrace();
  // Refused as read-only even with the user logged in, and nothing reaches the card.
  EXPECT_EQ(setPin(h, simcard::kUserPin, "246810"), CKR_SESSION_READ_ONLY);
  EXPECT_TRUE(card->trace().empty());
}

// ---- the PIN changes succeed on 90 00 only ----

struct PinChangeCase {
  const char* what;
  const char* profile;
  Fault fault;  // on the command that changes the PIN
  // Makes the PIN change through LoginTest's helpers, so the same fault can be tried on each call.
  std::function<CK_RV(LoginTest&, CK_SESSION_HANDLE)> call;
  CK_RV expected;
};
void PrintTo(const PinChangeCase& c, std::ostream* os) { *os << c.what; }

// Named functions for the table of cases; each sets the user PIN to 246810 in its own way.
CK_RV initTo246810(LoginTest& t, CK_SESSION_HANDLE h) { return t.initPin(h, "246810"); }
CK_RV setTo246810(LoginTest& t, CK_SESSION_HANDLE h) { return t.setPin(h, simcard::kUserPin, "246810"); }
CK_RV resetWithPukTo246810(LoginTest& t, CK_SESSION_HANDLE h) { return t.resetWithPuk(h, simcard::kPuk, "246810"); }
CK_RV resetByChallengeTo246810(LoginTest& t, CK_SESSION_HANDLE h) {
  return t.resetByChallenge(h, simcard::kChallengeResponseKey, "246810");
}

// Limits the fault to CHANGE REFERENCE DATA, or below to RESET RETRY COUNTER, so the commands
// before it run normally.
Fault onChange(Fault f) { return f.onIns(kChangeReferenceData); }
Fault onReset(Fault f) { return f.onIns(kResetRetryCounter); }

// A warning (6282) or a refusal (6A80) is a failure, and 6983 gives CKR_PIN_LOCKED. A pulled card
// gives CKR_SESSION_HANDLE_INVALID, except for C_ResetPIN, which returns CKR_DEVICE_REMOVED.
const PinChangeCase kPinChanges[] = {
    {"C_InitPIN answered with a warning", "morvel-transport", onChange(Fault::forceStatus(0x6282)), initTo246810,
     CKR_FUNCTION_FAILED},
    {"C_InitPIN refused", "morvel-transport", onChange(Fault::forceStatus(0x6A80)), initTo246810,
     CKR_FUNCTION_FAILED},
    {"C_InitPIN on a blocked PIN", "morvel-transport", onChange(Fault::forceStatus(0x6983)), initTo246810,
     CKR_PIN_LOCKED},
    {"C_InitPIN with the card pulled", "morvel-transport", onChange(Fault::drop()), initTo246810,
     CKR_SESSION_HANDLE_INVALID},
    {"C_SetPIN answered with a warning", "morvel", onChange(Fault::forceStatus(0x6282)), setTo246810,
     CKR_FUNCTION_FAILED},
    {"C_SetPIN refused", "morvel", onChange(Fault::forceStatus(0x6A80)), setTo246810, CKR_FUNCTION_FAILED},
    {"C_SetPIN with a reply of one byte", "morvel", onChange(Fault::shortReply(1)), setTo246810, CKR_DEVICE_ERROR},
    {"C_SetPIN with the card pulled", "morvel", onChange(Fault::drop()), setTo246810, CKR_SESSION_HANDLE_INVALID},
    {"C_ResetPIN answered with a warning", "morvel", onReset(Fault::forceStatus(0x6282)), resetWithPukTo246810,
     CKR_FUNCTION_FAILED},
    {"C_ResetPIN refused", "morvel", onReset(Fault::forceStatus(0x6A80)), resetWithPukTo246810, CKR_FUNCTION_FAILED},
    {"C_ResetPIN with a blocked PUK", "morvel", onReset(Fault::forceStatus(0x6983)), resetWithPukTo246810,
     CKR_PIN_LOCKED},
    {"C_ResetPIN with the card pulled", "morvel", onReset(Fault::drop()), resetWithPukTo246810, CKR_DEVICE_REMOVED},
    {"C_ResetPINCR answered with a warning", "morvel", onReset(Fault::forceStatus(0x6282)),
     resetByChallengeTo246810, CKR_FUNCTION_FAILED},
    {"C_ResetPINCR refused", "morvel", onReset(Fault::forceStatus(0x6A80)), resetByChallengeTo246810,
     CKR_FUNCTION_FAILED},
};

class PinChange : public LoginTest, public ::testing::WithParamInterface<PinChangeCase> {};

TEST_P(PinChange, IsNoSuccessWithout9000) {
  const PinChangeCase& c = GetParam();
  start(c.profile);
  int app = 0;
  CK_SESSION_HANDLE h = open(kReadWrite, &app);
  // Only the morvel cases log in first; the transport PIN of the other profile cannot be used to
  // log in.
  const bool loggedIn = std::string(c.profile) == "morvel";
  if (loggedIn) {
    ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  }
  // The PIN state query leaves 63Cx as the card's last status word.
  tokenInfo();
  // The fault is armed only after the login and the query, so only the change itself meets it.
  card->injectFault(c.fault);
  EXPECT_EQ(c.call(*this, h), c.expected);
  // No fault is left pending, which shows that the changing command was actually sent.
  EXPECT_EQ(card->pendingFaults(), 0u) << "the card was asked";
  // After a pulled card the session is gone, so its state is checked only while the card stays.
  const bool cardStays = c.fault.kind != Fault::Kind::Drop;
  if (loggedIn && cardStays) {
    EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS) << "the logins stay";
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, PinChange, ::testing::ValuesIn(kPinChanges), casename::FromWhat());

// ---- PIN lengths outside the token's range never reach the card ----

struct PinLengthCase {
  const char* what;
  const char* profile;
  std::function<CK_RV(LoginTest&, CK_SESSION_HANDLE)> call;
  // The session defaults to read-write; one case uses read-only to show that the length is checked
  // first.
  CK_FLAGS session = kReadWrite;
};
void PrintTo(const PinLengthCase& c, std::ostream* os) { *os << c.what; }

// The challenge-response key cut to two DES keys.
Bytes twoKeyChallengeResponseKey() {
  // The first 16 of the key's 24 bytes, refused with CKR_PIN_LEN_RANGE like a PIN of the wrong
  // length.
  return Bytes(simcard::kChallengeResponseKey.begin(), simcard::kChallengeResponseKey.begin() + 16);
}

// Five and twenty-five characters, each one outside the range of 6 to 24.
const std::string kShortPin = "12345", kLongPin(25, '7');

const PinLengthCase kPinLengths[] = {
    {"C_InitPIN with five characters", "morvel-transport",
     [](LoginTest& t, CK_SESSION_HANDLE h) { return t.initPin(h, kShortPin); }},
    {"C_InitPIN with 25 characters", "morvel-transport",
     [](LoginTest& t, CK_SESSION_HANDLE h) { return t.initPin(h, kLongPin); }},
    {"C_SetPIN with a short old PIN", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) { return t.setPin(h, kShortPin, "246810"); }},
    {"C_SetPIN with a long new PIN", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) { return t.setPin(h, simcard::kUserPin, kLongPin); }},
    {"C_ResetPIN with a short new PIN", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) { return t.resetWithPuk(h, simcard::kPuk, kShortPin); }},
    {"C_ResetPINCR with a long new PIN", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) {
       return t.resetByChallenge(h, simcard::kChallengeResponseKey, kLongPin);
     }},
    // The length comes before the session's kind.
    {"C_SetPIN with a long new PIN through a read-only session", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) { return t.setPin(h, simcard::kUserPin, kLongPin); }, kReadOnly},
    {"C_ResetPINCR with a 16-byte key", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) { return t.resetByChallenge(h, twoKeyChallengeResponseKey(), "246810"); }},
    {"C_ChangeCRKey to a 16-byte key", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) {
       return t.changeKey(h, simcard::kChallengeResponseKey, twoKeyChallengeResponseKey());
     }},
    {"C_ChangeCRKey from a 16-byte key", "morvel",
     [](LoginTest& t, CK_SESSION_HANDLE h) {
       return t.changeKey(h, twoKeyChallengeResponseKey(), simcard::kChallengeResponseKey);
     }},
};

class PinLength : public LoginTest, public ::testing::WithParamInterface<PinLengthCase> {};

TEST_P(PinLength, OutsideTheRangeIsRefusedBeforeTheCard) {
  const PinLengthCase& c = GetParam();
  start(c.profile);
  CK_TOKEN_INFO info = tokenInfo();
  // The range is confirmed on the token itself before the refusal is checked against it.
  ASSERT_EQ(info.ulMinPinLen, 6u);
  ASSERT_EQ(info.ulMaxPinLen, 24u);
  CK_SESSION_HANDLE h = open(c.session);
  card->clearTrace();
  // No login is made first; the refusal must come from the length alone.
  EXPECT_EQ(c.call(*this, h), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(card->trace().empty());
  EXPECT_EQ(tries(kUserRef), 3u);
  // Neither PIN nor PUK lost a try.
  EXPECT_EQ(tries(kPukRef), 3u);
}

INSTANTIATE_TEST_SUITE_P(Calls, PinLength, ::testing::ValuesIn(kPinLengths), casename::FromWhat());

// ---- the PIN typed on the reader's pin-pad ----

struct PinPadCase {
  const char* what;
  const char* profile;
  std::optional<PinEntry> entry;  // none: a reader without a pin-pad
  CK_RV expected;
  // Whether a PIN entry was requested from the reader through the direct-verify control code.
  bool prompted;  // the pin-pad was asked to take a PIN
};
void PrintTo(const PinPadCase& c, std::ostream* os) { *os << c.what; }

// Cancelling and a timeout both give CKR_FUNCTION_CANCELED. Without a pin-pad, and on the security
// card, the login fails with CKR_DEVICE_ERROR and no entry is requested.
const PinPadCase kPinPadCases[] = {
    {"the right PIN typed", "morvel", PinEntry::typed(simcard::kUserPin), CKR_OK, true},
    {"a wrong PIN typed", "morvel", PinEntry::typed("111111"), CKR_PIN_INCORRECT, true},
    {"the entry cancelled", "morvel", PinEntry::cancel(), CKR_FUNCTION_CANCELED, true},
    {"the entry timed out", "morvel", PinEntry::timeout(), CKR_FUNCTION_CANCELED, true},
    {"a reader without a pin-pad", "morvel", std::nullopt, CKR_DEVICE_ERROR, false},
    {"the signature card with the right PIN typed", "signature", PinEntry::typed(simcard::kUserPin), CKR_OK, true},
    {"the security card is never verified on the pin-pad", "security", PinEntry::typed(simcard::kUserPin),
     CKR_DEVICE_ERROR, false},
};

class PinPadLogin : public LoginTest, public ::testing::WithParamInterface<PinPadCase> {};

TEST_P(PinPadLogin, TakesThePinFromTheReader) {
  const PinPadCase& c = GetParam();
  // The reader object always exists, so callCount can be read, but it is installed on the reader
  // only when the case has an entry; without one the reader has no pin-pad.
  auto reader = std::make_shared<simpcsc::DirectVerifyReader>();
  if (c.entry) {
    reader->setEntry(*c.entry);
    simpcsc::setFeatures(kReader, reader);
  }
  start(c.profile);
  CK_SESSION_HANDLE h = open();
  // The count before the login is subtracted, so only requests made by the login itself are
  // counted.
  const std::size_t before = reader->callCount(simpcsc::part10::controlCode(simpcsc::part10::kVerifyPinDirect));
  // A null PIN of length 0 asks the module to take the PIN from the reader.
  EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 0), c.expected);
  if (c.entry) {
    const std::size_t prompts =
        reader->callCount(simpcsc::part10::controlCode(simpcsc::part10::kVerifyPinDirect)) - before;
    EXPECT_EQ(prompts, c.prompted ? 1u : 0u);
  }
  // Only a successful login moves the session to user functions.
  EXPECT_EQ(state(h), c.expected == CKR_OK ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
}

INSTANTIATE_TEST_SUITE_P(Entries, PinPadLogin, ::testing::ValuesIn(kPinPadCases), casename::FromWhat());

// ---- settings and the log (a private /etc) ----

class ConfiguredLoginTest : public LoginTest {
 protected:
  void SetUp() override {
    // The test writes the configuration to readConfig::kConfigPath, so it runs only where that
    // directory is private to the test. A skip leaves dir_ empty for TearDown.
    if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
    LoginTest::SetUp();
    // mkdtemp rewrites the template in place with the name it created.
    char dir[] = "/tmp/vela-login-log.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    logPath_ = dir_ + "/p11.log";
  }
  void TearDown() override {
    LoginTest::TearDown();
    // An empty dir_ means SetUp skipped, so no configuration or log was written and there is
    // nothing to remove.
    if (dir_.empty()) return;  // skipped: the machine's own /etc stays untouched
    unlink(readConfig::kConfigPath);
    readConfig::cleanUp();
    unlink(logPath_.c_str());
    rmdir(dir_.c_str());
  }
  // The configuration file: the log and the given lines.
  void configure(const std::string& lines) {
    // The file is truncated on each call, and the temporary stream is closed at the end of the
    // statement. configure must therefore run before start() initialises the module.
    std::ofstream(readConfig::kConfigPath) << "Log=" << logPath_ << "\n" << lines;
  }
  std::string logText() const {
    // The whole log is read as it is on disk.
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every form of the secret a log line could take: hex without and with blanks, either case.
  void expectNotLogged(const Bytes& secret, const std::string& text) {
    // The hex form without blanks; the loop then tries it and toHex's own form, each as produced
    // and in lowercase.
    std::string tight = simcard::toHex(secret);
    tight.erase(std::remove(tight.begin(), tight.end(), ' '), tight.end());
    std::string spaced = simcard::toHex(secret);
    // Four searches in all, two forms times two cases, and each must fail.
    for (std::string form : {tight, spaced}) {
      for (int lower = 0; lower < 2; ++lower) {
        std::string f = form;
        if (lower) std::transform(f.begin(), f.end(), f.begin(), ::tolower);
        EXPECT_EQ(text.find(f), std::string::npos) << f;
      }
    }
  }
  std::string dir_, logPath_;
};

struct TransportPinCase {
  const char* what;
  const char* profile;
  uint8_t ref;
  // The transport value the card holds; the module must send exactly this value before the new
  // PIN.
  Bytes transport;      // the value the card holds
  // A configuration line naming the transport PIN in hex bytes or in digits; empty when the module
  // uses its built-in value.
  std::string setting;  // configuration line; empty for the built-in value
};
void PrintTo(const TransportPinCase& c, std::ostream* os) { *os << c.what; }

// Reference 00 for the morvel transport profile and 03 for the signature card.
const TransportPinCase kTransportPins[] = {
    {"Morvel card with six configured bytes", "morvel-transport", 0x00, simcard::fromHex("0A 1B 2C 3D 4E 5F"),
     "TransportPinBytes=0A1B2C3D4E5F\n"},
    {"signature card with the built-in five digits", "signature", 0x03, ascii(simcard::kTransportPin), ""},
    {"signature card with five configured digits", "signature", 0x03, ascii("97531"), "TransportPin=97531\n"},
};

class TransportPin : public ConfiguredLoginTest, public ::testing::WithParamInterface<TransportPinCase> {};

TEST_P(TransportPin, IsASettingAndNeverLogged) {
  const TransportPinCase& c = GetParam();
  // Written before start(), so the module finds the setting when it is initialised.
  configure(c.setting);
  start(c.profile, transportState(c.ref, c.transport));
  CK_SESSION_HANDLE h = open(kReadWrite);
  card->clearTrace();
  ASSERT_EQ(initPin(h, "864209"), CKR_OK);
  std::optional<simcard::Command> change = lastWith(kChangeReferenceData);
  ASSERT_TRUE(change.has_value());
  Bytes expected = c.transport;
  for (char ch : std::string("864209")) expected.push_back(static_cast<uint8_t>(ch));
  // The card's transport value followed by the new PIN's characters shows the module used the
  // configured or built-in value.
  EXPECT_EQ(change->data, expected);
  EXPECT_EQ(change->p2, c.ref);
  EXPECT_EQ(loginAs(h, CKU_USER, "864209"), CKR_OK);

  // The module is finalised before the log is read.
  C_Finalize(nullptr);
  const std::string text = logText();
  ASSERT_NE(text.find("C_InitPIN"), std::string::npos) << "the log was written";
  if (!c.setting.empty()) expectNotLogged(c.transport, text);  // the built-in values are too common to search
  expectNotLogged(ascii("864209"), text);
  // The new PIN's digits are also searched as plain text, beside the hex forms.
  EXPECT_EQ(text.find("864209"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cards, TransportPin, ::testing::ValuesIn(kTransportPins), casename::FromWhat());

TEST_F(ConfiguredLoginTest, NoPinPukOrKeyReachesTheLog) {
  configure("");
  start("morvel");
  CK_SESSION_HANDLE h = open(kReadWrite);
  // A wrong PIN first, so a rejected PIN is searched for in the log as well.
  EXPECT_EQ(loginAs(h, CKU_USER, "975310"), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  ASSERT_EQ(setPin(h, simcard::kUserPin, "864209"), CKR_OK);
  ASSERT_EQ(resetWithPuk(h, simcard::kPuk, "531975"), CKR_OK);
  ASSERT_EQ(resetByChallenge(h, simcard::kChallengeResponseKey, "246813"), CKR_OK);
  // A new key of 24 equal bytes.
  const Bytes newKey(24, 0x5C);
  ASSERT_EQ(changeKey(h, simcard::kChallengeResponseKey, newKey), CKR_OK);
  ASSERT_EQ(loginAs(h, CKU_USER, "246813"), CKR_OK);
  C_Finalize(nullptr);

  const std::string text = logText();
  ASSERT_NE(text.find("C_Login"), std::string::npos) << "the log was written";
  // Each PIN, the PUK and each new PIN is searched in every hex form.
  for (const char* pin : {simcard::kUserPin, "975310", "864209", "531975", "246813", simcard::kPuk})
    expectNotLogged(ascii(pin), text);
  // The typed digits are also searched as plain text.
  for (const char* typed : {"975310", "864209", "531975", "246813"}) EXPECT_EQ(text.find(typed), std::string::npos);
  expectNotLogged(simcard::kChallengeResponseKey, text);
  // The first eight bytes of the new key appear in any hex form of the whole key, so this search
  // also catches the full key being logged.
  expectNotLogged(Bytes(newKey.begin(), newKey.begin() + 8), text);
}

}  // namespace
}  // namespace tokentest
