#include "Smartcards/terminal_pcsc.h"

#include <cstring>
#include <memory>
#include <vector>

#include "Smartcards/pcscCodes.h"
#include "support/log.h"
#include "support/secureMemory.h"

namespace {

constexpr unsigned long kReceiveBuffer = 4096;
constexpr unsigned long kAttributeBuffer = 1024;
constexpr DWORD kStateUnusableForConnect = SCARD_STATE_EMPTY | SCARD_STATE_EXCLUSIVE | SCARD_STATE_MUTE;
constexpr DWORD kStateNoCard = SCARD_STATE_EMPTY | SCARD_STATE_MUTE;

// A temporary context for the static queries.
class ScopedContext {
 public:
  ScopedContext() { ok_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) == SCARD_S_SUCCESS; }
  ~ScopedContext() {
    if (ok_) SCardReleaseContext(context_);
  }
  bool ok() const { return ok_; }
  SCARDCONTEXT get() const { return context_; }

 private:
  SCARDCONTEXT context_ = 0;
  bool ok_ = false;
};

// The reader list as a multi-string that always ends in an empty name, whatever PC/SC returned.
std::vector<char> readerList(SCARDCONTEXT context) {
  DWORD len = 0;
  if (SCardListReaders(context, nullptr, nullptr, &len) != SCARD_S_SUCCESS || len == 0) return {};
  std::vector<char> names(len + 2, '\0');
  if (SCardListReaders(context, nullptr, names.data(), &len) != SCARD_S_SUCCESS) return {};
  names.resize(static_cast<std::size_t>(len < names.size() - 2 ? len : names.size() - 2) + 2, '\0');
  return names;
}

bool listHasReader(const std::vector<char>& names, const char* reader) {
  for (const char* name = names.data(); !names.empty() && *name != '\0'; name += std::strlen(name) + 1)
    if (std::strcmp(name, reader) == 0) return true;
  return false;
}

}  // namespace

Terminal_PCSC::Terminal_PCSC() : Terminal_PCSC(CardOptions()) {}

Terminal_PCSC::Terminal_PCSC(unsigned long mode) : Terminal_PCSC(CardOptions(), mode) {}

Terminal_PCSC::Terminal_PCSC(const CardOptions& options, unsigned long mode) : shareMode(mode), options_(options) {
  SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext);
}

Terminal_PCSC::~Terminal_PCSC() {
  if (hCard != 0) SCardDisconnect(hCard, SCARD_LEAVE_CARD);
  SCardReleaseContext(hContext);
}

bool Terminal_PCSC::ReaderConnected() { return ReaderConnected(reader); }
bool Terminal_PCSC::CardInserted() { return CardInserted(reader); }
long Terminal_PCSC::Connect() { return Connect(reader); }
long Terminal_PCSC::DisConnect() { return DisConnect(SCARD_LEAVE_CARD); }

long Terminal_PCSC::Connect(const char* readerName) {
  connected = false;
  if (readerName == nullptr) return SCARD_E_INVALID_PARAMETER;
  reader = readerName;
  if (!ReaderConnected(readerName)) return SCARD_E_INVALID_PARAMETER;
  SCARD_READERSTATE state{};
  state.szReader = readerName;
  if (SCardGetStatusChange(hContext, 1, &state, 1) != SCARD_S_SUCCESS) return SCARD_E_INVALID_PARAMETER;
  noteCardEvents(state.dwEventState);
  if ((state.dwEventState & kStateUnusableForConnect) != 0) return SCARD_E_INVALID_PARAMETER;
  DWORD active = 0;
  long rv = SCardConnect(hContext, readerName, shareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hCard, &active);
  if (rv != SCARD_S_SUCCESS) return rv;
  // Commands go out with the PCI of the protocol PC/SC negotiated.
  protocol_ = active == SCARD_PROTOCOL_T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
  connected = true;
  return SCARD_S_SUCCESS;
}

// PC/SC counts the cards put in and taken out of a reader in the upper half of the event state
// (0 where it does not count). The count at the first connect is the card's: once it has moved,
// the card under any later connection is another (or the same one powered afresh).
void Terminal_PCSC::noteCardEvents(unsigned long eventState) {
  unsigned long count = (eventState >> 16) & 0xFFFF;
  if (!eventsCounted_) {
    eventsAtFirstConnect_ = count;
    eventsCounted_ = true;
  } else if (count != 0 && count != eventsAtFirstConnect_) {
    cardMoved_ = true;
  }
}

void Terminal_PCSC::noteCardEvents() {
  SCARD_READERSTATE state{};
  state.szReader = reader;
  if (SCardGetStatusChange(hContext, 0, &state, 1) == SCARD_S_SUCCESS) noteCardEvents(state.dwEventState);
}

long Terminal_PCSC::DisConnect(unsigned long disposition) {
  connected = false;
  if (hCard == 0) return SCARD_S_SUCCESS;
  long rv = SCardDisconnect(hCard, disposition);
  hCard = 0;
  return rv;
}

long Terminal_PCSC::BeginTransaction() { return hCard == 0 ? SCARD_S_SUCCESS : SCardBeginTransaction(hCard); }

