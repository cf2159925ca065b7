// OpenSSL checks of what the card computed: they trust nothing the card or the module did.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "simcard/core/bytes.h"

namespace cardtest {

using simcard::Bytes;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline Pkey publicKey(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
}

inline Bytes sha256(const Bytes& m) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// PKCS #1 v1.5 signature of a SHA-256 hash.
inline bool verifyRsaSha256(EVP_PKEY* pub, const Bytes& hash, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

// sig^e mod n, the block the signer started from.
inline Bytes rsaRecoverRaw(EVP_PKEY* pub, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  Bytes out(size_t(EVP_PKEY_get_size(pub)));
  size_t n = out.size();
  if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, sig.data(), sig.size()) != 1)
    return {};
  out.resize(n);
  return out;
}

inline Bytes rsaEncryptPkcs1(EVP_PKEY* pub, const Bytes& msg) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  size_t n = 0;
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size());
  Bytes out(n);
  EVP_PKEY_encrypt(ctx.get(), out.data(), &n, msg.data(), msg.size());
  out.resize(n);
  return out;
}

// r || s turned into DER and checked by OpenSSL.
inline bool verifyEcdsaRs(EVP_PKEY* pub, const Bytes& hash, const Bytes& rs) {
  if (rs.empty() || rs.size() % 2) return false;
  int half = int(rs.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), half, nullptr), BN_bin2bn(rs.data() + half, half, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, size_t(derLen), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace cardtest
