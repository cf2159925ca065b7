// What a reader of the card should find, worked out with OpenSSL from the card's own files:
// the key identifier of a certificate, the DER object identifier of a named curve and an EC
// point as CKA_EC_POINT carries it.
#pragma once

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>

#include "simcard/core/bytes.h"

namespace tokentest {

// A certificate's key identifier: its subject key identifier, else its whole serial-number
// element.
inline simcard::Bytes certificateId(const simcard::Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return {};
  simcard::Bytes id;
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) {
    id.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
  } else {
    unsigned char* out = nullptr;
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &out);
    if (n > 0) id.assign(out, out + n);
    OPENSSL_free(out);
  }
  X509_free(x);
  return id;
}

// The DER object identifier of a curve named as OpenSSL names it.
inline simcard::Bytes curveOid(const std::string& curve) {
  ASN1_OBJECT* oid = OBJ_nid2obj(OBJ_sn2nid(curve.c_str()));
  unsigned char* out = nullptr;
  int n = oid != nullptr ? i2d_ASN1_OBJECT(oid, &out) : 0;
  simcard::Bytes der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return der;
}

// An EC point as CKA_EC_POINT carries it: a DER OCTET STRING around the point.
inline simcard::Bytes ecPointAttribute(const simcard::Bytes& point) {
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  unsigned char* out = nullptr;
  int n = octets != nullptr && ASN1_OCTET_STRING_set(octets, point.data(), static_cast<int>(point.size())) == 1
              ? i2d_ASN1_OCTET_STRING(octets, &out)
              : 0;
  simcard::Bytes der(out, out + std::max(n, 0));
  OPENSSL_free(out);
  ASN1_OCTET_STRING_free(octets);
  return der;
}

}  // namespace tokentest
