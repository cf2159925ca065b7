// Small factories for token objects used by the token-model tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tokenmodel/CKO_Classes.h"
#include "tokenmodel/applicationIDs.h"

namespace tmh {

using Bytes = std::vector<unsigned char>;

// An RSA public key labelled "Public Key" with exponent 65537. The default modulus is 256 bytes
// with the top bit set, so 2048 bits, and the default usage has CKA_VERIFY true. It is not
// modifiable unless the caller asks.
inline std::unique_ptr<CKO_RSAPublicKey> rsaPublic(const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
                                                   const Bytes& modulus = Bytes(256, 0xC1),
                                                   PublicKeyUsage usage = {true, true, false, false, false},
                                                   CK_BBOOL modifiable = CK_FALSE) {
  const Bytes e = {0x01, 0x00, 0x01};
  const std::string label = "Public Key";
  return std::make_unique<CKO_RSAPublicKey>(256, label.data(), label.size(), aid, aidLen, fileId, 0x01, CKK_RSA,
                                            nullptr, 0, nullptr, 0, nullptr, 0, usage, modulus.data(),
                                            modulus.size(), e.data(), e.size(), modifiable);
}

// The key reference becomes the low bits of the handle, as 0x83 gives 0xFFFFFFFFDF020083 under
// Morvel's AID.
inline std::unique_ptr<CKO_RSAPrivateKey> rsaPrivate(const unsigned char* aid, CK_ULONG aidLen, unsigned char keyRef,
                                                     PrivateKeyUsage usage = {true, true, true, true, false, false,
                                                                              false, true, false, false}) {
  const Bytes n(256, 0xC1), e = {0x01, 0x00, 0x01};
  const std::string label = "Private Key";
  return std::make_unique<CKO_RSAPrivateKey>(256, label.data(), label.size(), aid, aidLen, keyRef, CKK_RSA, nullptr,
                                             0, nullptr, 0, nullptr, 0, 0x5000, usage, n.data(), n.size(), e.data(),
                                             e.size(), CK_FALSE);
}

// The point is passed unwrapped; reading CKA_EC_POINT wraps it in an OCTET STRING header.
inline std::unique_ptr<CKO_ECPublicKey> ecPublic(const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
                                                 const Bytes& point) {
  const Bytes params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  return std::make_unique<CKO_ECPublicKey>(32, "EC", 2, aid, aidLen, fileId, 0x05, CKK_EC, nullptr, 0, nullptr, 0,
                                           nullptr, 0, PublicKeyUsage{false, true, false, false, false},
                                           params.data(), params.size(), point.data(), point.size(), CK_FALSE, 12);
}

// Always labelled "Cert" with length 4, which the attribute tests count on for their buffer sizes.
inline CKO_Certificate certificate(const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
                                   const Bytes& der = Bytes{0x30, 0x00}) {
  return CKO_Certificate("Cert", 4, aid, aidLen, fileId, CKC_X_509, 0, der.data(), der.size(), CK_FALSE, CK_FALSE);
}

}  // namespace tmh
