// PIN commands: VERIFY (plain and ISO 9564 format 2), PIN status, CHANGE REFERENCE
// DATA, RESET RETRY COUNTER, and the PIN status as token flags.
#include <cstring>
#include <string>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/statusWords.h"
#include "support/secureMemory.h"

namespace {

// These are the INS bytes of VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER; every PIN
// command here passes its reference as P2.
constexpr unsigned char kVerify = 0x20, kChange = 0x24, kResetRetry = 0x2C;

}  // namespace

// The PIN field: padded to pinLength with pinPad when a fixed length is set, else as given.
bool SmartCard_ISO::formPinField(const unsigned char* pin, unsigned long len, std::vector<unsigned char>& out) const {
  if (pin == nullptr || len == 0) return false;
  // A pinLength of 0 or below means no fixed length. With pinLength 8 and pad byte P, the PIN 1234
  // becomes 31 32 33 34 P P P P, and a PIN longer than pinLength is refused.
  if (pinLength >= 1) {
    if (len > static_cast<unsigned long>(pinLength)) return false;
    out.assign(static_cast<std::size_t>(pinLength), pinPad);
    std::memcpy(out.data(), pin, len);
  } else {
    out.assign(pin, pin + len);
  }
  return true;
}

// Builds an ISO 9564 format 2 block: control nibble 2, the digit count, the digits packed two per
// byte, and F filling the rest. Only each byte's low nibble is taken, so the ASCII PIN 1234 gives
// 24 12 34 FF FF FF FF FF, and nine digits reach block[5].
bool SmartCard_ISO::formISO9564Block(const unsigned char* pin, unsigned long len, unsigned char block[8]) {
  if (pin == nullptr || len < 1 || len > 9) return false;
  std::memset(block, 0xFF, 8);
  block[0] = static_cast<unsigned char>(0x20 + len);
  for (unsigned long i = 0; i < len; ++i) {
    unsigned char digit = pin[i] & 0x0F;
    unsigned char& byte = block[1 + i / 2];
    // An even index sets the high nibble and an odd one sets the low, keeping the other nibble of
    // the F fill.
    byte = (i % 2 == 0) ? static_cast<unsigned char>((digit << 4) | (byte & 0x0F))
                        : static_cast<unsigned char>((byte & 0xF0) | digit);
  }
  return true;
}

long SmartCard_ISO::pinCommandResult(long rc) { return mapStatus(rc, statusTables::kPinCommand); }

long SmartCard_ISO::Verify(unsigned char ref, const unsigned char* pin, unsigned long len) {
  std::vector<unsigned char> field;
  if (!formPinField(pin, len, field)) return SCARD_F_INTERNAL_ERROR;
  long rv = sendCommand(claVerify, kVerify, 0x00, ref, field.data(), field.size(), false, 0, ApduSecrecy::CommandData);
  // The PIN field is wiped whatever the card answered, before the status is mapped.
  secureWipe(field);
  return pinCommandResult(rv);
}

long SmartCard_ISO::VerifyISO9564(unsigned char ref, const unsigned char* pin, unsigned long len) {
  unsigned char block[8];
  if (!formISO9564Block(pin, len, block)) return SCARD_F_INTERNAL_ERROR;
  long rv = sendCommand(claVerify, kVerify, 0x00, ref, block, sizeof block, false, 0, ApduSecrecy::CommandData);
  secureWipe(block, sizeof block);
  return pinCommandResult(rv);
}

long SmartCard_ISO::getPasswordStatus(unsigned char ref) {
  // VERIFY with no data asks only for the reference's state. The raw result comes back unmapped,
  // and the card's status word is left in sw for pinStatusAsFlags.
  return sendCommand(cla, kVerify, 0x00, ref, nullptr, 0, false, 0);
}

long SmartCard_ISO::ChangeReferenceData(unsigned char ref, const unsigned char* oldPin, unsigned long oldLen,
                                        const unsigned char* newPin, unsigned long newLen) {
  std::vector<unsigned char> oldField, newField;
  // If the old PIN fails, the new one is not formed; both vectors are still wiped below.
  bool ok = formPinField(oldPin, oldLen, oldField) && formPinField(newPin, newLen, newField);
  long rv = SCARD_F_INTERNAL_ERROR;
  if (ok) {
    // Built in room taken at once: a reallocation would free a copy of the old PIN unwiped.
    std::vector<unsigned char> data;
    data.reserve(oldField.size() + newField.size());
    data.insert(data.end(), oldField.begin(), oldField.end());
    data.insert(data.end(), newField.begin(), newField.end());
    rv = pinCommandResult(
        sendCommand(cla, kChange, 0x00, ref, data.data(), data.size(), false, 0, ApduSecrecy::CommandData));
    secureWipe(data);
  }
  secureWipe(oldField);
  secureWipe(newField);
  return rv;
}

