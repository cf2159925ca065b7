// Runs inside the pcscd harness: real libpcsclite, real pcscd, the vpcd driver and the
// simulator. Without the harness's environment every test skips.
#include <gtest/gtest.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <sstream>
#include <thread>

#include "simcard/core/profiles.h"
#include "simcard/tests/blocked_call.h"

using namespace simcard;

namespace {

// Unset variables read as "", so callers can test with empty().
const char* env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

class ThroughPcscd : public ::testing::Test {
 protected:
  // Without VELA_SIM_READER every test in the fixture skips before any PC/SC call.
  void SetUp() override {
    reader_ = env("VELA_SIM_READER");
    if (reader_.empty()) GTEST_SKIP() << "run through tests/tools/pcscd-harness.sh";
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_), SCARD_S_SUCCESS);
  }
  void TearDown() override {
    // Disconnects with a card reset; tests that disconnect on their own set card_ to 0 so it is
    // skipped here.
    if (card_) SCardDisconnect(card_, SCARD_RESET_CARD);
    if (ctx_) SCardReleaseContext(ctx_);
  }

  void connect() {
    DWORD proto = 0;
    // Offers both protocols but requires pcscd to have chosen T=1.
    ASSERT_EQ(SCardConnect(ctx_, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card_, &proto),
              SCARD_S_SUCCESS);
    ASSERT_EQ(proto, DWORD(SCARD_PROTOCOL_T1));
  }

  std::string transmit(const Bytes& apdu) {
    // 4096 bytes leave room for extended answers; a failed call comes back as "error <code>" so
    // tests compare plain strings.
    uint8_t buf[4096];
    DWORD len = sizeof buf;
    LONG rv = SCardTransmit(card_, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, buf, &len);
    if (rv != SCARD_S_SUCCESS) return "error " + std::to_string(rv);
    return toHex(buf, len);
  }
  std::string transmit(const char* hex) { return transmit(fromHex(hex)); }

  static void control(const std::string& line) {
    // The temporary stream is flushed and closed at the end of the statement, so each command line
    // reaches the control FIFO whole.
    std::ofstream(env("VELA_SIM_CONTROL")) << line << '\n';
  }

  // Polls the reader state until `want` is set or about five seconds passed.
  bool waitForState(DWORD want) {
    // dwCurrentState starts at zero (unaware), so the first SCardGetStatusChange returns the
    // present state at once.
    SCARD_READERSTATE st{};
    st.szReader = reader_.c_str();
    for (int i = 0; i < 50; ++i) {
      // Fifty rounds of a 100 ms timeout give the five seconds; a timeout just starts the next
      // round.
      LONG rv = SCardGetStatusChange(ctx_, 100, &st, 1);
      if (rv != SCARD_S_SUCCESS && rv != LONG(SCARD_E_TIMEOUT)) return false;
      if (st.dwEventState & want) return true;
      // Feeding the last event state back makes the next call wait for a real change instead of
      // returning at once.
      st.dwCurrentState = st.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    }
    return false;
  }

  // Follows `reader` until a state satisfies `done` (about ten seconds at most); that state,
  // or nothing.
  std::optional<SCARD_READERSTATE> follow(const std::string& reader,
                                          const std::function<bool(const SCARD_READERSTATE&)>& done) {
    SCARD_READERSTATE st{};
    st.szReader = reader.c_str();
    // Same loop as waitForState, for any reader and any test: 100 rounds of 100 ms.
    for (int i = 0; i < 100; ++i) {
      LONG rv = SCardGetStatusChange(ctx_, 100, &st, 1);
      if (rv != SCARD_S_SUCCESS && rv != LONG(SCARD_E_TIMEOUT)) return std::nullopt;
      if (done(st)) return st;
      st.dwCurrentState = st.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    }
    return std::nullopt;
  }

  // The ATR as pcscd reported it for the reader, cbAtr bytes long.
  static Bytes atrOf(const SCARD_READERSTATE& st) { return Bytes(st.rgbAtr, st.rgbAtr + st.cbAtr); }
  static bool isPresent(const SCARD_READERSTATE& st) { return (st.dwEventState & SCARD_STATE_PRESENT) != 0; }
  static bool isEmpty(const SCARD_READERSTATE& st) { return (st.dwEventState & SCARD_STATE_EMPTY) != 0; }

  std::string reader_;
  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE card_ = 0;
};

