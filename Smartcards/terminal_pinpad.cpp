// PIN entry on the reader's pin-pad (PC/SC part 10) and the PACE attempt.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Smartcards/pcscCodes.h"
#include "Smartcards/terminal_pcsc.h"
#include "support/log.h"
#include "support/secureMemory.h"

namespace {

constexpr DWORD kGetFeatureRequest = 0x42000D48;  // CM_IOCTL_GET_FEATURE_REQUEST
constexpr unsigned char kVerifyPinStart = 0x01, kVerifyPinFinish = 0x02, kGetKeyPressed = 0x05, kVerifyPinDirect = 0x06,
                        kIfdPinProperties = 0x0A, kGetTlvProperties = 0x12, kExecutePace = 0x20;
constexpr int kFirmwareIdProperty = 0x08;
constexpr std::size_t kFeatureBuffer = 1024;
// The key-press loop runs under the module's global lock: it polls at a human pace and may
// not wait for ever.
constexpr std::chrono::seconds kKeyPressDeadline{90};
constexpr std::chrono::milliseconds kKeyPollInterval{100};
constexpr long kMaxKeyPolls = kKeyPressDeadline / kKeyPollInterval;
constexpr unsigned char kNoKeyYet = 0x00;

// The control code of every feature, each from its own tag.
struct Features {
  std::vector<unsigned char> raw;
  DWORD direct = 0, start = 0, finish = 0, keyPressed = 0, pinProperties = 0, tlvProperties = 0, pace = 0;
  // A reader that verifies in one step needs neither the finish nor the key-press step.
  DWORD verify() const { return direct != 0 ? direct : start; }
};

DWORD controlCode(const unsigned char* entry) {
  return (static_cast<DWORD>(entry[2]) << 24) | (static_cast<DWORD>(entry[3]) << 16) |
         (static_cast<DWORD>(entry[4]) << 8) | entry[5];
}

long control(SCARDHANDLE card, DWORD code, const unsigned char* in, std::size_t inLen, std::vector<unsigned char>& out,
             std::size_t capacity) {
  out.assign(capacity, 0);
  DWORD received = 0;
  long rv =
      SCardControl(card, code, in, static_cast<DWORD>(inLen), out.data(), static_cast<DWORD>(capacity), &received);
  out.resize(rv == SCARD_S_SUCCESS ? std::min<std::size_t>(received, capacity) : 0);
  return rv;
}

// Reads the feature list; entries are tag, length 4, big-endian control code.
long readFeatures(SCARDHANDLE card, Features& f) {
  long rv = control(card, kGetFeatureRequest, nullptr, 0, f.raw, kFeatureBuffer);
  if (rv != SCARD_S_SUCCESS) return rv;
  for (std::size_t at = 0; at + 6 <= f.raw.size(); at += 6) {
    const unsigned char* entry = f.raw.data() + at;
    if (entry[1] != 4) continue;
    DWORD code = controlCode(entry);
    switch (entry[0]) {
      case kVerifyPinDirect:
        f.direct = code;
        break;
      case kVerifyPinStart:
        f.start = code;
        break;
      case kVerifyPinFinish:
        f.finish = code;
        break;
      case kGetKeyPressed:
        f.keyPressed = code;
        break;
      case kIfdPinProperties:
        f.pinProperties = code;
        break;
      case kGetTlvProperties:
        f.tlvProperties = code;
        break;
      case kExecutePace:
        f.pace = code;
        break;
      default:
        LOG("Reader feature 0x%02X", entry[0]);
        break;
    }
  }
  return SCARD_S_SUCCESS;
}

bool hasTag(const std::vector<unsigned char>& raw, unsigned char tag) {
  for (std::size_t at = 0; at + 6 <= raw.size(); at += 6)
    if (raw[at] == tag) return true;
  return false;
}

}  // namespace

int Terminal_PCSC::PCSCv2Part10_find_TLV_property_by_tag_from_buffer(const unsigned char* buffer, int length, int tag,
                                                                     int* value) {
  if (value != nullptr) *value = -1;
  if (buffer == nullptr || length <= 0 || value == nullptr) return -1;
  for (int at = 0; at + 2 <= length;) {
    int entryTag = buffer[at], entryLen = buffer[at + 1];
    if (at + 2 + entryLen > length) return -1;  // a property may not run past the buffer
    if (entryTag == tag) {
      const unsigned char* v = buffer + at + 2;
      if (entryLen == 1) {
        *value = v[0];
      } else if (entryLen == 2) {
        *value = v[0] | (v[1] << 8);
      } else if (entryLen == 4) {
        *value = static_cast<int>(v[0] | (v[1] << 8) | (v[2] << 16) | (static_cast<unsigned>(v[3]) << 24));
      } else {
        return -2;
      }
      return 0;
    }
    at += 2 + entryLen;
  }
  return -1;
}

