// C_DestroyObject. A card object leaves the token only once its file is gone from the card: a
// DELETE FILE the card refuses leaves the object visible, so the caller can try again.
#include <algorithm>
#include <string>

#include "pkcs11_vl3x/scSlot.h"
#include "support/log.h"
#include "tokenmodel/applicationIDs.h"

namespace {

constexpr unsigned char kFreeKeyDescriptor[] = {0xA0, 0x03, 0x83, 0x01, 0xFE};
constexpr unsigned char kKeyPartReference = 0x60;  // 60 fh fl record, in a key descriptor
constexpr unsigned char kFirstKeyPart = 0x01;

bool isDataObjectHandle(CK_OBJECT_HANDLE h) { return (h & kDataObjectHandleBits) == kDataObjectHandleBits; }

bool isTokenObjectClass(CK_OBJECT_CLASS c) {
  return c == CKO_CERTIFICATE || c == CKO_PRIVATE_KEY || c == CKO_PUBLIC_KEY || c == CKO_SECRET_KEY;
}

}  // namespace

bool scSlot::hasKeyDescriptor(unsigned short keyDirFid, unsigned short keyFid) {
  SmartCard_ISO& c = *card();
  const unsigned char pattern[] = {kKeyPartReference, static_cast<unsigned char>(keyFid >> 8),
                                   static_cast<unsigned char>(keyFid), kFirstKeyPart};
  return keyDirFid != 0 && c.Select(keyDirFid) == 0 && c.SearchRecord(pattern, sizeof pattern) == 0 && c.sw == 0x9000 &&
         c.responseLength >= 1;
}

long scSlot::freeKeyDescriptor(unsigned short keyDirFid, unsigned short keyFid) {
  // A key directory that cannot be selected has no record to free.
  if (!hasKeyDescriptor(keyDirFid, keyFid)) return 0;
  SmartCard_ISO& c = *card();
  return c.UpdateRecord(c.response[0], kFreeKeyDescriptor, sizeof kFreeKeyDescriptor);
}

bool scSlot::dropSessionObject(CK_OBJECT_HANDLE h) {
  auto held = [h](const auto& entry) { return entry.object->handle == h; };
  auto publicKey = std::find_if(nonTokenKeys.begin(), nonTokenKeys.end(), held);
  if (publicKey != nonTokenKeys.end()) {
    nonTokenKeys.erase(publicKey);
    return true;
  }
  auto derived = std::find_if(derivedKeys.begin(), derivedKeys.end(), held);
  if (derived != derivedKeys.end()) {
    derivedKeys.erase(derived);
    return true;
  }
  return false;
}

CK_RV scSlot::C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
  CK_RV rv = destroyObject(h, hObject);
  // A file's object takes the handle back when the file is made again: an operation still
  // holding it must not go on with that other object.
  if (rv == CKR_OK)
    for (const auto& [handle, session] : sessions) session->endOperationsWith(hObject);
  return rv;
}

CK_RV scSlot::destroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject) {
  CK_RV rv = checkTokenWrite(h, &hObject);
  if (rv != CKR_OK) return rv;
  const bool dataObject = isDataObjectHandle(hObject);
  const CKO_Object* object = findObject(hObject);
  if (!dataObject && (object == nullptr || !isTokenObjectClass(object->objectClass)))
    return CKR_TOKEN_WRITE_PROTECTED;  // the vendor objects
  if (dropSessionObject(hObject)) return CKR_OK;
  if (signatureCard) return CKR_TOKEN_WRITE_PROTECTED;
  CKO_KeyCert_Bundle* bundle = getBundleByObjectHandle(hObject);
  if (bundle == nullptr && !dataObject) return CKR_TEMPLATE_INCONSISTENT;
  if (bundle != nullptr && bundle->isPublicKey(hObject)) return destroyPublicKey(*bundle);
  if (bundle != nullptr && bundle->isPrivateKey(hObject)) return destroyPrivateKey(*bundle);
  if (dataObject) return destroyDataObject(hObject);
  if (bundle != nullptr && bundle->isCertificate(hObject)) return destroyCertificate(*bundle, hObject);
  return CKR_OK;
}

CK_RV scSlot::destroyPublicKey(CKO_KeyCert_Bundle& bundle) {
  const CKO_PublicKey& key = *bundle.getPublicKey();
  if (key.modifiable != CK_TRUE) return CKR_TOKEN_WRITE_PROTECTED;
  if (selectApplicationFromMF(bundle.applicationID) != 0) return CKR_FUNCTION_FAILED;
  SmartCard_ISO& c = *card();
  // A file that cannot be selected is gone already.
  if (c.Select(key.fileID) == 0 && c.DeleteFile() != 0) return CKR_FUNCTION_FAILED;
  bundle.removePublicKey();
  return CKR_OK;
}

CK_RV scSlot::destroyPrivateKey(CKO_KeyCert_Bundle& bundle) {
  const CKO_PrivateKey& key = *bundle.getPrivateKey();
  if (key.modifiable != CK_TRUE) return CKR_TOKEN_WRITE_PROTECTED;
  if (selectApplicationFromMF(bundle.applicationID) != 0) return CKR_FUNCTION_FAILED;
  SmartCard_ISO& c = *card();
  // A key file the card no longer has was deleted by an earlier attempt whose descriptor update
  // failed: that attempt is finished here.
  const long selected = c.Select(key.fileID);
  if (selected == 0 ? c.DeleteFile() != 0 : selected != SCARD_E_FILE_NOT_FOUND) return CKR_FUNCTION_FAILED;
  if (freeKeyDescriptor(bundle.getKeyDFile(), key.fileID) != 0) return CKR_FUNCTION_FAILED;
  bundle.removePrivateKey();
  return CKR_OK;
}

CK_RV scSlot::destroyDataObject(CK_OBJECT_HANDLE h) {
  scApplication* app = getApplicationbyID(iccAppData, dLen_iccAppData);
  if (app == nullptr) return CKR_FUNCTION_FAILED;
  SmartCard_ISO& c = *card();
  const unsigned short fid = static_cast<unsigned short>(h & 0xFFFF);
  if (selectApplicationFromMF(app->aid) != 0 || c.Select(fid) != 0 || c.DeleteFile() != 0) return CKR_FUNCTION_FAILED;
  app->deleteDataObject(h);
  return CKR_OK;
}

CK_RV scSlot::destroyCertificate(CKO_KeyCert_Bundle& bundle, CK_OBJECT_HANDLE h) {
  const CKO_Certificate& certificate = *bundle.getCertificatebyHandle(h);
  if (certificate.modifiable != CK_TRUE) return CKR_TOKEN_WRITE_PROTECTED;
  SmartCard_ISO& c = *card();
  const unsigned short fid = certificate.fileID;
  if (selectApplicationFromMF(bundle.applicationID) != 0 || c.Select(fid) != 0 || c.DeleteFile() != 0)
    return CKR_FUNCTION_FAILED;
  // The file is a free certificate place again, under the certificate's label.
  const std::string label(certificate.label, certificate.labelLen);
  bundle.removeCertificate(h);
  bundle.addAdditional(fid, label.c_str());
  return CKR_OK;
}
