// Eight callers sign, search, read attributes and token information on two cards while the card
// of one reader is pulled and put back again and again, another caller waits for slot events, and
// C_Finalize comes in the middle of it all. Every answer must be right or one that PKCS#11 gives
// for a card that went; every signature must verify; nothing may hang (a watchdog ends the run)
// and, in the sanitizer builds, nothing may race or touch freed memory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simcard/core/contents.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"
#include "simcard/tests/openssl_checks.h"

namespace {

using simcard::Bytes;
using Clock = std::chrono::steady_clock;

// One card of the run: its reader, the slot the module gives that reader (readers listed at
// initialisation count up from 0x1000) and the key its callers sign with.
struct CardUnderTest {
  const char* reader;
  const char* profile;
  CK_SLOT_ID slot;
  const char* keyLabel;
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  CK_ULONG signatureLength;
  bool comesAndGoes;
};

const CardUnderTest kMorvel{"Reader Morvel",     "morvel", 0x1000, "Morvel Private Signature Key",
                            CKM_SHA256_RSA_PKCS, CKK_RSA,  256,    true};
const CardUnderTest kSignature{"Reader Signature", "signature", 0x1001, "Private Signature Key ECC",
                               CKM_ECDSA,          CKK_EC,      64,     false};

constexpr int kClientsPerCard = 4;
// The run lasts until every caller has made this many signatures, the card has gone
// and come back this often and the waiter has seen an event, and at least kLeastRun has passed.
constexpr int kSignaturesEach = 5;
constexpr int kCardCycles = 40;
constexpr auto kLeastRun = std::chrono::milliseconds(2000);
// Longer than any run takes, also with ThreadSanitizer; reaching it means a hang.
constexpr auto kWatchdogLimit = std::chrono::seconds(180);

enum class Call { OpenSession, Login, GetTokenInfo, FindObjects, GetAttributeValue, SignInit, Sign, Count };
const char* const kCallNames[] = {"C_OpenSession",       "C_Login",    "C_GetTokenInfo", "C_FindObjects*",
                                  "C_GetAttributeValue", "C_SignInit", "C_Sign"};

// What a call may answer, besides CKR_OK, on the slot whose card comes and goes:
// - CKR_TOKEN_NOT_PRESENT: C_OpenSession and C_GetTokenInfo found the card out (the slot is
//   refreshed first).
// - CKR_DEVICE_REMOVED: the card went while C_GetTokenInfo asked it for the PIN states; a call on
//   a slot passes the removal through.
// - CKR_SESSION_HANDLE_INVALID, for every call on a session: the slot was rebuilt since the
//   session was opened (the reader monitor or the call's own refresh saw the card change, or the
//   call lost the card and had the slot rebuilt); a rebuild drops every session of the slot.
// Every call on either slot may answer CKR_CRYPTOKI_NOT_INITIALIZED once C_Finalize has begun.
// No other answer is right: opening a session does not talk to the card; there is no
// CKR_USER_NOT_LOGGED_IN (each caller logs in through every session it opens, and a rebuild that
// forgets the login drops the session too); no object or key handle error (a card has the same
// handles after a rebuild, and the rebuild drops the session first); no CKR_FUNCTION_FAILED or
// CKR_DEVICE_ERROR (a card that went is not a failing card); never a PIN error (the PIN is right).
bool answersForAGoneCard(Call call, CK_RV rv) {
  switch (call) {
    case Call::OpenSession:
      return rv == CKR_TOKEN_NOT_PRESENT;
    case Call::GetTokenInfo:
      return rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED;
    default:
      return rv == CKR_SESSION_HANDLE_INVALID;
  }
}

std::string hex(CK_ULONG value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%lX", value);
  return text;
}

// What the module answers for the card when nothing disturbs it, taken before the run.
struct Reference {
  CK_TOKEN_INFO token{};
  CK_OBJECT_HANDLE key = 0;
  Bytes keyId;
};

bool sameToken(const CK_TOKEN_INFO& a, const CK_TOKEN_INFO& b) {
  return std::memcmp(a.label, b.label, sizeof a.label) == 0 &&
         std::memcmp(a.manufacturerID, b.manufacturerID, sizeof a.manufacturerID) == 0 &&
         std::memcmp(a.model, b.model, sizeof a.model) == 0 &&
         std::memcmp(a.serialNumber, b.serialNumber, sizeof a.serialNumber) == 0 && a.flags == b.flags &&
         a.ulMaxPinLen == b.ulMaxPinLen && a.ulMinPinLen == b.ulMinPinLen;
}

CK_RV login(CK_SESSION_HANDLE h) {
  std::string p = simcard::kUserPin;
  return C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&p[0]), p.size());
}

