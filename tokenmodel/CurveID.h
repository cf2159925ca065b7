// The card's one-byte curve ids and the named curves they stand for.
#pragma once

#include <cryptopp/asn.h>

#include <cstddef>
#include <memory>

class CurveID {
 public:
  CurveID(unsigned char id, const CryptoPP::OID& oid, const char* name);

  // A new entry for an id of the table (11 to 17), or null.
  static std::unique_ptr<CurveID> getCurveIDByID(unsigned char id);
  // The entry whose DER object identifier is exactly these bytes (CKA_EC_PARAMS), or null.
  static std::unique_ptr<CurveID> getCurveIDByOidDer(const unsigned char* der, std::size_t len);

  // Bytes of an uncompressed point of the curve: 04, X and Y.
  std::size_t uncompressedPointLength() const;
  // An uncompressed point (04 X Y) whose coordinates lie in the field and on the curve.
  bool holdsPoint(const unsigned char* point, std::size_t len) const;

  unsigned char id;
  CryptoPP::OID oid;
  char name[128];
  unsigned char oidDer[256];
  unsigned int oidDerLen;
};
