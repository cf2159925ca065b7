// A service that opens a session per request, through the built Morvel module and a real pcscd
// with the simulated card: the sessions it opened and closed leave nothing behind in the
// process. Run inside the pcscd harness; the heap is malloc's own count, so a sanitizer build,
// which has an allocator of its own, does not run it.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/process_memory.h"
#include "module/module_loader.h"

namespace {

constexpr long kCycles = 60000;
constexpr int64_t kAllowedGrowth = 2 << 20;

using processmemory::heapInUseBytes;
using processmemory::residentBytes;

TEST(SessionMemory, SessionsOpenedAndClosedLeaveTheProcessAsItWas) {
  LoadedModule module(MORVEL_MODULE);
  ASSERT_TRUE(module.ok()) << module.error();
  CK_FUNCTION_LIST* f = module.functions();
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_ULONG count = 1;
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
  ASSERT_EQ(count, 1u);

  auto cycle = [&](CK_FLAGS flags) {
    CK_SESSION_HANDLE h = 0;
    CK_SESSION_INFO info{};
    return f->C_OpenSession(slot, flags, nullptr, nullptr, &h) == CKR_OK && f->C_GetSessionInfo(h, &info) == CKR_OK &&
           f->C_CloseSession(h) == CKR_OK;
  };
  constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION, kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  ASSERT_TRUE(cycle(kReadOnly) && cycle(kReadWrite));  // what the first sessions set up once
  const int64_t heapBefore = heapInUseBytes(), residentBefore = residentBytes();
  CK_SESSION_HANDLE first = 0;
  ASSERT_EQ(f->C_OpenSession(slot, kReadOnly, nullptr, nullptr, &first), CKR_OK);
  ASSERT_EQ(f->C_CloseSession(first), CKR_OK);
  for (long i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle(i % 2 == 0 ? kReadOnly : kReadWrite)) << "cycle " << i;

  EXPECT_LT(heapInUseBytes() - heapBefore, kAllowedGrowth);
  EXPECT_LT(residentBytes() - residentBefore, kAllowedGrowth);
  CK_SESSION_INFO info{};
  EXPECT_EQ(f->C_GetSessionInfo(first, &info), CKR_SESSION_CLOSED) << "the first one closed is still known";
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