// The one private key with the label; CKR_OK with no handle when the search finds none or more.
CK_RV findKey(CK_SESSION_HANDLE h, const char* label, std::vector<CK_OBJECT_HANDLE>& found) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))}};
  found.clear();
  CK_RV rv = C_FindObjectsInit(h, tmpl, 2);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE batch[4];
  CK_ULONG n = 0;
  do {
    rv = C_FindObjects(h, batch, 4, &n);
    if (rv != CKR_OK) return rv;
    found.insert(found.end(), batch, batch + n);
  } while (n > 0);
  return C_FindObjectsFinal(h);
}

CK_RV keyAttributes(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_KEY_TYPE& type, CK_BBOOL& sign, Bytes& id) {
  id.assign(64, 0);
  CK_ATTRIBUTE tmpl[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_SIGN, &sign, sizeof sign}, {CKA_ID, id.data(), 64}};
  CK_RV rv = C_GetAttributeValue(h, key, tmpl, 3);
  id.resize(rv == CKR_OK ? tmpl[2].ulValueLen : 0);
  return rv;
}

Bytes sha256(const Bytes& data) { return cardtest::sha256(data); }

// What a caller hands to C_Sign: the message itself for a hash-and-sign mechanism, its SHA-256
// hash for plain ECDSA.
Bytes signInput(const CardUnderTest& c, const Bytes& message) {
  return c.mechanism == CKM_ECDSA ? sha256(message) : message;
}

struct Signature {
  Bytes message;
  Bytes value;
};

// Everything a caller saw, read by the test once the caller has ended.
struct Outcome {
  std::map<CK_RV, int> answers[static_cast<int>(Call::Count)];
  std::vector<std::string> wrong;  // answers that are not right for the call
  std::vector<Signature> signatures;
};

// The run's shared state.
struct RunState {
  std::atomic<bool> finalizing{false};  // set just before C_Finalize is called
  std::atomic<bool> stopCards{false};
  std::atomic<int> cardCycles{0};
  std::atomic<int> events{0};
};

class Client {
 public:
  Client(const CardUnderTest& card, const Reference& reference, RunState& run, int number)
      : card_(card), reference_(reference), run_(run), number_(number) {}

  // Until the module is finalised: open and log in when there is no session, then token
  // information, a search, attributes and a signature.
  void operator()() {
    while (step()) std::this_thread::yield();
  }
  int signaturesMade() const { return signed_.load(); }
  const CardUnderTest& card() const { return card_; }
  Outcome& outcome() { return outcome_; }

