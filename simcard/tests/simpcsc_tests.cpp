#include <gtest/gtest.h>
#include <reader.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"
#include "simcard/tests/blocked_call.h"

using namespace simcard;

namespace {

const char* kReaderA = "Sim Reader A 00 00";
const char* kReaderB = "Sim Reader B 01 00";

class StandIn : public ::testing::Test {
 protected:
  // Clears what an earlier test left behind before this test's context is made.
  void SetUp() override {
    simpcsc::reset();
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    // Releasing ctx_ first must drop every handle still connected through it, which the count then
    // checks.
    SCardReleaseContext(ctx_);
    EXPECT_EQ(simpcsc::handleCount(), 0u) << "releasing a context drops its handles";
    simpcsc::reset();
  }

  std::shared_ptr<Card> insert(const char* reader) {
    std::shared_ptr<Card> card = makeCard("morvel");
    EXPECT_TRUE(simpcsc::insertCard(reader, card));
    return card;
  }

  SCARDHANDLE connect(const char* reader, LONG expect = SCARD_S_SUCCESS) {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    EXPECT_EQ(SCardConnect(ctx_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              expect);
    if (expect == SCARD_S_SUCCESS) {
      EXPECT_EQ(proto, DWORD(SCARD_PROTOCOL_T1));
    }
    return h;
  }

  // Returns the reply as hex, or the PC/SC code as "rv XXXXXXXX".
  static std::string transmit(SCARDHANDLE h, const char* hex) {
    // A 300-byte receive buffer; a failing return value such as 0x80100016 comes back as the text
    // rv 80100016.
    Bytes apdu = fromHex(hex);
    uint8_t buf[300];
    DWORD len = sizeof buf;
    LONG rv = SCardTransmit(h, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, buf, &len);
    if (rv != SCARD_S_SUCCESS) {
      char text[32];
      snprintf(text, sizeof text, "rv %08lX", static_cast<unsigned long>(rv));
      return text;
    }
    return toHex(buf, len);
  }

  SCARDCONTEXT ctx_ = 0;
};

TEST_F(StandIn, ListReadersFollowsTheBufferProtocol) {
  DWORD len = 0;
  // With no readers the call fails but still sets len to 1, room for the lone terminating NUL.
  EXPECT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_EQ(len, 1u);
  // Names 0 to 9 are 12 characters and 10 and 11 are 13, so with each name's NUL and the final NUL
  // the list needs 10 × 13 + 2 × 14 + 1 = 159 bytes.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(simpcsc::addReader("Sim Reader " + std::to_string(i)));
  EXPECT_FALSE(simpcsc::addReader("Sim Reader 3")) << "duplicate name";
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += "Sim Reader " + std::to_string(i) + '\0';
  expected += '\0';

  len = 0;
  ASSERT_EQ(SCardListReaders(ctx_, nullptr, nullptr, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, expected.size());
  // One byte short: the call fails and still reports the 159 bytes needed.
  std::vector<char> small(len - 1);
  DWORD smallLen = DWORD(small.size());
  EXPECT_EQ(SCardListReaders(ctx_, nullptr, small.data(), &smallLen), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(smallLen, expected.size());
  std::vector<char> buf(len);
  ASSERT_EQ(SCardListReaders(ctx_, nullptr, buf.data(), &len), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(buf.data(), len), expected);

  char* alloc = nullptr;
  len = SCARD_AUTOALLOCATE;
  ASSERT_EQ(SCardListReaders(ctx_, nullptr, reinterpret_cast<char*>(&alloc), &len), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(alloc, len), expected);
  EXPECT_EQ(SCardFreeMemory(ctx_, alloc), SCARD_S_SUCCESS);

  // A null length pointer is refused, and so is a context value never handed out.
  EXPECT_EQ(SCardListReaders(ctx_, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(SCardListReaders(0x1234, nullptr, nullptr, &len), SCARD_E_INVALID_HANDLE);
}

TEST_F(StandIn, ConnectNeedsAKnownReaderAndACard) {
  simpcsc::addReader(kReaderA);
  connect(kReaderA, SCARD_E_NO_SMARTCARD);
  connect("no such reader", SCARD_E_UNKNOWN_READER);
  SCARDHANDLE direct = 0;
  DWORD proto = 1;
  // A direct connection needs no card and reports no protocol, but transmitting over it fails.
  EXPECT_EQ(SCardConnect(ctx_, kReaderA, SCARD_SHARE_DIRECT, 0, &direct, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(proto, DWORD(SCARD_PROTOCOL_UNDEFINED));
  EXPECT_EQ(transmit(direct, "00 A4 00 0C"), "rv 8010000C");
  SCardDisconnect(direct, SCARD_LEAVE_CARD);

  auto card = insert(kReaderA);
  SCARDHANDLE h = connect(kReaderA);
  EXPECT_EQ(transmit(h, "00 A4 02 0C 02 2F 00"), "90 00");
  // Only the first two bytes are compared; the whole answer is 21 bytes, as the undersized-buffer
  // case below reports.
  EXPECT_EQ(transmit(h, "00 B2 01 04 00").substr(0, 5), "61 11");
  // One SELECT counted on the test's own card shows transmit reached that very object.
  EXPECT_EQ(card->countIns(0xA4), 1u) << "the stand-in's card is the test's card";
  SCARDHANDLE other = 0;
  // While h is connected an exclusive connection is refused, and so is one offering only T0, since
  // the card runs T1.
  EXPECT_EQ(SCardConnect(ctx_, kReaderA, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &other, &proto),
            SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(SCardConnect(ctx_, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &other, &proto),
            SCARD_E_PROTO_MISMATCH);
  uint8_t buf[2];
  DWORD len = sizeof buf;
  Bytes apdu = fromHex("00 B2 01 04 00");
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T0, apdu.data(), 5, nullptr, buf, &len), SCARD_E_PROTO_MISMATCH);
  // With T1 the two-byte buffer is too small, and len comes back as the size needed.
  EXPECT_EQ(SCardTransmit(h, SCARD_PCI_T1, apdu.data(), 5, nullptr, buf, &len), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 21u) << "the length needed";
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(StandIn, StatusChangeReportsStateAndWaitsForInsertion) {
  simpcsc::addReader(kReaderA);
  SCARD_READERSTATE st{};
  st.szReader = kReaderA;
  // dwCurrentState 0 means the caller knows nothing yet, so the call answers at once.
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS) << "unaware answers at once";
  // The low 16 bits hold the state flags, the high 16 bits an event counter.
  EXPECT_EQ(st.dwEventState & 0xFFFF, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
  st.dwCurrentState = st.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
  // Once the caller's state matches, a zero timeout gives SCARD_E_TIMEOUT and CHANGED stays clear.
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_E_TIMEOUT);
  EXPECT_FALSE(st.dwEventState & SCARD_STATE_CHANGED);

  // The card goes in 50 ms later on another thread while this thread waits up to 5 s.
  auto inserter = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    insert(kReaderA);
  });
  ASSERT_EQ(SCardGetStatusChange(ctx_, 5000, &st, 1), SCARD_S_SUCCESS);
  inserter.get();
  EXPECT_TRUE(st.dwEventState & SCARD_STATE_CHANGED);
  EXPECT_TRUE(st.dwEventState & SCARD_STATE_PRESENT);
  EXPECT_FALSE(st.dwEventState & SCARD_STATE_EMPTY);
  EXPECT_EQ(Bytes(st.rgbAtr, st.rgbAtr + st.cbAtr), makeVela3Atr());
  // One insertion raises the counter in the high 16 bits by one.
  EXPECT_EQ(st.dwEventState >> 16, (st.dwCurrentState >> 16) + 1) << "event counter";

  // A connection shows as INUSE; the counter stays.
  st.dwCurrentState = st.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
  SCARDHANDLE h = connect(kReaderA);
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
  // Connecting alone changes the reported state, so the zero-timeout call returns at once.
  EXPECT_TRUE(st.dwEventState & SCARD_STATE_INUSE);
  SCardDisconnect(h, SCARD_LEAVE_CARD);

  SCARD_READERSTATE unknown{};
  unknown.szReader = "not there";
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &unknown, 1), SCARD_E_UNKNOWN_READER);
}

// ---- reader events as a monitor of the readers sees them ----

// The state the caller now knows: what the last call reported, without CHANGED.
void acknowledge(SCARD_READERSTATE& st) { st.dwCurrentState = st.dwEventState & ~DWORD(SCARD_STATE_CHANGED); }

TEST_F(StandIn, TwoReadersChangedShowInOneCall) {
  simpcsc::addReader(kReaderA);
  simpcsc::addReader(kReaderB);
  insert(kReaderB);
  // Three records, the plug-and-play reader among them; after the first call reports them all and
  // they are acknowledged, a zero-timeout call has nothing new.
  SCARD_READERSTATE st[3] = {};
  st[0].szReader = kReaderA;
  st[1].szReader = kReaderB;
  st[2].szReader = simpcsc::kPnpReader;
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, st, 3), SCARD_S_SUCCESS);
  for (auto& r : st) acknowledge(r);
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, st, 3), SCARD_E_TIMEOUT);

  // Both changes happen before the next call, which reports them together.
  insert(kReaderA);
  ASSERT_TRUE(simpcsc::removeCard(kReaderB));
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, st, 3), SCARD_S_SUCCESS);
  EXPECT_TRUE(st[0].dwEventState & SCARD_STATE_CHANGED);
  EXPECT_TRUE(st[0].dwEventState & SCARD_STATE_PRESENT);
  EXPECT_TRUE(st[1].dwEventState & SCARD_STATE_CHANGED);
  EXPECT_TRUE(st[1].dwEventState & SCARD_STATE_EMPTY);
  EXPECT_FALSE(st[2].dwEventState & SCARD_STATE_CHANGED) << "no reader came or went";
}

