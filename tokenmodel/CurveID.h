// The card's one-byte curve ids and the named curves they stand for.
#pragma once

#include <cryptopp/asn.h>

#include <memory>

class CurveID {
 public:
  CurveID(unsigned char id, const CryptoPP::OID& oid, const char* name);

  // A new entry for an id of the table (11 to 17), or null.
  static std::unique_ptr<CurveID> getCurveIDByID(unsigned char id);

  unsigned char id;
  CryptoPP::OID oid;
  char name[128];
  unsigned char oidDer[256];
  unsigned int oidDerLen;
};