 private:
  // False once the module has gone.
  bool step() {
    if (session_ == 0) {
      CK_SESSION_HANDLE h = 0;
      CK_RV rv = C_OpenSession(card_.slot, CKF_SERIAL_SESSION, this, nullptr, &h);
      if (!answered(Call::OpenSession, rv)) return alive(rv);
      rv = login(h);
      if (!answered(Call::Login, rv)) return alive(rv);
      session_ = h;
    }
    CK_TOKEN_INFO token{};
    CK_RV rv = C_GetTokenInfo(card_.slot, &token);
    if (!answered(Call::GetTokenInfo, rv)) return alive(rv);
    if (!sameToken(token, reference_.token))
      wrong(Call::GetTokenInfo, "token information differs, flags " + hex(token.flags));

    std::vector<CK_OBJECT_HANDLE> found;
    rv = findKey(session_, card_.keyLabel, found);
    if (!answered(Call::FindObjects, rv)) return alive(rv);
    if (found.size() != 1 || found[0] != reference_.key) {
      wrong(Call::FindObjects, std::to_string(found.size()) + " keys found");
      return true;
    }

    CK_KEY_TYPE type = ~0UL;
    CK_BBOOL sign = CK_FALSE;
    Bytes id;
    rv = keyAttributes(session_, found[0], type, sign, id);
    if (!answered(Call::GetAttributeValue, rv)) return alive(rv);
    if (type != card_.keyType || sign != CK_TRUE || id != reference_.keyId)
      wrong(Call::GetAttributeValue, "key type " + hex(type) + ", sign " + std::to_string(sign));

    CK_MECHANISM mechanism{card_.mechanism, nullptr, 0};
    rv = C_SignInit(session_, &mechanism, found[0]);
    if (!answered(Call::SignInit, rv)) return alive(rv);
    std::string text =
        std::string(card_.profile) + " caller " + std::to_string(number_) + " message " + std::to_string(messages_++);
    Signature s{Bytes(text.begin(), text.end()), Bytes(512)};
    Bytes input = signInput(card_, s.message);
    CK_ULONG len = s.value.size();
    rv = C_Sign(session_, input.data(), input.size(), s.value.data(), &len);
    if (!answered(Call::Sign, rv)) return alive(rv);
    s.value.resize(len);
    if (len != card_.signatureLength) wrong(Call::Sign, "signature of " + std::to_string(len) + " bytes");
    outcome_.signatures.push_back(std::move(s));
    ++signed_;
    return true;
  }

  // Counts the answer; true for CKR_OK. Any other answer ends the session: it is opened again.
  bool answered(Call call, CK_RV rv) {
    ++outcome_.answers[static_cast<int>(call)][rv];
    if (rv == CKR_OK) return true;
    session_ = 0;
    bool right = rv == CKR_CRYPTOKI_NOT_INITIALIZED ? run_.finalizing.load()
                                                    : card_.comesAndGoes && answersForAGoneCard(call, rv);
    if (!right) wrong(call, "answered " + hex(rv));
    return false;
  }
  bool alive(CK_RV rv) const { return rv != CKR_CRYPTOKI_NOT_INITIALIZED; }
  void wrong(Call call, const std::string& what) {
    if (outcome_.wrong.size() < 20)
      outcome_.wrong.push_back(std::string(card_.profile) + " caller " + std::to_string(number_) + ": " +
                               kCallNames[static_cast<int>(call)] + " " + what);
  }

  const CardUnderTest& card_;
  const Reference& reference_;
  RunState& run_;
  const int number_;
  CK_SESSION_HANDLE session_ = 0;
  int messages_ = 0;
  std::atomic<int> signed_{0};
  Outcome outcome_;
};

