/*
 * Implements the card object's path from one APDU to a stored answer, its presence and reset
 * handling, and BER length coding. Command either hands the APDU to CommandSM or sends it through
 * the terminal, and storeResponse splits the reply into response data and sw. The Error_* mappers
 * judge that stored sw, so they must follow the command whose status they map. Every reset or
 * disconnect path ends secure messaging before touching the connection. A successful reset reopens
 * the logical channel that cla names.
 */
#include "Smartcards/SmartCard_ISO.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Smartcards/statusWords.h"
#include "support/log.h"
#include "support/secureMemory.h"

namespace {

// If any of these event-state bits is set, the reader holds no card that can answer, so
// tokenInserted requires all of them to be clear.
constexpr DWORD kNoUsableCard = SCARD_STATE_EMPTY | SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED;

}  // namespace

SmartCard_ISO::SmartCard_ISO(const char* reader, const CardOptions& options) : terminal_(options) {
  std::memset(response, 0, sizeof response);
  terminal_.Connect(reader);  // a reader without a usable card leaves the object unconnected
  paceReader = terminal_.Pace();
}

bool SmartCard_ISO::hasPinPad() {
  unsigned long start = 0, finish = 0, key = 0;
  int scratch[3];
  // Only the boolean result matters; the six outputs are filled and then dropped.
  return terminal_.CheckReaderForVeriyPinFeature(&start, &finish, &key, &scratch[0], &scratch[1], &scratch[2]);
}

SmartCard_ISO::~SmartCard_ISO() {
  // The response may hold deciphered data; the session keys and their counter are secrets.
  clearResponse();
  endSecureMessaging();
  if (terminal_.isConnected()) terminal_.DisConnect(SCARD_LEAVE_CARD);
}

void SmartCard_ISO::clearResponse() {
  secureWipe(response, sizeof response);
  responseLength = 0;
  sw = 0;
}

long SmartCard_ISO::Command(const unsigned char* apdu, int length, ApduSecrecy secrecy) {
  // With secure messaging on, CommandSM checks the APDU itself; a negative length reaches it as 0.
  if (smActive) return CommandSM(apdu, length > 0 ? static_cast<unsigned long>(length) : 0, secrecy);
  // Four bytes is the CLA INS P1 P2 header, the shortest APDU.
  if (apdu == nullptr || length < 4) return SCARD_E_INVALID_PARAMETER;
  unsigned char* reply = nullptr;
  unsigned long replyLength = 0;
  long rv = terminal_.Transmit(apdu, static_cast<unsigned long>(length), &reply, &replyLength, nullptr, secrecy);
  // owned releases the reply buffer when the function returns, after the wipe below.
  std::unique_ptr<unsigned char[]> owned(reply);
  // A failed exchange leaves no answer behind: an older status word would read as this one's.
  if (rv == SCARD_S_SUCCESS)
    rv = storeResponse(reply, replyLength);
  else
    clearResponse();
  if (reply != nullptr) secureWipe(reply, replyLength);
  return rv;
}

long SmartCard_ISO::storeResponse(const unsigned char* reply, unsigned long length) {
  // The length < 2 test comes first, so length - 2 cannot wrap. For example, 1 byte gives
  // SCARD_F_COMM_ERROR, 2 bytes store no data and only sw, and 8195 bytes (8193 of data) give
  // SCARD_E_INSUFFICIENT_BUFFER.
  if (reply == nullptr || length < 2 || length - 2 > kMaxReplyData) {
    LOG("Card reply of %lu bytes refused", length);
    clearResponse();
    return length < 2 ? SCARD_F_COMM_ERROR : SCARD_E_INSUFFICIENT_BUFFER;
  }
  responseLength = length - 2;
  std::memcpy(response, reply, responseLength);
  // The last two bytes form sw big-endian: a reply ending 90 00 stores 0x9000.
  sw = static_cast<unsigned short>((reply[length - 2] << 8) | reply[length - 1]);
  return SCARD_S_SUCCESS;
}

long SmartCard_ISO::mapStatus(long rc, const StatusTable& table) {
  if (rc != SCARD_S_SUCCESS) return rc;
  StatusOutcome outcome = mapStatusWord(sw, table);
  // On a mapped failure the bytes stay in response, but responseLength 0 hides them unless the
  // table rule keeps the data.
  if (outcome.result != SCARD_S_SUCCESS && !outcome.keepsData) responseLength = 0;
  return outcome.result;
}

long SmartCard_ISO::Error_Verify(long rc) { return mapStatus(rc, statusTables::kVerify); }
long SmartCard_ISO::Error_Info(long rc) { return mapStatus(rc, statusTables::kInfo); }
long SmartCard_ISO::Error_Select(long rc) { return mapStatus(rc, statusTables::kSelect); }

bool SmartCard_ISO::tokenInserted() {
  const char* reader = *terminal_.getReader();
  if (reader == nullptr || !Terminal_PCSC::ReaderConnected(reader)) return false;
  std::unique_ptr<SCARD_READERSTATE> state(terminal_.getStatus());
  return (state->dwEventState & kNoUsableCard) == 0;
}

bool SmartCard_ISO::ReconnectIfNeeded() {
  if (!tokenInserted()) return false;
  // Connect without a reader name reconnects to the reader given at construction.
  if (!terminal_.isConnected()) terminal_.Connect();
  return terminal_.isConnected();
}

long SmartCard_ISO::getTokenPresent(bool* present) {
  bool ok = ReconnectIfNeeded();
  if (present != nullptr) *present = ok;
  return ok ? SCARD_S_SUCCESS : SCARD_E_NO_SMARTCARD;
}

