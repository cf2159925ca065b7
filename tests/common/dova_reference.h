// What the Dova card tests compute on their own, with OpenSSL: raw RSA over the committed
// terminal chain and the card's authentication key, the messages of device authentication,
// and the protected APDUs of secure messaging.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "simcard/core/bytes.h"
#include "simcard/data/dova_chain.h"

namespace dovatest {

using simcard::Bytes;

template <std::size_t N>
Bytes bytesOf(const unsigned char (&a)[N]) {
  return Bytes(a, a + N);
}

// base^exponent mod modulus, as wide as the modulus.
inline Bytes modExp(const Bytes& base, const Bytes& exponent, const Bytes& modulus) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  BIGNUM* m = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_mod_exp(r, b, e, m, ctx);
  Bytes out(modulus.size());
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  BN_free(b), BN_free(e), BN_free(m), BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

// modulus - x, as wide as the modulus.
inline Bytes complement(const Bytes& modulus, const Bytes& x) {
  Bytes out(modulus.size());
  int borrow = 0;
  for (std::size_t i = modulus.size(); i-- > 0;) {
    int d = modulus[i] - (i < x.size() ? x[i] : 0) - borrow;
    borrow = d < 0;
    out[i] = static_cast<unsigned char>(d + (borrow << 8));
  }
  return out;
}

inline Bytes sha1(const Bytes& data) {
  Bytes out(20);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes terminalModulus() { return bytesOf(dovachain::kTerminalModulus); }
inline Bytes terminalPrivateExponent() { return bytesOf(dovachain::kTerminalPrivateExponent); }
inline Bytes terminalPublicExponent() { return bytesOf(dovachain::kTerminalPublicExponent); }

// Triple DES (K1 K2 K1) or single DES, CBC from zeros or ECB, no padding.
inline Bytes des(const Bytes& key, const Bytes& in, bool encrypt, bool cbc = true) {
  Bytes k = key;
  if (k.size() == 8) k.insert(k.end(), key.begin(), key.end());
  if (k.size() == 16) k.insert(k.end(), key.begin(), key.begin() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char zero[8] = {0};
  Bytes out(in.size());
  int n = 0;
  EVP_CipherInit_ex(ctx, cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr, k.data(), cbc ? zero : nullptr,
                    encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline Bytes isoPad(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 8 != 0) b.push_back(0x00);
  return b;
}

// ISO/IEC 9797-1 MAC algorithm 3 from a starting value: single DES under K1 over all blocks
// but the last, then triple DES for the last one.
inline Bytes retailMacFrom(const Bytes& key16, const Bytes& start, const Bytes& paddedInput) {
  const Bytes k1(key16.begin(), key16.begin() + 8);
  Bytes chain = start;
  for (std::size_t at = 0; at + 8 < paddedInput.size(); at += 8) {
    Bytes block(paddedInput.begin() + static_cast<long>(at), paddedInput.begin() + static_cast<long>(at) + 8);
    for (int i = 0; i < 8; ++i) block[i] ^= chain[i];
    chain = des(k1, block, true, false);
  }
  Bytes last(paddedInput.end() - 8, paddedInput.end());
  for (int i = 0; i < 8; ++i) last[i] ^= chain[i];
  return des(key16, last, true, false);
}

// The MAC of secure messaging: the starting value is the counter enciphered under K1.
inline Bytes retailMac(const Bytes& key16, const Bytes& ssc, const Bytes& paddedInput) {
  return retailMacFrom(key16, des(Bytes(key16.begin(), key16.begin() + 8), ssc, true, false), paddedInput);
}

inline void increment(Bytes& counter) {
  for (std::size_t i = counter.size(); i-- > 0;)
    if (++counter[i] != 0) break;
}

}  // namespace dovatest
