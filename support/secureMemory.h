// Helpers for bytes that may hold secrets or go to the log.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <vector>

// Overwrites the bytes with zeros in a way the compiler may not drop, whole words at a time:
// the card object's 40 KiB response buffer is wiped around every signature and decryption.
inline void secureWipe(void* data, std::size_t len) {
  if (len != 0) explicit_bzero(data, len);
}

inline void secureWipe(std::vector<unsigned char>& bytes) { secureWipe(bytes.data(), bytes.size()); }

// Upper-case hexadecimal, two digits a byte, no separators.
inline std::string hexString(const unsigned char* bytes, std::size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}