long Terminal_PCSC::EndTransaction() {
  return hCard == 0 ? SCARD_S_SUCCESS : SCardEndTransaction(hCard, SCARD_LEAVE_CARD);
}

long Terminal_PCSC::ResetCard() {
  if (hCard == 0) return SCARD_S_SUCCESS;
  DWORD active = 0;
  long rv = SCardReconnect(hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &active);
  if (rv == SCARD_S_SUCCESS) protocol_ = active == SCARD_PROTOCOL_T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
  return rv;
}

// An exclusive connection is the one way to learn from PC/SC that nobody else holds the card,
// and only one made afresh: pcsc-lite resets the card before it checks an exclusive reconnect,
// asks again for as long as others stay, and leaves the reader locked when an exclusive handle
// is reconnected shared. So the own connection gives way; an exclusive one that succeeds resets
// the card as it ends; then a connection as before.
long Terminal_PCSC::ResetCardIfSoleUser() {
  if (hCard == 0) return SCARD_S_SUCCESS;
  DisConnect(SCARD_LEAVE_CARD);
  SCARDHANDLE exclusive = 0;
  DWORD active = 0;
  long rv = SCardConnect(hContext, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &exclusive,
                         &active);
  if (rv == SCARD_S_SUCCESS) rv = SCardDisconnect(exclusive, SCARD_RESET_CARD);
  long again = Connect();
  return rv != SCARD_S_SUCCESS ? rv : again;
}

// PC/SC cancels waits on a context, not on a card handle.
// Called from another thread while this one may connect or disconnect: only the context, which
// lives as long as the object, is read.
long Terminal_PCSC::Cancel() { return hContext == 0 ? SCARD_S_SUCCESS : SCardCancel(hContext); }

SCARD_READERSTATE* Terminal_PCSC::getStatus() { return getStatus(reader); }

SCARD_READERSTATE* Terminal_PCSC::getStatus(const char* readerName) {
  auto* state = new SCARD_READERSTATE();
  state->szReader = readerName != nullptr ? readerName : "";
  SCardGetStatusChange(hContext, 1, state, 1);
  return state;
}

long Terminal_PCSC::getAttribute(unsigned long attrId, unsigned char** value, unsigned long* valueLen) {
  if (value == nullptr || valueLen == nullptr) return SCARD_E_INVALID_PARAMETER;
  delete[] * value;
  *value = nullptr;
  *valueLen = 0;
  unsigned char buffer[kAttributeBuffer];
  DWORD length = sizeof buffer;
  long rv = SCardGetAttrib(hCard, attrId, buffer, &length);
  if (rv != SCARD_S_SUCCESS) return rv;
  if (length > sizeof buffer) length = sizeof buffer;
  if (length > 0) {
    *value = new unsigned char[length];
    std::memcpy(*value, buffer, length);
    *valueLen = length;
  }
  return SCARD_S_SUCCESS;
}

long Terminal_PCSC::GetCardStatus(unsigned long& state, unsigned long& protocol, unsigned char* atr,
                                  unsigned long& atrLen) {
  if (hCard == 0) return SCARD_S_SUCCESS;
  char name[200];
  DWORD nameLen = sizeof name;
  DWORD st = 0, proto = 0;
  unsigned char buffer[MAX_ATR_SIZE];
  DWORD len = sizeof buffer;
  long rv = SCardStatus(hCard, name, &nameLen, &st, &proto, buffer, &len);
  state = st;
  protocol = proto;
  if (rv == SCARD_S_SUCCESS) {
    // Never more than PC/SC's buffer holds nor than the caller's fits.
    if (len > sizeof buffer) len = sizeof buffer;
    if (atr == nullptr) atrLen = 0;
    if (len > atrLen) len = atrLen;
    if (atr != nullptr) std::memcpy(atr, buffer, len);
    atrLen = len;
  }
  return rv;
}

std::string Terminal_PCSC::describeCommand(const unsigned char* apdu, unsigned long len, bool secretData) {
  if (!secretData || len <= 5) return hexString(apdu, len);
  // Header and length fields stay; the data becomes its length.
  unsigned long lc, start;
  if (apdu[4] == 0x00 && len > 7) {
    lc = (static_cast<unsigned long>(apdu[5]) << 8) | apdu[6];
    start = 7;
  } else {
    lc = apdu[4];
    start = 5;
  }
  if (start + lc > len) lc = len - start;
  std::string text = hexString(apdu, start) + "[secret, " + std::to_string(lc) + " bytes]";
  return text + hexString(apdu + start + lc, len - start - lc);
}

std::string Terminal_PCSC::describeResponse(const unsigned char* reply, unsigned long len, bool secretData) {
  if (!secretData || len <= 2) return hexString(reply, len);
  return "[secret, " + std::to_string(len - 2) + " bytes]" + hexString(reply + len - 2, 2);
}

