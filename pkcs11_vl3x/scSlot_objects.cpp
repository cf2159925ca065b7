// Object lookup, search and attributes. Nothing here talks to the card: the objects were built
// when the slot was read.
#include "pkcs11_vl3x/scSlot.h"

#include <algorithm>

#include "pkcs11_vl3x/readConfig.h"
#include "tokenmodel/applicationIDs.h"

// ---- routing by handle ----

scApplication* scSlot::getApplicationByObject(CK_OBJECT_HANDLE h) const {
  // Applications are asked in their list order and the first whose hasObject claims the handle
  // wins; a null answer sends callers on to the vendor objects and session keys held by the slot
  // itself.
  for (const auto& app : applications.applications())
    if (app->hasObject(h)) return app.get();
  return nullptr;
}

// Session public keys are found by a linear scan of nonTokenKeys; every entry's object is
// dereferenced, so each entry must hold one.
CKO_PublicKey* scSlot::getNonTokenKey(CK_OBJECT_HANDLE h) const {
  for (const auto& entry : nonTokenKeys)
    if (entry.object->handle == h) return entry.object.get();
  return nullptr;
}

// Derived secret keys belong to the session in each entry's owner; dropDerivedKeys removes them
// when that session closes or its application logs out, after which their handles resolve to null
// here.
CKO_SecretKey* scSlot::getDerivedKey(CK_OBJECT_HANDLE h) const {
  for (const auto& entry : derivedKeys)
    if (entry.object->handle == h) return entry.object.get();
  return nullptr;
}

// True for every place findObject searches, so unlike getApplicationByObject it also accepts
// vendor objects, session public keys and derived keys.
bool scSlot::hasObject(CK_OBJECT_HANDLE h) const { return findObject(h) != nullptr; }

// The object with the handle wherever it lives, or null.
const CKO_Object* scSlot::findObject(CK_OBJECT_HANDLE h) const {
  // The search order is applications, vendor objects, session public keys, derived keys, and the
  // first hit wins; inside an application a key or certificate bundle is tried before a data
  // object.
  if (scApplication* app = getApplicationByObject(h)) {
    if (CKO_KeyCert_Bundle* bundle = app->getBundleByObjectHandle(h)) return bundle->getObject(h);
    return app->getDataObject(h);
  }
  for (const auto& vendor : vendorObjects)
    if (vendor->handle == h) return vendor.get();
  if (const CKO_PublicKey* key = getNonTokenKey(h)) return key;
  return getDerivedKey(h);
}

// The whole AID must match: a 5-byte aid never matches a 7-byte name even if it is a prefix, and a
// null aid matches nothing.
scApplication* scSlot::getApplicationbyID(const unsigned char* aid, CK_ULONG aidLen) const {
  for (const auto& app : applications.applications()) {
    const std::vector<unsigned char>& name = app->aid;
    if (aid != nullptr && name.size() == aidLen && std::equal(name.begin(), name.end(), aid)) return app.get();
  }
  return nullptr;
}

// Only token objects live in bundles; session public keys and derived keys give null here.
CKO_KeyCert_Bundle* scSlot::getBundleByObjectHandle(CK_OBJECT_HANDLE h) const {
  scApplication* app = getApplicationByObject(h);
  return app != nullptr ? app->getBundleByObjectHandle(h) : nullptr;
}

// The first application in list order holding a bundle with that CKA_ID wins.
CKO_KeyCert_Bundle* scSlot::getBundleByCKA_ID(const unsigned char* id, CK_ULONG len) const {
  for (const auto& app : applications.applications())
    if (CKO_KeyCert_Bundle* bundle = app->getBundleByCKA_ID(id, len)) return bundle;
  return nullptr;
}

// onlyWithFreeFile is passed on unchanged; the first application with a matching bundle wins.
CKO_KeyCert_Bundle* scSlot::getBundleByPublicKey(const unsigned char* bytes, CK_ULONG len,
                                                 bool onlyWithFreeFile) const {
  for (const auto& app : applications.applications())
    if (CKO_KeyCert_Bundle* bundle = app->getBundleByPublicKey(bytes, len, onlyWithFreeFile)) return bundle;
  return nullptr;
}

CKO_Data* scSlot::getDataObject(CK_OBJECT_HANDLE h) const {
  scApplication* app = getApplicationByObject(h);
  return app != nullptr ? app->getDataObject(h) : nullptr;
}