long SmartCard_ISO::ChangeReferenceDataISO9564(unsigned char ref, const unsigned char* oldPin, unsigned long oldLen,
                                               const unsigned char* newPin, unsigned long newLen) {
  unsigned char blocks[16];
  // When one block fails, the other may already hold PIN digits, so all 16 bytes are wiped.
  if (!formISO9564Block(oldPin, oldLen, blocks) || !formISO9564Block(newPin, newLen, blocks + 8)) {
    secureWipe(blocks, sizeof blocks);
    return SCARD_F_INTERNAL_ERROR;
  }
  // This form sends class byte 00 rather than cla.
  long rv = sendCommand(0x00, kChange, 0x00, ref, blocks, sizeof blocks, false, 0, ApduSecrecy::CommandData);
  secureWipe(blocks, sizeof blocks);
  return pinCommandResult(rv);
}

long SmartCard_ISO::InitPin(unsigned char ref, const unsigned char* newPin, unsigned long newLen,
                            const unsigned char* oldPin, unsigned long oldLen) {
  // InitPin takes the new PIN first, whereas ChangeReferenceData takes the old one first.
  return ChangeReferenceData(ref, oldPin, oldLen, newPin, newLen);
}

long SmartCard_ISO::InitPinISO9564(unsigned char ref, const unsigned char* newPin, unsigned long newLen) {
  // The terminal's transport PIN serves as the old PIN, so it too must be 1 to 9 characters, or
  // the call fails with SCARD_F_INTERNAL_ERROR.
  const std::string& transport = terminal_.options().transportPin();
  return ChangeReferenceDataISO9564(ref, reinterpret_cast<const unsigned char*>(transport.data()), transport.size(),
                                    newPin, newLen);
}

long SmartCard_ISO::ResetReferenceData(unsigned char ref, const unsigned char* puk, unsigned long pukLen,
                                       const unsigned char* newPin, unsigned long newLen) {
  // puk and pukLen must be both given or both absent, and a new PIN is always needed.
  if (newPin == nullptr || newLen == 0 || (pukLen != 0) != (puk != nullptr)) return SCARD_F_INTERNAL_ERROR;
  // Built in room taken at once: a reallocation would free a copy of the PUK unwiped.
  std::vector<unsigned char> data;
  data.reserve(pukLen + newLen);
  if (pukLen != 0) data.insert(data.end(), puk, puk + pukLen);
  data.insert(data.end(), newPin, newPin + newLen);
  // P1 00 sends the resetting code and the new PIN together; P1 02 sends only the new PIN.
  unsigned char p1 = pukLen != 0 ? 0x00 : 0x02;
  long rv = sendCommand(cla, kResetRetry, p1, ref, data.data(), data.size(), false, 0, ApduSecrecy::CommandData);
  secureWipe(data);
  return pinCommandResult(rv);
}

// In 63Cx, x counts the tries left: 63C2 and 63C1 warn, and 63C0 reads as locked. Other 63xx
// words, such as 63C3, give only the initialized flags, and any status outside this list, 9000
// included, gives 0.
unsigned long SmartCard_ISO::flagsFromPinStatus(unsigned short statusWord) {
  switch (statusWord) {
    case 0x6983:
      return CKF_USER_PIN_LOCKED;
    case 0x6985:
      return CKF_USER_PIN_TO_BE_CHANGED;
    case 0x63C2:
      return CKF_USER_PIN_COUNT_LOW | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    case 0x63C1:
      return CKF_USER_PIN_FINAL_TRY | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    case 0x63C0:
      return CKF_USER_PIN_LOCKED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    default:
      return (statusWord & 0xFF00) == 0x6300 ? CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED : 0;
  }
}

long SmartCard_ISO::pinStatusAsFlags(unsigned char ref, unsigned long* flags) {
  long rv = getPasswordStatus(ref);
  *flags = 0;
  // flags is already 0 here, so a failed status command leaves the caller with no flags.
  if (rv != 0) return rv;
  *flags = flagsFromPinStatus(sw);
  return 0;
}

long SmartCard_ISO::getPasswordStatusFlags(unsigned short dfFid, unsigned char ref, unsigned long* flags) {
  // This check is needed because pinStatusAsFlags writes through flags without testing it.
  if (flags == nullptr) return SCARD_E_INVALID_PARAMETER;
  // File ID 3FFF keeps the current application; any other ID is selected first, and a failed
  // selection is returned.
  if (dfFid != 0x3FFF) {
    long rv = SelectApplication(dfFid);
    if (rv != 0) return rv;
  }
  return pinStatusAsFlags(ref, flags);
}

long SmartCard_ISO::getPasswordStatusFlags(const unsigned char* aid, unsigned long aidLen, unsigned char ref,
                                           unsigned long* flags) {
  if (flags == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Only a reference with its high bit set selects the AID first; otherwise the status is read
  // wherever the card already is.
  if (ref & 0x80) {
    long rv = selectableAID(aid, aidLen);
    if (rv != 0) return rv;
  }
  return pinStatusAsFlags(ref, flags);
}