TEST_F(StandIn, CardMovesWhileNobodyWaitsShowInTheEventCounter) {
  simpcsc::addReader(kReaderA);
  auto card = insert(kReaderA);
  SCARD_READERSTATE st{};
  st.szReader = kReaderA;
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
  acknowledge(st);
  // The event counter, taken from the high 16 bits; not 0, since a card was already inserted.
  const DWORD counter = st.dwCurrentState >> 16;
  ASSERT_NE(counter, 0u);

  // Out and in again before anybody asks: the presence bits are as before.
  ASSERT_TRUE(simpcsc::removeCard(kReaderA));
  ASSERT_TRUE(simpcsc::insertCard(kReaderA, card));
  // Presence reads as before, but the counter differs, so CHANGED is still set; the removal and
  // the insertion count 2.
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_S_SUCCESS);
  EXPECT_TRUE(st.dwEventState & SCARD_STATE_CHANGED);
  EXPECT_TRUE(st.dwEventState & SCARD_STATE_PRESENT);
  EXPECT_EQ(st.dwEventState >> 16, counter + 2);
  acknowledge(st);
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &st, 1), SCARD_E_TIMEOUT) << "reported once";

  // The same while a caller waits: the removal alone ends the wait.
  auto mover = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    simpcsc::removeCard(kReaderA);
  });
  // The removal alone ends the wait and brings the counter to counter + 3.
  ASSERT_EQ(SCardGetStatusChange(ctx_, 5000, &st, 1), SCARD_S_SUCCESS);
  mover.get();
  EXPECT_TRUE(st.dwEventState & SCARD_STATE_EMPTY);
  EXPECT_EQ(st.dwEventState >> 16, counter + 3);
}

