/*
 * Models one card application's objects for a PKCS#11-style slot: key/certificate bundles and data
 * objects, each found by object handle. Most queries walk the bundles first and then the data
 * objects, and return the first one that claims the handle. Handle uniqueness is checked through
 * owner_: once scApplication_List::add has set it, every check covers all applications of the
 * slot, and before that it covers only this one. So an application should be added to its list
 * before objects are added to it.
 */
#include "tokenmodel/scApplication.h"

#include <cstring>

#include "support/log.h"

scApplication::scApplication(const unsigned char* appAid, CK_ULONG aidLen, unsigned short fid) {
  applicationFID = fid;
  aid = copyBytes(appAid, aidLen);
}

// The except pointer lets an object test its own handle without matching itself; it is passed on
// to each bundle as well.
bool scApplication::holdsHandle(CK_OBJECT_HANDLE h, const CKO_Object* except) const {
  for (const auto& b : bundles)
    if (b->holdsHandle(h, except)) return true;
  for (const auto& d : dataObjects)
    if (d.get() != except && d->handle == h) return true;
  return false;
}

bool scApplication::handleInUse(CK_OBJECT_HANDLE h, const CKO_Object* except) const {
  // The list's check calls holdsHandle on each application, not handleInUse, so the two never call
  // each other in a loop.
  return owner_ != nullptr ? owner_->handleInUse(h, except) : holdsHandle(h, except);
}

CKO_KeyCert_Bundle* scApplication::addCKO_KeyCert_Bundle(std::unique_ptr<CKO_PrivateKey> privateKey,
                                                         std::unique_ptr<CKO_PublicKey> publicKey,
                                                         int maxCertificates, const unsigned char* id,
                                                         CK_ULONG idLen, unsigned short keyNumber) {
  auto bundle = std::make_unique<CKO_KeyCert_Bundle>(nullptr, nullptr, maxCertificates, id, idLen, keyNumber);
  // The private key is cast to its VELA_FileInfo base so both branches of the conditional share
  // one type. The application ID comes from the private key when there is one, else from the
  // public key, and stays unset when both are null.
  const VELA_FileInfo* source = privateKey ? static_cast<VELA_FileInfo*>(privateKey.get()) : publicKey.get();
  if (source != nullptr) bundle->setApplicationID(source->applicationID.data(), source->applicationID.size());
  bundle->setApplication(this);
  bundles.push_back(std::move(bundle));
  // The pointer is taken from the list after the move, since the local unique_ptr is empty by
  // then.
  CKO_KeyCert_Bundle* added = bundles.back().get();
  // Keys go in one at a time so each is checked against the slot and the other key.
  if (privateKey) added->setPrivateKey(std::move(privateKey));
  if (publicKey) added->setPublicKey(std::move(publicKey));
  return added;
}

CKO_Data* scApplication::addCKO_Data_Object(const char* label, CK_ULONG labelLen, const unsigned char* objAid,
                                            CK_ULONG aidLen, unsigned short fileId, const char* application,
                                            CK_ULONG applicationLen, const unsigned char* objectId,
                                            CK_ULONG objectIdLen, const unsigned char* value, CK_ULONG valueLen,
                                            CK_BBOOL isPrivate) {
  auto data = std::make_unique<CKO_Data>(label, labelLen, objAid, aidLen, fileId, application, applicationLen,
                                         objectId, objectIdLen, value, valueLen, isPrivate);
  // The check covers the whole slot before the object is stored. On a clash the new object is
  // destroyed when data goes out of scope, and nothing is added.
  if (handleInUse(data->handle)) {
    LOG("Data object 0x%04X dropped: handle 0x%lX is already in use", fileId, data->handle);
    return nullptr;
  }
  dataObjects.push_back(std::move(data));
  return dataObjects.back().get();
}

CKO_KeyCert_Bundle* scApplication::getBundleByCKA_ID(const unsigned char* id, CK_ULONG len) const {
  // A null or empty ID matches no bundle, even one whose own ID is empty.
  if (id == nullptr || len == 0) return nullptr;
  for (const auto& b : bundles)
    if (b->hasCKAID(id, len)) return b.get();
  return nullptr;
}

CKO_KeyCert_Bundle* scApplication::getBundleByObjectHandle(CK_OBJECT_HANDLE h) const {
  for (const auto& b : bundles)
    if (b->hasObject(h)) return b.get();
  return nullptr;
}

