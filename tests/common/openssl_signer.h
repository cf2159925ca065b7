// OpenSSL on the private side of the module's public-key operations: it signs what the module
// verifies, decrypts what the module encrypts and computes the ECDH secrets and key derivations
// the module should arrive at. Nothing here uses the module's code.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace openssltest {

using Bytes = std::vector<unsigned char>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes flipped(Bytes b, std::size_t at) {
  b[at % b.size()] ^= 0x01;
  return b;
}

inline Bytes digest(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
  out.resize(n);
  return out;
}

inline Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

struct RsaPublic {
  Bytes n, e;
};
inline RsaPublic rsaPublic(EVP_PKEY* key) {
  return {bnParam(key, OSSL_PKEY_PARAM_RSA_N), bnParam(key, OSSL_PKEY_PARAM_RSA_E)};
}

// An RSA key with the public exponent given (a small one, 3, makes weak verifiers show).
inline Pkey rsaKeyWithExponent(unsigned bits, unsigned exponent) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BIGNUM* e = BN_new();
  EVP_PKEY* key = nullptr;
  if (ctx && e != nullptr && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) == 1)
    EVP_PKEY_generate(ctx.get(), &key);
  BN_free(e);
  return Pkey(key);
}

// A signature of the message with the hash: PKCS #1 v1.5, or PSS when an MGF1 hash is named.
inline Bytes rsaSign(EVP_PKEY* key, const char* hash, const Bytes& message, int saltLen = -1,
                     const char* mgf = nullptr) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t n = sig.size();
  bool ok = EVP_DigestSignInit(md, &pctx, EVP_get_digestbyname(hash), nullptr, key) == 1;
  if (ok && mgf != nullptr)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltLen) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_get_digestbyname(mgf)) == 1;
  ok = ok && EVP_DigestSign(md, sig.data(), &n, message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return {};
  sig.resize(n);
  return sig;
}

// The private-key operation with a padding mode: RSA_NO_PADDING on a block as long as the
// modulus, RSA_PKCS1_PADDING on a payload that gets a type-1 block around it.
inline Bytes rsaPrivateBlock(EVP_PKEY* key, const Bytes& input, int padding) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t n = out.size();
  bool ok = padding == RSA_NO_PADDING
                ? EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
                      EVP_PKEY_decrypt(ctx.get(), out.data(), &n, input.data(), input.size()) == 1
                : EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
                      EVP_PKEY_sign(ctx.get(), out.data(), &n, input.data(), input.size()) == 1;
  if (!ok) return {};
  out.resize(n);
  return out;
}

inline Bytes rsaEncrypt(EVP_PKEY* key, const Bytes& message) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t n = out.size();
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &n, message.data(), message.size()) != 1)
    return {};
  out.resize(n);
  return out;
}

// PKCS #1 v1.5 decryption; nothing when the cryptogram does not decrypt.
inline Bytes rsaDecrypt(EVP_PKEY* key, const Bytes& cipher) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes out(cipher.size());
  std::size_t n = out.size();
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &n, cipher.data(), cipher.size()) != 1)
    return {};
  out.resize(n);
  return out;
}

// The uncompressed point 04 X Y of an EC key.
inline Bytes ecPoint(EVP_PKEY* key) {
  Bytes point(256);
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1) return {};
  point.resize(n);
  return point;
}

// ECDSA over a ready hash, as r || s, each as wide as the group order.
inline Bytes ecdsaSign(EVP_PKEY* key, const Bytes& hash) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes der(256);
  std::size_t n = der.size();
  if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), der.data(), &n, hash.data(), hash.size()) != 1)
    return {};
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  if (sig == nullptr) return {};
  const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
  Bytes rs(2 * static_cast<std::size_t>(half));
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), half);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + half, half);
  ECDSA_SIG_free(sig);
  return rs;
}

// The x-coordinate of the shared point of our key and the peer's public key.
inline Bytes ecdhSecret(EVP_PKEY* ours, EVP_PKEY* peer) {
  Ctx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  std::size_t n = 0;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return {};
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return {};
  out.resize(n);
  return out;
}

// ANSI X9.63 / SEC 1: Hash(Z || counter || SharedInfo) for counter 1, 2, ..., cut to len.
inline Bytes x963Kdf(const char* hash, const Bytes& z, const Bytes& sharedInfo, std::size_t len) {
  Bytes out;
  for (std::uint32_t counter = 1; out.size() < len; ++counter) {
    const Bytes c = {static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
                     static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    const Bytes block = digest(hash, concat(concat(z, c), sharedInfo));
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(len);
  return out;
}

}  // namespace openssltest
