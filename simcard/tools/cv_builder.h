// Makes card-verifiable certificates in the form the card checks (see
// simcard/core/cv_certificate.h): the generator of the terminal's chain and tests that need
// certificates of their own use it.
#pragma once

#include "simcard/core/bytes.h"

namespace simcard {
class Key;
}

namespace cvbuild {

using simcard::Bytes;

struct Body {
  Bytes car;          // 8 bytes: the name of the signing key
  Bytes chr;          // 12 bytes: the last 8 name the certified key, the last byte its reference
  Bytes application;  // 6 bytes
  uint8_t role = 0;   // 80 CA, 01 terminal
  Bytes effective{0x24, 0x01, 0x01}, expiry{0x49, 0x12, 0x31};  // BCD YYMMDD
  Bytes modulus;
  Bytes exponent;
};

// CPI 41 ‖ CAR ‖ CHR ‖ CHA (application ‖ role) ‖ dates ‖ modulus length ‖ modulus ‖ exponent.
Bytes encode(const Body& body);

// The two objects PSO VERIFY CERTIFICATE takes.
struct Certificate {
  Bytes signature;  // 5F37 81 80 and the signature (1024-bit issuer)
  Bytes remainder;  // 5F38, the body beyond what the signature recovers
  Bytes data() const;
};

// ISO/IEC 9796-2 scheme 1 with SHA-1, partial recovery: 6A ‖ first k−22 bytes ‖ SHA-1(body) ‖ BC
// raised to the issuer's private exponent; the smaller of s and n − s is kept.
Certificate sign(const Bytes& body, const simcard::Key& issuer);

}  // namespace cvbuild