CKO_KeyCert_Bundle* scApplication::getBundleByPublicKey(const unsigned char* bytes, CK_ULONG len,
                                                        bool onlyWithFreeFile) const {
  constexpr CK_ULONG kLastOffset = 24;
  if (bytes == nullptr || len == 0) return nullptr;
  for (const auto& b : bundles) {
    const CKO_PublicKey* pub = b->getPublicKey();
    // With onlyWithFreeFile set, bundles for which FreeAdditional() is false are skipped.
    if (pub == nullptr || (onlyWithFreeFile && !b->FreeAdditional())) continue;
    const std::vector<unsigned char>* key = nullptr;
    if (b->getKeyType() == CKK_RSA) {
      if (auto rsa = dynamic_cast<const CKO_RSAPublicKey*>(pub)) key = &rsa->modulus;
    } else if (b->getKeyType() == CKK_EC) {
      if (auto ec = dynamic_cast<const CKO_ECPublicKey*>(pub)) key = &ec->ecPoint;
    }
    // A key longer than the input can't fit at any offset, so its bundle is skipped.
    if (key == nullptr || key->empty() || key->size() > len) continue;
    // Each offset must leave room for the whole key. With a 256-byte modulus and len 270, offsets
    // 0 to 14 are tried. With len 300, the limit of 24 stops the loop first.
    for (CK_ULONG offset = 0; offset <= kLastOffset && offset + key->size() <= len; ++offset) {
      if (std::memcmp(bytes + offset, key->data(), key->size()) == 0) return b.get();
    }
  }
  return nullptr;
}

CKO_Certificate* scApplication::getCertificatebyHandle(CK_OBJECT_HANDLE h) const {
  for (const auto& b : bundles)
    if (CKO_Certificate* c = b->getCertificatebyHandle(h)) return c;
  return nullptr;
}

CKO_Data* scApplication::getDataObject(CK_OBJECT_HANDLE h) const {
  for (const auto& d : dataObjects)
    if (d->handle == h) return d.get();
  return nullptr;
}

bool scApplication::hasObject(CK_OBJECT_HANDLE h) const {
  return getBundleByObjectHandle(h) != nullptr || getDataObject(h) != nullptr;
}

CKO_PublicKey* scApplication::findPublicKey(CK_OBJECT_HANDLE h) const {
  for (const auto& b : bundles)
    if (b->isPublicKey(h)) return b->getPublicKey();
  return nullptr;
}

CKO_PrivateKey* scApplication::findPrivateKey(CK_OBJECT_HANDLE h) const {
  for (const auto& b : bundles)
    if (b->isPrivateKey(h)) return b->getPrivateKey();
  return nullptr;
}

bool scApplication::isPrivateKey(CK_OBJECT_HANDLE h) const { return findPrivateKey(h) != nullptr; }
bool scApplication::isPublicKey(CK_OBJECT_HANDLE h) const { return findPublicKey(h) != nullptr; }

bool scApplication::getPublicKey(CK_OBJECT_HANDLE h, std::vector<unsigned char>& first,
                                 std::vector<unsigned char>& second) const {
  // Both outputs are cleared first, so a handle that no bundle holds returns false with both
  // vectors empty.
  first.clear();
  second.clear();
  // The first bundle holding the key answers; a key of another type has no values.
  for (const auto& b : bundles) {
    if (!b->isPublicKey(h)) continue;
    CK_KEY_TYPE type = b->getKeyType();
    // The loop returns at the first bundle that holds the key, even when its type is neither RSA
    // nor EC.
    return (type == CKK_RSA || type == CKK_EC) && publicKeyValues(b->getPublicKey(), first, second);
  }
  return false;
}

unsigned char scApplication::getCurveOID(CK_OBJECT_HANDLE h) const {
  auto ec = dynamic_cast<const CKO_ECPublicKey*>(findPublicKey(h));
  // Returns 0 when the handle is not a public key or the key is not EC; getPublicKeyID below
  // follows the same rule.
  return ec != nullptr ? ec->curveID : 0;
}

unsigned char scApplication::getPublicKeyID(CK_OBJECT_HANDLE h) const {
  auto ec = dynamic_cast<const CKO_ECPublicKey*>(findPublicKey(h));
  return ec != nullptr ? ec->keyID : 0;
}

CK_ULONG scApplication::getKeyLen(CK_OBJECT_HANDLE h) const {
  // A public key is looked up first and a private key second; hasMech below uses the same order.
  if (const CKO_PublicKey* pub = findPublicKey(h)) return pub->keyLength;
  if (const CKO_PrivateKey* priv = findPrivateKey(h)) return priv->keyLength;
  return 0;
}

