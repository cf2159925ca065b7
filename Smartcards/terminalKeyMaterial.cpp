/*
 * Holds a terminal's RSA key material for device authentication: the modulus and private exponent
 * only as scrambled 129-byte arrays, and the public exponent and the two certificates as plain
 * bytes. builtIn copies compiled-in tables once and shares that object. parse reads name = hex
 * lines, checks each field and scrambles the private numbers with storeScrambled. none returns a
 * default-built object. privateKey unscrambles both numbers on demand through
 * SmartCard_ISO::DoMutate, and the scratch buffers holding them in plain are wiped afterwards.
 */
#include <strings.h>

#include <cstring>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/terminalKeys.h"
#include "support/secureMemory.h"

namespace {

// These caps apply to parsed input only; builtIn copies its tables without checks.
constexpr std::size_t kMaxPublicExponent = 4;
constexpr std::size_t kMaxCertificate = 2048;

// The inverse of SmartCard_ISO::DoMutate: the index key first, then the same swap of bit pairs
// (which is its own inverse).
void scramble(unsigned char* buf, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(buf[i] ^ static_cast<unsigned char>(i + 0x76));
    // Swaps bits 7-6 with 5-4 and bits 3-2 with 1-0, so 0xC0 becomes 0x30; applying the swap twice
    // gives back the byte.
    buf[i] = static_cast<unsigned char>(((b & 0x0C) >> 2) | ((b & 0xC0) >> 2) | ((b & 0x33) << 2));
  }
}

// A length-prefixed number scrambled into the 129-byte form.
void storeScrambled(std::array<unsigned char, TerminalKeyMaterial::kScrambledSize>& out, const SecureBytes& value) {
  // Zeroes the tail past the value; byte 0 then holds the length (128 for a full modulus), which
  // unscrambled reads back.
  out.fill(0);
  out[0] = static_cast<unsigned char>(value.size());
  std::memcpy(out.data() + 1, value.data(), value.size());
  scramble(out.data(), out.size());
}

bool unscrambled(const std::array<unsigned char, TerminalKeyMaterial::kScrambledSize>& in, SecureBytes& out) {
  SecureBytes copy(in.begin(), in.end());
  SmartCard_ISO::DoMutate(copy.data(), copy.size());
  const std::size_t n = copy[0];
  // A length byte of 0 or over 128 means the array is not a stored value; out is then left as it
  // was.
  bool ok = n >= 1 && n <= TerminalKeyMaterial::kModulusSize;
  if (ok) out.assign(copy.begin() + 1, copy.begin() + 1 + static_cast<long>(n));
  // The plain copy is wiped whether or not it was valid.
  secureWipe(copy.data(), copy.size());
  return ok;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits in pairs; blanks and colons between them are ignored.
bool parseHex(const char* begin, const char* end, SecureBytes& out) {
  out.clear();
  int high = -1;
  for (const char* p = begin; p < end; ++p) {
    if (*p == ' ' || *p == '\t' || *p == ':' || *p == '\r') continue;
    int digit = hexDigit(*p);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | digit));
      high = -1;
    }
  }
  // A lone leftover digit or no bytes at all fail: "ABC" and "" both give false, and "0a:1B" gives
  // 0A 1B.
  return high < 0 && !out.empty();
}

const char* trimmedEnd(const char* begin, const char* end) {
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
  return end;
}

const char* trimmedBegin(const char* begin, const char* end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  return begin;
}

bool nonzero(const SecureBytes& b) {
  for (unsigned char c : b)
    if (c != 0) return true;
  return false;
}

enum Field { kModulus, kPublicExponent, kPrivateExponent, kCaCertificate, kTerminalCertificate, kFieldCount };
constexpr const char* kFieldNames[kFieldCount] = {"modulus", "publicExponent", "privateExponent", "caCertificate",
                                                  "terminalCertificate"};

// Why a value is refused, or null when it is fine.
const char* checkField(int field, const SecureBytes& v) {
  switch (field) {
    case kModulus:
      // Exactly 128 bytes with a nonzero first byte, so a shorter number padded with leading zeros
      // is refused.
      return v.size() == TerminalKeyMaterial::kModulusSize && v[0] != 0 ? nullptr : "modulus: not 128 bytes";
    case kPublicExponent:
      // Empty counts as all zero, so each exponent needs at least one byte.
      return v.size() <= kMaxPublicExponent && nonzero(v) ? nullptr : "publicExponent: not 1 to 4 bytes";
    case kPrivateExponent:
      return v.size() <= TerminalKeyMaterial::kModulusSize && nonzero(v) ? nullptr
                                                                         : "privateExponent: longer than the modulus";
    default:
      // Certificates get only a length cap; an empty one cannot arrive, since parseHex refuses
      // input with no bytes.
      return v.size() <= kMaxCertificate ? nullptr : "certificate: longer than 2048 bytes";
  }
}

}  // namespace

TerminalKeyMaterial::~TerminalKeyMaterial() {
  secureWipe(modulusScrambled_.data(), modulusScrambled_.size());
  secureWipe(exponentScrambled_.data(), exponentScrambled_.size());
}