int Terminal_PCSC::PCSCv2Part10_find_TLV_property_by_tag_from_hcard(long card, int tag, int* value) {
  if (value != nullptr) *value = -1;
  Features f;
  std::vector<unsigned char> raw;
  if (control(static_cast<SCARDHANDLE>(card), kGetFeatureRequest, nullptr, 0, raw, 264) != SCARD_S_SUCCESS) return -1;
  f.raw = raw;
  DWORD tlv = 0;
  for (std::size_t at = 0; at + 6 <= raw.size(); at += 6)
    if (raw[at] == kGetTlvProperties && raw[at + 1] == 4) tlv = controlCode(raw.data() + at);
  if (tlv == 0) return -3;
  std::vector<unsigned char> properties;
  if (control(static_cast<SCARDHANDLE>(card), tlv, nullptr, 0, properties, kFeatureBuffer) != SCARD_S_SUCCESS)
    return -1;
  return PCSCv2Part10_find_TLV_property_by_tag_from_buffer(properties.data(), static_cast<int>(properties.size()), tag,
                                                           value);
}

bool Terminal_PCSC::CheckReaderForVeriyPinFeature(unsigned long* verifyPinStart, unsigned long* verifyPinFinish,
                                                  unsigned long* getKeyPressed, int*, int*, int*) {
  if (!options_.usePinPad()) return false;
  return CheckReaderPinPadFeatures(verifyPinStart, verifyPinFinish, getKeyPressed);
}

bool Terminal_PCSC::CheckReaderPinPadFeatures(unsigned long* verifyPinStart, unsigned long* verifyPinFinish,
                                              unsigned long* getKeyPressed) {
  unsigned long scratch[3];
  if (verifyPinStart == nullptr) verifyPinStart = &scratch[0];
  if (verifyPinFinish == nullptr) verifyPinFinish = &scratch[1];
  if (getKeyPressed == nullptr) getKeyPressed = &scratch[2];
  *verifyPinStart = *verifyPinFinish = *getKeyPressed = 0;
  Features f;
  if (readFeatures(hCard, f) != SCARD_S_SUCCESS) return false;
  bool qualifies =
      hasTag(f.raw, kVerifyPinDirect) || (hasTag(f.raw, kVerifyPinStart) && hasTag(f.raw, kVerifyPinFinish));
  if (f.raw.size() % 6 != 0) {
    LOG("CheckReaderForVeriyPinFeature 3 %d", static_cast<int>(f.raw.size()));
    return false;
  }
  *verifyPinStart = f.verify();
  *verifyPinFinish = f.direct != 0 ? 0 : f.finish;
  *getKeyPressed = f.direct != 0 ? 0 : f.keyPressed;
  LOG("((*verifyPinStart != 0) && (*verifyPinFinish != 0)) %d %d", *verifyPinStart != 0, *verifyPinFinish != 0);
  if (f.tlvProperties != 0) {
    std::vector<unsigned char> properties;
    if (control(hCard, f.tlvProperties, nullptr, 0, properties, kFeatureBuffer) == SCARD_S_SUCCESS) {
      // The firmware identifier is for the log only, never for the host's standard output.
      for (std::size_t at = 0; at + 2 <= properties.size();) {
        std::size_t len = properties[at + 1];
        if (at + 2 + len > properties.size()) break;
        if (properties[at] == kFirmwareIdProperty)
          LOG("Reader firmware: %s",
              std::string(properties.begin() + at + 2, properties.begin() + at + 2 + len).c_str());
        at += 2 + len;
      }
    }
  }
  if (f.pinProperties != 0) {
    std::vector<unsigned char> pinProperties;
    if (control(hCard, f.pinProperties, nullptr, 0, pinProperties, kFeatureBuffer) == SCARD_S_SUCCESS &&
        pinProperties.size() >= 3)
      LOG("CheckReaderForVeriyPinFeature 15 %d ", pinProperties[2]);
  }
  LOG("(*verifyPinStart != 0) %d", *verifyPinStart != 0);
  return qualifies;
}

