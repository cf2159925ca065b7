// The built modules, loaded as an application loads them: function list,
// initialisation and finalisation, locking callbacks, fixed answers, log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "module/module_loader.h"
#include "pkcs11_vl3x/cardInfo.h"

namespace {

// One built module under test: where it lies, the exact 32-byte library description C_GetInfo must
// report, padded with spaces, and whether it writes the log the configuration names.
struct Flavour {
  const char* name;
  const char* path;
  const char* description;
  bool logs;
};

void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

// Every ModuleTest runs once for each entry here, the Morvel flavour first.
const Flavour kFlavours[] = {
    {"morvel", MORVEL_MODULE, "VELA 3.0 PKCS#11 Morvel 1.8.0.0 ", true},
    {"dova", DOVA_MODULE, "VELA 3.0 PKCS#11 Dova 1.8.0.0   ", false},
};

// Written or removed only when VELA_PRIVATE_ETC says the run has an /etc of its own, so a shared
// system file is left alone.
constexpr const char* kConfigPath = "/etc/pkcs11_vela3.conf";

bool havePrivateEtc() { return getenv("VELA_PRIVATE_ETC") != nullptr; }

// Counts the process's threads as the entries of /proc/self/task, skipping the dot entries; gives
// 0 when the directory cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A joined thread may stay listed for a moment after pthread_join returns.
int settledThreadCount(int expected) {
  int n = threadCount();
  // At most 200 polls 5 ms apart, about one second; the last count is returned even if it never
  // reached the expected one.
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = threadCount();
  }
  return n;
}

// Each test loads the module afresh, and TearDown calls C_Finalize whatever the test left,
// ignoring the answer since the module may not be initialised.
class ModuleTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    // Removing the file before loading means a test sees a configuration only if it writes one
    // itself.
    if (havePrivateEtc()) unlink(kConfigPath);
    module_ = std::make_unique<LoadedModule>(GetParam().path);
    ASSERT_TRUE(module_->ok()) << module_->error();
  }
  void TearDown() override {
    if (module_ && module_->ok()) (*module_)->C_Finalize(nullptr);
    if (havePrivateEtc()) unlink(kConfigPath);
  }
  CK_FUNCTION_LIST* f() const { return module_->functions(); }
  // Looks up an exported function that is not in the function list, such as C_GetCardInfo, and
  // casts it to the given pointer type; null when the symbol is absent.
  template <typename Fn>
  Fn vendor(const char* name) const {
    return reinterpret_cast<Fn>(module_->symbol(name));
  }
  std::unique_ptr<LoadedModule> module_;
};

TEST_P(ModuleTest, FunctionListHasVersion220AndEveryEntry) {
  EXPECT_EQ(f()->version.major, 2);
  EXPECT_EQ(f()->version.minor, 20);
  // 68 function pointers follow the version, in the v2.20 order.
  auto* entries = reinterpret_cast<void* const*>(&f()->C_Initialize);
  for (int i = 0; i < 68; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  EXPECT_EQ(reinterpret_cast<void*>(f()->C_Initialize), module_->symbol("C_Initialize"));
  EXPECT_EQ(reinterpret_cast<void*>(f()->C_DigestKey), module_->symbol("C_DigestKey"));
  EXPECT_EQ(reinterpret_cast<void*>(f()->C_GetFunctionStatus), module_->symbol("C_GetFunctionStatus"));
  EXPECT_EQ(reinterpret_cast<void*>(f()->C_WaitForSlotEvent), module_->symbol("C_WaitForSlotEvent"));
  auto getList = vendor<CK_C_GetFunctionList>("C_GetFunctionList");
  // A null output pointer is refused rather than written through.
  EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_P(ModuleTest, GetInfoReportsTheLibrary) {
  CK_INFO info;
  EXPECT_EQ(f()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f()->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f()->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 20);
  // Both fields are fixed 32-byte arrays padded with spaces and not NUL-terminated, so exactly 32
  // bytes are compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Brannicke Card Works Limited    ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32), GetParam().description);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 2);
  EXPECT_EQ(info.libraryVersion.minor, 2);
}

TEST_P(ModuleTest, InitializeAndFinalizeMatrix) {
  CK_INFO info;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));  // no pause

  // A non-null pReserved makes the arguments invalid whatever the other fields hold.
  CK_C_INITIALIZE_ARGS reserved{};
  reserved.pReserved = &info;
  EXPECT_EQ(f()->C_Initialize(&reserved), CKR_ARGUMENTS_BAD);
  // Two of the four mutex callbacks given: they must come all together or not at all, so this is
  // refused.
  CK_C_INITIALIZE_ARGS partial{};
  partial.CreateMutex = [](void**) -> CK_RV { return CKR_OK; };
  partial.LockMutex = [](void*) -> CK_RV { return CKR_OK; };
  EXPECT_EQ(f()->C_Initialize(&partial), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);  // nothing was created

  // OS locking without callbacks is accepted.
  CK_C_INITIALIZE_ARGS osLocking{};
  osLocking.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f()->C_Initialize(&osLocking), CKR_OK);
  EXPECT_EQ(f()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);

  // A non-null argument is refused before anything stops: the module keeps working.
  EXPECT_EQ(f()->C_Finalize(&info), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f()->C_GetInfo(&info), CKR_OK);
  CK_ULONG count = 99;
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);

  // After finalising, the locked entry points are refused again and a second C_Finalize is too,
  // while a new C_Initialize starts the module once more.
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f()->C_GetInfo(&info), CKR_OK);
}

