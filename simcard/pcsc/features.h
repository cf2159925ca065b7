// Readers with PC/SC part 10 features for the in-process stand-in: pin-pad readers that
// verify directly or in start/finish steps, and a PACE reader. Install one with
// simpcsc::setFeatures(reader, std::make_shared<DirectVerifyReader>()); a reader without
// features is the stand-in's default. Every reader records its control calls.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simcard/pcsc/simpcsc.h"

namespace simpcsc {

namespace part10 {
constexpr uint8_t kVerifyPinStart = 0x01, kVerifyPinFinish = 0x02, kGetKeyPressed = 0x05,
                  kVerifyPinDirect = 0x06, kIfdPinProperties = 0x0A, kGetTlvProperties = 0x12,
                  kExecutePace = 0x20;
// The control code these readers give a feature (as the CCID driver numbers them).
constexpr DWORD controlCode(uint8_t feature) { return 0x42330000u + feature; }
// Key codes of FEATURE_GET_KEY_PRESSED.
constexpr uint8_t kKeyDigit = 0x2B, kKeyEnter = 0x0D, kKeyCancel = 0x1B, kKeyTimeout = 0x0E,
                  kKeyCorrect = 0x08;
}  // namespace part10

struct ControlCall {
  DWORD code = 0;
  simcard::Bytes input;
  simcard::Bytes output;
  LONG result = 0;
};

// What the cardholder does at the pin-pad.
struct PinEntry {
  enum class Kind { Typed, Timeout, Cancel };
  Kind kind = Kind::Typed;
  std::string digits;
  static PinEntry typed(std::string d) { return {Kind::Typed, std::move(d)}; }
  static PinEntry timeout() { return {Kind::Timeout, {}}; }
  static PinEntry cancel() { return {Kind::Cancel, {}}; }
};

// The VERIFY command a reader forms from a PIN_VERIFY_STRUCTURE and the typed digits: the
// APDU header from abData, the digits placed as bmFormatString says (ASCII, BCD or binary,
// at its offset, into the template that follows Lc), the PIN length written where
// bmPINBlockString and bmPINLengthFormat say. SCARD_E_INVALID_PARAMETER for a malformed
// structure; *readerStatus 6403 (and no APDU) when the digits break its length limits.
LONG formVerifyApdu(const simcard::Bytes& structure, const std::string& digits, simcard::Bytes* apdu,
                    uint16_t* readerStatus);

// The feature list, its malformations, the property answers and the call record.
class Part10Reader : public ReaderFeatures {
 public:
  struct ListOptions {
    simcard::Bytes tlvProperties;     // non-empty: offer FEATURE_GET_TLV_PROPERTIES answering this
    simcard::Bytes ifdPinProperties;  // non-empty: offer FEATURE_IFD_PIN_PROPERTIES answering this
    simcard::Bytes trailing;          // raw bytes after the entries (one makes a 13-byte list)
  };

  LONG control(DWORD code, const simcard::Bytes& in, simcard::Bytes& out, simcard::Card* card) final;

  void setListOptions(ListOptions options);
  simcard::Bytes featureList() const;
  std::vector<ControlCall> calls() const;
  size_t callCount(DWORD code) const;

  // A property list holding the firmware identifier (tag 08) and PIN sizes 6 to 8.
  static simcard::Bytes tlvPropertiesWithFirmware(const std::string& firmware);

 protected:
  explicit Part10Reader(std::vector<uint8_t> features) : features_(std::move(features)) {}
  // Called with the reader's lock held for a feature this reader offers.
  virtual LONG handle(uint8_t feature, const simcard::Bytes& in, simcard::Bytes& out, simcard::Card* card) = 0;
  mutable std::mutex mutex_;

 private:
  simcard::Bytes listLocked() const;
  std::vector<uint8_t> features_;
  ListOptions options_;
  std::vector<ControlCall> calls_;
};

// FEATURE_VERIFY_PIN_DIRECT: one control call takes the structure, "types" the configured
// entry, sends the VERIFY to the card and returns the card's answer (or 64 00 / 64 01).
class DirectVerifyReader : public Part10Reader {
 public:
  DirectVerifyReader() : Part10Reader({part10::kVerifyPinDirect}) {}
  void setEntry(PinEntry e);

 protected:
  LONG handle(uint8_t feature, const simcard::Bytes& in, simcard::Bytes& out, simcard::Card* card) override;

 private:
  PinEntry entry_ = PinEntry::typed("123456");
};

// FEATURE_VERIFY_PIN_START, _FINISH and GET_KEY_PRESSED: start takes the structure, the key
// queries hand out the key sequence (by default a digit key per digit then Enter, or Cancel /
// Timeout), finish sends the VERIFY and returns the card's answer. After the sequence every
// key query repeats its last key.
class StartFinishReader : public Part10Reader {
 public:
  StartFinishReader()
      : Part10Reader({part10::kVerifyPinStart, part10::kVerifyPinFinish, part10::kGetKeyPressed}) {}
  void setEntry(PinEntry e);
  void setKeys(simcard::Bytes keys);  // replaces the sequence derived from the entry

 protected:
  LONG handle(uint8_t feature, const simcard::Bytes& in, simcard::Bytes& out, simcard::Card* card) override;

 private:
  PinEntry entry_ = PinEntry::typed("123456");
  std::optional<simcard::Bytes> scriptedKeys_;
  bool started_ = false;
  simcard::Bytes structure_;
  simcard::Bytes keys_;
  size_t nextKey_ = 0;
};

// FEATURE_EXECUTE_PACE: GetReaderPACECapabilities (01) and EstablishPACEChannel (02), which
// succeeds only with PIN id 02 (CAN) and the configured access number. A wrong one gives a
// successful call whose result field reports the failure, as readers do.
class PaceReader : public Part10Reader {
 public:
  struct Attempt {
    uint8_t pinId = 0;
    simcard::Bytes chat;
    std::string pin;
    bool established = false;
  };

  explicit PaceReader(std::string can = "123456") : Part10Reader({part10::kExecutePace}), can_(std::move(can)) {}
  // The whole capabilities answer (default: result 00000000, one capability byte).
  void setCapabilities(simcard::Bytes reply);
  std::vector<Attempt> attempts() const;

 protected:
  LONG handle(uint8_t feature, const simcard::Bytes& in, simcard::Bytes& out, simcard::Card* card) override;

 private:
  std::string can_;
  simcard::Bytes capabilities_ = simcard::fromHex("00 00 00 00 01 00 40");
  std::vector<Attempt> attempts_;
};

}  // namespace simpcsc
