// OpenSSL as the independent reference for the module's host-side cryptography (Crypto++).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace reference {

using Bytes = std::vector<unsigned char>;

// Returns an empty vector when EVP_Digest fails, so a comparison against it fails rather than
// matching; out starts at EVP_MAX_MD_SIZE and is cut to the length OpenSSL reports.
inline Bytes digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian four-byte counter as MGF1 needs it, e.g. 1 gives 00 00 00 01.
inline Bytes counter32(std::uint32_t c) {
  return {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
          static_cast<unsigned char>(c)};
}

// MGF1 of PKCS #1 (RFC 8017, B.2.1): Hash(seed || C) for C = 0, 1, ..., cut to len.
inline Bytes mgf1(const EVP_MD* md, const Bytes& seed, std::size_t len) {
  Bytes out;
  // Whole digests are appended until len is reached; with SHA-256 and len 95 that is three blocks,
  // 96 bytes, then cut to 95.
  for (std::uint32_t c = 0; out.size() < len; ++c) {
    Bytes block = digest(md, concat({seed, counter32(c)}));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(len);
  return out;
}

// EMSA-PSS verification (RFC 8017, 9.1.2) of a block as long as a whole-byte modulus.
inline bool pssVerifies(const Bytes& em, const Bytes& message, const EVP_MD* hash, const EVP_MD* mgfHash,
                        std::size_t sLen) {
  const std::size_t hLen = static_cast<std::size_t>(EVP_MD_get_size(hash));
  if (em.size() < hLen + sLen + 2 || em.back() != 0xBC || (em[0] & 0x80) != 0) return false;
  // Example: a 256-byte block with SHA-256 and sLen 32 gives dbLen 223, H at bytes 223 to 254, the
  // 01 separator at db[190] and the salt in db[191..222].
  const std::size_t dbLen = em.size() - hLen - 1;
  const Bytes h(em.begin() + dbLen, em.end() - 1);
  Bytes db = mgf1(mgfHash, h, dbLen);
  for (std::size_t i = 0; i < dbLen; ++i) db[i] ^= em[i];
  // The block is as long as the modulus, so its top bit lies beyond the encoding's bit length and
  // is cleared after unmasking.
  db[0] &= 0x7F;
  for (std::size_t i = 0; i + sLen + 1 < dbLen; ++i)
    if (db[i] != 0) return false;
  if (db[dbLen - sLen - 1] != 0x01) return false;
  const Bytes salt(db.end() - sLen, db.end());
  return digest(hash, concat({Bytes(8, 0), digest(hash, message), salt})) == h;
}

}  // namespace reference
