/*
 * Implements the pin-pad and PACE reader features that SCardControl reaches. Part10Reader::control
 * takes the reader's lock and answers the feature list and the two property requests itself. Any
 * other code that matches an offered feature goes to the subclass's handle. Every call is recorded
 * with its input, output and result. formVerifyApdu builds a VERIFY APDU from a PIN verify
 * structure and the digits, and verifyWith turns a pin-pad entry into either a reader status word
 * or the card's answer to that APDU. StartFinishReader needs start before finish, and the key
 * queries between them replay a sequence fixed at start.
 */
#include "simcard/pcsc/features.h"

#include <reader.h>

#include <algorithm>

using simcard::Bytes;

namespace simpcsc {
namespace {

// Status words the reader answers in place of the card: timeout at the pin-pad, cancel at the
// pin-pad, and a digit count outside the structure's minimum and maximum.
constexpr uint16_t kTimeout = 0x6400, kCancelled = 0x6401, kLengthLimits = 0x6403;

// Writes `value` into `width` bits from bit `offset`, bits numbered from the first byte's MSB.
bool putBits(Bytes& d, size_t offset, unsigned width, unsigned value) {
  // Fails without writing anything when the field would run past the buffer, so offsets that point
  // beyond the template make the whole structure invalid.
  if (offset + width > d.size() * 8) return false;
  for (unsigned k = 0; k < width; ++k) {
    size_t bit = offset + k;
    uint8_t mask = uint8_t(0x80 >> (bit % 8));
    // The value's low `width` bits are taken from the most significant first, and higher bits are
    // dropped; width 4, value 5 (0101) at offset 4 in an FF byte gives F5.
    if ((value >> (width - 1 - k)) & 1)
      d[bit / 8] |= mask;
    else
      d[bit / 8] &= uint8_t(~mask);
  }
  return true;
}

Bytes statusOnly(uint16_t sw) { return simcard::statusBytes(sw); }

// The card's answer to a command the reader sends on its own.
LONG sendToCard(simcard::Card* card, const Bytes& apdu, Bytes& out) {
  // A null card means an empty reader. A dropped card or an empty answer count as a failed
  // exchange, as SCardTransmit maps the same outcomes.
  if (!card) return SCARD_W_REMOVED_CARD;
  simcard::Outcome o = card->transmit(apdu);
  if (o.dropped || o.response.empty()) return SCARD_E_NOT_TRANSACTED;
  out = o.response;
  return SCARD_S_SUCCESS;
}

// A typed entry becomes the card's answer, or the reader's own 64xx.
LONG verifyWith(const PinEntry& entry, const Bytes& structure, simcard::Card* card, Bytes& out) {
  // Timeout and cancel never reach the card: the control call succeeds, and the two status bytes
  // are the whole reply.
  if (entry.kind == PinEntry::Kind::Timeout) {
    out = statusOnly(kTimeout);
    return SCARD_S_SUCCESS;
  }
  if (entry.kind == PinEntry::Kind::Cancel) {
    out = statusOnly(kCancelled);
    return SCARD_S_SUCCESS;
  }
  Bytes apdu;
  uint16_t readerStatus = 0;
  // A malformed structure makes the control call fail, while a digit count outside the limits is a
  // successful call answering 64 03, with no VERIFY sent.
  LONG rv = formVerifyApdu(structure, entry.digits, &apdu, &readerStatus);
  if (rv != SCARD_S_SUCCESS) return rv;
  if (readerStatus) {
    out = statusOnly(readerStatus);
    return SCARD_S_SUCCESS;
  }
  return sendToCard(card, apdu, out);
}

}  // namespace

LONG formVerifyApdu(const Bytes& s, const std::string& digits, Bytes* apdu, uint16_t* readerStatus) {
  *readerStatus = 0;
  apdu->clear();
  // The fixed part is 19 bytes and ends with the four-byte little-endian ulDataLength at 15..18;
  // abData must fill exactly the rest.
  if (s.size() < 19) return SCARD_E_INVALID_PARAMETER;
  size_t dataLength = size_t(s[15]) | size_t(s[16]) << 8 | size_t(s[17]) << 16 | size_t(s[18]) << 24;
  // abData must hold at least the four header bytes CLA INS P1 P2.
  if (dataLength < 4 || s.size() != 19 + dataLength) return SCARD_E_INVALID_PARAMETER;
  const uint8_t format = s[2], block = s[3], lengthFormat = s[4], maxDigits = s[5], minDigits = s[6];
  const Bytes abData(s.begin() + 19, s.end());

  // The template after Lc; without one the data field is the PIN alone.
  Bytes data;
  // With more than four bytes, the fifth is Lc and exactly Lc template bytes must follow: 00 20 00
  // 01 08 plus eight FF is 13 = 5 + 8 bytes.
  if (abData.size() > 4) {
    if (abData.size() != 5u + abData[4]) return SCARD_E_INVALID_PARAMETER;
    data.assign(abData.begin() + 5, abData.end());
  }
  const bool byteUnits = format & 0x80;
  // Bits 3 to 6 of bmFormatString give the PIN offset, counted in bytes when bit 7 is set; 0x89
  // gives byte units, offset 1, so 8 bits, and type 1 (BCD).
  const size_t position = ((format >> 3) & 0x0F) * (byteUnits ? 8 : 1);
  const unsigned type = format & 0x03;  // 0 binary, 1 BCD, 2 ASCII
  const unsigned digitBits = type == 1 ? 4 : 8;
  if (type == 3) return SCARD_E_INVALID_PARAMETER;
  // The digit limits are checked only after the structure is known to be well formed, so a
  // malformed structure fails whatever the digits.
  if (digits.size() < minDigits || digits.size() > maxDigits) {
    *readerStatus = kLengthLimits;
    return SCARD_S_SUCCESS;
  }
  const size_t pinBits = digits.size() * digitBits;
  // Without a template, the field is just long enough for offset plus digits and starts as FF; six
  // ASCII digits at offset 0 need 48 bits, so six FF bytes.
  if (data.empty()) data.assign((position + pinBits + 7) / 8, 0xFF);
  // The low nibble of bmPINBlockString is the block size in bytes; zero makes the whole data field
  // the block.
  const size_t blockBits = (block & 0x0F) ? (block & 0x0F) * 8u : data.size() * 8;
  size_t start = position;
  if (format & 0x04) {  // right justified within the block
    if (pinBits > blockBits) return SCARD_E_INVALID_PARAMETER;
    // Right justification ignores the offset and ends the digits at the block's end: an 8-byte
    // block (64 bits) with four BCD digits (16 bits) starts them at bit 48.
    start = blockBits - pinBits;
  }
  for (size_t i = 0; i < digits.size(); ++i) {
    unsigned d = unsigned(digits[i] - '0');
    // ASCII writes the character's own byte, while BCD and binary write the digit's value.
    unsigned v = type == 2 ? unsigned(uint8_t(digits[i])) : d;
    if (!putBits(data, start + i * digitBits, digitBits, v)) return SCARD_E_INVALID_PARAMETER;
  }
  // The high nibble of bmPINBlockString is the width in bits of the PIN length field, and zero
  // writes no length. The low nibble of bmPINLengthFormat gives its position, in bytes when bit 4
  // is set; block 0x47 with length format 0x04 puts a 4-bit count at bit 4.
  if (unsigned lengthBits = block >> 4) {
    size_t at = (lengthFormat & 0x0F) * ((lengthFormat & 0x10) ? 8 : 1);
    if (!putBits(data, at, lengthBits, unsigned(digits.size()))) return SCARD_E_INVALID_PARAMETER;
  }
  // The APDU is the four header bytes, then Lc taken from the data field's final size, then the
  // data field.
  apdu->assign(abData.begin(), abData.begin() + 4);
  apdu->push_back(uint8_t(data.size()));
  apdu->insert(apdu->end(), data.begin(), data.end());
  return SCARD_S_SUCCESS;
}

// --- Part10Reader ---

LONG Part10Reader::control(DWORD code, const Bytes& in, Bytes& out, simcard::Card* card) {
  // The lock is held across handle, so a subclass's handler runs under it. A handler that calls a
  // public setter would block on this same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  LONG rv = SCARD_E_UNSUPPORTED_FEATURE;
  if (code == CM_IOCTL_GET_FEATURE_REQUEST) {
    out = listLocked();
    rv = SCARD_S_SUCCESS;
  } else if (code == part10::controlCode(part10::kGetTlvProperties) && !options_.tlvProperties.empty()) {
    out = options_.tlvProperties;
    rv = SCARD_S_SUCCESS;
  } else if (code == part10::controlCode(part10::kIfdPinProperties) && !options_.ifdPinProperties.empty()) {
    out = options_.ifdPinProperties;
    rv = SCARD_S_SUCCESS;
  } else {
    // The code is matched against the control code of each feature the subclass offers; an
    // unmatched code keeps SCARD_E_UNSUPPORTED_FEATURE.
    for (uint8_t f : features_)
      if (code == part10::controlCode(f)) rv = handle(f, in, out, card);
  }
  // A failing call returns, and records, an empty output.
  if (rv != SCARD_S_SUCCESS) out.clear();
  // Every call is recorded, whether it succeeds or fails, including the feature list query.
  calls_.push_back(ControlCall{code, in, out, rv});
  return rv;
}

Bytes Part10Reader::listLocked() const {
  // The property features follow the subclass's own. Each entry is tag, length 4, then the control
  // code big-endian; feature 06 gives 06 04 42 33 00 06.
  std::vector<uint8_t> all = features_;
  if (!options_.tlvProperties.empty()) all.push_back(part10::kGetTlvProperties);
  if (!options_.ifdPinProperties.empty()) all.push_back(part10::kIfdPinProperties);
  Bytes out;
  for (uint8_t f : all) {
    DWORD c = part10::controlCode(f);
    out.insert(out.end(), {f, 4, uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  }
  // Trailing bytes are appended unchecked, so a list need not be a whole number of 6-byte entries.
  out.insert(out.end(), options_.trailing.begin(), options_.trailing.end());
  return out;
}

void Part10Reader::setListOptions(ListOptions options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = std::move(options);
}

Bytes Part10Reader::featureList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listLocked();
}

std::vector<ControlCall> Part10Reader::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t Part10Reader::callCount(DWORD code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_t(std::count_if(calls_.begin(), calls_.end(), [code](const ControlCall& c) { return c.code == code; }));
}

Bytes Part10Reader::tlvPropertiesWithFirmware(const std::string& firmware) {
  // wLcdLayout none, bMinPINSize 6, bMaxPINSize 8, then sFirmwareID.
  Bytes out = simcard::fromHex("01 02 00 00 06 01 06 07 01 08");
  // Tag 08 and a one-byte length go before the identifier's bytes.
  out.push_back(0x08);
  out.push_back(uint8_t(firmware.size()));
  out.insert(out.end(), firmware.begin(), firmware.end());
  return out;
}

// --- DirectVerifyReader ---

void DirectVerifyReader::setEntry(PinEntry e) {
  std::lock_guard<std::mutex> lock(mutex_);
  entry_ = std::move(e);
}

LONG DirectVerifyReader::handle(uint8_t, const Bytes& in, Bytes& out, simcard::Card* card) {
  // entry_ is read without taking the lock here because control already holds mutex_ when it calls
  // handle.
  return verifyWith(entry_, in, card, out);
}

// --- StartFinishReader ---

void StartFinishReader::setEntry(PinEntry e) {
  std::lock_guard<std::mutex> lock(mutex_);
  entry_ = std::move(e);
}

void StartFinishReader::setKeys(Bytes keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  scriptedKeys_ = std::move(keys);
}

LONG StartFinishReader::handle(uint8_t feature, const Bytes& in, Bytes& out, simcard::Card* card) {
  switch (feature) {
    case part10::kVerifyPinStart: {
      Bytes apdu;
      uint16_t ignored = 0;
      // Start only checks that the structure is well formed, using no digits; the digit-count
      // status it may set is ignored. The digits actually verified come from entry_ at finish.
      if (LONG rv = formVerifyApdu(in, "", &apdu, &ignored); rv != SCARD_S_SUCCESS) return rv;
      started_ = true;
      structure_ = in;
      nextKey_ = 0;
      // The key sequence is fixed at start, and scripted keys take precedence. A typed "123456"
      // gives six 2B keys then 0D.
      if (scriptedKeys_) {
        keys_ = *scriptedKeys_;
      } else if (entry_.kind == PinEntry::Kind::Typed) {
        keys_.assign(entry_.digits.size(), part10::kKeyDigit);
        keys_.push_back(part10::kKeyEnter);
      } else {
        keys_ = {entry_.kind == PinEntry::Kind::Cancel ? part10::kKeyCancel : part10::kKeyTimeout};
      }
      return SCARD_S_SUCCESS;
    }
    case part10::kGetKeyPressed:
      if (keys_.empty()) {
        // An empty scripted sequence answers 00 to every query.
        out = {0x00};
      } else {
        out = {keys_[std::min(nextKey_, keys_.size() - 1)]};
        if (nextKey_ < keys_.size()) ++nextKey_;
      }
      return SCARD_S_SUCCESS;
    case part10::kVerifyPinFinish:
      // Finish without start fails, and clearing started_ makes a second finish fail too. Finish
      // verifies the structure saved at start with entry_ as it is now; scripted keys never change
      // what is verified.
      if (!started_) return SCARD_E_NOT_TRANSACTED;
      started_ = false;
      return verifyWith(entry_, structure_, card, out);
  }
  return SCARD_E_UNSUPPORTED_FEATURE;
}

// --- PaceReader ---

void PaceReader::setCapabilities(Bytes reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  capabilities_ = std::move(reply);
}

std::vector<PaceReader::Attempt> PaceReader::attempts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempts_;
}

LONG PaceReader::handle(uint8_t, const Bytes& in, Bytes& out, simcard::Card*) {
  // The input is a function byte, a two-byte little-endian length, then exactly that many bytes.
  if (in.size() < 3) return SCARD_E_INVALID_PARAMETER;
  size_t length = size_t(in[1]) | size_t(in[2]) << 8;
  if (in.size() != 3 + length) return SCARD_E_INVALID_PARAMETER;
  if (in[0] == 0x01) {  // GetReaderPACECapabilities
    // The configured capabilities are returned whatever the function's data holds.
    out = capabilities_;
    return SCARD_S_SUCCESS;
  }
  if (in[0] != 0x02) return SCARD_E_UNSUPPORTED_FEATURE;
  // EstablishPACEChannel input: PIN id, CHAT length, CHAT, PIN length, PIN, and optionally a
  // two-byte certificate description length with the description.
  const uint8_t* d = in.data() + 3;
  size_t at = 0;
  // Bounds are checked against the declared length of the data after the 3-byte header.
  auto need = [&](size_t n) { return at + n <= length; };
  Attempt a;
  if (!need(2)) return SCARD_E_INVALID_PARAMETER;
  a.pinId = d[at++];
  size_t chatLength = d[at++];
  // The extra byte counted here is the PIN length byte that follows the CHAT.
  if (!need(chatLength + 1)) return SCARD_E_INVALID_PARAMETER;
  a.chat.assign(d + at, d + at + chatLength);
  at += chatLength;
  size_t pinLength = d[at++];
  if (!need(pinLength)) return SCARD_E_INVALID_PARAMETER;
  a.pin.assign(d + at, d + at + pinLength);
  at += pinLength;
  // Anything left must be a two-byte little-endian description length, and the description must
  // end exactly at the end; it is not stored.
  if (at != length) {
    if (!need(2)) return SCARD_E_INVALID_PARAMETER;
    size_t certLength = size_t(d[at]) | size_t(d[at + 1]) << 8;
    if (at + 2 + certLength != length) return SCARD_E_INVALID_PARAMETER;
  }
  // Only PIN id 02 with PIN bytes equal to can_ establishes. The attempt is recorded either way.
  a.established = a.pinId == 0x02 && a.pin == can_;
  attempts_.push_back(a);
  if (a.established) {
    // Result 0, then MSE:Set AT status 9000, no EF.CardAccess, no CARs, no ID of the card.
    out = simcard::fromHex("00 00 00 00 08 00 90 00 00 00 00 00 00 00");
  } else {
    // Result (little-endian) F0036300: mutual authentication failed with the card's 6300.
    out = simcard::fromHex("00 63 03 F0 00 00");
  }
  // Both outcomes are successful control calls; only the result field tells them apart.
  return SCARD_S_SUCCESS;
}

}  // namespace simpcsc
