/*
 * Maps the card's one-byte curve ids 11 to 17 to Crypto++ named-curve OIDs and keeps each OID's
 * DER encoding, so that a CKA_EC_PARAMS value can be matched back to an id by its exact bytes. The
 * curve's group parameters give the size of an uncompressed public point and check one. Every
 * lookup builds a new entry, which the caller owns.
 */
#include "tokenmodel/CurveID.h"

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>

#include <cstring>

CurveID::CurveID(unsigned char curveId, const CryptoPP::OID& curveOid, const char* curveName)
    : id(curveId), oid(curveOid), name{}, oidDer{}, oidDerLen(0) {
  if (curveName != nullptr) std::strncpy(name, curveName, sizeof name - 1);
  CryptoPP::ByteQueue encoded;
  oid.DEREncode(encoded);
  // Get copies at most the 256 bytes of oidDer and returns how many it moved, which becomes
  // oidDerLen.
  oidDerLen = static_cast<unsigned int>(encoded.Get(oidDer, sizeof oidDer));
}

std::unique_ptr<CurveID> CurveID::getCurveIDByID(unsigned char curveId) {
  using namespace CryptoPP::ASN1;
  switch (curveId) {
    case 11: return std::make_unique<CurveID>(curveId, brainpoolP224r1(), "brainpoolP224r1");
    case 12: return std::make_unique<CurveID>(curveId, secp256r1(), "secp256r1");
    case 13: return std::make_unique<CurveID>(curveId, brainpoolP256r1(), "brainpoolP256r1");
    case 14: return std::make_unique<CurveID>(curveId, brainpoolP320r1(), "brainpoolP320r1");
    case 15: return std::make_unique<CurveID>(curveId, secp384r1(), "secp384r1");
    case 16: return std::make_unique<CurveID>(curveId, brainpoolP384r1(), "brainpoolP384r1");
    case 17: return std::make_unique<CurveID>(curveId, brainpoolP512r1(), "brainpoolP512r1");
    default: return nullptr;
  }
}

std::unique_ptr<CurveID> CurveID::getCurveIDByOidDer(const unsigned char* der, std::size_t len) {
  if (der == nullptr || len == 0) return nullptr;
  constexpr unsigned char kFirstId = 11, kLastId = 17;
  // Each id is rebuilt and its encoding compared byte for byte, so a longer or shorter DER never
  // matches.
  for (unsigned char id = kFirstId; id <= kLastId; ++id) {
    std::unique_ptr<CurveID> entry = getCurveIDByID(id);
    if (entry && entry->oidDerLen == len && std::memcmp(entry->oidDer, der, len) == 0) return entry;
  }
  return nullptr;
}

std::size_t CurveID::uncompressedPointLength() const {
  const CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP> params(oid);
  // One 04 byte plus two coordinates, each padded to the field's byte length; for secp256r1 that
  // is 1 + 2 × 32 = 65.
  return 1 + 2 * static_cast<std::size_t>(params.GetCurve().GetField().MaxElementByteLength());
}

bool CurveID::holdsPoint(const unsigned char* point, std::size_t len) const {
  constexpr unsigned char kUncompressed = 0x04;
  if (point == nullptr || len == 0 || point[0] != kUncompressed || len != uncompressedPointLength()) return false;
  const CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP> params(oid);
  const CryptoPP::ECP& curve = params.GetCurve();
  CryptoPP::ECP::Point p;
  // The point must decode, must not be the identity and must lie on the curve; the first failing
  // check gives false.
  return curve.DecodePoint(p, point, len) && !p.identity && curve.VerifyPoint(p);
}