TEST_P(ModuleTest, RepeatedInitializeAndFinalizeLeaveNoThread) {
  // Waits for the count to settle at one if it will, then takes what it reads as the baseline;
  // each round must return to it, so any thread C_Initialize starts has to be gone after
  // C_Finalize.
  int before = settledThreadCount(1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(settledThreadCount(before), before) << "round " << i;
  }
}

// Application locking: counters prove which callbacks the module calls.
struct AppMutexes {
  // Static because the callbacks are plain function pointers with no context argument; reset()
  // must run before each test that reads them.
  static std::atomic<int> created, destroyed, locked, unlocked;
  static std::atomic<bool> failLocks;
  static void reset() {
    created = destroyed = locked = unlocked = 0;
    failLocks = false;
  }
  static CK_RV create(void** m) {
    *m = new std::mutex;
    ++created;
    return CKR_OK;
  }
  static CK_RV destroy(void* m) {
    delete static_cast<std::mutex*>(m);
    ++destroyed;
    return CKR_OK;
  }
  static CK_RV lock(void* m) {
    // While failLocks is set the lock fails without touching the mutex or the counter, so any
    // unlock the module then made would show as an extra unlock.
    if (failLocks) return CKR_MUTEX_BAD;
    static_cast<std::mutex*>(m)->lock();
    ++locked;
    return CKR_OK;
  }
  static CK_RV unlock(void* m) {
    static_cast<std::mutex*>(m)->unlock();
    ++unlocked;
    return CKR_OK;
  }
  static CK_C_INITIALIZE_ARGS args(CK_FLAGS flags) {
    CK_C_INITIALIZE_ARGS a{};
    a.CreateMutex = create;
    a.DestroyMutex = destroy;
    a.LockMutex = lock;
    a.UnlockMutex = unlock;
    a.flags = flags;
    return a;
  }
};
std::atomic<int> AppMutexes::created, AppMutexes::destroyed, AppMutexes::locked, AppMutexes::unlocked;
std::atomic<bool> AppMutexes::failLocks;

TEST_P(ModuleTest, ApplicationMutexCallbacksAreUsed) {
  AppMutexes::reset();
  CK_C_INITIALIZE_ARGS args = AppMutexes::args(0);
  ASSERT_EQ(f()->C_Initialize(&args), CKR_OK);
  // The module is expected to make three mutexes at C_Initialize and destroy the same three at
  // C_Finalize.
  EXPECT_EQ(AppMutexes::created, 3);
  CK_ULONG count = 0;
  int lockedBefore = AppMutexes::locked;
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_GT(AppMutexes::locked, lockedBefore);
  // Every lock the call took was released before it returned.
  EXPECT_EQ(AppMutexes::locked, AppMutexes::unlocked);

  // A failed lock is returned as it is, and nothing is unlocked that was not locked.
  AppMutexes::failLocks = true;
  int unlockedBefore = AppMutexes::unlocked;
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_MUTEX_BAD);
  // The lock failure comes back here too, not an answer about slot 1.
  EXPECT_EQ(f()->C_CloseAllSessions(1), CKR_MUTEX_BAD);
  EXPECT_EQ(AppMutexes::unlocked, unlockedBefore);
  AppMutexes::failLocks = false;

  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(AppMutexes::destroyed, 3);
  EXPECT_EQ(AppMutexes::locked, AppMutexes::unlocked);
}