// Reader arrival and departure wake every wait; only a wait that watches the plug-and-play
// reader (or the departed reader) returns for them.
TEST_F(StandIn, ReaderArrivalAndDepartureWakeTheWait) {
  simpcsc::addReader(kReaderA);
  SCARD_READERSTATE st[2] = {};
  st[0].szReader = kReaderA;
  st[1].szReader = simpcsc::kPnpReader;
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, st, 2), SCARD_S_SUCCESS);
  for (auto& r : st) acknowledge(r);

  // A reader arrives, then the same reader leaves; each change must end a 5-second wait over A and
  // the plug-and-play reader.
  for (bool arrival : {true, false}) {
    auto change = std::async(std::launch::async, [arrival] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return arrival ? simpcsc::addReader(kReaderB) : simpcsc::removeReader(kReaderB);
    });
    ASSERT_EQ(SCardGetStatusChange(ctx_, 5000, st, 2), SCARD_S_SUCCESS) << (arrival ? "arrival" : "departure");
    ASSERT_TRUE(change.get());
    EXPECT_EQ(simpcsc::readers().size(), arrival ? 2u : 1u);
    EXPECT_TRUE(st[1].dwEventState & SCARD_STATE_CHANGED);
    EXPECT_EQ(st[1].dwEventState >> 16, 0u) << "no reader count in the event state";
    EXPECT_FALSE(st[0].dwEventState & SCARD_STATE_CHANGED);
    for (auto& r : st) acknowledge(r);
  }

  // Without the plug-and-play reader the wait goes on to its end.
  auto arrival = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    simpcsc::addReader(kReaderB);
  });
  // Only A's record is passed, so B's arrival leaves the 300 ms wait to run out.
  EXPECT_EQ(SCardGetStatusChange(ctx_, 300, st, 1), SCARD_E_TIMEOUT);
  arrival.get();
}

