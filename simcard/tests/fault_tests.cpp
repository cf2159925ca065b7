/*
 * Tests the simulated card's exchange trace and its queue of injected faults, driving the card
 * only through the hex `send` helper. A fault is queued with `injectFault` and can be narrowed
 * with `onIns` and `after`. It fires on a later matching command and is then used up.
 * `forceStatus` answers without running the command, `shortReply` cuts an answer that did run, and
 * `drop` powers the card off until `reset`.
 */
#include <gtest/gtest.h>

#include "simcard/core/profiles.h"
#include "simcard/tests/card_helpers.h"

using namespace simcard;
using simcard::test::send;

namespace {

// SELECT by file identifier 2F00 with P2 0C, so a success returns only the status word and leaves
// that EF current.
const char* kSelectDir = "00 A4 02 0C 02 2F 00";
// READ RECORD of record 1 (P2 04 takes the record number from P1) with Le 00, read from the
// current EF.
const char* kReadRecord = "00 B2 01 04 00";

TEST(Trace, RecordsEveryExchangeInOrder) {
  auto card = makeCard("morvel");
  send(*card, kSelectDir);
  send(*card, kReadRecord);
  // Record 3 does not exist, so this third trace entry ends in 6A 83, which the assertion on t[2]
  // below checks.
  send(*card, "00 B2 03 04 00");
  auto t = card->trace();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(toHex(t[0].command), kSelectDir);
  EXPECT_EQ(toHex(t[0].response), "90 00");
  EXPECT_EQ(toHex(t[2].response), "6A 83");
  // countIns filters the trace by instruction byte: of the three exchanges, the second and third
  // used B2, so two.
  EXPECT_EQ(card->countIns(0xB2), 2u);
  EXPECT_FALSE(t[1].faulted);
  card->clearTrace();
  // clearTrace empties the trace that commandCount counts.
  EXPECT_EQ(card->commandCount(), 0u);
}

TEST(Faults, ForcedStatusWordSkipsTheCommand) {
  auto card = makeCard("morvel");
  // The fault fires on the very next command whatever its instruction, since it has no onIns or
  // after.
  card->injectFault(Fault::forceStatus(0x6A82));
  EXPECT_EQ(send(*card, kSelectDir), "6A 82");
  // The select did not happen: there is still no current EF.
  EXPECT_EQ(send(*card, kReadRecord), "69 86");
  EXPECT_TRUE(card->trace()[0].faulted);
  // A fired fault leaves the queue, so nothing is pending after the one forced answer.
  EXPECT_EQ(card->pendingFaults(), 0u);
}

TEST(Faults, FilterByInsAndLetEarlierMatchesPass) {
  auto card = makeCard("morvel");
  // onIns(0xB2) keeps the SELECT from matching; after(1) then lets the first READ RECORD pass and
  // forces the second.
  card->injectFault(Fault::forceStatus(0x6581).onIns(0xB2).after(1));
  EXPECT_EQ(send(*card, kSelectDir), "90 00");
  EXPECT_NE(send(*card, kReadRecord), "65 81") << "first READ RECORD passes";
  EXPECT_EQ(send(*card, kReadRecord), "65 81");
  EXPECT_NE(send(*card, kReadRecord), "65 81") << "fault fires once";
}

TEST(Faults, ShortReplyCutsAnExecutedAnswer) {
  auto card = makeCard("morvel");
  card->injectFault(Fault::shortReply(1));
  // shortReply(1) keeps one byte of the executed answer, so "90 00" becomes "90".
  EXPECT_EQ(send(*card, kSelectDir), "90");
  // A full record answer starts with the 61 template and its 17-byte length (hex 11), so seeing it
  // means the EF was selected.
  EXPECT_EQ(send(*card, kReadRecord).substr(0, 5), "61 11") << "the select took effect";
}

TEST(Faults, DropLeavesTheCardUnpoweredUntilReset) {
  auto card = makeCard("morvel");
  // The drop fires on the READ RECORD only, so the SELECT before it still runs.
  card->injectFault(Fault::drop().onIns(0xB2));
  send(*card, kSelectDir);
  Outcome o = card->transmit(fromHex(kReadRecord));
  EXPECT_TRUE(o.dropped);
  EXPECT_TRUE(o.response.empty());
  EXPECT_FALSE(card->powered());
  // While unpowered, the card answers no command at all, not even one with no queued fault.
  EXPECT_TRUE(card->transmit(fromHex(kSelectDir)).response.empty()) << "mute without power";
  card->reset();
  // 69 86 shows reset cleared the EF selected before the drop.
  EXPECT_EQ(send(*card, kReadRecord), "69 86") << "state after power-up is fresh";
}

TEST(Faults, ClearFaultsDiscardsQueued) {
  auto card = makeCard("morvel");
  card->injectFault(Fault::forceStatus(0x6F00));
  card->injectFault(Fault::drop());
  // Both queued faults go, so the next command runs normally.
  card->clearFaults();
  EXPECT_EQ(send(*card, kSelectDir), "90 00");
}

}  // namespace
