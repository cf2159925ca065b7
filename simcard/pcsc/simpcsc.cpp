/*
 * Implements the PC/SC C API in process over one global State guarded by a single mutex. The
 * control functions add and remove readers, insert and remove cards and set features or
 * attributes, and the SCard functions act on contexts and card handles against that state. Each
 * handle records its reader's generation and reset epoch at connect, and usable compares them to
 * report a removal or a reset. The blocking calls wait on one condition variable that every state
 * change notifies. Card exchanges and feature calls are timed in thread CPU time, and every API
 * call is counted by function name for usage().
 */
#include "simcard/pcsc/simpcsc.h"

#include <reader.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

using simcard::Bytes;

extern "C" {
// Protocol control blocks whose length field is the structure's own size.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace simpcsc {

LONG ReaderFeatures::control(DWORD code, const Bytes&, Bytes&, simcard::Card*) {
  // A reader without features answers the feature request with success and an empty list, and
  // refuses every other code.
  return code == CM_IOCTL_GET_FEATURE_REQUEST ? SCARD_S_SUCCESS : SCARD_E_UNSUPPORTED_FEATURE;
}

namespace {

struct Reader {
  std::string name;
  std::shared_ptr<simcard::Card> card;
  uint32_t generation = 0;      // bumped by every insertion and removal
  uint16_t eventCounter = 0;    // reported in the upper 16 bits of the event state
  uint64_t resetEpoch = 0;      // bumped by every reset a handle asks for
  // Zero means no transaction is held; handle ids start at kFirstHandle, so zero is never a
  // handle.
  SCARDHANDLE transactionOwner = 0;
  // Each reader starts with the base feature set, and setFeatures refuses null, so this pointer is
  // never empty.
  std::shared_ptr<ReaderFeatures> features = std::make_shared<ReaderFeatures>();
  // Configured attributes take precedence over the built-in answers in SCardGetAttrib.
  std::map<DWORD, Bytes> attributes;
  // Counted before SCardControl checks its parameters, so refused calls are included.
  size_t controlCalls = 0;
  size_t untransacted = 0;  // commands a handle sent without holding the transaction
};

struct Handle {
  SCARDCONTEXT context;
  // The reader is held by name, and each call looks it up again, because a reader can be removed
  // while handles to it remain.
  std::string reader;
  DWORD share;
  DWORD protocol;
  // Snapshots of the reader's counters, taken at connect and at reconnect; usable compares them
  // with the reader's current values.
  uint32_t generation;
  uint64_t resetEpoch;
};

struct Context {
  // Raised by SCardCancel and SCardReleaseContext; a waiting SCardGetStatusChange compares it with
  // its starting value.
  uint64_t cancelGeneration = 0;
};

// Contexts and card handles come from separate ranges so a handle passed where a context is
// expected (or the reverse) is never mistaken for one.
constexpr SCARDCONTEXT kFirstContext = 0x51000001;
constexpr SCARDHANDLE kFirstHandle = 0x5C000001;

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  // unique_ptr keeps each Reader at a fixed address, so a pointer from findReader stays valid when
  // another reader is appended.
  std::vector<std::unique_ptr<Reader>> readers;  // in arrival order, as listed
  std::map<SCARDCONTEXT, Context> contexts;
  std::map<SCARDHANDLE, Handle> handles;
  SCARDCONTEXT nextContext = kFirstContext;
  SCARDHANDLE nextHandle = kFirstHandle;
  // For usage(): calls keyed by the function's own name (__func__), card time.
  std::map<const char*, size_t> calls;
  uint64_t cardCpuNanoseconds = 0;
};

State& state() {
  // Built on first use and shared by every thread; all access goes through its mutex.
  static State s;
  return s;
}

using Lock = std::unique_lock<std::mutex>;

uint64_t threadCpuNanoseconds() {
  timespec t{};
  // Time spent blocked is not counted, because this clock measures the calling thread's CPU time
  // only.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Adds the calling thread's CPU time from here to the end of the scope to the cards' time.
class CardClock {
 public:
  explicit CardClock(State& s) : s_(s), start_(threadCpuNanoseconds()) {}
  // Runs while the caller still holds the state lock, so the addition to the shared total is
  // serialized.
  ~CardClock() { s_.cardCpuNanoseconds += threadCpuNanoseconds() - start_; }
  CardClock(const CardClock&) = delete;
  CardClock& operator=(const CardClock&) = delete;

 private:
  State& s_;
  uint64_t start_;
};

Reader* findReader(State& s, const std::string& name) {
  for (auto& r : s.readers)
    if (r->name == name) return r.get();
  return nullptr;
}

// A null name finds no reader.
Reader* findReader(State& s, const char* name) { return name ? findReader(s, std::string(name)) : nullptr; }

void takeCard(Reader& r) {
  // Bumping generation makes every existing handle on this reader report a removed card, even
  // after a card goes back in. Clearing the transaction owner keeps a pulled card's transaction
  // from blocking others.
  r.card.reset();
  ++r.generation;
  ++r.eventCounter;
  r.transactionOwner = 0;
}

// Insertion powers the card up.
void putCard(Reader& r, std::shared_ptr<simcard::Card> card) {
  // The card is reset before it becomes visible, and the generation bump also ends direct handles
  // opened on the empty reader.
  card->reset();
  r.card = std::move(card);
  ++r.generation;
  ++r.eventCounter;
}

bool validDisposition(DWORD d) {
  return d == SCARD_LEAVE_CARD || d == SCARD_RESET_CARD || d == SCARD_UNPOWER_CARD || d == SCARD_EJECT_CARD;
}

// Resets on behalf of one handle; every other handle sees SCARD_W_RESET_CARD until it reconnects.
void resetFor(Reader& r, Handle& h) {
  r.card->reset();
  // The resetting handle takes the new epoch and so stays usable; every other handle keeps the old
  // value.
  h.resetEpoch = ++r.resetEpoch;
}

// Whether a handle other than `self` is connected to the reader.
bool othersConnected(const State& s, const Reader& r, SCARDHANDLE self) {
  for (const auto& [id, h] : s.handles)
    if (id != self && h.reader == r.name) return true;
  return false;
}

// The state checks pcsc-lite makes before using a card handle.
LONG usable(State& s, SCARDHANDLE hCard, Handle** handle, Reader** reader) {
  // Order matters: an unknown handle, then a vanished reader. The out pointers are set before the
  // warnings, so callers get the handle and the reader even when the result is a removal or a
  // reset.
  auto it = s.handles.find(hCard);
  if (it == s.handles.end()) return SCARD_E_INVALID_HANDLE;
  Reader* r = findReader(s, it->second.reader);
  if (!r) return SCARD_E_READER_UNAVAILABLE;
  *handle = &it->second;
  *reader = r;
  // A direct handle on an empty reader stays usable so control codes reach the reader. Once a card
  // is inserted, its generation no longer matches, and it reports removal.
  if (it->second.share == SCARD_SHARE_DIRECT && !r->card) return SCARD_S_SUCCESS;
  // A handle opened at generation 2 sees 3 after a removal and 4 after a reinsertion, so it
  // reports a removed card until it reconnects.
  if (it->second.generation != r->generation) return SCARD_W_REMOVED_CARD;
  if (!r->card) return SCARD_W_REMOVED_CARD;
  if (it->second.resetEpoch != r->resetEpoch) return SCARD_W_RESET_CARD;
  return SCARD_S_SUCCESS;
}

// Copies `value` out the way pcsc-lite does: a null buffer asks for the length, a short one
// fails with the length needed.
LONG copyOut(const uint8_t* value, size_t n, uint8_t* buffer, DWORD* length) {
  // The capacity must be read before *length is overwritten with the size needed, which the caller
  // gets in every case.
  DWORD capacity = *length;
  *length = DWORD(n);
  if (!buffer) return SCARD_S_SUCCESS;
  if (capacity < n) return SCARD_E_INSUFFICIENT_BUFFER;
  if (n) memcpy(buffer, value, n);
  return SCARD_S_SUCCESS;
}

DWORD readerBits(const State& s, const Reader& r) {
  // An empty reader reports only EMPTY, even with direct handles open on it.
  if (!r.card) return SCARD_STATE_EMPTY;
  DWORD bits = SCARD_STATE_PRESENT;
  for (const auto& [id, h] : s.handles) {
    if (h.reader != r.name) continue;
    // Any handle on the reader, direct ones included, marks it in use; one exclusive handle marks
    // it exclusive.
    bits |= SCARD_STATE_INUSE;
    if (h.share == SCARD_SHARE_EXCLUSIVE) bits |= SCARD_STATE_EXCLUSIVE;
  }
  return bits;
}

// The bits compared with the caller's belief: CHANGED, IGNORE, UNAVAILABLE and the event counter
// in the upper half are left out.
constexpr DWORD kCompared = SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE |
                            SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED | SCARD_STATE_UNKNOWN;

// Fills one record; true when it differs from what the caller believes.
bool fillRecord(const State& s, SCARD_READERSTATE& rs, size_t readersAtStart) {
  DWORD current = rs.dwCurrentState;
  if (current & SCARD_STATE_IGNORE) {
    // An ignored record is never counted as changed and gets only the IGNORE bit back.
    rs.dwEventState = SCARD_STATE_IGNORE;
    return false;
  }
  if (strcmp(rs.szReader, kPnpReader) == 0) {
    // pcsc-lite 1.9.9 ignores the reader count a caller keeps in the upper 16 bits of the
    // current state and reports none in the event state.
    bool moved = s.readers.size() != readersAtStart;
    rs.dwEventState = moved ? SCARD_STATE_CHANGED : 0;
    return moved;
  }
  const Reader* r = nullptr;
  for (const auto& x : s.readers)
    if (x->name == rs.szReader) r = x.get();
  if (!r) {  // left while we waited; flagged once, while the caller does not know it yet
    rs.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
    if (current & SCARD_STATE_UNKNOWN) return false;
    rs.dwEventState |= SCARD_STATE_CHANGED;
    return true;
  }
  // The event counter goes into the upper 16 bits, above the state bits.
  DWORD ev = readerBits(s, *r) | DWORD(r->eventCounter) << 16;
  rs.cbAtr = 0;
  if (r->card) {
    const Bytes& atr = r->card->atr();
    // An ATR longer than the record's array is cut to MAX_ATR_SIZE bytes.
    rs.cbAtr = DWORD(std::min<size_t>(atr.size(), MAX_ATR_SIZE));
    memcpy(rs.rgbAtr, atr.data(), rs.cbAtr);
  }
  // A caller with zero upper bits ignores the counter. If it believes PRESENT|INUSE and the card
  // is swapped (counter 2 to 4, same bits), no change is seen unless it kept 2 in its upper bits.
  bool differs = current == SCARD_STATE_UNAWARE || (current & kCompared) != (ev & kCompared) ||
                 ((current >> 16) != 0 && (current >> 16) != r->eventCounter);
  rs.dwEventState = differs ? ev | SCARD_STATE_CHANGED : ev;
  return differs;
}

}  // namespace

// --- Control API ---

void reset() {
  State& s = state();
  Lock lock(s.mutex);
  // Only readers are cleared: contexts and handles stay, and their reader lookups fail from then
  // on.
  s.readers.clear();
  s.changed.notify_all();
}

bool addReader(const std::string& name) {
  State& s = state();
  Lock lock(s.mutex);
  // An empty name, the PnP pseudo-reader's name or a duplicate is refused, so the names stay
  // unique and lookups by name are unambiguous.
  if (name.empty() || name == kPnpReader || findReader(s, name)) return false;
  auto r = std::make_unique<Reader>();
  r->name = name;
  s.readers.push_back(std::move(r));
  s.changed.notify_all();
  return true;
}

bool removeReader(const std::string& name) {
  State& s = state();
  Lock lock(s.mutex);
  for (auto it = s.readers.begin(); it != s.readers.end(); ++it)
    if ((*it)->name == name) {
      // Handles on the removed reader stay in the handle map, and usable then answers
      // SCARD_E_READER_UNAVAILABLE for them.
      s.readers.erase(it);
      s.changed.notify_all();
      return true;
    }
  return false;
}

std::vector<std::string> readers() {
  State& s = state();
  Lock lock(s.mutex);
  std::vector<std::string> out;
  for (auto& r : s.readers) out.push_back(r->name);
  return out;
}

bool insertCard(const std::string& reader, std::shared_ptr<simcard::Card> card) {
  State& s = state();
  Lock lock(s.mutex);
  Reader* r = findReader(s, reader);
  // A card goes only into an existing, empty reader, and a null card is refused.
  if (!r || !card || r->card) return false;
  putCard(*r, std::move(card));
  s.changed.notify_all();
  return true;
}

bool removeCard(const std::string& reader) {
  State& s = state();
  Lock lock(s.mutex);
  Reader* r = findReader(s, reader);
  if (!r || !r->card) return false;
  takeCard(*r);
  s.changed.notify_all();
  return true;
}

std::shared_ptr<simcard::Card> card(const std::string& reader) {
  State& s = state();
  Lock lock(s.mutex);
  Reader* r = findReader(s, reader);
  return r ? r->card : nullptr;
}

bool setFeatures(const std::string& reader, std::shared_ptr<ReaderFeatures> features) {
  State& s = state();
  Lock lock(s.mutex);
  Reader* r = findReader(s, reader);
  if (!r || !features) return false;
  r->features = std::move(features);
  return true;
}

size_t controlCount(const std::string& reader) {
  State& s = state();
  Lock lock(s.mutex);
  Reader* r = findReader(s, reader);
  return r ? r->controlCalls : 0;
}

size_t untransactedCount(const std::string& reader) {
  State& s = state();
  Lock lock(s.mutex);
  Reader* r = findReader(s, reader);
  return r ? r->untransacted : 0;
}

bool setAttribute(const std::string& reader, DWORD attrId, Bytes value) {
  State& s = state();
  Lock lock(s.mutex);
  Reader* r = findReader(s, reader);
  if (!r) return false;
  // Replaces any earlier value for the same attribute id.
  r->attributes[attrId] = std::move(value);
  return true;
}

size_t contextCount() {
  State& s = state();
  Lock lock(s.mutex);
  return s.contexts.size();
}

size_t handleCount() {
  State& s = state();
  Lock lock(s.mutex);
  return s.handles.size();
}

Usage usage() {
  State& s = state();
  Lock lock(s.mutex);
  Usage u;
  for (const auto& [function, n] : s.calls) u.calls[function] += n;
  u.cardCpuNanoseconds = s.cardCpuNanoseconds;
  return u;
}

}  // namespace simpcsc

