// The Crypto++ hash that a PKCS #11 hash mechanism or MGF1 identifier names, for the host-side
// cryptography of the card layer.
#pragma once

#include <cryptopp/sha.h>

#include <memory>

#include <p11-kit/pkcs11.h>

// CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512; null for any other.
inline std::unique_ptr<CryptoPP::HashTransformation> hashOfMechanism(unsigned long hashAlg) {
  switch (hashAlg) {
    case CKM_SHA_1:
      return std::make_unique<CryptoPP::SHA1>();
    case CKM_SHA256:
      return std::make_unique<CryptoPP::SHA256>();
    case CKM_SHA384:
      return std::make_unique<CryptoPP::SHA384>();
    case CKM_SHA512:
      return std::make_unique<CryptoPP::SHA512>();
    default:
      return nullptr;
  }
}

// CKG_MGF1_SHA1 ... CKG_MGF1_SHA512; null for any other.
inline std::unique_ptr<CryptoPP::HashTransformation> hashOfMgf(unsigned long mgf) {
  switch (mgf) {
    case CKG_MGF1_SHA1:
      return hashOfMechanism(CKM_SHA_1);
    case CKG_MGF1_SHA256:
      return hashOfMechanism(CKM_SHA256);
    case CKG_MGF1_SHA384:
      return hashOfMechanism(CKM_SHA384);
    case CKG_MGF1_SHA512:
      return hashOfMechanism(CKM_SHA512);
    default:
      return nullptr;
  }
}