bool scApplication::hasMech(CK_OBJECT_HANDLE h, CK_MECHANISM_TYPE mechanism) const {
  if (const CKO_PublicKey* pub = findPublicKey(h)) return pub->hasMech(mechanism);
  if (const CKO_PrivateKey* priv = findPrivateKey(h)) return priv->hasMech(mechanism);
  return false;
}

template <typename Test>
bool scApplication::privateKeyFlag(CK_OBJECT_HANDLE h, Test test) const {
  const CKO_PrivateKey* k = findPrivateKey(h);
  // Only a flag exactly equal to CK_TRUE counts, and a handle that names no private key gives
  // false. publicKeyFlag below does the same for public keys.
  return k != nullptr && test(*k) == CK_TRUE;
}

template <typename Test>
bool scApplication::publicKeyFlag(CK_OBJECT_HANDLE h, Test test) const {
  const CKO_PublicKey* k = findPublicKey(h);
  return k != nullptr && test(*k) == CK_TRUE;
}

bool scApplication::SignAllowed(CK_OBJECT_HANDLE h) const {
  return privateKeyFlag(h, [](const CKO_PrivateKey& k) { return k.sign; });
}
bool scApplication::SignRecoverAllowed(CK_OBJECT_HANDLE h) const {
  return privateKeyFlag(h, [](const CKO_PrivateKey& k) { return k.signRecover; });
}
bool scApplication::DecryptAllowed(CK_OBJECT_HANDLE h) const {
  return privateKeyFlag(h, [](const CKO_PrivateKey& k) { return k.decrypt; });
}
bool scApplication::DeriveAllowed(CK_OBJECT_HANDLE h) const {
  return privateKeyFlag(h, [](const CKO_PrivateKey& k) { return k.derive; });
}
bool scApplication::EncryptAllowed(CK_OBJECT_HANDLE h) const {
  return publicKeyFlag(h, [](const CKO_PublicKey& k) { return k.encrypt; });
}
bool scApplication::VerifyAllowed(CK_OBJECT_HANDLE h) const {
  return publicKeyFlag(h, [](const CKO_PublicKey& k) { return k.verify; });
}
bool scApplication::VerifyRecoverAllowed(CK_OBJECT_HANDLE h) const {
  return publicKeyFlag(h, [](const CKO_PublicKey& k) { return k.verifyRecover; });
}

bool scApplication::hasAlwaysAuthenticate() const {
  for (const auto& b : bundles)
    if (b->hasAlwaysAuthenticate()) return true;
  return false;
}

bool scApplication::isPrivateObject(CK_OBJECT_HANDLE h) const {
  // A bundle decides privacy for its own handles. A data object is private only when its isPrivate
  // flag is exactly CK_TRUE.
  if (const CKO_KeyCert_Bundle* b = getBundleByObjectHandle(h)) return b->isPrivateObject(h);
  const CKO_Data* d = getDataObject(h);
  return d != nullptr && d->isPrivate == CK_TRUE;
}

CK_ULONG scApplication::getObjectSize(CK_OBJECT_HANDLE h) const {
  constexpr CK_ULONG kUnknownHandleSize = 0x170;
  // Every handle held by a bundle is sized by getCertificateSize, whatever the object's kind.
  if (const CKO_KeyCert_Bundle* b = getBundleByObjectHandle(h)) return b->getCertificateSize(h);
  if (const CKO_Data* d = getDataObject(h)) return d->value.size();
  // An unknown handle gets this fixed size rather than zero.
  return kUnknownHandleSize;
}

CK_RV scApplication::getAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
  // Bundles are asked before data objects. A handle that neither holds gives
  // CKR_OBJECT_HANDLE_INVALID; setAttribute below uses the same lookup order.
  if (const CKO_KeyCert_Bundle* b = getBundleByObjectHandle(h)) return b->getAttribute(h, pTemplate, count);
  if (const CKO_Data* d = getDataObject(h)) return d->getAttribute(pTemplate, count);
  return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV scApplication::setAttribute(CK_OBJECT_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (CKO_KeyCert_Bundle* b = getBundleByObjectHandle(h)) return b->setAttribute(h, pTemplate, count);
  if (CKO_Data* d = getDataObject(h)) return d->setAttribute(pTemplate, count);
  return CKR_OBJECT_HANDLE_INVALID;
}