bool TerminalKeyMaterial::privateKey(SecureBytes& modulus, SecureBytes& privateExponent) const {
  if (!usable_) return false;
  return unscrambled(modulusScrambled_, modulus) && unscrambled(exponentScrambled_, privateExponent);
}

std::shared_ptr<const TerminalKeyMaterial> TerminalKeyMaterial::none() {
  return std::make_shared<const TerminalKeyMaterial>();
}

std::shared_ptr<const TerminalKeyMaterial> TerminalKeyMaterial::builtIn() {
  // A function-local static is built once, even when first calls run concurrently, and every later
  // call returns the same shared object.
  static const std::shared_ptr<const TerminalKeyMaterial> material = [] {
    auto m = std::make_shared<TerminalKeyMaterial>();
    std::memcpy(m->modulusScrambled_.data(), VELA3_modulusIfd_Enc, kScrambledSize);
    std::memcpy(m->exponentScrambled_.data(), VELA3_exponentIfd_Enc, kScrambledSize);
    // Byte 0 of the public exponent table is taken as its length and skipped.
    m->publicExponent_.assign(VELA3_exponentIfd_Public + 1, VELA3_exponentIfd_Public + 1 + VELA3_exponentIfd_Public[0]);
    m->caCertificate_.assign(signatureCa, signatureCa + lenSignatureCa);
    // Each certificate is its signature followed by its public key remainder, joined into one
    // buffer.
    m->caCertificate_.insert(m->caCertificate_.end(), pkRemainderCa, pkRemainderCa + lenPkRemainderCa);
    m->terminalCertificate_.assign(signatureIfd, signatureIfd + lenSignatureIfd);
    m->terminalCertificate_.insert(m->terminalCertificate_.end(), pkRemainderIfd, pkRemainderIfd + lenPkRemainderIfd);
    m->usable_ = true;
    return std::shared_ptr<const TerminalKeyMaterial>(std::move(m));
  }();
  return material;
}

std::shared_ptr<const TerminalKeyMaterial> TerminalKeyMaterial::parse(const char* text, std::size_t len,
                                                                      std::string* error) {
  std::string reason;
  SecureBytes values[kFieldCount];
  bool seen[kFieldCount] = {false};
  // Null text gives an empty loop, so parse then reports "modulus: missing".
  const char* end = text != nullptr ? text + len : text;
  for (const char* line = text; line != nullptr && line < end && reason.empty();) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (lineEnd == nullptr) lineEnd = end;
    // A '#' ends the line's content, so a comment may follow a value.
    const char* contentEnd = static_cast<const char*>(std::memchr(line, '#', static_cast<std::size_t>(lineEnd - line)));
    if (contentEnd == nullptr) contentEnd = lineEnd;
    const char* begin = trimmedBegin(line, contentEnd);
    contentEnd = trimmedEnd(begin, contentEnd);
    // The next line is set before the blank-line continue, so blank lines are skipped rather than
    // looped on.
    line = lineEnd + 1;
    if (begin == contentEnd) continue;
    const char* equals = static_cast<const char*>(std::memchr(begin, '=', static_cast<std::size_t>(contentEnd - begin)));
    if (equals == nullptr) {
      reason = "a line without '='";
      break;
    }
    const std::string name(begin, trimmedEnd(begin, equals));
    int field = -1;
    // Names match without regard to case, so "MODULUS = ..." is accepted.
    for (int f = 0; f < kFieldCount; ++f)
      if (strcasecmp(name.c_str(), kFieldNames[f]) == 0) field = f;
    if (field < 0) {
      reason = "unknown name '" + name + "'";
    } else if (seen[field]) {
      reason = name + ": given twice";
    } else if (!parseHex(equals + 1, contentEnd, values[field])) {
      reason = name + ": not hexadecimal bytes";
    } else if (const char* bad = checkField(field, values[field])) {
      reason = bad;
    }
    if (field >= 0) seen[field] = true;
  }
  // Only the first missing field, in declaration order, is reported.
  for (int f = 0; f < kFieldCount && reason.empty(); ++f)
    if (!seen[f]) reason = std::string(kFieldNames[f]) + ": missing";
  if (!reason.empty()) {
    if (error != nullptr) *error = reason;
    // All decoded values, including those parsed before the error, are wiped before null is
    // returned.
    for (SecureBytes& v : values) secureWipe(v.data(), v.size());
    return nullptr;
  }
  auto m = std::make_shared<TerminalKeyMaterial>();
  // The two private numbers are kept only in scrambled form, the form that privateKey unscrambles.
  storeScrambled(m->modulusScrambled_, values[kModulus]);
  storeScrambled(m->exponentScrambled_, values[kPrivateExponent]);
  m->publicExponent_.assign(values[kPublicExponent].begin(), values[kPublicExponent].end());
  m->caCertificate_.assign(values[kCaCertificate].begin(), values[kCaCertificate].end());
  m->terminalCertificate_.assign(values[kTerminalCertificate].begin(), values[kTerminalCertificate].end());
  m->usable_ = true;
  for (SecureBytes& v : values) secureWipe(v.data(), v.size());
  return m;
}
