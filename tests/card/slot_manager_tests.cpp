// The slot manager over the in-process PC/SC stand-in: slot IDs, presence refresh,
// and PC/SC resources released by C_Finalize.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

#include "common/case_name.h"
#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/readConfig.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/features.h"
#include "simcard/pcsc/simpcsc.h"

namespace {

std::vector<CK_SLOT_ID> slotList(bool tokenPresent) {
  CK_ULONG count = 0;
  EXPECT_EQ(C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count), CKR_OK);
  std::vector<CK_SLOT_ID> slots(count);
  EXPECT_EQ(C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count), CKR_OK);
  slots.resize(count);
  return slots;
}

class SlotManager : public ::testing::Test {
 protected:
  void SetUp() override {
    simpcsc::reset();
    for (const char* reader : {"Reader A", "Reader B", "Reader C"}) simpcsc::addReader(reader);
    simpcsc::insertCard("Reader B", std::shared_ptr<simcard::Card>(simcard::makeCard("morvel")));
  }
  void TearDown() override {
    C_Finalize(nullptr);
    if (getenv("VELA_PRIVATE_ETC") != nullptr) unlink(readConfig::kConfigPath);
    simpcsc::reset();
  }
};

TEST_F(SlotManager, ListedReadersAndReservations) {
  if (getenv("VELA_PRIVATE_ETC") != nullptr) {
    // C is reserved as 5, a second reservation of 5 and one of 4096 give no slot, a
    // reserved reader that is not there still gets its slot.
    std::ofstream(readConfig::kConfigPath) << "Reader C=5\nReader A=5\nReader B=4096\nGone Reader=9\n";
  }
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  if (getenv("VELA_PRIVATE_ETC") != nullptr) {
    EXPECT_EQ(slotList(false), (std::vector<CK_SLOT_ID>{5, 9, 0x1000, 0x1001}));
  } else {
    EXPECT_EQ(slotList(false), (std::vector<CK_SLOT_ID>{0x1000, 0x1001, 0x1002}));
  }
  ASSERT_EQ(slotList(true).size(), 1u);
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(slotList(true)[0], &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 8), "Reader B");
}

TEST_F(SlotManager, PresenceFollowsTheReaderOnTheNextCall) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slotList(true).size(), 1u);
  auto card = simpcsc::card("Reader B");
  simpcsc::removeCard("Reader B");
  EXPECT_TRUE(slotList(true).empty());
  simpcsc::insertCard("Reader A", std::shared_ptr<simcard::Card>(simcard::makeCard("morvel")));
  simpcsc::insertCard("Reader B", card);
  EXPECT_EQ(slotList(true), (std::vector<CK_SLOT_ID>{0x1000, 0x1001}));
}

TEST_F(SlotManager, FinalizeReleasesEveryContextAndHandle) {
  std::size_t contexts = simpcsc::contextCount(), handles = simpcsc::handleCount();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    slotList(true);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(simpcsc::contextCount(), contexts);
    EXPECT_EQ(simpcsc::handleCount(), handles);
  }
}

TEST_F(SlotManager, MonitorRecordsCardEvents) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the monitor is waiting
  simpcsc::insertCard("Reader A", std::shared_ptr<simcard::Card>(simcard::makeCard("morvel")));
  // A blocking wait returns the event as soon as the monitor records it.
  ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0x1000u);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);  // taken once
  EXPECT_EQ(slotList(true), (std::vector<CK_SLOT_ID>{0x1000, 0x1001}));

  simpcsc::removeCard("Reader B");
  ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0x1001u);
}

TEST_F(SlotManager, EverySlotThatChangedIsReportedOnce) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  simpcsc::removeCard("Reader B");
  simpcsc::insertCard("Reader A", std::shared_ptr<simcard::Card>(simcard::makeCard("morvel")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both seen before anyone asks
  std::vector<CK_SLOT_ID> reported;
  CK_SLOT_ID slot = 0;
  while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) reported.push_back(slot);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<CK_SLOT_ID>{0x1000, 0x1001}));
}