void scApplication::deleteDataObject(CK_OBJECT_HANDLE h) {
  for (auto it = dataObjects.begin(); it != dataObjects.end(); ++it) {
    if ((*it)->handle == h) {
      // The loop returns right after the erase, because it leaves it invalid. Only the first match
      // is removed, and an unknown handle changes nothing.
      dataObjects.erase(it);
      return;
    }
  }
}

namespace {
void append(std::vector<CK_OBJECT_HANDLE>& out, const std::vector<CK_OBJECT_HANDLE>& more) {
  out.insert(out.end(), more.begin(), more.end());
}
}  // namespace

std::vector<CK_OBJECT_HANDLE> scApplication::getAllHandles() const {
  std::vector<CK_OBJECT_HANDLE> out;
  // Each bundle adds its public key, then its private key, then its certificates; the data objects
  // follow after all bundles.
  for (const auto& b : bundles) {
    if (b->getPublicKey() != nullptr) out.push_back(b->getPublicKeyHandle());
    if (b->getPrivateKey() != nullptr) out.push_back(b->getPrivateKeyHandle());
    append(out, b->getCertificateHandles());
  }
  for (const auto& d : dataObjects) out.push_back(d->handle);
  return out;
}

std::vector<CK_OBJECT_HANDLE> scApplication::getPublicHandles() const {
  std::vector<CK_OBJECT_HANDLE> out;
  for (const auto& b : bundles) {
    if (b->getPublicKey() != nullptr) out.push_back(b->getPublicKeyHandle());
    // Certificates are listed whatever their privacy; only private keys and data objects not
    // marked CK_TRUE for isPrivate are left out.
    append(out, b->getCertificateHandles());
  }
  for (const auto& d : dataObjects)
    if (d->isPrivate != CK_TRUE) out.push_back(d->handle);
  return out;
}

std::vector<CK_OBJECT_HANDLE> scApplication::getAllMatchingHandles(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                                                   bool allowPrivate) const {
  // A null or empty template matches every object the caller may see.
  if (pTemplate == nullptr || count == 0) return allowPrivate ? getAllHandles() : getPublicHandles();

  bool classWanted = false;
  CK_OBJECT_CLASS wanted = 0;
  // Every CKA_CLASS entry is read, so with several valid entries the last one decides the class.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].type != CKA_CLASS) continue;
    // A class entry without a proper value matches no object.
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_OBJECT_CLASS)) return {};
    std::memcpy(&wanted, pTemplate[i].pValue, sizeof wanted);
    classWanted = true;
  }

  std::vector<CK_OBJECT_HANDLE> out;
  // Data objects are listed here before any bundle object, unlike the order in getAllHandles.
  if (!classWanted || wanted == CKO_DATA) {
    for (const auto& d : dataObjects) {
      const CK_RV rv = allowPrivate ? d->getAllMatching(pTemplate, count) : d->getPublicMatching(pTemplate, count);
      if (rv == CKR_OK) out.push_back(d->handle);
    }
  }
  // A wanted class of data ends the search here. Any class other than certificate, public key or
  // private key returns the list at this point as well, which is empty for a class other than
  // data.
  if (classWanted && wanted != CKO_CERTIFICATE && wanted != CKO_PUBLIC_KEY && wanted != CKO_PRIVATE_KEY)
    return out;
  for (const auto& b : bundles) {
    // Without a class entry, each bundle is asked for all three kinds of object.
    const bool any = !classWanted;
    if ((any || wanted == CKO_PUBLIC_KEY) && b->getPublicKeyMatching(pTemplate, count, allowPrivate))
      out.push_back(b->getPublicKeyHandle());
    if ((any || wanted == CKO_PRIVATE_KEY) && b->getPrivateKeyMatching(pTemplate, count, allowPrivate))
      out.push_back(b->getPrivateKeyHandle());
    if (any || wanted == CKO_CERTIFICATE) append(out, b->getCertificateHandlesMatching(pTemplate, count, allowPrivate));
  }
  return out;
}

scApplication* scApplication_List::add(std::unique_ptr<scApplication> application) {
  // A null application is not stored and gives null.
  if (!application) return nullptr;
  // owner_ is set before the application is stored, so from now on its handle checks reach the
  // whole slot.
  application->owner_ = this;
  applications_.push_back(std::move(application));
  return applications_.back().get();
}

bool scApplication_List::handleInUse(CK_OBJECT_HANDLE h, const CKO_Object* except) const {
  for (const auto& app : applications_)
    if (app->holdsHandle(h, except)) return true;
  return false;
}
