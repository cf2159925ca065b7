/*
 * Implements a container that groups one private key, one public key and a bounded list of
 * certificate copies under one CKA_ID, and routes handle-based calls to whichever member holds the
 * handle. getObject looks in a fixed order: private key, then public key, then certificates, so
 * getAttribute, setAttribute and isPrivateObject act on the first match. Handle clashes are
 * checked when certificates or keys are added through the methods here. After setApplication the
 * owning scApplication is asked; before it, only this bundle's own members are. A fixed array of
 * Additional slots records file places: addAdditional fills the first unused slot, and
 * takeAdditional empties one and returns what it held.
 */
#include "tokenmodel/CKO_KeyCert_Bundle.h"

#include <cstring>

#include "support/log.h"
#include "tokenmodel/applicationIDs.h"
#include "tokenmodel/scApplication.h"

// Keys passed here are stored without the handle check that setPrivateKey and setPublicKey make.
// application_ stays null until setApplication is called.
CKO_KeyCert_Bundle::CKO_KeyCert_Bundle(std::unique_ptr<CKO_PrivateKey> priv, std::unique_ptr<CKO_PublicKey> pub,
                                       int maxCerts, const unsigned char* bundleId, CK_ULONG idLen,
                                       unsigned short number)
    : privateKey(std::move(priv)),
      publicKey(std::move(pub)),
      maxCertificates(maxCerts),
      id(copyBytes(bundleId, idLen)),
      keyNumber(number) {}

// Until setApplication has been called, a clash with an object of another bundle goes unnoticed,
// because only holdsHandle on this bundle is consulted.
bool CKO_KeyCert_Bundle::handleTaken(CK_OBJECT_HANDLE h, const CKO_Object* except) const {
  if (application_ != nullptr) return application_->handleInUse(h, except);
  return holdsHandle(h, except);
}

bool CKO_KeyCert_Bundle::addCertificate(const CKO_Certificate* certificate, const unsigned char* newId,
                                        CK_ULONG newIdLen) {
  // The count includes certificates without a value, so empty placeholders use up capacity; a
  // maxCertificates of zero or less refuses every certificate.
  if (certificate == nullptr || getCertificateCount() >= maxCertificates) return false;
  // The source's handle is checked because the copy keeps it. except is null because the copy is
  // not yet a member, so a certificate already in this bundle with that handle counts as a clash.
  if (handleTaken(certificate->handle, nullptr)) {
    LOG("Certificate 0x%04X dropped: handle 0x%lX is already in use", certificate->fileID, certificate->handle);
    return false;
  }
  // The bundle owns a fresh copy; the caller keeps the source, and later changes to the source are
  // not seen here.
  certificates.push_back(newId != nullptr ? std::make_unique<CKO_Certificate>(*certificate, newId, newIdLen)
                                          : std::make_unique<CKO_Certificate>(*certificate));
  return true;
}

void CKO_KeyCert_Bundle::removeCertificate(CK_OBJECT_HANDLE h) {
  // Only the first certificate with the handle is erased. Destroying its unique_ptr leaves any
  // pointer obtained from getCertificatebyHandle dangling.
  for (auto it = certificates.begin(); it != certificates.end(); ++it) {
    if ((*it)->handle == h) {
      certificates.erase(it);
      return;
    }
  }
}

// Returns certificates without a value too; hasObject and the handle lists filter those out
// themselves.
CKO_Certificate* CKO_KeyCert_Bundle::getCertificatebyHandle(CK_OBJECT_HANDLE h) const {
  for (const auto& c : certificates)
    if (c->handle == h) return c.get();
  return nullptr;
}

CK_ULONG CKO_KeyCert_Bundle::getCertificateSize(CK_OBJECT_HANDLE h) const {
  const CKO_Certificate* c = getCertificatebyHandle(h);
  // Zero both for an unknown handle and for a certificate with an empty value.
  return c != nullptr ? c->value.size() : 0;
}

