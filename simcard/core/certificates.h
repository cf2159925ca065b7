// X.509 certificates the profiles put on cards, made with OpenSSL from the profile keys.
#pragma once

#include <string>

#include "simcard/core/bytes.h"

namespace simcard {

class Key;

struct CertificateRequest {
  std::string subject;         // common name of the holder
  long serial = 0;
  bool subjectKeyId = false;   // with a subject key identifier extension
  bool sign = true;            // key usage: digital signature
  bool decipher = false;       // key usage: key encipherment (RSA) or key agreement (EC)
};

// A DER v3 certificate for the public key of `holder`, valid from 2024 to 2049 (UTCTime),
// with critical basic constraints (no CA) and key usage, signed with SHA-256 by `issuer`
// under the name `issuerName` (pass the holder and its own name for a self-signed one).
// Made once per build (like the keys), so every process sees the same bytes.
Bytes sharedCertificate(const CertificateRequest& request, const Key& holder, const Key& issuer,
                        const std::string& issuerName);

}  // namespace simcard