// Cards come and go, callers call and one waits, while C_Finalize runs: every call ends, the
// waiter learns that the module is gone, and (in the thread-sanitizer build) nothing races.
TEST_F(SlotManager, FinalizeWhileCardsComeAndGo) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    auto card = simpcsc::card("Reader B");
    while (!stop) {
      simpcsc::removeCard("Reader B");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      simpcsc::insertCard("Reader B", card);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread caller([&] {
    while (!stop) {
      CK_ULONG count = 0;
      CK_RV rv = C_GetSlotList(CK_TRUE, nullptr, &count);
      EXPECT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) << rv;
    }
  });
  std::atomic<CK_RV> waited{0xFFFFFFFF};
  std::thread waiter([&] {
    CK_SLOT_ID slot = 0;
    CK_RV rv;
    while ((rv = C_WaitForSlotEvent(0, &slot, nullptr)) == CKR_OK) {
    }
    waited = rv;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  waiter.join();
  stop = true;
  toggler.join();
  caller.join();
  EXPECT_EQ(waited.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The card layer reads no configuration: the slot hands it the settings, here the access
// number that PACE sends when the slot's card object is made.
TEST_F(SlotManager, CardObjectsTakeTheConfiguredSettings) {
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  std::ofstream(readConfig::kConfigPath) << "PaceCAN=654321\n";
  auto reader = std::make_shared<simpcsc::PaceReader>("654321");
  simpcsc::setFeatures("Reader B", reader);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slotList(true).size(), 1u);
  ASSERT_FALSE(reader->attempts().empty());
  EXPECT_EQ(reader->attempts()[0].pin, "654321");
  EXPECT_TRUE(reader->attempts()[0].established);
}

// The application's own mutexes; they count the lock calls of threads other than the test's,
// so a test sees the reader monitor come to the global lock.
struct WatchedMutexes {
  static std::atomic<int> othersLocking;
  static std::thread::id testThread;

  static CK_RV create(void** m) {
    *m = new std::mutex;
    return CKR_OK;
  }
  static CK_RV destroy(void* m) {
    delete static_cast<std::mutex*>(m);
    return CKR_OK;
  }
  static CK_RV lock(void* m) {
    if (std::this_thread::get_id() != testThread) ++othersLocking;
    static_cast<std::mutex*>(m)->lock();
    return CKR_OK;
  }
  static CK_RV unlock(void* m) {
    static_cast<std::mutex*>(m)->unlock();
    return CKR_OK;
  }
  static CK_C_INITIALIZE_ARGS args() {
    testThread = std::this_thread::get_id();
    othersLocking = 0;
    CK_C_INITIALIZE_ARGS a{};
    a.CreateMutex = create;
    a.DestroyMutex = destroy;
    a.LockMutex = lock;
    a.UnlockMutex = unlock;
    return a;
  }
};
std::atomic<int> WatchedMutexes::othersLocking{0};
std::thread::id WatchedMutexes::testThread;

// Polls for `done`; a guard against a hang, not a measure of speed.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// The slots reported until `expected` were all seen (or the guard ran out).
std::set<CK_SLOT_ID> reportedSlots(const std::set<CK_SLOT_ID>& expected) {
  std::set<CK_SLOT_ID> reported;
  eventually([&] {
    CK_SLOT_ID slot = 0;
    while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) reported.insert(slot);
    return std::includes(reported.begin(), reported.end(), expected.begin(), expected.end());
  });
  return reported;
}

// The monitor is held at the global lock by another reader's event while a card goes into
// reader A and out again: the next pass still finds that reader A changed.
TEST_F(SlotManager, ACardInAndOutWhileTheMonitorWaitsIsNotMissed) {
  CK_C_INITIALIZE_ARGS args = WatchedMutexes::args();
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the monitor is waiting
  {
    CallbackLock hold(objectManagerMutex.load());
    ASSERT_TRUE(hold.locked());
    const int before = WatchedMutexes::othersLocking;
    simpcsc::removeCard("Reader B");
    ASSERT_TRUE(eventually([&] { return WatchedMutexes::othersLocking > before; }))
        << "the monitor did not come to the lock";
    ASSERT_TRUE(simpcsc::insertCard("Reader A", std::shared_ptr<simcard::Card>(simcard::makeCard("morvel"))));
    ASSERT_TRUE(simpcsc::removeCard("Reader A"));
  }
  EXPECT_EQ(reportedSlots({0x1000, 0x1001}), (std::set<CK_SLOT_ID>{0x1000, 0x1001}));
  EXPECT_TRUE(slotList(true).empty());
}

// ---- without threads: the caller of C_WaitForSlotEvent watches the readers itself ----

CK_RV initializeWithoutThreads(CK_C_INITIALIZE_ARGS args = CK_C_INITIALIZE_ARGS{}) {
  args.flags |= CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  return C_Initialize(&args);
}

void insertMorvel(const char* reader) {
  ASSERT_TRUE(simpcsc::insertCard(reader, std::shared_ptr<simcard::Card>(simcard::makeCard("morvel"))));
}

struct WaitAnswer {
  CK_RV rv;
  CK_SLOT_ID slot;
};

// A blocking C_WaitForSlotEvent on a thread of its own.
class BlockedWait {
 public:
  BlockedWait()
      : answer_(std::async(std::launch::async, [] {
          WaitAnswer a{0xFFFFFFFF, 0};
          a.rv = C_WaitForSlotEvent(0, &a.slot, nullptr);
          return a;
        })) {}
  ~BlockedWait() {
    if (answer_.valid()) answer();
  }
  BlockedWait(const BlockedWait&) = delete;
  BlockedWait& operator=(const BlockedWait&) = delete;
  bool answered() const { return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // A wait still blocked after the guard (a hang, not a measure of speed) is ended by
  // C_Finalize, so that the test fails instead of hanging.
  WaitAnswer answer() {
    if (answer_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) C_Finalize(nullptr);
    return answer_.get();
  }

 private:
  std::future<WaitAnswer> answer_;
};

// The monitor has no thread and nobody waits: a poll looks at the readers once. The card that
// was in reader B at C_Initialize is no event; the one put into reader A afterwards is.
TEST_F(SlotManager, WithoutThreadsNoThreadRunsAndAPollLooksAtTheReaders) {
  ASSERT_EQ(initializeWithoutThreads(WatchedMutexes::args()), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  insertMorvel("Reader A");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a monitor, were there one
  EXPECT_EQ(WatchedMutexes::othersLocking, 0) << "a thread of the module came to the lock";
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0x1000u);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(slotList(true), (std::vector<CK_SLOT_ID>{0x1000, 0x1001}));
  EXPECT_EQ(WatchedMutexes::othersLocking, 0);
}

enum class CardMove { IntoReaderA, OutOfReaderB };

struct CallerWatchCase {
  const char* what;
  CardMove move;
  bool seenFirst;  // C_GetSlotList saw the change (and rebuilt the slot) before the wait began
  CK_SLOT_ID slot;
  std::vector<CK_SLOT_ID> presentAfter;
};

void PrintTo(const CallerWatchCase& c, std::ostream* os) { *os << c.what; }

class SlotManagerWithoutThreads : public SlotManager, public ::testing::WithParamInterface<CallerWatchCase> {
 protected:
  static void move(CardMove m) {
    if (m == CardMove::IntoReaderA)
      insertMorvel("Reader A");
    else
      ASSERT_TRUE(simpcsc::removeCard("Reader B"));
  }
};

TEST_P(SlotManagerWithoutThreads, ABlockingWaitReportsTheSlotOnce) {
  const CallerWatchCase& c = GetParam();
  ASSERT_EQ(initializeWithoutThreads(), CKR_OK);
  std::optional<BlockedWait> wait;
  if (c.seenFirst) {
    move(c.move);
    ASSERT_EQ(slotList(true), c.presentAfter);
    wait.emplace();
  } else {
    wait.emplace();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the wait is watching
    move(c.move);
  }
  WaitAnswer answer = wait->answer();
  EXPECT_EQ(answer.rv, CKR_OK);
  EXPECT_EQ(answer.slot, c.slot);
  EXPECT_EQ(slotList(true), c.presentAfter);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

INSTANTIATE_TEST_SUITE_P(
    , SlotManagerWithoutThreads,
    ::testing::Values(
        CallerWatchCase{"a card put in while the wait blocks", CardMove::IntoReaderA, false, 0x1000, {0x1000, 0x1001}},
        CallerWatchCase{"a card taken out while the wait blocks", CardMove::OutOfReaderB, false, 0x1001, {}},
        CallerWatchCase{
            "a card put in that C_GetSlotList saw first", CardMove::IntoReaderA, true, 0x1000, {0x1000, 0x1001}},
        CallerWatchCase{"a card taken out that C_GetSlotList saw first", CardMove::OutOfReaderB, true, 0x1001, {}}),
    casename::FromWhat());

// The wait reports the slot that a call rebuilt before it and leaves it as it is: the session
// opened on the new card meanwhile stays open.
TEST_F(SlotManager, WithoutThreadsAnEventAnotherCallSawKeepsTheNewCardsSessions) {
  ASSERT_EQ(initializeWithoutThreads(), CKR_OK);
  insertMorvel("Reader A");
  ASSERT_EQ(slotList(true), (std::vector<CK_SLOT_ID>{0x1000, 0x1001}));
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSession(0x1000, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0x1000u);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
}

// Two callers wait at once, one after the other gets an event, a change between two waits is
// not lost, and C_Finalize ends the waits still blocked (in the thread-sanitizer build: without
// a race).
TEST_F(SlotManager, WithoutThreadsTwoWaitersEachGetAnEventAndFinalizeEndsTheWaits) {
  ASSERT_EQ(initializeWithoutThreads(), CKR_OK);
  std::set<CK_SLOT_ID> reported;
  {
    BlockedWait one, two;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    insertMorvel("Reader A");
    EXPECT_TRUE(eventually([&] { return one.answered() || two.answered(); }));
    EXPECT_TRUE(simpcsc::removeCard("Reader B"));
    for (BlockedWait* w : {&one, &two}) {
      WaitAnswer a = w->answer();
      EXPECT_EQ(a.rv, CKR_OK);
      reported.insert(a.slot);
    }
  }
  EXPECT_EQ(reported, (std::set<CK_SLOT_ID>{0x1000, 0x1001}));

  ASSERT_TRUE(simpcsc::removeCard("Reader A"));  // while nobody waits
  BlockedWait next;
  WaitAnswer a = next.answer();
  EXPECT_EQ(a.rv, CKR_OK);
  EXPECT_EQ(a.slot, 0x1000u);

  BlockedWait three, four;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are waiting
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(three.answer().rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(four.answer().rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

// With Threading=false nobody watches the readers for C_WaitForSlotEvent, whether or not the
// application lets the module make threads: a poll finds nothing, a blocking wait ends only
// with C_Finalize.
struct ThreadingOffCase {
  const char* what;
  CK_FLAGS flags;
};

void PrintTo(const ThreadingOffCase& c, std::ostream* os) { *os << c.what; }

class SlotManagerThreadingOff : public SlotManager, public ::testing::WithParamInterface<ThreadingOffCase> {};

TEST_P(SlotManagerThreadingOff, WaitsSeeNoEvent) {
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  std::ofstream(readConfig::kConfigPath) << "Threading=false\n";
  CK_C_INITIALIZE_ARGS args{};
  args.flags = GetParam().flags;
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  BlockedWait wait;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  insertMorvel("Reader A");
  EXPECT_EQ(slotList(true), (std::vector<CK_SLOT_ID>{0x1000, 0x1001}));
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(wait.answered());
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(wait.answer().rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(, SlotManagerThreadingOff,
                         ::testing::Values(ThreadingOffCase{"threads allowed", 0},
                                           ThreadingOffCase{"threads forbidden", CKF_LIBRARY_CANT_CREATE_OS_THREADS}),
                         casename::FromWhat());

// A reserved reader that was not there at C_Initialize comes with a card: its slot is rebuilt
// and reported.
TEST_F(SlotManager, AReservedReaderThatComesLaterIsNoticed) {
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  std::ofstream(readConfig::kConfigPath) << "Late Reader=7\n";
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slotList(false), (std::vector<CK_SLOT_ID>{7, 0x1000, 0x1001, 0x1002}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the monitor is waiting
  ASSERT_TRUE(simpcsc::addReader("Late Reader"));
  ASSERT_TRUE(simpcsc::insertCard("Late Reader", std::shared_ptr<simcard::Card>(simcard::makeCard("morvel"))));
  EXPECT_EQ(reportedSlots({7}).count(7), 1u);
  EXPECT_EQ(slotList(true), (std::vector<CK_SLOT_ID>{7, 0x1001}));
}

}  // namespace