bool SmartCard_ISO::hasCard() { return terminal_.CardInserted(); }
bool SmartCard_ISO::hasCard(const char* reader) { return Terminal_PCSC::CardInserted(reader); }

bool SmartCard_ISO::stateMismatch(bool expectedConnected) {
  if (terminal_.isConnected() != expectedConnected) return true;
  // Both sides agree on "not connected", so a card now present in the reader is the mismatch.
  if (!terminal_.isConnected()) return hasCard();
  // A card pulled and back before a reconnect: the handle shows no warning.
  if (cardReplaced()) return true;
  // The card handle tells a card taken out since it was connected, also one put back (or
  // another card) before anyone looked: PC/SC keeps the warning until the handle reconnects.
  unsigned long state = 0, protocol = 0, atrLen = 0;
  long rv = terminal_.GetCardStatus(state, protocol, nullptr, atrLen);
  // A handle that still answers means the connected card never left.
  if (rv == SCARD_S_SUCCESS) return false;
  if (rv == SCARD_W_REMOVED_CARD) return true;
  // Any other error falls back to whether the reader now holds a card.
  return !hasCard();
}

long SmartCard_ISO::getATR(unsigned char** atr, unsigned long* atrLen) {
  if (atr == nullptr || atrLen == nullptr) return SCARD_E_INVALID_PARAMETER;
  *atr = nullptr;
  *atrLen = 0;
  std::unique_ptr<SCARD_READERSTATE> state(terminal_.getStatus());
  if (!state) return SCARD_F_UNKNOWN_ERROR;
  // cbAtr is clamped to the rgbAtr array. A zero length still allocates one byte, so on success
  // *atr is never null and the caller must delete[] it.
  unsigned long n = state->cbAtr <= sizeof state->rgbAtr ? state->cbAtr : sizeof state->rgbAtr;
  *atr = new unsigned char[n > 0 ? n : 1];
  std::memcpy(*atr, state->rgbAtr, n);
  *atrLen = n;
  return SCARD_S_SUCCESS;
}

// A reset ends the card's session: the keys are of no further use.
bool SmartCard_ISO::ResetCard() {
  endSecureMessaging();
  // With no connection there is nothing to reset, which counts as success.
  if (!terminal_.isConnected()) return true;
  if (terminal_.ResetCard() != SCARD_S_SUCCESS) return false;
  afterReset();
  return true;
}

long SmartCard_ISO::ResetCardIfSoleUser() {
  endSecureMessaging();
  if (!terminal_.isConnected()) return SCARD_S_SUCCESS;
  long rv = terminal_.ResetCardIfSoleUser();
  if (rv == SCARD_S_SUCCESS && terminal_.isConnected()) afterReset();
  return rv;
}

void SmartCard_ISO::afterReset() {
  // The low two bits of cla are the logical channel number; channel 0 needs no reopening.
  if ((cla & 0x03) != 0) openChannel();
}

void SmartCard_ISO::setTerminalDisconnected() {
  endSecureMessaging();
  terminal_.setDisconnected();
}

bool SmartCard_ISO::gotSMInfo() const {
  for (unsigned char b : encKey)
    if (b != 0) return true;
  return false;
}

long SmartCard_ISO::getManufacturerID(unsigned char** id, unsigned long* len) {
  if (id != nullptr) *id = nullptr;
  if (len != nullptr) *len = 0;
  // Returns 0 with empty outputs, so callers see no manufacturer data.
  return 0;
}

long SmartCard_ISO::getManufacturerType(unsigned char** type, unsigned long* len) {
  return getManufacturerID(type, len);
}

long SmartCard_ISO::getVersion(unsigned char** version, unsigned long* len) {
  if (version == nullptr || len == nullptr) return SCARD_E_INVALID_PARAMETER;
  *version = new unsigned char[4]();
  *len = 4;
  // The caller owns the four zero bytes and must delete[] them.
  return 0;
}

int SmartCard_ISO::Decode_Length(const unsigned char* buffer, unsigned long bufferLen, unsigned long* value) {
  if (buffer == nullptr || bufferLen == 0 || value == nullptr) return -1;
  // Short form: one byte below 0x80 is the length itself.
  if (buffer[0] < 0x80) {
    *value = buffer[0];
    return 1;
  }
  unsigned n = buffer[0] - 0x80u;
  // Long form: 0x80 + n followed by n length bytes, n from 1 to 4; 0x80 itself (n = 0) is refused.
  // For example, 82 01 00 followed by content yields value 256 and returns 3, the bytes consumed.
  if (n < 1 || n > 4 || bufferLen < n + 2) return -1;
  unsigned long v = 0;
  for (unsigned i = 1; i <= n; ++i) v = (v << 8) | buffer[i];
  *value = v;
  return static_cast<int>(n + 1);
}

int SmartCard_ISO::Encode_Length(unsigned long value, unsigned char** out, unsigned long* outLen) {
  if (out == nullptr || outLen == nullptr) return -1;
  if (value > 0xFFFFFFFFUL) return -1;  // the longest form holds four bytes
  // Example: 300 needs n = 3, giving 82 01 2C. The buffer comes from malloc, so the caller must
  // free it.
  unsigned long n = value < 0x80 ? 1 : value < 0x100 ? 2 : value < 0x10000 ? 3 : value < 0x1000000 ? 4 : 5;
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(n));
  if (buffer == nullptr) return -2;
  if (n == 1) {
    buffer[0] = static_cast<unsigned char>(value);
  } else {
    buffer[0] = static_cast<unsigned char>(0x80 + n - 1);
    for (unsigned long i = 1; i < n; ++i) buffer[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
  }
  *out = buffer;
  *outLen = n;
  return 0;
}
