/*
 * Converts hex text to bytes and back, and appends tag-length-value encodings to a byte buffer.
 */
#include "simcard/core/bytes.h"

#include <stdexcept>

namespace simcard {

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes fromHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    // Separators are skipped anywhere, even between the two digits of one byte, so "9000" and "90
    // 00" both give 90 00.
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    int v = hexValue(c);
    if (v < 0) throw std::invalid_argument("bad hex digit in: " + std::string(text));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in: " + std::string(text));
  return out;
}

std::string toHex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    // Output is uppercase digit pairs joined by single spaces, e.g. 90 00; reserving three
    // characters per byte covers this.
    if (i) out.push_back(' ');
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

void appendTlv(Bytes& out, unsigned tag, const Bytes& value) {
  // Tags above 0xFF are written as two bytes, high byte first.
  if (tag > 0xFF) out.push_back(uint8_t(tag >> 8));
  out.push_back(uint8_t(tag));
  size_t n = value.size();
  // A length below 0x80 is one byte. Up to 0xFF it is 81 and then the byte, e.g. 200 gives 81 C8.
  // Larger lengths are 82 followed by appendU16.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x82);
    appendU16(out, unsigned(n));
  }
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace simcard