// Each application is asked in turn instead of routing by hasObject first.
CKO_Certificate* scSlot::getCertificatebyHandle(CK_OBJECT_HANDLE h) const {
  for (const auto& app : applications.applications())
    if (CKO_Certificate* certificate = app->getCertificatebyHandle(h)) return certificate;
  return nullptr;
}

bool scSlot::isPrivateKey(CK_OBJECT_HANDLE h) const {
  scApplication* app = getApplicationByObject(h);
  return app != nullptr && app->isPrivateKey(h);
}

// A session public key also counts as a public key; isPrivateKey, isDecryptionKey and
// isPrivateObject answer only for application objects and are false otherwise.
bool scSlot::isPublicKey(CK_OBJECT_HANDLE h) const {
  scApplication* app = getApplicationByObject(h);
  if (app != nullptr) return app->isPublicKey(h);
  return getNonTokenKey(h) != nullptr;
}

bool scSlot::isDecryptionKey(CK_OBJECT_HANDLE h) const {
  scApplication* app = getApplicationByObject(h);
  return app != nullptr && app->isDecryptionKey(h);
}

bool scSlot::isPrivateObject(CK_OBJECT_HANDLE h) const {
  scApplication* app = getApplicationByObject(h);
  return app != nullptr && app->isPrivateObject(h);
}

// Token keys defer to their application and session public keys to their own mechanism list;
// derived keys are not consulted, so they report no mechanism.
bool scSlot::hasMech(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism) const {
  if (scApplication* app = getApplicationByObject(key)) return app->hasMech(key, mechanism);
  const CKO_PublicKey* sessionKey = getNonTokenKey(key);
  return sessionKey != nullptr && sessionKey->hasMech(mechanism);
}

// Returns the owning application's answer for token objects; otherwise control falls through to
// the statements after the macro, which decide for objects held by the slot.
#define APPLICATION_ANSWER(call)                         \
  do {                                                   \
    scApplication* app = getApplicationByObject(h);      \
    if (app != nullptr) return app->call(h);             \
  } while (0)

bool scSlot::SignAllowed(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(SignAllowed);
  return false;
}
bool scSlot::SignRecoverAllowed(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(SignRecoverAllowed);
  return false;
}
bool scSlot::DecryptAllowed(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(DecryptAllowed);
  return false;
}
bool scSlot::DeriveAllowed(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(DeriveAllowed);
  return false;
}
bool scSlot::EncryptAllowed(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(EncryptAllowed);
  return false;
}
bool scSlot::VerifyAllowed(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(VerifyAllowed);
  // Any session public key may verify.
  return getNonTokenKey(h) != nullptr;
}
bool scSlot::VerifyRecoverAllowed(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(VerifyRecoverAllowed);
  // A session public key allows verify-recover only when its verifyRecover is CK_TRUE.
  const CKO_PublicKey* key = getNonTokenKey(h);
  return key != nullptr && key->verifyRecover == CK_TRUE;
}
unsigned char scSlot::getCurveOID(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(getCurveOID);
  // Only an EC session public key has a curve; any other key, or an unknown handle, yields 0.
  auto ec = dynamic_cast<const CKO_ECPublicKey*>(getNonTokenKey(h));
  return ec != nullptr ? ec->curveID : 0;
}
unsigned char scSlot::getPublicKeyID(CK_OBJECT_HANDLE h) const {
  APPLICATION_ANSWER(getPublicKeyID);
  return 0;
}

#undef APPLICATION_ANSWER

// True when any application holds such a key; checkLogin uses this to let an already logged-in
// user log in again.
bool scSlot::hasAlwaysAuthenticate() const {
  const auto& apps = applications.applications();
  return std::any_of(apps.begin(), apps.end(), [](const auto& app) { return app->hasAlwaysAuthenticate(); });
}

bool scSlot::alwaysAuthenticates(CK_OBJECT_HANDLE key) const {
  const CKO_KeyCert_Bundle* bundle = getBundleByObjectHandle(key);
  // Only a private key of a bundle with the flag qualifies, so a certificate handle from the same
  // bundle gives false.
  return bundle != nullptr && bundle->isPrivateKey(key) && bundle->hasAlwaysAuthenticate();
}

CK_ULONG scSlot::getKeyLen(CK_OBJECT_HANDLE h) const {
  // An unknown handle gives length 0.
  if (scApplication* app = getApplicationByObject(h)) return app->getKeyLen(h);
  if (const CKO_PublicKey* key = getNonTokenKey(h)) return key->keyLength;
  if (const CKO_SecretKey* key = getDerivedKey(h)) return key->keyLength;
  return 0;
}

