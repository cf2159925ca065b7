// OpenSSL checks of what the card computed: they trust nothing the card or the module did.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "simcard/core/bytes.h"
#include "simcard/core/keys.h"

namespace cardtest {

using simcard::Bytes;

// Deleter that lets unique_ptr free an EVP_PKEY with the matching OpenSSL call; Pkey owns exactly
// one reference.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Copies the subject's common name into a zeroed 128-byte buffer, so a missing name yields "" and
// a longer one is cut to fit.
inline std::string commonName(X509_NAME* name) {
  char cn[128] = {0};
  X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
  return cn;
}

// Parses DER SubjectPublicKeyInfo; a Pkey holding null means the bytes did not parse.
inline Pkey publicKey(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
}

inline Bytes sha256(const Bytes& m) {
  // Always 32 bytes, the SHA-256 length; the length written back into n is not checked.
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// PKCS #1 v1.5 signature of a SHA-256 hash.
inline bool verifyRsaSha256(EVP_PKEY* pub, const Bytes& hash, const Bytes& sig) {
  // Each step must return 1 and && stops at the first that does not, so a failed setup counts as a
  // failed signature.
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

// sig^e mod n, the block the signer started from.
inline Bytes rsaRecoverRaw(EVP_PKEY* pub, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  // The recovered block can be at most the key size, e.g. 256 bytes for a 2048-bit key.
  Bytes out(size_t(EVP_PKEY_get_size(pub)));
  size_t n = out.size();
  // RSA_NO_PADDING returns the raw block with its padding still in place; any failing step gives
  // an empty Bytes.
  if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, sig.data(), sig.size()) != 1)
    return {};
  out.resize(n);
  return out;
}

inline Bytes rsaEncryptPkcs1(EVP_PKEY* pub, const Bytes& msg) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  // First EVP_PKEY_encrypt call with a null output only reports the needed size, the second one
  // encrypts into it.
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
  // r and s take equal halves, so an empty or odd-length input cannot be split and fails at once.
  if (rs.empty() || rs.size() % 2) return false;
  // For a P-256 signature of 64 bytes, r is bytes 0..31 and s bytes 32..63.
  int half = int(rs.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), half, nullptr), BN_bin2bn(rs.data() + half, half, nullptr));
  unsigned char* der = nullptr;
  // EVP_PKEY_verify for an EC key takes the DER SEQUENCE of r and s, not their concatenation.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, size_t(derLen), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Builds an RSA public key from big-endian modulus and exponent bytes through the OpenSSL 3
// parameter interface; the Pkey is null if the import failed.
inline Pkey rsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  // The params copy the numbers, so the builder and both BIGNUMs are freed after the key is made.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

// A 7F49 template { 06 curve, 81 p, 82 a, 83 b, 84 G, 85 order, 86 point, 87 cofactor }
// against OpenSSL's named curve `curve` and the expected public point.
inline ::testing::AssertionResult ecTemplateMatches(const Bytes& file, const std::string& curve, const Bytes& point) {
  // The file must hold exactly one top-level element, the 7F49 template.
  auto outer = simcard::parseTlvs(file);
  if (!outer || outer->size() != 1 || outer->front().tag != 0x7F49)
    return ::testing::AssertionFailure() << "no 7F49 template: " << simcard::toHex(file);
  auto items = simcard::parseTlvs(outer->front().value);
  if (!items) return ::testing::AssertionFailure() << "malformed template";
  std::vector<unsigned> tags;
  for (const simcard::Tlv& t : *items) tags.push_back(t.tag);
  // The tags must appear in exactly this order, which lets value(i) index them by position.
  if (tags != std::vector<unsigned>{0x06, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87})
    return ::testing::AssertionFailure() << "elements out of order";
  auto value = [&](size_t i) { return (*items)[i].value; };

  // Maps OpenSSL's short curve name to its NID; an unknown name gives a null object below.
  int nid = OBJ_sn2nid(curve.c_str());
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  if (!oid) return ::testing::AssertionFailure() << "OpenSSL knows no curve " << curve;
  // Only the OID's content bytes, without the 06 tag and length, as they sit in the template's 06
  // value.
  Bytes oidValue(OBJ_get0_data(oid), OBJ_get0_data(oid) + OBJ_length(oid));
  std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> named(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  EC_GROUP_get_curve(named.get(), p, a, b, nullptr);
  // Compares as integers, so a value with leading zero bytes still matches.
  auto same = [](const BIGNUM* n, const Bytes& v) {
    BIGNUM* given = BN_bin2bn(v.data(), int(v.size()), nullptr);
    bool equal = BN_cmp(n, given) == 0;
    BN_free(given);
    return equal;
  };
  // Collects every mismatch so that one failure message names them all.
  std::string wrong;
  if (value(0) != oidValue) wrong += " object identifier";
  if (!same(p, value(1))) wrong += " p";
  if (!same(a, value(2))) wrong += " a";
  if (!same(b, value(3))) wrong += " b";
  if (!same(EC_GROUP_get0_order(named.get()), value(5))) wrong += " order";
  if (!same(EC_GROUP_get0_cofactor(named.get()), value(7))) wrong += " cofactor";
  for (BIGNUM* n : {p, a, b}) BN_free(n);
  EC_POINT* g = EC_POINT_new(named.get());
  // The 84 value must decode as a point and equal the named curve's generator.
  if (EC_POINT_oct2point(named.get(), g, value(4).data(), value(4).size(), nullptr) != 1 ||
      EC_POINT_cmp(named.get(), g, EC_GROUP_get0_generator(named.get()), nullptr) != 0)
    wrong += " generator";
  EC_POINT_free(g);
  EC_POINT* q = EC_POINT_new(named.get());
  if (EC_POINT_oct2point(named.get(), q, value(6).data(), value(6).size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(named.get(), q, nullptr) != 1)
    wrong += " point not on the curve";
  EC_POINT_free(q);
  // Compared byte for byte, so the card must use the same point encoding as the expected key.
  if (value(6) != point) wrong += " point not the key's";
  if (!wrong.empty()) return ::testing::AssertionFailure() << "wrong for " << curve << ":" << wrong;
  return ::testing::AssertionSuccess();
}

}  // namespace cardtest
