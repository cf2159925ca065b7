// Card-verifiable certificates as the card checks them (PSO VERIFY CERTIFICATE).
//
// Data: 5F37 signature ‖ 5F38 public-key remainder, optionally followed by 42 CAR, optionally
// wrapped in 7F21. The signature is ISO/IEC 9796-2 scheme 1 with SHA-1 under the issuer's key:
// sig^e mod n (or n minus it) is 6A ‖ M1 ‖ SHA-1(M1 ‖ M2) ‖ BC, M2 being the remainder. The
// certificate body M1 ‖ M2:
//   CPI 41 (1) ‖ CAR (8) ‖ CHR (12) ‖ CHA (7) ‖ effective date (3) ‖ expiry date (3) ‖
//   modulus length L (1) ‖ modulus (L) ‖ public exponent (the rest, 1 to 4 bytes)
// CAR names the key that signed it; the last 8 bytes of CHR name the certified key, whose last
// byte is the reference the card keeps it under; CHA is the application's AID (6) and the
// holder's role (1); the dates are packed BCD YYMMDD.
#pragma once

#include <optional>

#include "simcard/core/bytes.h"

namespace simcard {

namespace cvc {
constexpr uint8_t kProfileIdentifier = 0x41;
constexpr uint8_t kRoleCa = 0x80;        // may certify further keys
constexpr uint8_t kRoleTerminal = 0x01;  // proves a terminal in EXTERNAL AUTHENTICATE
constexpr size_t kNameLength = 8;
}  // namespace cvc

// An RSA public key the card can use in device authentication.
struct CvPublicKey {
  Bytes name;  // 8 bytes; the last is the key reference
  Bytes modulus;
  Bytes exponent;
  uint8_t role = 0;
  uint8_t reference() const { return name.empty() ? 0 : name.back(); }
};

// x^e mod n; nothing when x is not below n. The result is as wide as n.
std::optional<Bytes> rsaPublic(const CvPublicKey& key, const Bytes& x);
// n − x, as wide as n.
Bytes rsaComplement(const Bytes& modulus, const Bytes& x);

// The key a certificate certifies, once its signature under `issuer` holds and its fields are
// sound for `application`; else nothing and the status word to answer.
std::optional<CvPublicKey> verifyCvCertificate(const Bytes& data, const CvPublicKey& issuer,
                                               const Bytes& application, uint16_t* error);

}  // namespace simcard
