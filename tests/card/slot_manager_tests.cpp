// The slot manager over the in-process PC/SC stand-in: slot IDs, presence refresh,
// and PC/SC resources released by C_Finalize.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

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

TEST_F(SlotManager, NoMonitorWithoutThreads) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  simpcsc::insertCard("Reader A", std::shared_ptr<simcard::Card>(simcard::makeCard("morvel")));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // The card is still seen: the next locked call refreshes the slots.
  EXPECT_EQ(slotList(true).size(), 2u);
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

}  // namespace