// A single-threaded application may lock nothing and hand out null handles.
struct NullHandleMutexes {
  // Counts only calls whose handle is null; create hands out null, so each call should count.
  static std::atomic<int> destroyedNull, lockedNull, unlockedNull;
  static CK_RV create(void** m) {
    *m = nullptr;
    return CKR_OK;
  }
  static CK_RV destroy(void* m) {
    destroyedNull += m == nullptr;
    return CKR_OK;
  }
  static CK_RV lock(void* m) {
    lockedNull += m == nullptr;
    return CKR_OK;
  }
  static CK_RV unlock(void* m) {
    unlockedNull += m == nullptr;
    return CKR_OK;
  }
};
std::atomic<int> NullHandleMutexes::destroyedNull, NullHandleMutexes::lockedNull, NullHandleMutexes::unlockedNull;

TEST_P(ModuleTest, ANullMutexHandleIsTheApplicationsBusiness) {
  NullHandleMutexes::destroyedNull = NullHandleMutexes::lockedNull = NullHandleMutexes::unlockedNull = 0;
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = NullHandleMutexes::create;
  args.DestroyMutex = NullHandleMutexes::destroy;
  args.LockMutex = NullHandleMutexes::lock;
  args.UnlockMutex = NullHandleMutexes::unlock;
  // Callbacks with CKF_LIBRARY_CANT_CREATE_OS_THREADS: the module must still initialise and keep
  // using the null handles it was given, not treat them as a failure.
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  ASSERT_EQ(f()->C_Initialize(&args), CKR_OK);
  CK_ULONG count = 0;
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_GT(NullHandleMutexes::lockedNull, 0);
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  // Three null handles were made, so three are destroyed, and every lock was paired with an
  // unlock.
  EXPECT_EQ(NullHandleMutexes::destroyedNull, 3);
  EXPECT_EQ(NullHandleMutexes::lockedNull, NullHandleMutexes::unlockedNull);
  CK_INFO info;
  EXPECT_EQ(f()->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_P(ModuleTest, OsLockingFlagKeepsTheModulesOwnMutexes) {
  AppMutexes::reset();
  CK_C_INITIALIZE_ARGS args = AppMutexes::args(CKF_OS_LOCKING_OK);
  ASSERT_EQ(f()->C_Initialize(&args), CKR_OK);
  CK_ULONG count = 0;
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  // With CKF_OS_LOCKING_OK and callbacks both given, the module locks with its own mutexes and
  // calls none of the application's callbacks.
  EXPECT_EQ(AppMutexes::created + AppMutexes::destroyed + AppMutexes::locked + AppMutexes::unlocked, 0);
}

TEST_P(ModuleTest, FixedAnswersInEveryState) {
  // A session handle no session has; these functions give their fixed code without looking at it
  // or at whether the module is initialised.
  CK_SESSION_HANDLE h = 0x10010001;
  auto check = [&](const char* state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(f()->C_InitToken(1, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_GetOperationState(h, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_SetOperationState(h, nullptr, 0, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_DigestKey(h, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_DigestEncryptUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_DecryptDigestUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_SignEncryptUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_DecryptVerifyUpdate(h, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_GenerateKey(h, nullptr, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_WrapKey(h, nullptr, 0, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f()->C_UnwrapKey(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    // These two answer CKR_FUNCTION_NOT_PARALLEL, the code for functions of the parallel model,
    // rather than CKR_FUNCTION_NOT_SUPPORTED.
    EXPECT_EQ(f()->C_GetFunctionStatus(h), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(f()->C_CancelFunction(h), CKR_FUNCTION_NOT_PARALLEL);
  };
  check("before C_Initialize");
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  check("initialised");
  ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  check("finalised");
}

// Unlike the fixed answers, each of these is refused with CKR_CRYPTOKI_NOT_INITIALIZED before
// initialisation, even C_Login given a null PIN.
TEST_P(ModuleTest, LockedCallsNeedInitialisation) {
  CK_ULONG count = 0;
  CK_SLOT_INFO slotInfo;
  CK_SESSION_HANDLE h = 0;
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_GetSlotInfo(1, &slotInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_Login(1, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // C_GetCardInfo is exported by name outside the function list.
  auto getCardInfo = vendor<CK_RV (*)(CK_SESSION_HANDLE, CK_CARD_INFO*)>("C_GetCardInfo");
  CK_CARD_INFO cardInfo;
  EXPECT_EQ(getCardInfo(1, &cardInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_P(ModuleTest, ArgumentChecksAndEmptySlotManager) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  // Set to 5 so the expected 0 shows the module wrote the count for a machine with no token
  // present.
  CK_ULONG count = 5;
  EXPECT_EQ(f()->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  // A null info pointer answers CKR_ATTRIBUTE_VALUE_INVALID in these calls, not CKR_ARGUMENTS_BAD.
  EXPECT_EQ(f()->C_GetSlotInfo(1, nullptr), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(f()->C_GetTokenInfo(1, nullptr), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_SESSION_HANDLE h = 0;
  // The null handle pointer is refused before the unknown slot 4096 is looked at.
  EXPECT_EQ(f()->C_OpenSession(4096, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  auto getCardInfo = vendor<CK_RV (*)(CK_SESSION_HANDLE, CK_CARD_INFO*)>("C_GetCardInfo");
  EXPECT_EQ(getCardInfo(1, nullptr), CKR_ATTRIBUTE_VALUE_INVALID);

  // Without slots each lookup fails with its own code.
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  EXPECT_EQ(f()->C_GetSlotInfo(4096, &slotInfo), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(f()->C_GetTokenInfo(4096, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(f()->C_GetMechanismList(4096, nullptr, &count), CKR_FUNCTION_FAILED);
  EXPECT_EQ(f()->C_OpenSession(4096, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_FUNCTION_FAILED);
  EXPECT_EQ(f()->C_CloseAllSessions(4096), CKR_SLOT_ID_INVALID);
  // A session handle for which no session is open.
  EXPECT_EQ(f()->C_Login(0x10000001, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  EXPECT_EQ(f()->C_DigestInit(0x10000001, &mechanism), CKR_SESSION_HANDLE_INVALID);
  // With CKF_DONT_BLOCK and no slot event pending, the call returns at once.
  EXPECT_EQ(f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // The card information record stays as the caller left it.
  CK_CARD_INFO cardInfo, untouched;
  // Both records get the same filler byte so memcmp shows whether the failed call wrote anything.
  std::memset(&cardInfo, 0xA5, sizeof cardInfo);
  std::memset(&untouched, 0xA5, sizeof untouched);
  EXPECT_EQ(getCardInfo(0x10000001, &cardInfo), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(std::memcmp(&cardInfo, &untouched, sizeof cardInfo), 0);
}

TEST_P(ModuleTest, BlockingWaitEndsWithFinalize) {
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  // Starts at 0xFFFFFFFF, a code the call is not expected to return, so any change shows the wait
  // has ended.
  std::atomic<CK_RV> waited{0xFFFFFFFF};
  std::thread waiter([&] {
    CK_SLOT_ID slot = 0;
    waited = f()->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  // 50 ms gives the waiter time to block; the check only shows it has not returned yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waited.load(), 0xFFFFFFFFu);  // still waiting
  // Finalising must wake the blocked waiter, or join would hang.
  EXPECT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waited.load(), CKR_CRYPTOKI_NOT_INITIALIZED);  // the module it waited on is gone
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_P(ModuleTest, LogOnlyInTheMorvelFlavour) {
  if (!havePrivateEtc()) GTEST_SKIP() << "needs a private /etc";
  // The flavour name and the pid keep the log files of different flavours and runs apart.
  std::string log = "/tmp/vela-module-" + std::string(GetParam().name) + "-" + std::to_string(getpid()) + ".log";
  unlink(log.c_str());
  // Written after the module was loaded but before C_Initialize, so the module must read its
  // configuration at initialisation.
  std::ofstream(kConfigPath) << "Log=" << log << "\n";
  ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
  // One refused call, so the log must hold an error line beside the entry and exit lines.
  EXPECT_EQ(f()->C_InitToken(1, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);
  std::string text = readFile(log);
  unlink(log.c_str());
  if (!GetParam().logs) {
    // A log that was never created reads as empty, so this also passes when the Dova flavour makes
    // no file.
    EXPECT_EQ(text, "");
    return;
  }
  for (const char* line : {"Entering C_Initialize()", "Leaving C_Initialize(): 0x00000000\n",
                           "Error Leaving C_InitToken(): CKR_FUNCTION_NOT_SUPPORTED\n", "Entering C_Finalize()",
                           "Leaving C_Finalize(): 0x00000000\n", "Log Path: /tmp/vela-module-"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Test names end in the flavour name, as in ModuleTest.GetInfoReportsTheLibrary/morvel.
INSTANTIATE_TEST_SUITE_P(Flavours, ModuleTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
