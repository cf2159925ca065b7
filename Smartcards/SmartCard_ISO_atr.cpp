// Telling card kinds apart by their answer to reset.
#include <cstring>
#include <memory>

#include "Smartcards/SmartCard_ISO.h"

// The pattern matchesSignaturePattern checks against. The first four bytes must match the start of
// the ATR. The next six may sit right after them or one byte later.
const unsigned char SmartCard_ISO::pucSigCardATR[13] = {0x3B, 0x88, 0x80, 0x01, 0x30, 0x4C, 0x47,
                                                        0x12, 0x77, 0x83, 0xD5, 0x00, 0x01};

namespace {

constexpr unsigned long kMaxAtr = 33;

// The historical bytes of an ATR; a position outside the ATR never matches.
class Historical {
 public:
  // K comes from the low nibble of the ATR's second byte, and one more byte is dropped from the
  // end when the byte before last is 00. With 20 bytes, K = 15 and a nonzero byte 18, the
  // historical bytes start at 5; with byte 18 zero they start at 4. An ATR shorter than that
  // leaves valid_ false, so is() never matches.
  Historical(const unsigned char* atr, unsigned long len) : atr_(atr), len_(len) {
    k_ = len >= 2 ? (atr[1] & 0x0F) : 0;
    unsigned long c = (len >= 2 && atr[len - 2] == 0x00) ? 1 : 0;
    valid_ = len >= k_ + c;
    start_ = valid_ ? len - k_ - c : 0;
  }
  unsigned k() const { return k_; }
  bool is(unsigned n, unsigned char value, unsigned char mask = 0xFF) const {
    unsigned long at = start_ + n;
    return valid_ && at < len_ && (atr_[at] & mask) == value;
  }

 private:
  const unsigned char* atr_;
  unsigned long len_;
  unsigned k_ = 0;
  unsigned long start_ = 0;
  bool valid_ = false;
};

// The bytes every contacted VELA3 ATR shares; h9 is left to the caller.
bool contactedCommon(const Historical& h) {
  // Needs exactly 15 historical bytes; positions 2, 3, 5, 9 and 11 are not checked here.
  return h.k() == 15 && h.is(0, 0x00) && h.is(1, 0x64) && h.is(4, 0x03) && h.is(6, 0x31) && h.is(7, 0xC0) &&
         h.is(8, 0x73) && h.is(10, 0x01) && h.is(12, 0x00) && h.is(13, 0x90) && h.is(14, 0x00);
}

bool contactedLength(unsigned long len) { return len >= 17 && len <= kMaxAtr; }

bool matchesSignaturePattern(const unsigned char* atr, unsigned long len) {
  const unsigned char* p = SmartCard_ISO::pucSigCardATR;
  if (len != 13 || std::memcmp(atr, p, 4) != 0) return false;
  // Either alignment passes, so atr[10] or atr[4] respectively goes unchecked. The last three
  // pattern bytes are never compared.
  return std::memcmp(atr + 4, p + 4, 6) == 0 || std::memcmp(atr + 5, p + 4, 6) == 0;
}

}  // namespace

bool SmartCard_ISO::isContactedVELA3ATR(const unsigned char* atr, unsigned long len) {
  if (atr == nullptr || !contactedLength(len)) return false;
  Historical h(atr, len);
  // Masking with BF ignores bit 6, so h9 of B7 or F7 both count as contacted VELA3.
  // isSecurityCardATR and isSignatureCardATR then require the exact byte.
  return contactedCommon(h) && h.is(9, 0xB7, 0xBF);
}

bool SmartCard_ISO::isSecurityCardATR(const unsigned char* atr, unsigned long len) {
  if (atr == nullptr || !contactedLength(len)) return false;
  Historical h(atr, len);
  return contactedCommon(h) && h.is(9, 0xB7);
}

bool SmartCard_ISO::isSignatureCardATR(const unsigned char* atr, unsigned long len) {
  if (atr == nullptr) return false;
  if (matchesSignaturePattern(atr, len)) return true;
  if (!contactedLength(len)) return false;
  Historical h(atr, len);
  return contactedCommon(h) && h.is(5, 0x04) && h.is(9, 0xF7);
}

bool SmartCard_ISO::isContactlessVELA3ATR(const unsigned char* atr, unsigned long len) {
  if (atr == nullptr) return false;
  if (matchesSignaturePattern(atr, len)) return true;
  // No count of historical bytes is required here, unlike contactedCommon's 15, and only six
  // positions are compared.
  if (len < 11 || len > kMaxAtr) return false;
  Historical h(atr, len);
  return h.is(0, 0x00) && h.is(1, 0x64) && h.is(4, 0x03) && h.is(6, 0x00) && h.is(7, 0x90) && h.is(8, 0x00);
}

bool SmartCard_ISO::isVELA3ATR(const unsigned char* atr, unsigned long len) {
  return isContactedVELA3ATR(atr, len) || isContactlessVELA3ATR(atr, len);
}

// Runs one of the static ATR tests on this card's own ATR. The buffer getATR hands back is
// released with delete[] whatever rv is, and a failed read gives false.
bool SmartCard_ISO::testOwnATR(bool (*test)(const unsigned char*, unsigned long)) {
  unsigned char* atr = nullptr;
  unsigned long len = 0;
  long rv = getATR(&atr, &len);
  std::unique_ptr<unsigned char[]> owned(atr);
  return rv == 0 && test(atr, len);
}

bool SmartCard_ISO::isSignatureCardATR() { return testOwnATR(isSignatureCardATR); }
bool SmartCard_ISO::isSecurityCardATR() { return testOwnATR(isSecurityCardATR); }
bool SmartCard_ISO::isContactlessATR() { return testOwnATR(isContactlessVELA3ATR); }
