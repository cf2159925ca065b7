// One card application as the token shows it: its identity, the bundles of its keys
// and its data objects.
#pragma once

#include <memory>
#include <vector>

#include "tokenmodel/CKO_KeyCert_Bundle.h"

class scApplication_List;

class VELA_ApplicationInfo {
 public:
  unsigned short getApplicationID() const { return applicationFID; }
  std::vector<unsigned char> getApplicationName() const { return aid; }
  CK_ULONG getLenApplicationName() const { return aid.size(); }

  unsigned short applicationFID = 0;
  std::vector<unsigned char> aid;
};

using CKO_KeyCert_Bundle_List = std::vector<std::unique_ptr<CKO_KeyCert_Bundle>>;
using CKO_Data_List = std::vector<std::unique_ptr<CKO_Data>>;

class scApplication : public VELA_ApplicationInfo {
 public:
  scApplication(const unsigned char* aid, CK_ULONG aidLen, unsigned short applicationFID);
  virtual ~scApplication() = default;
  scApplication(const scApplication&) = delete;
  scApplication& operator=(const scApplication&) = delete;

  // Creates a bundle that takes over the keys. A key whose handle is already used in
  // the slot is dropped with a log line; the bundle is made all the same.
  CKO_KeyCert_Bundle* addCKO_KeyCert_Bundle(std::unique_ptr<CKO_PrivateKey> privateKey,
                                            std::unique_ptr<CKO_PublicKey> publicKey, int maxCertificates,
                                            const unsigned char* id, CK_ULONG idLen, unsigned short keyNumber);
  // Null when the object's handle is already used in the slot (dropped with a log line).
  CKO_Data* addCKO_Data_Object(const char* label, CK_ULONG labelLen, const unsigned char* aid, CK_ULONG aidLen,
                               unsigned short fileId, const char* application, CK_ULONG applicationLen,
                               const unsigned char* objectId, CK_ULONG objectIdLen, const unsigned char* value,
                               CK_ULONG valueLen, CK_BBOOL isPrivate);

  CKO_KeyCert_Bundle* getBundleByCKA_ID(const unsigned char* id, CK_ULONG len) const;
  CKO_KeyCert_Bundle* getBundleByObjectHandle(CK_OBJECT_HANDLE h) const;
  // The first bundle whose RSA modulus or EC point (never an empty one) lies at
  // offset 0 to 24 of the bytes.
  CKO_KeyCert_Bundle* getBundleByPublicKey(const unsigned char* bytes, CK_ULONG len, bool onlyWithFreeFile) const;
  CKO_Certificate* getCertificatebyHandle(CK_OBJECT_HANDLE h) const;
  bool isCertificate(CK_OBJECT_HANDLE h) const { return getCertificatebyHandle(h) != nullptr; }
  CKO_Data* getDataObject(CK_OBJECT_HANDLE h) const;
  bool hasObject(CK_OBJECT_HANDLE h) const;
  bool isPrivateKey(CK_OBJECT_HANDLE h) const;
  bool isPublicKey(CK_OBJECT_HANDLE h) const;

  // RSA: modulus and exponent. EC: X and Y of an uncompressed point (04 X Y).
  bool getPublicKey(CK_OBJECT_HANDLE h, std::vector<unsigned char>& first, std::vector<unsigned char>& second) const;
  unsigned char getCurveOID(CK_OBJECT_HANDLE h) const;
  unsigned char getPublicKeyID(CK_OBJECT_HANDLE h) const;
  CK_ULONG getKeyLen(CK_OBJECT_HANDLE h) const;
  bool hasMech(CK_OBJECT_HANDLE h, CK_MECHANISM_TYPE mechanism) const;

  bool SignAllowed(CK_OBJECT_HANDLE h) const;
  bool SignRecoverAllowed(CK_OBJECT_HANDLE h) const;
  bool DecryptAllowed(CK_OBJECT_HANDLE h) const;
  bool isDecryptionKey(CK_OBJECT_HANDLE h) const { return DecryptAllowed(h); }
  bool DeriveAllowed(CK_OBJECT_HANDLE h) const;
  bool EncryptAllowed(CK_OBJECT_HANDLE h) const;
  bool VerifyAllowed(CK_OBJECT_HANDLE h) const;
  bool VerifyRecoverAllowed(CK_OBJECT_HANDLE h) const;
  bool hasAlwaysAuthenticate() const;
  bool isPrivateObject(CK_OBJECT_HANDLE h) const;
  CK_ULONG getObjectSize(CK_OBJECT_HANDLE h) const;

  CK_RV getAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
  CK_RV setAttribute(CK_OBJECT_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  void deleteDataObject(CK_OBJECT_HANDLE h);

  // Enumeration, in the order the objects were added.
  std::vector<CK_OBJECT_HANDLE> getAllHandles() const;
  std::vector<CK_OBJECT_HANDLE> getPublicHandles() const;
  std::vector<CK_OBJECT_HANDLE> getAllMatchingHandles(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                                      bool allowPrivate) const;

  const CKO_KeyCert_Bundle_List& getBundles() const { return bundles; }
  const CKO_Data_List& getDataObjects() const { return dataObjects; }

  // Whether an object of this application, or of the slot it belongs to, other than
  // except has the handle.
  bool handleInUse(CK_OBJECT_HANDLE h, const CKO_Object* except = nullptr) const;
  bool holdsHandle(CK_OBJECT_HANDLE h, const CKO_Object* except = nullptr) const;

 private:
  friend class scApplication_List;
  template <typename Test>
  bool privateKeyFlag(CK_OBJECT_HANDLE h, Test test) const;
  template <typename Test>
  bool publicKeyFlag(CK_OBJECT_HANDLE h, Test test) const;
  CKO_PublicKey* findPublicKey(CK_OBJECT_HANDLE h) const;
  CKO_PrivateKey* findPrivateKey(CK_OBJECT_HANDLE h) const;

  CKO_KeyCert_Bundle_List bundles;
  CKO_Data_List dataObjects;
  const scApplication_List* owner_ = nullptr;
};

// The applications of one slot; handles are unique across them.
class scApplication_List {
 public:
  // Takes over the application; fill it after adding it so collisions are seen.
  scApplication* add(std::unique_ptr<scApplication> application);
  const std::vector<std::unique_ptr<scApplication>>& applications() const { return applications_; }
  bool handleInUse(CK_OBJECT_HANDLE h, const CKO_Object* except = nullptr) const;

 private:
  std::vector<std::unique_ptr<scApplication>> applications_;
};