std::vector<CK_OBJECT_HANDLE> CKO_KeyCert_Bundle::getCertificateHandles() const {
  std::vector<CK_OBJECT_HANDLE> out;
  // Certificates without a value are placeholders and are never listed, although holdsHandle still
  // counts their handles.
  for (const auto& c : certificates)
    if (!c->isEmpty()) out.push_back(c->handle);
  return out;
}

std::vector<CK_OBJECT_HANDLE> CKO_KeyCert_Bundle::getCertificateHandlesMatching(const CK_ATTRIBUTE* pTemplate,
                                                                                CK_ULONG count,
                                                                                bool allowPrivate) const {
  std::vector<CK_OBJECT_HANDLE> out;
  for (const auto& c : certificates) {
    if (c->isEmpty()) continue;
    // With allowPrivate false, getPublicMatching rejects any certificate whose isPrivate is
    // CK_TRUE before the template is compared.
    const CK_RV rv = allowPrivate ? c->getAllMatching(pTemplate, count) : c->getPublicMatching(pTemplate, count);
    if (rv == CKR_OK) out.push_back(c->handle);
  }
  return out;
}

bool CKO_KeyCert_Bundle::setPrivateKey(std::unique_ptr<CKO_PrivateKey> key) {
  // The present key is passed as except, so replacing it with a key that has the same handle
  // succeeds. A null key skips the check and simply clears the slot.
  if (key && handleTaken(key->handle, privateKey.get())) {
    LOG("Private key 0x%02X dropped: handle 0x%lX is already in use", key->keyRef, key->handle);
    return false;
  }
  privateKey = std::move(key);
  return true;
}

bool CKO_KeyCert_Bundle::setPublicKey(std::unique_ptr<CKO_PublicKey> key) {
  // Same rule as setPrivateKey: a null key clears the public key, and on refusal the present key
  // stays in place.
  if (key && handleTaken(key->handle, publicKey.get())) {
    LOG("Public key 0x%04X dropped: handle 0x%lX is already in use", key->fileID, key->handle);
    return false;
  }
  publicKey = std::move(key);
  return true;
}

bool CKO_KeyCert_Bundle::getPrivateKeyMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                               bool allowPrivate) const {
  if (!privateKey) return false;
  // No private key means no match, even for an empty template that would match any object.
  return (allowPrivate ? privateKey->getAllMatching(pTemplate, count)
                       : privateKey->getPublicMatching(pTemplate, count)) == CKR_OK;
}

bool CKO_KeyCert_Bundle::getPublicKeyMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                              bool allowPrivate) const {
  if (!publicKey) return false;
  return (allowPrivate ? publicKey->getAllMatching(pTemplate, count)
                       : publicKey->getPublicMatching(pTemplate, count)) == CKR_OK;
}

bool CKO_KeyCert_Bundle::hasObject(CK_OBJECT_HANDLE h) const {
  // Keys count even if they hold no value, while certificates count only with a value;
  // holdsHandle, by contrast, counts every member.
  if (isPrivateKey(h) || isPublicKey(h)) return true;
  const CKO_Certificate* c = getCertificatebyHandle(h);
  return c != nullptr && !c->isEmpty();
}

bool CKO_KeyCert_Bundle::holdsHandle(CK_OBJECT_HANDLE h, const CKO_Object* except) const {
  if (privateKey && privateKey.get() != except && privateKey->handle == h) return true;
  if (publicKey && publicKey.get() != except && publicKey->handle == h) return true;
  for (const auto& c : certificates)
    if (c.get() != except && c->handle == h) return true;
  return false;
}

CKO_Object* CKO_KeyCert_Bundle::getObject(CK_OBJECT_HANDLE h) const {
  // Order matters only if handles repeat: a key would hide a certificate with the same handle.
  if (isPrivateKey(h)) return privateKey.get();
  if (isPublicKey(h)) return publicKey.get();
  return getCertificatebyHandle(h);
}

bool CKO_KeyCert_Bundle::isPrivateObject(CK_OBJECT_HANDLE h) const {
  const CKO_Object* o = getObject(h);
  // An unknown handle yields false, the same answer as for a public object.
  return o != nullptr && o->isPrivate == CK_TRUE;
}