// --- The PC/SC API ---

using namespace simpcsc;

extern "C" {

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  // These checks run before the lock is taken, so refused calls are not counted in usage().
  if (!phContext) return SCARD_E_INVALID_PARAMETER;
  if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_TERMINAL && dwScope != SCARD_SCOPE_SYSTEM &&
      dwScope != SCARD_SCOPE_GLOBAL)
    return SCARD_E_INVALID_VALUE;
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  // Context ids only grow, so a released id is never handed out again.
  SCARDCONTEXT id = s.nextContext++;
  s.contexts[id];
  *phContext = id;
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  auto it = s.contexts.find(hContext);
  if (it == s.contexts.end()) return SCARD_E_INVALID_HANDLE;
  // Raising the counter and erasing the context both make a waiting SCardGetStatusChange on it
  // return SCARD_E_CANCELLED.
  ++it->second.cancelGeneration;
  for (auto h = s.handles.begin(); h != s.handles.end();) {
    if (h->second.context == hContext) {
      // The context's handles are dropped without any reset, and their transactions are released
      // so waiting connects and transactions can go on.
      if (Reader* r = findReader(s, h->second.reader); r && r->transactionOwner == h->first) r->transactionOwner = 0;
      h = s.handles.erase(h);
    } else {
      ++h;
    }
  }
  s.contexts.erase(it);
  s.changed.notify_all();
  return SCARD_S_SUCCESS;
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  return s.contexts.count(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
  if (!pcchReaders) return SCARD_E_INVALID_PARAMETER;
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  if (!s.contexts.count(hContext)) return SCARD_E_INVALID_HANDLE;
  std::string multi;
  // Each name ends with a NUL, and one more NUL ends the list: readers "A" and "B" give
  // "A\0B\0\0", 5 characters.
  for (auto& r : s.readers) multi.append(r->name).push_back('\0');
  multi.push_back('\0');
  DWORD needed = DWORD(multi.size());
  if (s.readers.empty()) {
    *pcchReaders = needed;
    return SCARD_E_NO_READERS_AVAILABLE;
  }
  if (*pcchReaders == SCARD_AUTOALLOCATE) {
    // With SCARD_AUTOALLOCATE, mszReaders is treated as a char** that receives a malloc'd copy,
    // which SCardFreeMemory releases with free.
    if (!mszReaders) return SCARD_E_INVALID_PARAMETER;
    char* buf = static_cast<char*>(malloc(needed));
    if (!buf) return SCARD_E_NO_MEMORY;
    memcpy(buf, multi.data(), needed);
    *reinterpret_cast<char**>(mszReaders) = buf;
    *pcchReaders = needed;
    return SCARD_S_SUCCESS;
  }
  return copyOut(reinterpret_cast<const uint8_t*>(multi.data()), needed, reinterpret_cast<uint8_t*>(mszReaders),
                 pcchReaders);
}

LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  if (!s.contexts.count(hContext)) return SCARD_E_INVALID_HANDLE;
  free(const_cast<void*>(pvMem));
  return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  auto ctx = s.contexts.find(hContext);
  if (ctx == s.contexts.end()) return SCARD_E_INVALID_HANDLE;
  // Every record needs a name, even an ignored one, and any name other than the PnP pseudo-reader
  // must be a known reader. When all records are ignored, the call returns at once without filling
  // them.
  if (!rgReaderStates && cReaders) return SCARD_E_INVALID_PARAMETER;
  if (cReaders == 0) return SCARD_S_SUCCESS;
  bool allIgnored = true;
  for (DWORD i = 0; i < cReaders; ++i) {
    if (!rgReaderStates[i].szReader) return SCARD_E_INVALID_VALUE;
    if (rgReaderStates[i].dwCurrentState & SCARD_STATE_IGNORE) continue;
    allIgnored = false;
    if (strcmp(rgReaderStates[i].szReader, kPnpReader) != 0 && !findReader(s, rgReaderStates[i].szReader))
      return SCARD_E_UNKNOWN_READER;
  }
  if (allIgnored) return SCARD_S_SUCCESS;

  // The reader count at entry is the baseline against which the PnP record reports a change.
  const size_t readersAtStart = s.readers.size();
  const uint64_t cancelAtStart = ctx->second.cancelGeneration;
  const bool forever = dwTimeout == INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : dwTimeout);
  for (;;) {
    bool any = false;
    // Every record is refilled on each pass, so unchanged records also come back with current
    // event states and ATRs.
    for (DWORD i = 0; i < cReaders; ++i) any |= fillRecord(s, rgReaderStates[i], readersAtStart);
    if (any) return SCARD_S_SUCCESS;
    auto c = s.contexts.find(hContext);
    // Checked only after a pass, so a change that is already present wins over a cancel.
    if (c == s.contexts.end() || c->second.cancelGeneration != cancelAtStart) return SCARD_E_CANCELLED;
    if (forever) {
      s.changed.wait(lock);
    } else if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a change and the deadline may have come together.
      for (DWORD i = 0; i < cReaders; ++i) any |= fillRecord(s, rgReaderStates[i], readersAtStart);
      return any ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
    }
  }
}

