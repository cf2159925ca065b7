// Byte strings and the hex notation used by profiles, traces and tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simcard {

using Bytes = std::vector<uint8_t>;

// Parses hex digits, ignoring blanks and colons; throws std::invalid_argument on anything else
// or an odd digit count, so a typo in a profile fails loudly instead of building a wrong card.
Bytes fromHex(std::string_view text);

// Upper-case hex with one blank between bytes ("00 A4 02 0C").
std::string toHex(const uint8_t* data, size_t length);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline void appendU16(Bytes& out, unsigned value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

// BER-TLV with a definite length in its shortest form.
void appendTlv(Bytes& out, unsigned tag, const Bytes& value);

inline Bytes statusBytes(uint16_t sw) { return Bytes{uint8_t(sw >> 8), uint8_t(sw)}; }

}  // namespace simcard