CK_RV CKO_KeyCert_Bundle::getAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
  const CKO_Object* o = getObject(h);
  return o != nullptr ? o->getAttribute(pTemplate, count) : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CKO_KeyCert_Bundle::setAttribute(CK_OBJECT_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  CKO_Object* o = getObject(h);
  return o != nullptr ? o->setAttribute(pTemplate, count) : CKR_OBJECT_HANDLE_INVALID;
}

CK_KEY_TYPE CKO_KeyCert_Bundle::getKeyType() const {
  if (privateKey) return privateKey->keyType;
  if (publicKey) return publicKey->keyType;
  // The private key's type wins when both keys exist. CKK_VENDOR_DEFINED is returned only when the
  // bundle has no key at all.
  return CKK_VENDOR_DEFINED;
}

bool CKO_KeyCert_Bundle::hasCKAID(const unsigned char* bytes, CK_ULONG len) const {
  // An empty bundle id never matches, not even a zero-length query.
  return !id.empty() && bytes != nullptr && len == id.size() && std::memcmp(bytes, id.data(), len) == 0;
}

void CKO_KeyCert_Bundle::setCKA_ID(const unsigned char* bytes, CK_ULONG len) {
  // A null or zero-length id clears the bundle id and both keys' ids; certificates keep their own
  // CKA_ID.
  id = copyBytes(bytes, len);
  if (publicKey) publicKey->setCKAID(bytes, len);
  if (privateKey) privateKey->setCKAID(bytes, len);
}

unsigned short CKO_KeyCert_Bundle::getKeyDFile() const {
  const unsigned char* aid = applicationID.data();
  const unsigned long aidLen = applicationID.size();
  // The MorvelKR check comes first. Every application not named here gets 0.
  if (isApplication(aid, aidLen, iccAppMorvelKR, dLen_iccAppMorvelKR)) return 0x5183;
  if (isApplication(aid, aidLen, iccAppDova, dLen_iccAppDova) ||
      isApplication(aid, aidLen, iccAppMorvel, dLen_iccAppMorvel) ||
      isApplication(aid, aidLen, iccAppVLKey, dLen_iccAppVLKey) ||
      isApplication(aid, aidLen, iccAppEXTKey, dLen_iccAppEXTKey))
    return 0x5349;
  return 0;
}

void CKO_KeyCert_Bundle::addAdditional(unsigned short fileId, const char* text) {
  // When all kAdditionalSlots slots are in use, the entry is dropped without notice.
  for (Additional& slot : additional) {
    if (slot.used) continue;
    slot.used = true;
    slot.fileID = fileId;
    // Unused slots are always default-constructed, since takeAdditional resets them, so the last
    // byte stays zero. For example, a 200-character text keeps its first 127 characters and stays
    // terminated; a null text leaves the label empty.
    if (text != nullptr) std::strncpy(slot.label, text, sizeof slot.label - 1);
    return;
  }
}

bool CKO_KeyCert_Bundle::FreeAdditional() const {
  // True as soon as any slot holds an entry.
  for (const Additional& slot : additional)
    if (slot.used) return true;
  return false;
}

std::optional<CKO_KeyCert_Bundle::Additional> CKO_KeyCert_Bundle::takeAdditional() {
  for (Additional& slot : additional) {
    if (!slot.used) continue;
    // The entry is copied out before the slot is reset, so the returned value stays intact after
    // the slot is reused.
    Additional taken = slot;
    slot = Additional();
    return taken;
  }
  return std::nullopt;
}

std::optional<CKO_KeyCert_Bundle::Additional> CKO_KeyCert_Bundle::takeAdditional(const std::string& label) {
  // An empty label, or one that no used slot carries, falls back to the first used slot, so a
  // place is returned whenever any exists.
  if (label.empty()) return takeAdditional();
  for (Additional& slot : additional) {
    // Compares against the slot's NUL-terminated text, so a label longer than the stored 127
    // characters never matches.
    if (!slot.used || label != slot.label) continue;
    Additional taken = slot;
    slot = Additional();
    return taken;
  }
  return takeAdditional();
}