long Terminal_PCSC::Transmit(const unsigned char* apdu, unsigned long apduLen, unsigned char** response,
                             unsigned long* responseLen, unsigned short* sw, ApduSecrecy secrecy) {
  if (apdu == nullptr || apduLen == 0) return SCARD_E_INVALID_PARAMETER;
  secrecy = secrecyOf(apdu, apduLen, secrecy);
  bool secretCommand = secrecy == ApduSecrecy::CommandData || secrecy == ApduSecrecy::Both;
  bool secretResponse = secrecy == ApduSecrecy::ResponseData || secrecy == ApduSecrecy::Both;
  LOG("APDU: %s", describeCommand(apdu, apduLen, secretCommand).c_str());
  (void)secretCommand;
  if (response != nullptr) *response = nullptr;
  if (responseLen != nullptr) *responseLen = 0;

  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReceiveBuffer]);
  DWORD length = kReceiveBuffer;
  const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  long rv = SCardTransmit(hCard, pci, apdu, apduLen, nullptr, buffer.get(), &length);
  if (rv != SCARD_S_SUCCESS) {
    LOG("SCardTransmit failure: %d", static_cast<int>(rv));
    DWORD active = 0;
    if (SCardReconnect(hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active) !=
        SCARD_S_SUCCESS) {
      DisConnect();
      connected = false;
    } else {
      // The reconnect may have reached a card put in since (the same one pushed back, or
      // another): nothing known of the card before would hold for it.
      noteCardEvents();
    }
    secureWipe(buffer.get(), kReceiveBuffer);
    return rv;
  }
  if (length > kReceiveBuffer) length = kReceiveBuffer;
  LOG("RAPDU: %s", describeResponse(buffer.get(), length, secretResponse).c_str());
  (void)secretResponse;
  if (response != nullptr) {
    *response = new unsigned char[length > 0 ? length : 1];
    std::memcpy(*response, buffer.get(), length);
  }
  if (responseLen != nullptr) *responseLen = length;
  if (sw != nullptr && length >= 2) *sw = static_cast<unsigned short>((buffer[length - 2] << 8) | buffer[length - 1]);
  secureWipe(buffer.get(), length);  // the reply may hold deciphered data
  return SCARD_S_SUCCESS;
}

// ---- static queries ----

long Terminal_PCSC::ListReaders(char* buffer, unsigned long* len) {
  if (len == nullptr) return SCARD_E_INVALID_PARAMETER;
  ScopedContext context;
  if (!context.ok()) {
    *len = 0;
    return SCARD_E_NO_SERVICE;
  }
  DWORD size = buffer != nullptr ? *len : 0;
  long rv = SCardListReaders(context.get(), nullptr, buffer, &size);
  *len = rv == SCARD_S_SUCCESS ? size : 0;
  return rv;
}

int Terminal_PCSC::ReaderCount() {
  ScopedContext context;
  if (!context.ok()) return 0;
  std::vector<char> names = readerList(context.get());
  int count = 0;
  for (const char* name = names.data(); !names.empty() && *name != '\0'; name += std::strlen(name) + 1) ++count;
  return count;
}

bool Terminal_PCSC::ReaderConnected(const char* readerName) {
  if (readerName == nullptr) return false;
  ScopedContext context;
  return context.ok() && listHasReader(readerList(context.get()), readerName);
}

bool Terminal_PCSC::CardInserted(const char* readerName) {
  if (readerName == nullptr) return false;
  ScopedContext context;
  if (!context.ok() || !listHasReader(readerList(context.get()), readerName)) return false;
  SCARD_READERSTATE state{};
  state.szReader = readerName;
  if (SCardGetStatusChange(context.get(), 0, &state, 1) != SCARD_S_SUCCESS) return false;
  return (state.dwEventState & kStateNoCard) == 0;
}

namespace {

// SCARD_E_NO_READERS_AVAILABLE, without asking PC/SC, when the first record's reader is not listed.
long statusChange(SCARDCONTEXT context, SCARD_READERSTATE* states, unsigned long count, unsigned long timeout) {
  if (states[0].szReader == nullptr || !listHasReader(readerList(context), states[0].szReader))
    return SCARD_E_NO_READERS_AVAILABLE;
  return SCardGetStatusChange(context, timeout, states, count);
}

}  // namespace

long Terminal_PCSC::GetStatusChange(SCARD_READERSTATE* states, unsigned long count, unsigned long timeout) {
  if (states == nullptr || count == 0) return SCARD_E_NO_READERS_AVAILABLE;
  ScopedContext context;
  if (!context.ok()) return SCARD_E_NO_SERVICE;
  return statusChange(context.get(), states, count, timeout);
}

long StatusWait::GetStatusChange(SCARD_READERSTATE* states, unsigned long count, unsigned long timeout) {
  if (states == nullptr || count == 0) return SCARD_E_NO_READERS_AVAILABLE;
  ScopedContext context;
  if (!context.ok()) return SCARD_E_NO_SERVICE;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return SCARD_E_CANCELLED;
    context_ = context.get();
    waiting_ = true;
  }
  long rv = statusChange(context.get(), states, count, timeout);
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ = false;  // before the context is released
  return rv;
}

void StatusWait::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  if (waiting_) SCardCancel(context_);
}