// Ends the process when the run does not end in time: a hang fails instead of blocking the suite.
class Watchdog {
 public:
  explicit Watchdog(std::function<std::string()> state)
      : thread_([this, state] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (done_.wait_for(lock, kWatchdogLimit, [this] { return disarmed_; })) return;
          std::fprintf(stderr, "Stress: no end after %lld s (%s)\n", static_cast<long long>(kWatchdogLimit.count()),
                       state().c_str());
          std::fflush(stderr);
          std::_Exit(EXIT_FAILURE);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool disarmed_ = false;
  std::thread thread_;
};

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    simpcsc::reset();
    for (const CardUnderTest* c : {&kMorvel, &kSignature}) {
      ASSERT_TRUE(simpcsc::addReader(c->reader));
      cards[c->slot] = std::shared_ptr<simcard::Card>(simcard::makeCard(c->profile));
      ASSERT_TRUE(cards[c->slot]);
      ASSERT_TRUE(simpcsc::insertCard(c->reader, cards[c->slot]));
      pinTries[c->slot] = pinStatus(*c);
    }
  }
  void TearDown() override {
    C_Finalize(nullptr);
    simpcsc::reset();
  }

  // The answer of a freshly powered card to a VERIFY without data for the user PIN: 63Cx with the
  // tries left. Sent past the module.
  unsigned pinStatus(const CardUnderTest& c) {
    simpcsc::removeCard(c.reader);
    simpcsc::insertCard(c.reader, cards[c.slot]);
    std::optional<simcard::CardContents> contents = simcard::cardContents(c.profile);
    simcard::Outcome out =
        cards[c.slot]->transmit(Bytes{0x00, 0x20, 0x00, contents ? contents->userPin : uint8_t(0xFF)});
    if (out.response.size() < 2) return 0;
    return static_cast<unsigned>(out.response[out.response.size() - 2] << 8 | out.response.back());
  }

  // The module's answers for the card, with nothing disturbing it.
  void takeReference(const CardUnderTest& c, Reference& r) {
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(c.slot, CKF_SERIAL_SESSION, &r, nullptr, &h), CKR_OK);
    ASSERT_EQ(login(h), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(c.slot, &r.token), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    ASSERT_EQ(findKey(h, c.keyLabel, found), CKR_OK);
    ASSERT_EQ(found.size(), 1u) << c.keyLabel;
    r.key = found[0];
    CK_KEY_TYPE type = 0;
    CK_BBOOL sign = CK_FALSE;
    ASSERT_EQ(keyAttributes(h, r.key, type, sign, r.keyId), CKR_OK);
    ASSERT_EQ(type, c.keyType);
    ASSERT_FALSE(r.keyId.empty());
    ASSERT_EQ(C_Logout(h), CKR_OK);
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
  }

  // The public key the card signs with, from the simulator's own contents.
  static EVP_PKEY* signingKey(const CardUnderTest& c) {
    static std::map<std::string, std::optional<simcard::CardContents>> contents;
    auto& entry = contents[c.profile];
    if (!entry) entry = simcard::cardContents(c.profile);
    for (const simcard::KeyPosition& k : entry->applications.at(0).keys)
      if (k.ref == 0x80) return k.key->pkey();
    return nullptr;
  }

  static bool verifies(const CardUnderTest& c, const Signature& s) {
    EVP_PKEY* key = signingKey(c);
    if (key == nullptr) return false;
    if (c.keyType == CKK_EC) return cardtest::verifyEcdsaRs(key, sha256(s.message), s.value);
    return cardtest::verifyRsaSha256(key, sha256(s.message), s.value);
  }

  std::map<CK_SLOT_ID, std::shared_ptr<simcard::Card>> cards;
  std::map<CK_SLOT_ID, unsigned> pinTries;
};