TEST_F(ThroughPcscd, BothVpcdReadersAreListed) {
  char names[1024];
  DWORD len = sizeof names;
  ASSERT_EQ(SCardListReaders(ctx_, nullptr, names, &len), SCARD_S_SUCCESS);
  // len counts every NUL of the multi-string list, so the embedded separators stay in the string.
  std::string all(names, len);
  // Appending the NUL makes the search match whole names only, not a reader whose name merely
  // begins the same.
  EXPECT_NE(all.find(reader_ + '\0'), std::string::npos);
  EXPECT_NE(all.find(std::string(env("VELA_SIM_READER2")) + '\0'), std::string::npos);
}

// The harness runs this once per profile (VELA_SIM_PROFILE; the plain run is the Morvel card).
TEST_F(ThroughPcscd, ProfileAtrAsPcscdReportsItAndT1Alone) {
  std::string profile = env("VELA_SIM_PROFILE");
  // A card built from the same profile gives the expected ATR without running it through pcscd.
  auto expected = makeCard(profile.empty() ? "morvel" : profile);
  ASSERT_TRUE(expected) << profile;
  DWORD proto = 0;
  ASSERT_EQ(SCardConnect(ctx_, reader_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card_, &proto),
            SCARD_S_SUCCESS);
  EXPECT_EQ(proto, DWORD(SCARD_PROTOCOL_T1));
  uint8_t atr[MAX_ATR_SIZE];
  DWORD atrLen = sizeof atr;
  ASSERT_EQ(SCardStatus(card_, nullptr, nullptr, nullptr, nullptr, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_EQ(toHex(atr, atrLen), toHex(expected->atr()));
  // SELECT of the MF with P1 00 and no data, answered by the status word alone.
  EXPECT_EQ(transmit("00 A4 00 0C"), "90 00");
}

TEST_F(ThroughPcscd, SelectsAndReadsWithT1) {
  connect();
  uint8_t atr[MAX_ATR_SIZE];
  DWORD atrLen = sizeof atr, state = 0, proto = 0;
  ASSERT_EQ(SCardStatus(card_, nullptr, nullptr, &state, &proto, atr, &atrLen), SCARD_S_SUCCESS);
  EXPECT_EQ(toHex(atr, 2), "3B 9F");
  EXPECT_EQ(transmit("00 A4 02 0C 02 2F 00"), "90 00");
  // The answer is the whole EF.DIR record: a 61 template with 17 bytes of content (hex 11), then
  // 90 00.
  EXPECT_EQ(transmit("00 B2 01 04 00"), "61 11 4F 07 D2 76 00 00 03 01 02 50 06 4D 6F 72 76 65 6C 90 00");
  EXPECT_EQ(transmit("00 A4 02 0C 02 2F 02"), "90 00");
  // READ BINARY with a three-byte extended Le of 00 00 00 asks for the whole file.
  EXPECT_EQ(transmit("00 B0 00 00 00 00 00"), "5A 0A 92 76 00 01 23 45 67 89 01 2F 90 00");
}

// A 309-byte extended command reaches the card whole (secure messaging will need that).
TEST_F(ThroughPcscd, ExtendedCommandReachesTheCardWhole) {
  connect();
  Bytes apdu = fromHex("00 A4 08 00 00 01 2E 3F 00");
  for (int i = 0; i < 149; ++i) appendU16(apdu, 0x2F00 + unsigned(i));
  apdu.insert(apdu.end(), {0x00, 0x00});
  // 4 header bytes, 3 length bytes, 2 bytes of 3F 00 plus 149 two-byte identifiers, and 2 Le bytes
  // make 309.
  ASSERT_EQ(apdu.size(), 309u);
  // Selection by path (P1 08) of a path that does not exist ends in 6A 82.
  EXPECT_EQ(transmit(apdu), "6A 82");
  std::ifstream trace(env("VELA_SIM_TRACE"));
  std::string line, wanted = "> " + toHex(apdu);
  bool seen = false;
  while (std::getline(trace, line)) seen = seen || line == wanted;
  EXPECT_TRUE(seen) << "trace lacks the whole command";
}

TEST_F(ThroughPcscd, ControlFifoInjectsFaults) {
  connect();
  // Forces 6581 on the next B2 command, as FilterByInsAndLetEarlierMatchesPass does in process.
  control("fail 6581 B2");
  EXPECT_EQ(transmit("00 A4 02 0C 02 2F 00"), "90 00");
  EXPECT_EQ(transmit("00 B2 01 04 00"), "65 81");
  EXPECT_NE(transmit("00 B2 01 04 00"), "65 81");
}

TEST_F(ThroughPcscd, RemovalAndReinsertionAreSeen) {
  connect();
  control("remove");
  ASSERT_TRUE(waitForState(SCARD_STATE_EMPTY));
  // rfind with position 0 tests only for the "error" prefix, because transmitting to an empty
  // reader fails.
  EXPECT_NE(transmit("00 A4 00 0C").rfind("error", 0), std::string::npos);
  control("insert");
  ASSERT_TRUE(waitForState(SCARD_STATE_PRESENT));
  // After reinsertion, the old handle first reports the removal instead of reaching the new card.
  EXPECT_EQ(transmit("00 A4 00 0C"), "error " + std::to_string(LONG(SCARD_W_REMOVED_CARD)));
  // The old handle reaches the new card after a reconnect, even one that leaves it unpowered.
  DWORD proto = 0;
  EXPECT_EQ(SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &proto),
            SCARD_S_SUCCESS);
  EXPECT_EQ(transmit("00 A4 00 0C"), "90 00");
}

// ---- sharing, as the in-process stand-in models it; each connection in a context of its own,
// as another process's would be ----

class SharingThroughPcscd : public ThroughPcscd {
 protected:
  void TearDown() override {
    // Every extra connection is disconnected without a reset and its context released before the
    // fixture's own teardown.
    for (auto& [context, handle] : others_) {
      if (handle) SCardDisconnect(handle, SCARD_LEAVE_CARD);
      SCardReleaseContext(context);
    }
    ThroughPcscd::TearDown();
  }
  // A connection of its own; the handle through *h.
  LONG connectOther(DWORD share, SCARDHANDLE** h) {
    others_.emplace_back();
    SCARDCONTEXT& context = others_.back().first;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return -1;
    *h = &others_.back().second;
    DWORD proto = 0;
    return SCardConnect(context, reader_.c_str(), share, SCARD_PROTOCOL_T1, *h, &proto);
  }
  LONG status() {
    DWORD state = 0, proto = 0;
    // Status of the fixture's handle; after another connection resets the card it returns
    // SCARD_W_RESET_CARD.
    return SCardStatus(card_, nullptr, nullptr, &state, &proto, nullptr, nullptr);
  }
  // The user PIN verified through the fixture's connection.
  void verifyPin() {
    ASSERT_EQ(transmit("00 20 00 00 06 31 32 33 34 35 36"), "90 00");
    // VERIFY without data asks for the PIN state, and 90 00 means the PIN is still verified.
    ASSERT_EQ(transmit("00 20 00 00"), "90 00");
  }

  std::list<std::pair<SCARDCONTEXT, SCARDHANDLE>> others_;
};

TEST_F(SharingThroughPcscd, AnExclusiveConnectionIsRefusedWhileAnotherIsConnectedAndResetsNothing) {
  connect();
  verifyPin();
  SCARDHANDLE* h = nullptr;
  // A refused exclusive connection leaves the shared one untouched, shown by the PIN state that
  // survives.
  EXPECT_EQ(connectOther(SCARD_SHARE_EXCLUSIVE, &h), SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(transmit("00 20 00 00"), "90 00") << "no reset, no warning";

  ASSERT_EQ(SCardDisconnect(card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  card_ = 0;
  ASSERT_EQ(connectOther(SCARD_SHARE_EXCLUSIVE, &h), SCARD_S_SUCCESS) << "alone now";
  ASSERT_EQ(SCardDisconnect(*h, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  *h = 0;
  connect();
  // 63 C3 means the PIN is no longer verified and three tries remain, so the reset at the
  // exclusive disconnect cleared it.
  EXPECT_EQ(transmit("00 20 00 00"), "63 C3") << "the exclusive connection's end reset the card";
}

TEST_F(SharingThroughPcscd, ConnectingWaitsWhileAnotherConnectionHoldsATransaction) {
  connect();
  ASSERT_EQ(SCardBeginTransaction(card_), SCARD_S_SUCCESS);
  SCARDHANDLE* h = nullptr;
  BlockedCall other([&] { return connectOther(SCARD_SHARE_SHARED, &h); });
  // While the fixture holds a transaction, the other connect must still be pending after 300 ms.
  EXPECT_TRUE(other.stillWaitingAfter(std::chrono::milliseconds(300)))
      << "the connection waits for the transaction's end";
  EXPECT_EQ(SCardEndTransaction(card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(other.result(std::chrono::seconds(10)), SCARD_S_SUCCESS);
}

TEST_F(SharingThroughPcscd, AnExclusiveReconnectWaitsForTheOthersAndResetsTheCardUnderThem) {
  connect();
  verifyPin();
  SCARDHANDLE* h = nullptr;
  ASSERT_EQ(connectOther(SCARD_SHARE_SHARED, &h), SCARD_S_SUCCESS);
  BlockedCall reconnect([&] {
    DWORD proto = 0;
    return SCardReconnect(*h, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &proto);
  });
  // Polls at most 500 × 10 ms, about five seconds, for the reset to show on the fixture's handle.
  for (int i = 0; i < 500 && status() != LONG(SCARD_W_RESET_CARD); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(status(), LONG(SCARD_W_RESET_CARD)) << "the card was reset under this connection";
  // The exclusive reconnect reset the card but still waits until the fixture's connection is gone.
  EXPECT_FALSE(reconnect.returned()) << "no exclusive access while another connection stays";
  ASSERT_EQ(SCardDisconnect(card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  card_ = 0;
  EXPECT_EQ(reconnect.result(std::chrono::seconds(10)), SCARD_S_SUCCESS);
}

// ---- card movements from the control FIFO ----

TEST_F(ThroughPcscd, SwapShowsAsRemovalAndInsertionOfAnotherCard) {
  std::string original = env("VELA_SIM_PROFILE");
  if (original.empty()) original = "morvel";
  auto now = follow(reader_, isPresent);
  ASSERT_TRUE(now);
  // pcsc-lite keeps an event counter in the upper 16 bits of dwEventState.
  const DWORD counter = now->dwEventState >> 16;
  const Bytes securityAtr = makeCard("security")->atr();
  ASSERT_NE(atrOf(*now), securityAtr);

  control("swap security");
  auto swapped = follow(reader_, [&](const SCARD_READERSTATE& st) {
    return isPresent(st) && atrOf(st) == securityAtr;
  });
  ASSERT_TRUE(swapped) << "the new card never showed";
  // A swap must count at least a removal and an insertion, two more events than before.
  EXPECT_GE(swapped->dwEventState >> 16, counter + 2) << "a removal and an insertion";
  connect();
  EXPECT_EQ(transmit("00 A4 02 0C 02 2F E2"), "90 00") << "the security card's number file";
  SCardDisconnect(card_, SCARD_LEAVE_CARD);
  card_ = 0;

  // Swaps the original profile back so later tests find the card they expect.
  control("swap " + original);
  const Bytes originalAtr = makeCard(original)->atr();
  EXPECT_TRUE(follow(reader_, [&](const SCARD_READERSTATE& st) {
    return isPresent(st) && atrOf(st) == originalAtr;
  }));
}

TEST_F(ThroughPcscd, QuickRemovalAndInsertionCountTwoEvents) {
  auto now = follow(reader_, isPresent);
  ASSERT_TRUE(now);
  const DWORD counter = now->dwEventState >> 16;
  // Both moves go in one write, so pcscd may see them close together yet must still count two
  // events.
  control("remove\ninsert");
  auto back = follow(reader_, [&](const SCARD_READERSTATE& st) {
    return isPresent(st) && (st.dwEventState >> 16) >= counter + 2;
  });
  EXPECT_TRUE(back) << "pcscd missed the card's moves";
}

TEST_F(ThroughPcscd, SecondReaderTakesACardFromTheControlFifo) {
  const std::string second = env("VELA_SIM_READER2");
  ASSERT_FALSE(second.empty());
  // The second reader must start empty before the control FIFO fills it.
  ASSERT_TRUE(follow(second, isEmpty));
  control("connect2 security");
  const Bytes securityAtr = makeCard("security")->atr();
  auto in = follow(second, isPresent);
  ASSERT_TRUE(in);
  EXPECT_EQ(atrOf(*in), securityAtr);
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  ASSERT_EQ(SCardConnect(ctx_, second.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto), SCARD_S_SUCCESS);
  Bytes apdu = fromHex("00 A4 02 0C 02 2F E2");
  uint8_t buf[258];
  DWORD len = sizeof buf;
  ASSERT_EQ(SCardTransmit(h, SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, buf, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(toHex(buf, len), "90 00");
  SCardDisconnect(h, SCARD_LEAVE_CARD);
  std::ifstream trace(env("VELA_SIM_TRACE"));
  std::string line;
  bool seen = false;
  while (std::getline(trace, line)) seen = seen || line == "2> " + toHex(apdu);
  EXPECT_TRUE(seen) << "the second card's commands are traced with a leading 2";

  control("disconnect2");
  EXPECT_TRUE(follow(second, isEmpty));
  // The first reader kept its card.
  EXPECT_TRUE(follow(reader_, isPresent));
}

}  // namespace