bool scSlot::getPublicKey(CK_OBJECT_HANDLE h, std::vector<unsigned char>& first,
                          std::vector<unsigned char>& second) const {
  if (scApplication* app = getApplicationByObject(h)) return app->getPublicKey(h, first, second);
  return publicKeyValues(getNonTokenKey(h), first, second);
}

// ---- search ----

// Every match is returned: a cap would hide objects the token holds.
std::vector<CK_OBJECT_HANDLE> scSlot::getAllMatchingHandles(const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                                            bool allowPrivate) const {
  // Application handles come first, then vendor objects; session public keys and derived keys are
  // never returned by a search, and a zero handle from an application is skipped.
  std::vector<CK_OBJECT_HANDLE> out;
  for (const auto& app : applications.applications())
    for (CK_OBJECT_HANDLE h : app->getAllMatchingHandles(pTemplate, count, allowPrivate))
      if (h != 0) out.push_back(h);
  for (const auto& vendor : vendorObjects)
    if (vendor->getAllMatching(pTemplate, count) == CKR_OK) out.push_back(vendor->handle);
  return out;
}

CK_RV scSlot::FindObjectsInit(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  // An SO login does not reveal private objects.
  session->initSearch(getAllMatchingHandles(pTemplate, count, session->bUserLoggedIn()));
  return CKR_OK;
}

CK_RV scSlot::FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* phObject, CK_ULONG ulMax, CK_ULONG* pulCount) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->isSearchInitialized()) return CKR_OPERATION_NOT_INITIALIZED;
  *pulCount = ulMax;
  session->Search(phObject, pulCount);
  return CKR_OK;
}

CK_RV scSlot::FindObjectsFinal(CK_SESSION_HANDLE h) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->isSearchInitialized()) return CKR_OPERATION_NOT_INITIALIZED;
  session->releaseSearch();
  return CKR_OK;
}

// ---- attributes ----

CK_RV scSlot::getAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                           CK_ULONG count) const {
  // With no application read every handle is refused, even those of session keys.
  if (applications.applications().empty()) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  // The private check comes before routing, so an unknown handle still reaches the lookups below.
  if (isPrivateObject(hObject) && !session->bUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (scApplication* app = getApplicationByObject(hObject)) return app->getAttribute(hObject, pTemplate, count);
  // Vendor objects, session public keys and derived keys answer their own attributes.
  const CKO_Object* object = findObject(hObject);
  return object != nullptr ? object->getAttribute(pTemplate, count) : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV scSlot::setAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                           CK_ULONG count) {
  if (applications.applications().empty()) return CKR_OBJECT_HANDLE_INVALID;
  // An empty template succeeds before the session is even checked.
  if (pTemplate == nullptr || count == 0) return CKR_OK;
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->isRWSession()) return CKR_SESSION_READ_ONLY;
  // The configuration can make the whole token write protected, whatever the session allows.
  if (readConfig::ReadOnly()) return CKR_TOKEN_WRITE_PROTECTED;
  if (isPrivateObject(hObject) && !session->bUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  scApplication* app = getApplicationByObject(hObject);
  // Only application objects can be changed; session keys and vendor objects give
  // CKR_OBJECT_HANDLE_INVALID.
  return app != nullptr ? app->setAttribute(hObject, pTemplate, count) : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV scSlot::getObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, CK_ULONG* pulSize) const {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  // Sizes come only from application objects.
  scApplication* app = getApplicationByObject(hObject);
  if (app == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  *pulSize = app->getObjectSize(hObject);
  return CKR_OK;
}

bool scSlot::objectValueIsPublic(CK_OBJECT_HANDLE hObject) const {
  const CKO_Object* object = findObject(hObject);
  // Unknown and private objects are never public; among the rest only certificates, public keys,
  // data and vendor objects qualify, so a non-private secret key still gives false.
  if (object == nullptr || object->isPrivate == CK_TRUE) return false;
  return object->objectClass == CKO_CERTIFICATE || object->objectClass == CKO_PUBLIC_KEY ||
         object->objectClass == CKO_DATA || object->objectClass == CKO_VENDOR_DEFINED;
}

// Reads no slot state: the answer depends only on comparing the given AID with iccAppMorvel.
bool scSlot::isMorvelApp(const unsigned char* aid, CK_ULONG len) {
  return isApplication(aid, len, iccAppMorvel, dLen_iccAppMorvel);
}
