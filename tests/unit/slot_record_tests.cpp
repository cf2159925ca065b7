// The slot record without a card: session handle layout, the search in a card's application
// directory, and a find over more objects than a card of the family holds.
#include <gtest/gtest.h>

#include <unordered_set>

#include "pkcs11_vl3x/pkcs11Session.h"
#include "pkcs11_vl3x/scSlot.h"
#include "pkcs11_vl3x/slotManager.h"
#include "tests/common/case_name.h"
#include "tests/unit/tokenmodel_helpers.h"

namespace {

// ---- session handles ----

struct HandleCase {
  // Expected handle for a slot id and a session number; sessionNumber must give the number back
  // from the handle.
  const char* what;
  CK_SLOT_ID slot;
  CK_ULONG number;
  CK_SESSION_HANDLE handle;
};
void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.what; }

// The slot sits in bits 16 to 31 and the low 16 bits of the number below it; what the number has
// above 16 bits moves up to bit 32, so 0x10000 on slot 0x1000 gives 0x100000000 + 0x10000000 =
// 0x110000000.
const HandleCase kHandleCases[] = {
    {"first session of the first listed reader", 0x1000, 1, 0x10000001},
    {"second session of a reserved slot", 5, 2, 0x00050002},
    {"last number that fits beside the slot", 0x1000, 0xFFFF, 0x1000FFFF},
    {"number 65536 goes on above 32 bits", 0x1000, 0x10000, 0x110000000},
    {"number 65537", 0x1000, 0x10001, 0x110000001},
};

class SessionHandle : public ::testing::TestWithParam<HandleCase> {};