TEST_F(Stress, CallersOnTwoCardsWhileOneComesAndGoesThenFinalize) {
  const std::size_t contexts = simpcsc::contextCount(), handles = simpcsc::handleCount();
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);  // with the reader monitor
  std::map<CK_SLOT_ID, Reference> references;
  for (const CardUnderTest* c : {&kMorvel, &kSignature})
    ASSERT_NO_FATAL_FAILURE(takeReference(*c, references[c->slot]));

  RunState run;
  std::vector<std::unique_ptr<Client>> clients;
  for (const CardUnderTest* c : {&kMorvel, &kSignature})
    for (int i = 0; i < kClientsPerCard; ++i)
      clients.push_back(std::make_unique<Client>(*c, references[c->slot], run, i));
  std::atomic<const char*> phase{"running"};
  Watchdog watchdog([&] {
    std::ostringstream state;
    state << phase.load() << "; card cycles " << run.cardCycles << ", events " << run.events << ", signatures";
    for (const auto& client : clients) state << ' ' << client->signaturesMade();
    return state.str();
  });

  // The waiter: every event until the module goes.
  std::vector<CK_SLOT_ID> reported;
  CK_RV waitEnded = CKR_OK;
  bool waitEndedEarly = false;
  std::thread waiter([&] {
    CK_SLOT_ID slot = 0;
    while ((waitEnded = C_WaitForSlotEvent(0, &slot, nullptr)) == CKR_OK) {
      reported.push_back(slot);
      ++run.events;
    }
    waitEndedEarly = !run.finalizing;
  });
  // The morvel card goes and comes back, staying in and out for varying times so that it goes
  // at every point of the callers' calls and of the slot's rebuilds.
  std::thread cardMover([&] {
    const std::shared_ptr<simcard::Card>& card = cards[kMorvel.slot];
    for (int n = 0; !run.stopCards; ++n) {
      simpcsc::removeCard(kMorvel.reader);
      std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * (n % 5)));
      simpcsc::insertCard(kMorvel.reader, card);
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + 3100 * (n % 7)));
      ++run.cardCycles;
    }
  });
  std::vector<std::thread> callers;
  for (auto& client : clients) callers.emplace_back(std::ref(*client));

  const Clock::time_point start = Clock::now();
  auto done = [&] {
    if (Clock::now() - start < kLeastRun || run.cardCycles < kCardCycles || run.events == 0) return false;
    for (const auto& client : clients)
      if (client->signaturesMade() < kSignaturesEach) return false;
    return true;
  };
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  phase = "finalizing";
  run.finalizing = true;
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  phase = "joining the callers";
  for (std::thread& t : callers) t.join();
  waiter.join();
  run.stopCards = true;
  cardMover.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

  // Every answer right for its call, and every signature verifies with the card's key.
  std::map<std::string, std::map<CK_RV, int>> answers;  // by card and call
  std::map<std::string, std::size_t> signatures;        // by card
  std::size_t bad = 0;
  for (const auto& client : clients) {
    const CardUnderTest& c = client->card();
    for (const std::string& w : client->outcome().wrong) ADD_FAILURE() << w;
    for (int call = 0; call < static_cast<int>(Call::Count); ++call)
      for (const auto& [rv, n] : client->outcome().answers[call])
        answers[std::string(c.profile) + ' ' + kCallNames[call]][rv] += n;
    for (const Signature& s : client->outcome().signatures) {
      ++signatures[c.profile];
      if (!verifies(c, s)) ++bad;
    }
  }
  EXPECT_EQ(bad, 0u) << "signatures that do not verify";
  // The waiter heard only of the card that moved, and of the module's end.
  EXPECT_FALSE(waitEndedEarly);
  EXPECT_EQ(waitEnded, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_FALSE(reported.empty());
  for (CK_SLOT_ID slot : reported) EXPECT_EQ(slot, kMorvel.slot);
  // The module let go of everything it took from PC/SC, and no PIN try was spent.
  EXPECT_EQ(simpcsc::contextCount(), contexts);
  EXPECT_EQ(simpcsc::handleCount(), handles);
  for (const CardUnderTest* c : {&kMorvel, &kSignature}) EXPECT_EQ(pinStatus(*c), pinTries[c->slot]) << c->profile;

  std::ostringstream summary;
  summary << took.count() << " ms, " << run.cardCycles << " card cycles, " << reported.size() << " events, "
          << signatures["morvel"] << " RSA and " << signatures["signature"] << " ECDSA signatures\n";
  for (const auto& [call, byRv] : answers) {
    summary << "  " << call << ':';
    for (const auto& [rv, n] : byRv) summary << ' ' << hex(rv) << '=' << n;
    summary << '\n';
  }
  std::printf("%s", summary.str().c_str());
}

}  // namespace