std::vector<unsigned char> Terminal_PCSC::pinVerifyStructure(unsigned char ref, bool iso9564) {
  auto pick = [iso9564](unsigned char isoValue, unsigned char asciiValue) { return iso9564 ? isoValue : asciiValue; };
  std::vector<unsigned char> s = {
      0x1E,              // bTimerOut
      pick(0x1E, 0x05),  // bTimerOut2
      pick(0x89, 0x82),  // bmFormatString
      pick(0x47, 0x00),  // bmPINBlockString
      0x04,              // bmPINLengthFormat
      0x08,
      0x06,              // wPINMaxExtraDigit: 6 to 8 digits
      0x07,              // bEntryValidationCondition
      pick(0x01, 0x00),  // bNumberMessage
      0x07,
      0x09,  // wLangId
      0x00,  // bMsgIndex
      0x00,
      0x00,
      0x00,  // bTeoPrologue
      pick(0x0D, 0x04),
      0x00,
      0x00,
      0x00,  // ulDataLength
      0x00,
      0x20,
      0x00,
      ref,  // VERIFY
  };
  if (iso9564) {
    // Lc 08 and a format-2 block template: control nibble 2 with the length nibble
    // after it (bmPINLengthFormat: 4 bits from bit position 4), then F fill. The reader
    // writes the length there and the digits as BCD from byte 1 on (bmFormatString 0x89:
    // byte units, offset 1, left-justified, BCD; bmPINBlockString 0x47: 4-bit length
    // field, 7 block bytes), so every unused nibble stays F as format 2 requires.
    const unsigned char block[] = {0x08, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (unsigned char b : block) s.push_back(b);
  }
  return s;
}

long Terminal_PCSC::mapPinPadReply(const std::vector<unsigned char>& reply) {
  if (reply.size() < 2) return SCARD_E_CANCELLED;
  unsigned char sw1 = reply[reply.size() - 2], sw2 = reply[reply.size() - 1];
  if (sw1 == 0x90 && sw2 == 0x00) return SCARD_S_SUCCESS;
  // Every 63Cx is a wrong PIN (with the tries left in x), 6985 a PIN that may not be used.
  if ((sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) || (sw1 == 0x69 && sw2 == 0x85)) return SCARD_E_NO_ACCESS;
  return SCARD_E_CANCELLED;
}

long Terminal_PCSC::VerifyPinPad(unsigned char ref) { return VerifyPinPad(ref, false); }

long Terminal_PCSC::VerifyPinPad(unsigned char ref, bool iso9564) {
  unsigned long verify = 0, finish = 0, keyPressed = 0;
  int unused[3];
  if (!CheckReaderForVeriyPinFeature(&verify, &finish, &keyPressed, &unused[0], &unused[1], &unused[2]) || verify == 0)
    return SCARD_E_UNSUPPORTED_FEATURE;
  std::vector<unsigned char> structure = pinVerifyStructure(ref, iso9564);
  LOG_BYTES("sendbuffer: %s", structure.data(), structure.size());
  std::vector<unsigned char> reply;
  long rv = control(hCard, verify, structure.data(), structure.size(), reply, 255);
  LOG("SCardControl 0x%08X", static_cast<unsigned>(rv));
  if (rv != SCARD_S_SUCCESS) return rv;

  if (keyPressed != 0) {
    long keyRv = followKeyPresses(keyPressed);
    if (keyRv != SCARD_S_SUCCESS && finish == 0) return keyRv;
  }
  if (finish != 0) {
    LOG("VerifyPINFinish");
    rv = control(hCard, finish, nullptr, 0, reply, 255);
    LOG_BYTES("response: %s", reply.data(), reply.size());
    if (rv != SCARD_S_SUCCESS) return rv;
  }
  long result = mapPinPadReply(reply);
  LOG("return %d", static_cast<int>(result));
  return result;
}

// Polls the reader's key presses until the entry ends (Enter, Cancel, a timeout, eight digits)
// or the deadline passes; 00 is no key yet. 0, or the code of a failed key query.
long Terminal_PCSC::followKeyPresses(unsigned long keyPressed) {
  LOG("GetKeyPressed");
  auto deadline = std::chrono::steady_clock::now() + kKeyPressDeadline;
  int digits = 0;
  for (long poll = 1;; ++poll) {
    std::vector<unsigned char> key;
    long rv = control(hCard, keyPressed, nullptr, 0, key, 1);
    if (rv != SCARD_S_SUCCESS) return rv;
    unsigned char k = key.empty() ? kNoKeyYet : key[0];
    if (k != kNoKeyYet) {
      LOG("uKey %d", k);
      if (k == 0x08 || k == 0x0A) --digits;
      if (k == 0x2B) ++digits;
      if (k == 0x0D || k == 0x0E || k == 0x1B || k == 0x40 || digits >= 8) return SCARD_S_SUCCESS;
    }
    if (poll >= kMaxKeyPolls || std::chrono::steady_clock::now() >= deadline) {
      LOG("GetKeyPressed: no end of entry in time");
      return SCARD_S_SUCCESS;
    }
    if (keyPollPause_)
      keyPollPause_(kKeyPollInterval);
    else
      std::this_thread::sleep_for(kKeyPollInterval);
  }
}

bool Terminal_PCSC::Pace() {
  Features f;
  if (readFeatures(hCard, f) != SCARD_S_SUCCESS || f.raw.empty() || f.pace == 0) return false;
  const unsigned char capabilities[] = {0x01, 0x00, 0x00};
  std::vector<unsigned char> reply;
  if (control(hCard, f.pace, capabilities, sizeof capabilities, reply, 2048) != SCARD_S_SUCCESS) return false;
  if (reply.size() != 7 || reply[0] != 0 || reply[1] != 0 || reply[2] != 0 || reply[3] != 0) return false;

  const std::string& can = options_.paceCAN();
  // EstablishPACEChannel: function 02, length 9, PIN id CAN, no CHAT, PIN length 6, the CAN.
  std::vector<unsigned char> input = {0x02, 0x09, 0x00, 0x02, 0x00, static_cast<unsigned char>(can.size())};
  input.insert(input.end(), can.begin(), can.end());
  long rv = control(hCard, f.pace, input.data(), input.size(), reply, 2048);
  secureWipe(input);
  // The reader reports a refused access number in the result field, not in the call's result.
  return rv == SCARD_S_SUCCESS && reply.size() >= 4 && reply[0] == 0 && reply[1] == 0 && reply[2] == 0 && reply[3] == 0;
}