TEST_P(SessionHandle, SlotInTheMiddleNumberAround) {
  EXPECT_EQ(makeSessionHandle(GetParam().slot, GetParam().number), GetParam().handle);
  EXPECT_EQ(sessionNumber(GetParam().handle), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Layout, SessionHandle, ::testing::ValuesIn(kHandleCases), casename::FromWhat());

// However many sessions a slot opened, a handle names one slot and one session.
TEST(SessionHandles, NeverRepeatWithinOrAcrossSlots) {
  // Each slot goes through 2 × 65536 + 10 numbers, past two wraps of the low 16 bits, and every
  // handle must still hold its slot in bits 16 to 31 and be new across all four slots.
  const CK_SLOT_ID slots[] = {1, 5, 0x1000, 0x1001};
  std::unordered_set<CK_SESSION_HANDLE> seen;
  for (CK_SLOT_ID slot : slots)
    for (CK_ULONG n = 1; n <= 2 * 0x10000 + 10; ++n) {
      CK_SESSION_HANDLE h = makeSessionHandle(slot, n);
      ASSERT_EQ((h >> 16) & 0xFFFF, slot) << n;
      ASSERT_TRUE(seen.insert(h).second) << "slot " << slot << " number " << n;
    }
}

// Closed sessions leave no record, yet the slot tells a handle it issued from one it did not,
// also past number 65535, until its sessions are dropped.
TEST(SlotSessions, AHandleIssuedAndClosedIsKnownWithoutItsRecord) {
  // 0x10005 sessions are each opened and closed at once, so the count crosses 65535 while no
  // record stays.
  constexpr CK_SLOT_ID kSlot = 0x1000;
  scSlot slot(scSlot::kMorvelSlot, kSlot, iccAppMorvel, dLen_iccAppMorvel, "Reader", 0x00, true, 0x01, true, false);
  constexpr CK_ULONG kOpened = 0x10005;
  for (CK_ULONG n = 1; n <= kOpened; ++n) {
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(slot.C_OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    // Numbers start at 1 and rise by one per open, even though each earlier session is already
    // closed.
    ASSERT_EQ(h, makeSessionHandle(kSlot, n));
    ASSERT_EQ(slot.closeSession(h), CKR_OK);
  }
  EXPECT_EQ(slot.sessionRecords(), 0u);
  CK_SESSION_INFO info{};
  // Handles this slot issued and closed give CKR_SESSION_CLOSED, below and above 65535, although
  // no record remains.
  for (CK_ULONG n : {CK_ULONG{1}, CK_ULONG{0xFFFF}, CK_ULONG{0x10000}, kOpened})
    EXPECT_EQ(slot.getSessionInfo(makeSessionHandle(kSlot, n), &info), CKR_SESSION_CLOSED) << n;
  // Not issued: the next number, number 0 and a number on another slot; each gives
  // CKR_SESSION_HANDLE_INVALID.
  const CK_SESSION_HANDLE notIssued[] = {makeSessionHandle(kSlot, kOpened + 1), makeSessionHandle(kSlot, 0),
                                         makeSessionHandle(kSlot + 1, 1)};
  for (CK_SESSION_HANDLE h : notIssued) {
    EXPECT_FALSE(slot.hasSession(h)) << std::hex << h;
    EXPECT_EQ(slot.closeSession(h), CKR_SESSION_HANDLE_INVALID) << std::hex << h;
  }

  // After ClearSessions closed handles read as unknown, yet numbering goes on from where it was
  // rather than restarting at 1.
  slot.ClearSessions();
  EXPECT_EQ(slot.getSessionInfo(makeSessionHandle(kSlot, kOpened), &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE next = 0;
  ASSERT_EQ(slot.C_OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
  EXPECT_EQ(next, makeSessionHandle(kSlot, kOpened + 1));
  EXPECT_EQ(slot.getSessionInfo(next, &info), CKR_OK);
  ASSERT_EQ(slot.closeSession(next), CKR_OK);
  // A second close of the same handle gives CKR_SESSION_CLOSED, not CKR_SESSION_HANDLE_INVALID.
  EXPECT_EQ(slot.closeSession(next), CKR_SESSION_CLOSED);
}

// ---- applications in a copy of EF.DIR ----

struct DirectoryCase {
  // A copy of the directory's bytes, the AID sought and whether it should be found.
  const char* what;
  std::vector<unsigned char> directory;
  std::vector<unsigned char> aid;
  bool found;
};
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.what; }

const std::vector<unsigned char> kAid = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x01, 0x02};
// Places kAid between the given bytes.
std::vector<unsigned char> around(std::vector<unsigned char> before, std::vector<unsigned char> after) {
  before.insert(before.end(), kAid.begin(), kAid.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// The AID's bytes are found anywhere in the buffer, also with no 4F tag before them; a partial
// AID, a different AID, a short or empty buffer and an empty AID are not found.
const DirectoryCase kDirectoryCases[] = {
    {"AID inside a record", around({0x61, 0x0D, 0x4F, 0x07}, {0x50, 0x02, 0x4D, 0x56}), kAid, true},
    {"AID at the start", around({}, {0x50, 0x00}), kAid, true},
    {"AID ending at the last byte", around({0x61, 0x09, 0x4F, 0x07}, {}), kAid, true},
    {"AID filling the whole buffer", kAid, kAid, true},
    {"only the AID without its last byte", {0x61, 0x09, 0x4F, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x03, 0x01}, kAid, false},
    {"another AID", around({0x4F, 0x07}, {}), {0xD2, 0x76, 0x00, 0x00, 0x03, 0x0C, 0x01}, false},
    {"buffer shorter than the AID", {0xD2, 0x76, 0x00}, kAid, false},
    {"empty buffer", {}, kAid, false},
    {"empty AID", around({0x4F, 0x07}, {}), {}, false},
};

class DirectorySearch : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectorySearch, FindsTheAIDAnywhere) {
  const DirectoryCase& c = GetParam();
  // Empty vectors go in as null pointers with length zero, so the function has to accept null
  // together with zero.
  EXPECT_EQ(objectManager::containsApplication(c.directory.empty() ? nullptr : c.directory.data(), c.directory.size(),
                                               c.aid.empty() ? nullptr : c.aid.data(), c.aid.size()),
            c.found);
}

INSTANTIATE_TEST_SUITE_P(Directories, DirectorySearch, ::testing::ValuesIn(kDirectoryCases), casename::FromWhat());

// ---- search ----

TEST(SlotSearch, ReturnsEveryMatchBeyondTwoHundredFiftySix) {
  // 300 bundles, each made with different arguments, go into one application.
  scSlot slot(scSlot::kMorvelSlot, 0x1000, iccAppMorvel, dLen_iccAppMorvel, "Reader", 0x00, true, 0x01, true, false);
  scApplication* app = slot.addApplication(iccAppEXTKey, dLen_iccAppEXTKey, 0xDF03);
  constexpr unsigned short kKeys = 300;
  for (unsigned short k = 0; k < kKeys; ++k)
    ASSERT_NE(app->addCKO_KeyCert_Bundle(nullptr, tmh::rsaPublic(iccAppEXTKey, dLen_iccAppEXTKey, 0x1000 + k), 1,
                                         nullptr, 0, k + 1),
              nullptr);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(slot.C_OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE tmpl = {CKA_CLASS, &publicKey, sizeof publicKey};
  ASSERT_EQ(slot.FindObjectsInit(h, &tmpl, 1), CKR_OK);
  // The output has room for ten more than the keys, so one FindObjects call must return all 300,
  // more than 256, and the set check shows no handle repeats.
  std::vector<CK_OBJECT_HANDLE> found(kKeys + 10);
  CK_ULONG n = 0;
  ASSERT_EQ(slot.FindObjects(h, found.data(), found.size(), &n), CKR_OK);
  EXPECT_EQ(n, kKeys);
  found.resize(n);
  EXPECT_EQ(std::unordered_set<CK_OBJECT_HANDLE>(found.begin(), found.end()).size(), n);
}

}  // namespace
