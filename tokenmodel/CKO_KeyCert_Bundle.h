// A card key's private key, public key and certificates, sharing one CKA_ID.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tokenmodel/CKO_Classes.h"

class scApplication;

using CKO_Certificate_List = std::vector<std::unique_ptr<CKO_Certificate>>;

class CKO_KeyCert_Bundle : public CKO_Object {
 public:
  static constexpr int kAdditionalSlots = 10;
  struct Additional {
    bool used = false;
    unsigned short fileID = 0;
    char label[128] = {};
  };

  // Takes over both keys (either may be null). Within an application, create bundles
  // through scApplication::addCKO_KeyCert_Bundle so handles stay unique.
  CKO_KeyCert_Bundle(std::unique_ptr<CKO_PrivateKey> privateKey, std::unique_ptr<CKO_PublicKey> publicKey,
                     int maxCertificates, const unsigned char* id, CK_ULONG idLen, unsigned short keyNumber);

  // Appends a copy (with the new CKA_ID when given). Ignored when full; a copy whose
  // handle is already used in the slot is dropped with a log line. True when added.
  bool addCertificate(const CKO_Certificate* certificate, const unsigned char* newId = nullptr,
                      CK_ULONG newIdLen = 0);
  void removeCertificate(CK_OBJECT_HANDLE h);
  CKO_Certificate* getCertificatebyHandle(CK_OBJECT_HANDLE h) const;
  bool isCertificate(CK_OBJECT_HANDLE h) const { return getCertificatebyHandle(h) != nullptr; }
  CK_ULONG getCertificateSize(CK_OBJECT_HANDLE h) const;
  int getCertificateCount() const { return static_cast<int>(certificates.size()); }
  const CKO_Certificate_List& getCertificates() const { return certificates; }
  // Certificates with a value, optionally only those matching a template.
  std::vector<CK_OBJECT_HANDLE> getCertificateHandles() const;
  std::vector<CK_OBJECT_HANDLE> getCertificateHandlesMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                                              bool allowPrivate) const;

  CKO_PrivateKey* getPrivateKey() const { return privateKey.get(); }
  CKO_PublicKey* getPublicKey() const { return publicKey.get(); }
  CK_OBJECT_HANDLE getPrivateKeyHandle() const { return privateKey ? privateKey->handle : 0; }
  CK_OBJECT_HANDLE getPublicKeyHandle() const { return publicKey ? publicKey->handle : 0; }
  // Replace the key; a new key whose handle is used elsewhere in the slot is dropped
  // (the present key stays). True when taken.
  bool setPrivateKey(std::unique_ptr<CKO_PrivateKey> key);
  bool setPublicKey(std::unique_ptr<CKO_PublicKey> key);
  void removePrivateKey() { privateKey.reset(); }
  void removePublicKey() { publicKey.reset(); }
  bool getPrivateKeyMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool allowPrivate) const;
  bool getPublicKeyMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool allowPrivate) const;
  bool isPrivateKey(CK_OBJECT_HANDLE h) const { return privateKey && privateKey->handle == h; }
  bool isPublicKey(CK_OBJECT_HANDLE h) const { return publicKey && publicKey->handle == h; }

  // A key, or a certificate with a value, has the handle.
  bool hasObject(CK_OBJECT_HANDLE h) const;
  // Any member other than except, also a certificate without value, has the handle.
  bool holdsHandle(CK_OBJECT_HANDLE h, const CKO_Object* except = nullptr) const;
  bool isPrivateObject(CK_OBJECT_HANDLE h) const;
  // The member with the handle, or null.
  CKO_Object* getObject(CK_OBJECT_HANDLE h) const;
  CK_RV getAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
  CK_RV setAttribute(CK_OBJECT_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

  bool hasAlwaysAuthenticate() const { return privateKey && privateKey->alwaysAuthenticate == CK_TRUE; }
  CK_KEY_TYPE getKeyType() const;

  bool hasCKAID(const unsigned char* bytes, CK_ULONG len) const;
  CK_ULONG getLenCKA_ID() const { return id.size(); }
  std::vector<unsigned char> getCKA_ID() const { return id; }
  // The keys follow the bundle's CKA_ID; certificates keep their own.
  void setCKA_ID(const unsigned char* bytes, CK_ULONG len);

  // File of the key directory that describes the private key, by application.
  unsigned short getKeyDFile() const;

  void addAdditional(unsigned short fileId, const char* label);
  bool FreeAdditional() const;
  // Takes the first free certificate place out of the list; nothing when there is none.
  // Handing a place back is addAdditional.
  std::optional<Additional> takeAdditional();
  // The free place of that label first (a certificate written back where it was taken from, to
  // be found by its label again), else the first free one.
  std::optional<Additional> takeAdditional(const std::string& label);
  const Additional* getAdditional() const { return additional; }

  unsigned short getKeyNumber() const { return keyNumber; }
  void setApplication(scApplication* owner) { application_ = owner; }

 private:
  // In use by another object of the slot (or of this bundle, other than except).
  bool handleTaken(CK_OBJECT_HANDLE h, const CKO_Object* except) const;

  std::unique_ptr<CKO_PrivateKey> privateKey;
  std::unique_ptr<CKO_PublicKey> publicKey;
  CKO_Certificate_List certificates;
  int maxCertificates;
  std::vector<unsigned char> id;
  unsigned short keyNumber;
  Additional additional[kAdditionalSlots];
  scApplication* application_ = nullptr;
};