TEST_F(StandIn, PnpReaderIgnoresTheCountInTheCurrentState) {
  simpcsc::addReader(kReaderA);
  SCARD_READERSTATE pnp{};
  pnp.szReader = simpcsc::kPnpReader;
  for (DWORD count : {0u, 1u, 5u}) {
    // The high 16 bits claim 0, 1 or 5 readers; with one reader present each call still times out
    // and leaves dwEventState 0.
    pnp.dwCurrentState = count << 16;
    EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &pnp, 1), SCARD_E_TIMEOUT) << count << " readers claimed";
    EXPECT_EQ(pnp.dwEventState, 0u);
  }
}

TEST_F(StandIn, WatchedReaderThatLeavesTurnsUnknownAndUnavailable) {
  simpcsc::addReader(kReaderA);
  simpcsc::addReader(kReaderB);
  SCARD_READERSTATE st[2] = {};
  st[0].szReader = kReaderA;
  st[1].szReader = kReaderB;
  ASSERT_EQ(SCardGetStatusChange(ctx_, 0, st, 2), SCARD_S_SUCCESS);
  for (auto& r : st) acknowledge(r);
  auto departure = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    simpcsc::removeReader(kReaderB);
  });
  ASSERT_EQ(SCardGetStatusChange(ctx_, 5000, st, 2), SCARD_S_SUCCESS);
  departure.get();
  EXPECT_EQ(st[1].dwEventState, DWORD(SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_CHANGED));
  EXPECT_FALSE(st[0].dwEventState & SCARD_STATE_CHANGED);
  // Once gone, a caller may only ask with the record ignored.
  st[1].dwCurrentState = SCARD_STATE_IGNORE;
  acknowledge(st[0]);
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, st, 2), SCARD_E_TIMEOUT);
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &st[1], 1), SCARD_S_SUCCESS) << "every record ignored";
  SCARD_READERSTATE gone{};
  gone.szReader = kReaderB;
  // A fresh record for the departed reader fails the call as an unknown reader.
  EXPECT_EQ(SCardGetStatusChange(ctx_, 0, &gone, 1), SCARD_E_UNKNOWN_READER);
}