LONG SCardCancel(SCARDCONTEXT hContext) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  auto it = s.contexts.find(hContext);
  if (it == s.contexts.end()) return SCARD_E_INVALID_HANDLE;
  // Only SCardGetStatusChange reads this counter, so waits in connect, reconnect and
  // begin-transaction are not cancelled.
  ++it->second.cancelGeneration;
  s.changed.notify_all();
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  if (!s.contexts.count(hContext)) return SCARD_E_INVALID_HANDLE;
  if (!szReader || !phCard || !pdwActiveProtocol) return SCARD_E_INVALID_PARAMETER;
  *phCard = 0;
  if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE && dwShareMode != SCARD_SHARE_DIRECT)
    return SCARD_E_INVALID_VALUE;
  Reader* r = findReader(s, szReader);
  if (!r) return SCARD_E_UNKNOWN_READER;
  // Checked again at 982 after the wait, since other handles may connect meanwhile. A context
  // released during the wait ends the call.
  if (readerBits(s, *r) & SCARD_STATE_EXCLUSIVE) return SCARD_E_SHARING_VIOLATION;
  // pcscd lets a connection wait while another handle holds a transaction on the card.
  while (r->transactionOwner != 0) {
    s.changed.wait(lock);
    if (!s.contexts.count(hContext)) return SCARD_E_INVALID_HANDLE;
    r = findReader(s, szReader);
    if (!r) return SCARD_E_UNKNOWN_READER;
  }
  DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
  // A direct connection needs no card and gets SCARD_PROTOCOL_UNDEFINED.
  if (dwShareMode != SCARD_SHARE_DIRECT) {
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    // The simulated cards offer T=1 only.
    if (!(dwPreferredProtocols & SCARD_PROTOCOL_T1)) return SCARD_E_PROTO_MISMATCH;
    protocol = SCARD_PROTOCOL_T1;
  }
  DWORD bits = readerBits(s, *r);
  // An exclusive request fails while any handle, direct ones included, is connected.
  if ((bits & SCARD_STATE_EXCLUSIVE) || (dwShareMode == SCARD_SHARE_EXCLUSIVE && (bits & SCARD_STATE_INUSE)))
    return SCARD_E_SHARING_VIOLATION;
  SCARDHANDLE id = s.nextHandle++;
  // The handle records the reader's current generation and epoch, so it starts out usable.
  s.handles[id] = Handle{hContext, r->name, dwShareMode, protocol, r->generation, r->resetEpoch};
  *phCard = id;
  *pdwActiveProtocol = protocol;
  s.changed.notify_all();
  return SCARD_S_SUCCESS;
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE && dwShareMode != SCARD_SHARE_DIRECT)
    return SCARD_E_INVALID_VALUE;
  // pcscd answers SCARD_E_SHARING_VIOLATION while another handle holds a transaction, and for an
  // exclusive reconnect while any other handle is connected; pcsc-lite's client library asks
  // again for as long as that is the answer, so the caller waits. pcscd resets the card before
  // it looks at the sharing: an exclusive reconnect with a reset resets the card under the
  // other handles every time it asks.
  for (;;) {
    Handle* h = nullptr;
    Reader* r = nullptr;
    // The pointers are fetched again on each pass because a wait can change the state. A
    // removed-card or reset warning does not stop a reconnect: it is what reconnect clears.
    LONG rv = usable(s, hCard, &h, &r);
    if (rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_READER_UNAVAILABLE) return rv;
    if (!pdwActiveProtocol) return SCARD_E_INVALID_PARAMETER;
    if (!validDisposition(dwInitialization)) return SCARD_E_INVALID_VALUE;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    if (!(dwPreferredProtocols & SCARD_PROTOCOL_T1)) return SCARD_E_PROTO_MISMATCH;
    if (!r->transactionOwner || r->transactionOwner == hCard) {
      // pcsc-lite binds the handle to whatever card is in the reader now.
      h->generation = r->generation;
      h->resetEpoch = r->resetEpoch;
      // The handle takes the reset's new epoch, so it stays usable while the others see
      // SCARD_W_RESET_CARD.
      if (dwInitialization != SCARD_LEAVE_CARD) resetFor(*r, *h);
      if (dwShareMode != SCARD_SHARE_EXCLUSIVE || !othersConnected(s, *r, hCard)) {
        h->share = dwShareMode;
        h->protocol = SCARD_PROTOCOL_T1;
        *pdwActiveProtocol = SCARD_PROTOCOL_T1;
        return SCARD_S_SUCCESS;
      }
    }
    s.changed.wait(lock);
  }
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  auto it = s.handles.find(hCard);
  if (it == s.handles.end()) return SCARD_E_INVALID_HANDLE;
  // The disposition is checked only once the handle is known to exist; unknown handles report
  // SCARD_E_INVALID_HANDLE first.
  if (!validDisposition(dwDisposition)) return SCARD_E_INVALID_VALUE;
  Handle* h = nullptr;
  Reader* r = nullptr;
  LONG rv = usable(s, hCard, &h, &r);
  // The transaction is released even when the card was removed or the reader is gone.
  if (r && r->transactionOwner == hCard) r->transactionOwner = 0;
  // Only a handle that still sees this card may reset it, so a handle whose card was pulled does
  // not reset a newly inserted one. Eject and unpower are handled as a reset.
  if ((rv == SCARD_S_SUCCESS || rv == SCARD_W_RESET_CARD) && r->card && dwDisposition != SCARD_LEAVE_CARD)
    resetFor(*r, *h);
  // The handle is always erased and success returned, even when the handle had a removal or reset
  // warning.
  s.handles.erase(it);
  s.changed.notify_all();
  return SCARD_S_SUCCESS;
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  for (;;) {
    Handle* h = nullptr;
    Reader* r = nullptr;
    LONG rv = usable(s, hCard, &h, &r);
    // A removal or reset warning stops the call, so the handle must reconnect first.
    if (rv != SCARD_S_SUCCESS) return rv;
    // Like pcsc-lite, wait while another handle holds the card.
    if (!r->transactionOwner || r->transactionOwner == hCard) {
      // A second begin by the owner succeeds without a count, so one end releases the transaction.
      r->transactionOwner = hCard;
      return SCARD_S_SUCCESS;
    }
    s.changed.wait(lock);
  }
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  if (!validDisposition(dwDisposition)) return SCARD_E_INVALID_VALUE;
  Handle* h = nullptr;
  Reader* r = nullptr;
  LONG rv = usable(s, hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return rv;
  if (r->transactionOwner != hCard) return SCARD_E_NOT_TRANSACTED;
  r->transactionOwner = 0;
  // The reset comes after the release, and the resetting handle keeps its usability through its
  // new epoch.
  if (dwDisposition != SCARD_LEAVE_CARD) resetFor(*r, *h);
  s.changed.notify_all();
  return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  Handle* h = nullptr;
  Reader* r = nullptr;
  LONG rv = usable(s, hCard, &h, &r);
  // An unknown handle is reported before the parameter checks; removal and reset warnings come
  // after them.
  if (rv == SCARD_E_INVALID_HANDLE) return rv;
  if (!pioSendPci || !pbSendBuffer || !pbRecvBuffer || !pcbRecvLength) return SCARD_E_INVALID_PARAMETER;
  if (rv != SCARD_S_SUCCESS) return rv;
  if (!r->card) return SCARD_E_NO_SMARTCARD;  // a direct connection to an empty reader
  // A direct handle carries SCARD_PROTOCOL_UNDEFINED, so no protocol block matches it.
  if (pioSendPci->dwProtocol != h->protocol) return SCARD_E_PROTO_MISMATCH;
  // A transaction held by another handle refuses the command instead of waiting for it.
  if (r->transactionOwner && r->transactionOwner != hCard) return SCARD_E_SHARING_VIOLATION;
  // Counts every command sent without owning the transaction, including when no one holds one.
  if (r->transactionOwner != hCard) ++r->untransacted;
  simcard::Outcome out;
  {
    CardClock clock(s);
    out = r->card->transmit(pbSendBuffer, cbSendLength);
  }
  if (out.dropped) {  // pulled mid-command: the reader reports a failed exchange
    // The pulled card is taken out, which ends all handles. With comesBack it goes back in reset
    // under a new generation, so the caller must still reconnect.
    std::shared_ptr<simcard::Card> pulled = r->card;
    takeCard(*r);
    if (out.comesBack) putCard(*r, std::move(pulled));
    s.changed.notify_all();
    return SCARD_E_NOT_TRANSACTED;
  }
  if (out.response.empty()) return SCARD_E_NOT_TRANSACTED;  // a mute card
  if (pioRecvPci) *pioRecvPci = *pioSendPci;
  // pbRecvBuffer is never null here, so a short buffer fails with the length needed.
  return copyOut(out.response.data(), out.response.size(), pbRecvBuffer, pcbRecvLength);
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
                 LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  Handle* h = nullptr;
  Reader* r = nullptr;
  LONG rv = usable(s, hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return rv;
  // The only usable state without a card is a direct handle on an empty reader, which reports
  // ABSENT.
  if (pdwState) *pdwState = r->card ? (SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE) : SCARD_ABSENT;
  if (pdwProtocol) *pdwProtocol = h->protocol;
  if (pcchReaderLen) {
    // The name is copied with its NUL, and a failure here returns before the ATR is copied.
    rv = copyOut(reinterpret_cast<const uint8_t*>(r->name.c_str()), r->name.size() + 1,
                 reinterpret_cast<uint8_t*>(szReaderName), pcchReaderLen);
    if (rv != SCARD_S_SUCCESS) return rv;
  }
  if (pcbAtrLen) {
    Bytes atr = r->card ? r->card->atr() : Bytes{};
    return copyOut(atr.data(), atr.size(), pbAtr, pcbAtrLen);
  }
  return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  Handle* h = nullptr;
  Reader* r = nullptr;
  LONG rv = usable(s, hCard, &h, &r);
  if (rv != SCARD_S_SUCCESS) return rv;
  if (!pcbAttrLen) return SCARD_E_INVALID_PARAMETER;
  Bytes value;
  // Configured attributes come first, then the built-ins: the ATR only while a card is present,
  // the reader name with a NUL, and the protocol as the DWORD's native bytes.
  if (auto it = r->attributes.find(dwAttrId); it != r->attributes.end()) {
    value = it->second;
  } else if (dwAttrId == SCARD_ATTR_ATR_STRING && r->card) {
    value = r->card->atr();
  } else if (dwAttrId == SCARD_ATTR_DEVICE_FRIENDLY_NAME || dwAttrId == SCARD_ATTR_DEVICE_SYSTEM_NAME) {
    value.assign(r->name.begin(), r->name.end());
    value.push_back(0);
  } else if (dwAttrId == SCARD_ATTR_CURRENT_PROTOCOL_TYPE) {
    value.resize(sizeof(DWORD));
    memcpy(value.data(), &h->protocol, sizeof(DWORD));
  } else {
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  // A null pbAttr asks for the length only.
  return copyOut(value.data(), value.size(), pbAttr, pcbAttrLen);
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                  LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
  State& s = state();
  Lock lock(s.mutex);
  ++s.calls[__func__];
  Handle* h = nullptr;
  Reader* r = nullptr;
  // pcsc-lite lets control codes through after a reset or removal: they speak to the reader.
  LONG rv = usable(s, hCard, &h, &r);
  if (rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_READER_UNAVAILABLE) return rv;
  // The call is counted before the parameter checks, so refused calls count too.
  ++r->controlCalls;
  if (!lpBytesReturned || (cbSendLength && !pbSendBuffer)) return SCARD_E_INVALID_PARAMETER;
  *lpBytesReturned = 0;
  const uint8_t* in = static_cast<const uint8_t*>(pbSendBuffer);
  Bytes request(in, in + cbSendLength), reply;
  {
    CardClock clock(s);
    // The feature object gets a null card for an empty reader. It runs under the global lock and
    // takes its own mutex inside it.
    rv = r->features->control(dwControlCode, request, reply, r->card.get());
  }
  if (rv != SCARD_S_SUCCESS) return rv;
  // A reply larger than the buffer fails with *lpBytesReturned left at 0, so no needed length is
  // reported.
  if (reply.size() > cbRecvLength || (!reply.empty() && !pbRecvBuffer)) return SCARD_E_INSUFFICIENT_BUFFER;
  if (!reply.empty()) memcpy(pbRecvBuffer, reply.data(), reply.size());
  *lpBytesReturned = DWORD(reply.size());
  return SCARD_S_SUCCESS;
}

const char* pcsc_stringify_error(const LONG pcscError) {
  // Each thread has its own buffer, which that thread's next call overwrites. Printed as unsigned
  // long, a LONG takes up to 16 hex digits: 30 characters plus NUL fits in 32.
  static thread_local char text[32];
  snprintf(text, sizeof text, "PC/SC error 0x%08lX", static_cast<unsigned long>(pcscError));
  return text;
}

}  // extern "C"
