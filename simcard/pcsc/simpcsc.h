// In-process stand-in for libpcsclite: the SCard* functions with pcsc-lite's signatures, over
// simulated readers that a test controls through the functions below. Link a test against
// this library instead of libpcsclite (never both).
//
// Behaviour follows pcsc-lite 1.9.9 as observed through pcscd: warnings for reset and removed
// cards persist until SCardReconnect, a reconnect reaches a newly inserted card, an unknown
// reader in SCardGetStatusChange is SCARD_E_UNKNOWN_READER, and the plug-and-play reader flags
// only reader-count changes that happen during the call (the count a caller keeps in its
// current state is ignored, and its event state carries none).
//
// Sharing: every handle stands for a connection of its own, as another process's would. An
// exclusive connection is refused while another handle is connected; SCardConnect waits while
// another handle holds a transaction; SCardReconnect waits while another handle holds a
// transaction and, asked for exclusive access, for as long as any other handle stays connected
// (pcscd refuses and the client library asks again), resetting the card at every try when
// asked to reset it, since pcscd resets before it looks at the sharing.
//
// Events: every card insertion and removal, and every reader that arrives or leaves, wakes all
// waiting SCardGetStatusChange calls; each looks at all its records again and returns when one
// of them changed, else waits on. A card moved while nobody waits shows at the next call in the
// reader's event counter (upper 16 bits of the event state), even when the card is back. A
// watched reader that leaves turns UNKNOWN | UNAVAILABLE.
#pragma once

#include <winscard.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simcard/core/card.h"

namespace simpcsc {

constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";

// What a reader does with SCardControl. The default is a plain reader: its feature list
// (CM_IOCTL_GET_FEATURE_REQUEST) is empty and every other code is unsupported. Pin-pad and
// PACE readers override `control`.
class ReaderFeatures {
 public:
  virtual ~ReaderFeatures() = default;
  // `out` arrives empty; fill it and return a PC/SC code. Called with the stand-in's lock
  // held: do not call SCard* from here.
  virtual LONG control(DWORD code, const simcard::Bytes& in, simcard::Bytes& out, simcard::Card* card);
};

// Removes every reader (and with them the cards); contexts and handles stay allocated but
// their readers are gone. Call between tests.
void reset();

// Reader arrival and departure; both wake waiting SCardGetStatusChange calls.
bool addReader(const std::string& name);  // false when the name exists
bool removeReader(const std::string& name);
std::vector<std::string> readers();

// Card insertion powers the card up (a reset of its state); removal leaves it to the caller,
// who may insert it again. A card that a Drop fault removed is no longer in its reader; one
// that a Bounce fault removed is in it again, freshly powered, when the failed exchange returns.
bool insertCard(const std::string& reader, std::shared_ptr<simcard::Card> card);
bool removeCard(const std::string& reader);
std::shared_ptr<simcard::Card> card(const std::string& reader);

bool setFeatures(const std::string& reader, std::shared_ptr<ReaderFeatures> features);
// SCardControl calls that reached the reader (those with a valid handle), whatever the code.
size_t controlCount(const std::string& reader);
// SCardTransmit calls that reached the reader's card while their handle held no transaction.
size_t untransactedCount(const std::string& reader);
// Overrides (or adds) what SCardGetAttrib answers for one attribute.
bool setAttribute(const std::string& reader, DWORD attrId, simcard::Bytes value);

// Live contexts and card handles, for tests that check the module releases what it takes.
size_t contextCount();
size_t handleCount();

// What the stand-in did for its callers since the program started, for benchmarks: the PC/SC
// calls by function name, and the thread CPU time spent inside the simulated cards and reader
// features (commands and control codes). The cards run on the caller's thread, so a caller
// subtracts the latter from its own thread time to leave what the code above PC/SC cost.
struct Usage {
  std::map<std::string, size_t> calls;
  uint64_t cardCpuNanoseconds = 0;
};
Usage usage();

}  // namespace simpcsc