TEST_F(StandIn, CancelEndsAWaitOfTheSameContext) {
  simpcsc::addReader(kReaderA);
  SCARD_READERSTATE st{};
  st.szReader = kReaderA;
  SCardGetStatusChange(ctx_, 0, &st, 1);
  st.dwCurrentState = st.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
  // An INFINITE wait on another thread; SCardCancel on the same context is what must end it.
  auto waiter = std::async(std::launch::async, [&] { return SCardGetStatusChange(ctx_, INFINITE, &st, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SCardCancel(ctx_), SCARD_S_SUCCESS);
  // Bounding the wait to 5 s turns a cancel that never wakes the waiter into a failure instead of
  // a hang.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), SCARD_E_CANCELLED);
  EXPECT_EQ(SCardCancel(0x5C000001), SCARD_E_INVALID_HANDLE) << "a card handle is not a context";
}

TEST_F(StandIn, ResetAndRemovalWarningsLastUntilReconnect) {
  simpcsc::addReader(kReaderA);
  insert(kReaderA);
  SCARDHANDLE a = connect(kReaderA), b = connect(kReaderA);
  DWORD proto = 0;
  // b resets the card and, having just reconnected, can transmit at once.
  ASSERT_EQ(SCardReconnect(b, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(b, "00 A4 00 0C"), "90 00");
  // a gets the same error on every transmit and a reset warning on SCardBeginTransaction until it
  // reconnects; SCARD_LEAVE_CARD is enough for that.
  EXPECT_EQ(transmit(a, "00 A4 00 0C"), "rv 80100068");
  EXPECT_EQ(transmit(a, "00 A4 00 0C"), "rv 80100068");
  EXPECT_EQ(SCardBeginTransaction(a), SCARD_W_RESET_CARD);
  ASSERT_EQ(SCardReconnect(a, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(a, "00 A4 00 0C"), "90 00");

  // Kept so the same card object can be put back below.
  auto card = simpcsc::card(kReaderA);
  ASSERT_TRUE(simpcsc::removeCard(kReaderA));
  EXPECT_EQ(transmit(a, "00 A4 00 0C"), "rv 80100069");
  DWORD state = 0;
  // After the removal a sees the removed-card warning, and a reconnect fails while the reader is
  // empty.
  EXPECT_EQ(SCardStatus(a, nullptr, nullptr, &state, &proto, nullptr, nullptr), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardReconnect(a, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto), SCARD_E_NO_SMARTCARD);
  ASSERT_TRUE(simpcsc::insertCard(kReaderA, card));
  EXPECT_EQ(transmit(a, "00 A4 00 0C"), "rv 80100069") << "still the old card's handle";
  ASSERT_EQ(SCardReconnect(a, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(a, "00 A4 00 0C"), "90 00");
}

// A card pulled mid-command fails the exchange, and the handle then sees it removed. Dropped, it
// stays out; bounced, it is back at once, and a reconnect reaches it freshly powered (no file
// selected any more).
TEST_F(StandIn, PullFaultsFailTheExchange) {
  // Each case has its own reader, so what the first case leaves behind does not reach the second.
  const struct {
    const char* what;
    const char* reader;
    Fault fault;
    bool back;
  } cases[] = {{"dropped", kReaderA, Fault::drop(), false}, {"bounced", kReaderB, Fault::bounce(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simpcsc::addReader(c.reader);
    auto card = insert(c.reader);
    SCARDHANDLE h = connect(c.reader);
    // The fault is copied from the const case and bound to INS B0, so the SELECT before it runs
    // normally.
    card->injectFault(Fault(c.fault).onIns(0xB0));
    EXPECT_EQ(transmit(h, "00 A4 02 0C 02 2F 02"), "90 00");
    EXPECT_EQ(transmit(h, "00 B0 00 00 00"), "rv 80100016");
    // A dropped card leaves the reader empty; a bounced one is the same card object again.
    EXPECT_EQ(simpcsc::card(c.reader), c.back ? card : nullptr);
    EXPECT_EQ(transmit(h, "00 B0 00 00 00"), "rv 80100069");
    DWORD proto = 0;
    EXPECT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto),
              c.back ? SCARD_S_SUCCESS : SCARD_E_NO_SMARTCARD);
    if (c.back) {
      EXPECT_EQ(transmit(h, "00 B0 00 00 00"), "69 86");
    }
  }
}

TEST_F(StandIn, TransactionsExcludeOtherHandles) {
  simpcsc::addReader(kReaderA);
  insert(kReaderA);
  SCARDHANDLE a = connect(kReaderA), b = connect(kReaderA);
  // While a holds the transaction, b's transmit fails and b cannot end a transaction it never
  // began.
  ASSERT_EQ(SCardBeginTransaction(a), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(b, "00 A4 00 0C"), "rv 8010000B");
  EXPECT_EQ(SCardEndTransaction(b, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
  // b's SCardBeginTransaction runs on another thread; it must still be blocked after 50 ms and
  // finish within 5 s once a ends.
  BlockedCall other([&] { return SCardBeginTransaction(b); });
  EXPECT_TRUE(other.stillWaitingAfter(std::chrono::milliseconds(50))) << "b waits while a holds the card";
  EXPECT_EQ(SCardEndTransaction(a, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(other.result(std::chrono::seconds(5)), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(b, "00 A4 00 0C"), "90 00");
  EXPECT_EQ(SCardEndTransaction(b, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// ---- sharing: each handle stands for a connection of its own, as another process's would ----

class Sharing : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    simpcsc::addReader(kReaderA);
    insert(kReaderA);
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &other_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    // other_ is released before the base TearDown, so its handles are gone by the time handleCount
    // is checked.
    SCardReleaseContext(other_);
    StandIn::TearDown();
  }
  LONG connectOther(DWORD share, SCARDHANDLE* h) {
    DWORD proto = 0;
    return SCardConnect(other_, kReaderA, share, SCARD_PROTOCOL_T1, h, &proto);
  }
  // The user PIN verified through the handle; VERIFY without data then answers 90 00.
  static void verifyPin(SCARDHANDLE h) {
    // VERIFY without data answering 90 00 confirms the verified state that later checks rely on.
    ASSERT_EQ(transmit(h, "00 20 00 00 06 31 32 33 34 35 36"), "90 00");
    ASSERT_EQ(transmit(h, "00 20 00 00"), "90 00");
  }
  static LONG status(SCARDHANDLE h) {
    DWORD state = 0, proto = 0;
    return SCardStatus(h, nullptr, nullptr, &state, &proto, nullptr, nullptr);
  }

  SCARDCONTEXT other_ = 0;
};

TEST_F(Sharing, AnExclusiveConnectionIsRefusedWhileAnotherHandleIsConnectedAndResetsNothing) {
  SCARDHANDLE mine = connect(kReaderA);
  verifyPin(mine);
  SCARDHANDLE h = 0;
  // The refused exclusive connection must leave the card as it was, so mine still sees the PIN
  // verified.
  EXPECT_EQ(connectOther(SCARD_SHARE_EXCLUSIVE, &h), SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(transmit(mine, "00 20 00 00"), "90 00") << "no reset, no warning";

  ASSERT_EQ(SCardDisconnect(mine, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  ASSERT_EQ(connectOther(SCARD_SHARE_EXCLUSIVE, &h), SCARD_S_SUCCESS) << "alone now";
  connect(kReaderA, SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(transmit(h, "00 20 00 00"), "90 00") << "the card was left as it was";
  // Disconnecting with SCARD_RESET_CARD resets the card, so a new handle finds the PIN no longer
  // verified.
  ASSERT_EQ(SCardDisconnect(h, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  mine = connect(kReaderA);
  EXPECT_EQ(transmit(mine, "00 20 00 00"), "63 C3") << "the exclusive handle's end reset the card";
}

TEST_F(Sharing, ConnectingWaitsWhileAnotherHandleHoldsATransaction) {
  SCARDHANDLE mine = connect(kReaderA);
  ASSERT_EQ(SCardBeginTransaction(mine), SCARD_S_SUCCESS);
  SCARDHANDLE h = 0;
  // The other context's shared connect runs on another thread and must block until mine ends its
  // transaction.
  BlockedCall other([&] { return connectOther(SCARD_SHARE_SHARED, &h); });
  EXPECT_TRUE(other.stillWaitingAfter(std::chrono::milliseconds(50)))
      << "the connection waits for the transaction's end";
  EXPECT_EQ(SCardEndTransaction(mine, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(other.result(std::chrono::seconds(5)), SCARD_S_SUCCESS);
}

// What pcscd does: the reset comes before the sharing check, and the client library asks again
// as long as another handle stays, so the caller waits while the card is reset under the other.
TEST_F(Sharing, AnExclusiveReconnectWaitsForTheOthersAndResetsTheCardUnderThem) {
  SCARDHANDLE mine = connect(kReaderA), h = 0;
  verifyPin(mine);
  ASSERT_EQ(connectOther(SCARD_SHARE_SHARED, &h), SCARD_S_SUCCESS);
  BlockedCall reconnect([&] {
    DWORD proto = 0;
    return SCardReconnect(h, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto);
  });
  // Polls every 10 ms for at most about 5 s until mine sees the reset warning.
  for (int i = 0; i < 500 && status(mine) != SCARD_W_RESET_CARD; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status(mine), SCARD_W_RESET_CARD) << "the card was reset under the other handle";
  EXPECT_FALSE(reconnect.returned()) << "no exclusive access while another handle is connected";
  ASSERT_EQ(SCardDisconnect(mine, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // Once mine disconnects the reconnect completes and holds the card exclusively, so a shared
  // connect is refused.
  EXPECT_EQ(reconnect.result(std::chrono::seconds(5)), SCARD_S_SUCCESS);
  connect(kReaderA, SCARD_E_SHARING_VIOLATION);
  DWORD proto = 0;
  // 0x42 is not a valid share mode.
  EXPECT_EQ(SCardReconnect(h, 0x42, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto), SCARD_E_INVALID_VALUE);
}

TEST_F(StandIn, StatusAttributesAndControl) {
  simpcsc::addReader(kReaderA);
  insert(kReaderA);
  SCARDHANDLE h = connect(kReaderA);
  char name[8];
  DWORD nameLen = sizeof name, state = 0, proto = 0, atrLen = MAX_ATR_SIZE;
  uint8_t atr[MAX_ATR_SIZE];
  // An 8-byte name buffer is too small; nameLen comes back as 19, the 18 characters of kReaderA
  // plus NUL.
  EXPECT_EQ(SCardStatus(h, name, &nameLen, &state, &proto, atr, &atrLen), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nameLen, strlen(kReaderA) + 1);
  char fullName[64];
  nameLen = sizeof fullName;
  ASSERT_EQ(SCardStatus(h, fullName, &nameLen, &state, &proto, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_STREQ(fullName, kReaderA);
  EXPECT_EQ(proto, DWORD(SCARD_PROTOCOL_T1));
  EXPECT_EQ(Bytes(atr, atr + atrLen), makeVela3Atr());

  DWORD len = 0;
  // A null buffer asks only for the length, here the ATR's size.
  ASSERT_EQ(SCardGetAttrib(h, SCARD_ATTR_ATR_STRING, nullptr, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, makeVela3Atr().size());
  EXPECT_EQ(SCardGetAttrib(h, SCARD_ATTR_VENDOR_IFD_VERSION, nullptr, &len), SCARD_E_UNSUPPORTED_FEATURE);
  simpcsc::setAttribute(kReaderA, SCARD_ATTR_VENDOR_IFD_VERSION, fromHex("01 02 03 04"));
  uint8_t value[4];
  len = sizeof value;
  ASSERT_EQ(SCardGetAttrib(h, SCARD_ATTR_VENDOR_IFD_VERSION, value, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(toHex(value, len), "01 02 03 04");

  uint8_t out[64];
  DWORD got = 99;
  // With no features set the request succeeds with an empty list; got starts at 99, so 0 shows it
  // was written.
  EXPECT_EQ(SCardControl(h, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &got), SCARD_S_SUCCESS);
  EXPECT_EQ(got, 0u) << "a plain reader lists no features";
  EXPECT_EQ(SCardControl(h, SCARD_CTL_CODE(3500), nullptr, 0, out, sizeof out, &got), SCARD_E_UNSUPPORTED_FEATURE);

  struct PinPad : simpcsc::ReaderFeatures {
    // Answers only the feature request, with a fixed 6-byte list, and treats any input data as
    // invalid.
    LONG control(DWORD code, const Bytes& in, Bytes& reply, Card*) override {
      if (code != CM_IOCTL_GET_FEATURE_REQUEST) return SCARD_E_UNSUPPORTED_FEATURE;
      reply = fromHex("06 04 42 33 00 06");  // FEATURE_VERIFY_PIN_DIRECT at an ioctl code
      return in.empty() ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
    }
  };
  simpcsc::setFeatures(kReaderA, std::make_shared<PinPad>());
  ASSERT_EQ(SCardControl(h, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &got), SCARD_S_SUCCESS);
  EXPECT_EQ(toHex(out, got), "06 04 42 33 00 06");
  // A 2-byte output buffer cannot hold the 6-byte list.
  EXPECT_EQ(SCardControl(h, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, 2, &got), SCARD_E_INSUFFICIENT_BUFFER);
}

TEST_F(StandIn, ContextsAndTheirHandlesAreReleased) {
  simpcsc::addReader(kReaderA);
  insert(kReaderA);
  SCARDCONTEXT second = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &second), SCARD_S_SUCCESS);
  EXPECT_NE(second, ctx_);
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  ASSERT_EQ(SCardConnect(second, kReaderA, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto), SCARD_S_SUCCESS);
  ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
  // ctx_ and second together make two.
  EXPECT_EQ(simpcsc::contextCount(), 2u);
  EXPECT_EQ(SCardReleaseContext(second), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(second), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardReleaseContext(second), SCARD_E_INVALID_HANDLE);
  // h belonged to second and no longer works once second is released.
  EXPECT_EQ(transmit(h, "00 A4 00 0C"), "rv 80100003");
  SCARDHANDLE mine = connect(kReaderA);
  // Releasing second also ended h's transaction, which is what lets mine begin its own.
  EXPECT_EQ(SCardBeginTransaction(mine), SCARD_S_SUCCESS) << "the released context's transaction ended";
  EXPECT_EQ(SCardEstablishContext(42, nullptr, nullptr, &second), SCARD_E_INVALID_VALUE);
}

// Benchmarks take the card's share out of their own CPU time: the stand-in counts the calls
// by function and adds up what the card took, which only commands that reach a card add to.
TEST_F(StandIn, UsageCountsCallsByFunctionAndTheCardsTime) {
  simpcsc::addReader(kReaderA);
  insert(kReaderA);
  SCARDHANDLE h = connect(kReaderA);
  const simpcsc::Usage before = simpcsc::usage();
  // Calls counted per function name, 0 for a name not yet called.
  auto calls = [](const simpcsc::Usage& u, const char* function) {
    auto it = u.calls.find(function);
    return it == u.calls.end() ? size_t(0) : it->second;
  };
  EXPECT_EQ(transmit(h, "00 A4 00 0C"), "90 00");
  EXPECT_EQ(transmit(h, "00 A4 02 0C 02 2F 02"), "90 00");
  const simpcsc::Usage afterCommands = simpcsc::usage();
  // Two transmits that reach the card add 2 calls and some card CPU time.
  EXPECT_EQ(calls(afterCommands, "SCardTransmit"), calls(before, "SCardTransmit") + 2);
  EXPECT_GT(afterCommands.cardCpuNanoseconds, before.cardCpuNanoseconds);

  DWORD state = 0, protocol = 0;
  ASSERT_EQ(SCardStatus(h, nullptr, nullptr, &state, &protocol, nullptr, nullptr), SCARD_S_SUCCESS);
  const simpcsc::Usage afterStatus = simpcsc::usage();
  EXPECT_EQ(calls(afterStatus, "SCardStatus"), calls(afterCommands, "SCardStatus") + 1);
  // SCardStatus adds a call of its own but no transmit and no card time.
  EXPECT_EQ(calls(afterStatus, "SCardTransmit"), calls(afterCommands, "SCardTransmit"));
  EXPECT_EQ(afterStatus.cardCpuNanoseconds, afterCommands.cardCpuNanoseconds) << "no card was asked";
}

}  // namespace
