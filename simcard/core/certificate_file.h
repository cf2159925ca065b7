// A certificate file as the profiles describe it: where it lies and what OpenSSL makes for it.
#pragma once

#include <cstdint>
#include <string>

namespace simcard {

struct CertificateFile {
  uint16_t fid = 0;
  bool present = false;  // absent: no file with this identifier
  std::string subject;   // common name of the holder
  long serial = 0;
  bool subjectKeyId = false;  // with a subject key identifier extension
  bool selfSigned = false;    // else issued by the test CA of the key's kind
};

}  // namespace simcard
