/*
 * Builds X.509 certificates with OpenSSL and shares them between calls and processes.
 * sharedCertificate first checks a map kept by this process, then cachedText, which accepts a
 * stored DER only if it parses and verifies under the issuer's key. Otherwise makeCertificate
 * builds a v3 certificate from the holder's public key and signs it with SHA-256. The cache name
 * is a digest of every input, so changed keys or fields lead to a different file.
 */
#include "simcard/core/certificates.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "simcard/core/cache.h"
#include "simcard/core/keys.h"

namespace simcard {
namespace {

// Binds an OpenSSL free function at compile time, so that unique_ptr releases each object on every
// return and throw path.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

constexpr const char* kOrganisation = "Simcard Test Cards";

// Each name has two UTF-8 entries: the fixed organisation first, then the given common name.
NamePtr name(const std::string& commonName) {
  NamePtr n(X509_NAME_new());
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(n.get(), field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                               int(value.size()), -1, 0);
  };
  add("O", kOrganisation);
  add("CN", commonName);
  return n;
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) throw std::runtime_error("certificate extension refused");
}

// Key usage is always marked critical. Example: sign and decipher on an EC key give
// critical,digitalSignature,keyAgreement.
std::string keyUsage(const CertificateRequest& r, const Key& holder) {
  std::string usage = "critical";
  if (r.sign) usage += ",digitalSignature";
  if (r.decipher) usage += holder.kind() == KeyKind::Rsa ? ",keyEncipherment" : ",keyAgreement";
  return usage;
}

// A two-pass encoding: the first call only measures the length, and the second writes the bytes
// and advances p.
Bytes derOf(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) throw std::runtime_error("certificate not encodable");
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

Bytes makeCertificate(const CertificateRequest& r, const Key& holder, const Key& issuer,
                      const std::string& issuerName) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), r.serial);
  // The name is copied into the certificate, so the temporary NamePtr may be freed right after the
  // call.
  X509_set_issuer_name(cert.get(), name(issuerName).get());
  X509_set_subject_name(cert.get(), name(r.subject).get());
  // UTCTime on purpose: readers of the card's certificates may know no other time form.
  ASN1_UTCTIME_set_string(X509_getm_notBefore(cert.get()), "240101000000Z");
  ASN1_UTCTIME_set_string(X509_getm_notAfter(cert.get()), "491231235959Z");
  Bytes spki = holder.publicKeyDer();
  const unsigned char* p = spki.data();
  // The holder's key arrives as DER SubjectPublicKeyInfo and is decoded back into an EVP_PKEY for
  // X509_set_pubkey.
  PkeyPtr pub(d2i_PUBKEY(nullptr, &p, long(spki.size())));
  if (!pub || !X509_set_pubkey(cert.get(), pub.get())) throw std::runtime_error("certificate key refused");
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), NID_key_usage, keyUsage(r, holder));
  if (r.subjectKeyId) addExtension(cert.get(), NID_subject_key_identifier, "hash");
  // Every extension is added before signing, because the signature covers them.
  if (!X509_sign(cert.get(), issuer.pkey(), EVP_sha256())) throw std::runtime_error("certificate signing failed");
  return derOf(cert.get());
}

// Keeps the first 16 of the 32 SHA-256 bytes, written as 32 hex digits with toHex's blanks
// removed.
std::string hexDigest(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex = toHex(md, 16);
  std::string out;
  for (char c : hex)
    if (c != ' ') out += c;
  return out;
}

}  // namespace

Bytes sharedCertificate(const CertificateRequest& r, const Key& holder, const Key& issuer,
                        const std::string& issuerName) {
  // Everything the certificate is made of names it in the cache, the holder's and the issuer's
  // keys included: a new key never meets a stale certificate.
  std::string description = "v1|" + r.subject + "|" + std::to_string(r.serial) + "|" + std::to_string(r.subjectKeyId) +
                            std::to_string(r.sign) + std::to_string(r.decipher) + "|" + issuerName + "|" +
                            toHex(holder.publicKeyDer()) + "|" + toHex(issuer.publicKeyDer());
  std::string cacheName = "cert-" + hexDigest(description) + ".der";

  // The lock is held across generation, so threads of one process never make the same certificate
  // twice; made keeps every result for the life of the process.
  static std::mutex mutex;
  static std::map<std::string, Bytes> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made.find(cacheName);
  if (it != made.end()) return it->second;
  std::string der = cachedText(
      cacheName,
      [&] {
        Bytes b = makeCertificate(r, holder, issuer, issuerName);
        return std::string(b.begin(), b.end());
      },
      [&](const std::string& stored) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(stored.data());
        X509Ptr cert(d2i_X509(nullptr, &p, long(stored.size())));
        // A stored file is reused only if it parses and verifies under this issuer's key; anything
        // else is made again.
        return cert && X509_verify(cert.get(), issuer.pkey()) == 1;
      });
  Bytes out(der.begin(), der.end());
  made[cacheName] = out;
  return out;
}

}  // namespace simcard
