// Objects made on the card: certificates in the free certificate places of their key, imported
// RSA keys, data objects; session EC public keys of the signature card; copies of certificates
// and the key pairs C_GenerateKeyPair hands back. A card write that fails part-way takes back
// what it made, so the card never keeps a file the token does not show.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/dataObjectFiles.h"
#include "pkcs11_vl3x/dataObjectFormat.h"
#include "pkcs11_vl3x/flavour.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/scSlot.h"
#include "pkcs11_vl3x/slotManager.h"
#include "support/asn1.h"
#include "support/log.h"
#include "tokenmodel/CurveID.h"
#include "tokenmodel/applicationIDs.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr CK_KEY_TYPE kNoKeyType = CKK_VENDOR_DEFINED;
// What the slot build gives the certificate files it reads.
constexpr CK_ULONG kCertificateCategory = 0x87;
constexpr unsigned char kNoKeyReference = 0xFF;
constexpr CK_MECHANISM_TYPE kSessionEcMechanisms[] = {CKM_ECDSA, CKM_ECDSA_SHA1};
constexpr CK_MECHANISM_TYPE kImportMechanisms[] = {CKM_RSA_PKCS, CKM_RSA_9796, CKM_SHA1_RSA_PKCS, CKM_SHA_1};
constexpr char kPublicImportLabel[] = "Public Import Key";
constexpr char kPrivateImportLabel[] = "Private Import Key";
constexpr char kImportCertificateLabel[] = "Import Certificate";

constexpr unsigned short kSecurityEnvironmentFID = 0x5345;
constexpr unsigned short kDataDirectoryFID = 0xDF44;
constexpr unsigned char kMorvelUserPin = 0x00;
constexpr unsigned short kSwOk = 0x9000;
// UPDATE BINARY reaches offsets below 0x8000: a certificate file holds at most this much.
constexpr std::size_t kMaxCertificateFile = 0x7FFF;

// Card limits of an imported key's records.
constexpr std::size_t kMaxPrivateHalf = 0x80;
constexpr std::size_t kMaxPublicRecord = 0x102;
constexpr std::size_t kPublicKeyFileSize = 0x210;

Bytes plain(const SecureBytes& s) { return Bytes(s.begin(), s.end()); }

// A big-endian number without its leading zero bytes.
template <typename Buffer>
Buffer withoutLeadingZeros(const Buffer& number) {
  std::size_t skip = 0;
  while (skip < number.size() && number[skip] == 0) ++skip;
  return Buffer(number.begin() + static_cast<long>(skip), number.end());
}

bool readULong(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG& out) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].type != type) continue;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_ULONG)) return false;
    std::memcpy(&out, pTemplate[i].pValue, sizeof out);
    return true;
  }
  return false;
}

// A CK_BBOOL attribute: true only when given with the byte 1; `absent` when not given.
bool readFlag(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool absent) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].type != type) continue;
    return pTemplate[i].pValue != nullptr && pTemplate[i].ulValueLen >= 1 &&
           *static_cast<const CK_BYTE*>(pTemplate[i].pValue) == CK_TRUE;
  }
  return absent;
}

// A CK_BBOOL attribute of the template into *value (left as it is when absent); false when the
// attribute is there but no CK_BBOOL.
bool readBoolean(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type, bool* value) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].type != type) continue;
    if (pTemplate[i].pValue == nullptr || pTemplate[i].ulValueLen != sizeof(CK_BBOOL)) return false;
    const CK_BBOOL b = *static_cast<const CK_BBOOL*>(pTemplate[i].pValue);
    if (b != CK_TRUE && b != CK_FALSE) return false;
    *value = b == CK_TRUE;
    return true;
  }
  return true;
}

// CKA_EC_POINT as the uncompressed point itself or wrapped in a DER OCTET STRING; the point of
// `pointLen` bytes, or nothing.
Bytes uncompressedPoint(const Bytes& value, std::size_t pointLen) {
  constexpr unsigned char kOctetString = 0x04;
  if (value.size() == pointLen) return value;
  BerHeader header;
  if (value.empty() || value[0] != kOctetString || !readBerHeader(value.data(), value.size(), header) ||
      header.tagLen != 1 || header.raw() != value.size() || header.valueLen != pointLen)
    return {};
  return Bytes(value.begin() + static_cast<long>(header.tagLen + header.lenLen), value.end());
}

}  // namespace

// What C_CreateObject reads from a template.
struct scSlot::CreateTemplate {
  bool hasClass = false;
  CK_OBJECT_CLASS objectClass = 0;
  CK_KEY_TYPE keyType = kNoKeyType;
  Bytes ecParams, ecPoint;
  bool verify = false;
  SecureBytes value;
  Bytes label;
  bool hasLabel = false;

  CreateTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
    hasClass = readULong(pTemplate, count, CKA_CLASS, objectClass);
    if (!readULong(pTemplate, count, CKA_KEY_TYPE, keyType)) keyType = kNoKeyType;
    ecParams = plain(getAttributeFromTemplate(pTemplate, count, CKA_EC_PARAMS));
    ecPoint = plain(getAttributeFromTemplate(pTemplate, count, CKA_EC_POINT));
    verify = readFlag(pTemplate, count, CKA_VERIFY, false);
    value = getAttributeFromTemplate(pTemplate, count, CKA_VALUE);
    label = plain(getAttributeFromTemplate(pTemplate, count, CKA_LABEL));
    for (CK_ULONG i = 0; i < count; ++i) hasLabel |= pTemplate[i].type == CKA_LABEL;
  }
};

SecureBytes scSlot::getAttributeFromTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  if (pTemplate == nullptr) return {};
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].type != type) continue;
    if (pTemplate[i].pValue == nullptr) return {};
    const auto* bytes = static_cast<const unsigned char*>(pTemplate[i].pValue);
    return SecureBytes(bytes, bytes + pTemplate[i].ulValueLen);
  }
  return {};
}

CK_RV scSlot::checkTokenWrite(CK_SESSION_HANDLE h, const CK_OBJECT_HANDLE* object) const {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->bUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (object != nullptr && !hasObject(*object)) return CKR_FUNCTION_FAILED;
  if (readConfig::ReadOnly()) return CKR_TOKEN_WRITE_PROTECTED;
  if (!session->isRWSession()) return CKR_SESSION_READ_ONLY;
  return CKR_OK;
}

long scSlot::selectApplicationFromMF(const std::vector<unsigned char>& aid) {
  SmartCard_ISO& c = *card();
  long rv = c.SelectMF();
  return rv != 0 ? rv : c.SelectApplicationAID(aid.data(), static_cast<int>(aid.size()), NONE);
}

bool scSlot::removeCreatedFile(unsigned short fid) {
  SmartCard_ISO& c = *card();
  if (c.Select(fid) != 0) return true;  // nothing was left behind
  if (c.DeleteFile() == 0) return true;
  LOG_ERROR("File 0x%04X could not be deleted again", fid);
  return false;
}

bool scSlot::createApplicationDF(unsigned short dfFid, const unsigned char* aid, unsigned long aidLen,
                                 unsigned short seFid, unsigned short keyDirFid, int keyDirRecords) {
  SmartCard_ISO& c = *card();
  if (c.SelectMF() != 0) return false;
  // The new DF's files answer to the user PIN, which reaches them when it is global; a PIN of
  // one application does not, and the DF keeps the Morvel family's.
  const unsigned char pin = userGlobal ? userPWD : kMorvelUserPin;
  const long rv = c.CreateDFEx(dfFid, aid, static_cast<int>(aidLen), seFid, keyDirFid, keyDirRecords, pin);
  if (rv == 0 && c.selectableAID(aid, aidLen) == 0) return true;
  // A DF without its security environment or key directory would pass for a usable one.
  if (c.selectableAID(aid, aidLen) == 0 && c.DeleteFile() != 0)
    LOG_ERROR("Application DF 0x%04X made in part could not be deleted", dfFid);
  return false;
}

// ---- C_CreateObject ----

CK_RV scSlot::C_CreateObject(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE* phObject) {
  CK_RV rv = checkTokenWrite(h, nullptr);
  if (rv != CKR_OK) return rv;
  if (pTemplate == nullptr || ulCount == 0) return CKR_TOKEN_WRITE_PROTECTED;
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  const CreateTemplate t(pTemplate, ulCount);
  if (!t.hasClass || t.objectClass > CKO_PRIVATE_KEY) return CKR_TOKEN_WRITE_PROTECTED;
  const bool key = t.objectClass == CKO_PUBLIC_KEY || t.objectClass == CKO_PRIVATE_KEY;
  bool onToken = true;
  if (!readBoolean(pTemplate, ulCount, CKA_TOKEN, &onToken)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (t.objectClass == CKO_PUBLIC_KEY && t.keyType == CKK_EC && signatureCard)
    return createSessionECKey(h, t, phObject);
  // Everything else becomes a card file: a caller asking for a session object must not get one
  // that outlives the session, readable by the next application.
  if (!onToken) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (key && t.keyType == CKK_RSA) return C_CreateKeyObject(h, pTemplate, ulCount, phObject);
  if (t.objectClass == CKO_DATA) return C_CreateDataObject(h, pTemplate, ulCount, phObject);
  if (t.objectClass == CKO_CERTIFICATE && !t.value.empty()) return createCertificate(t, phObject);
  return CKR_TOKEN_WRITE_PROTECTED;
}

// ---- certificates ----

// A card reached under secure messaging forgets the PIN when another application's device
// authentication starts a new session with it, whatever the module's sessions say; the status
// query (a VERIFY without data, in the PIN's application) asks the card itself and costs no try.
// Elsewhere the card keeps the PIN as long as the login.
bool scSlot::cardHoldsUserPin() {
  if (!getSMNeeded()) return true;
  SmartCard_ISO& c = *card();
  return c.getPasswordStatus(userPWD) == 0 && c.sw == kSwOk;
}

CK_RV scSlot::createCertificate(const CreateTemplate& t, CK_OBJECT_HANDLE* phObject) {
  const CKO_Certificate::Information info = CKO_Certificate::GetCertificateInformation(t.value.data(), t.value.size());
  const Bytes publicKey = signatureCard ? CKO_Certificate::GetCertificateECPublic(t.value.data(), t.value.size())
                                        : CKO_Certificate::GetCertificateModulus(t.value.data(), t.value.size());
  if (info.subject.empty() || publicKey.empty()) return CKR_TEMPLATE_INCONSISTENT;
  CKO_KeyCert_Bundle* bundle = getBundleByPublicKey(publicKey.data(), publicKey.size(), true);
  if (bundle == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  scApplication* app = getApplicationbyID(bundle->applicationID.data(), bundle->applicationID.size());
  if (app == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  std::optional<CKO_KeyCert_Bundle::Additional> place =
      bundle->takeAdditional(std::string(t.label.begin(), t.label.end()));
  if (!place || place->fileID == 0) return CKR_TOKEN_WRITE_PROTECTED;
  auto givePlaceBack = [&] { bundle->addAdditional(place->fileID, place->label); };
  if (t.value.size() > kMaxCertificateFile) {
    givePlaceBack();
    return CKR_FUNCTION_FAILED;
  }

  const Bytes label = t.hasLabel ? t.label : Bytes(place->label, place->label + std::strlen(place->label));
  const CKO_Certificate certificate(reinterpret_cast<const char*>(label.data()), label.size(), app->aid.data(),
                                    app->aid.size(), place->fileID, CKC_X_509, kCertificateCategory, t.value.data(),
                                    t.value.size(), CK_TRUE, CK_TRUE);

  SmartCard_ISO& c = *card();
  // The certificate goes into the new file, and a failed write takes the file back, only while
  // the card holds the user PIN; the file's rules name that PIN.
  CK_RV refused = CKR_OK;
  if (selectApplicationFromMF(app->aid) != 0)
    refused = CKR_FUNCTION_FAILED;
  else if (!cardHoldsUserPin())
    refused = CKR_USER_NOT_LOGGED_IN;
  else if (c.CreateCertFile(place->fileID, static_cast<unsigned short>(t.value.size()), userPWD) != 0)
    refused = CKR_FUNCTION_FAILED;
  if (refused != CKR_OK) {
    givePlaceBack();
    return refused;
  }
  bool written =
      c.Select(place->fileID) == 0 && c.UpdateBinary(0, t.value.data(), static_cast<int>(t.value.size())) == 0;
  // Without a key identifier of its own the certificate shows its key's CKA_ID.
  const Bytes keyId = bundle->getCKA_ID();
  const bool ownId = !info.keyIdentifier.empty();
  if (written)
    written = ownId ? bundle->addCertificate(&certificate)
                    : bundle->addCertificate(&certificate, keyId.empty() ? nullptr : keyId.data(), keyId.size());
  if (!written) {
    removeCreatedFile(place->fileID);
    givePlaceBack();
    return CKR_FUNCTION_FAILED;
  }
  if (ownId) bundle->setCKA_ID(info.keyIdentifier.data(), info.keyIdentifier.size());
  *phObject = certificate.handle;
  return CKR_OK;
}

// ---- session EC public keys ----

CK_RV scSlot::createSessionECKey(CK_SESSION_HANDLE owner, const CreateTemplate& t, CK_OBJECT_HANDLE* phObject) {
  if (t.ecParams.empty() || t.ecPoint.empty()) return CKR_TEMPLATE_INCOMPLETE;
  std::unique_ptr<CurveID> curve = CurveID::getCurveIDByOidDer(t.ecParams.data(), t.ecParams.size());
  if (!curve) return CKR_ATTRIBUTE_VALUE_INVALID;
  const Bytes point = uncompressedPoint(t.ecPoint, curve->uncompressedPointLength());
  if (!curve->holdsPoint(point.data(), point.size())) return CKR_ATTRIBUTE_VALUE_INVALID;
  LOG_BYTES("Imported Key: %s", point.data(), point.size());

  // Handle and number come from the slot's counter: a destroyed key's handle is never reused.
  const CK_OBJECT_HANDLE handle = nextSessionObjectHandle();
  const CK_ULONG number = handle - SessionHandleCounter::kBase;
  char text[48];
  const int n = std::snprintf(text, sizeof text, "Non Token Public Key %2lu", number);
  const CK_ULONG textLen = n > 0 ? static_cast<CK_ULONG>(n) : 0;
  const auto* textBytes = reinterpret_cast<const unsigned char*>(text);
  const CK_ULONG coordinateLen = (point.size() - 1) / 2;
  auto key = std::make_unique<CKO_ECPublicKey>(
      coordinateLen, text, textLen, textBytes, textLen, static_cast<unsigned short>(number), kNoKeyReference, CKK_EC,
      textBytes, textLen, kSessionEcMechanisms, std::size(kSessionEcMechanisms), text, textLen,
      PublicKeyUsage{false, t.verify, false, false, false}, t.ecParams.data(), t.ecParams.size(), point.data(),
      point.size(), CK_FALSE, curve->id);
  key->makeSessionObject(handle);
  addNonTokenKey(owner, std::move(key));
  *phObject = handle;
  return CKR_OK;
}

// ---- RSA key import ----

// An application that takes imported keys and where key number n keeps its files.
struct KeyImportTarget {
  const unsigned char* aid;
  unsigned long aidLen;
  unsigned short applicationFID;  // the slot's number for it
  unsigned short keyDirectoryFID;
  unsigned short lastNewKey;  // new keys take the numbers 1 to this
  unsigned short lastKey;     // a bundle read from the card may carry up to this
  unsigned short (*privateKeyFID)(unsigned short n);
  unsigned short publicKeyBase;    // public key EF: base + n
  unsigned char keyRefBase;        // key reference: base + n
  unsigned short certificateBase;  // certificate EF: base + n
};

namespace {

unsigned short externalPrivateKeyFID(unsigned short n) {
  // The key directory 5349 sits between the key EFs of keys 9 and 10.
  return static_cast<unsigned short>(n == 10 ? 0x534A : 0x5340 + n - 1);
}
unsigned short recoveryPrivateKeyFID(unsigned short n) { return static_cast<unsigned short>(0x5102 + n); }

constexpr KeyImportTarget kExternalKeys{iccAppEXTKey, dLen_iccAppEXTKey,     0xDF02, 0x5349, 9,
                                        10,           externalPrivateKeyFID, 0x4E00, 0x80,   0x4330};
constexpr KeyImportTarget kKeyRecovery{
    iccAppMorvelKR, dLen_iccAppMorvelKR, 0x4101, 0x5183, 3, 3, recoveryPrivateKeyFID, 0x4E02, 0x82, 0x4351};
constexpr int kKeyRecoveryRecords = 3;

// The parts of an RSA key given for import.
struct RsaImport {
  bool privateKey = false;
  Bytes id, modulus, exponent;
  SecureBytes prime1, prime2, exponent1, exponent2, coefficient;
};

// The modulus of the bundle's RSA private or public key; empty when there is none.
Bytes rsaModulusOf(const CKO_KeyCert_Bundle& bundle, bool privateKey) {
  if (privateKey) {
    const auto* key = dynamic_cast<const CKO_RSAPrivateKey*>(bundle.getPrivateKey());
    return key != nullptr ? key->modulus : Bytes();
  }
  const auto* key = dynamic_cast<const CKO_RSAPublicKey*>(bundle.getPublicKey());
  return key != nullptr ? key->modulus : Bytes();
}

CK_RV readRsaImport(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, RsaImport& key) {
  CK_OBJECT_CLASS objectClass = 0;
  key.id = plain(scSlot::getAttributeFromTemplate(pTemplate, count, CKA_ID));
  if (key.id.empty() || !readULong(pTemplate, count, CKA_CLASS, objectClass)) return CKR_TEMPLATE_INCOMPLETE;
  if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY) return CKR_TEMPLATE_INCONSISTENT;
  key.privateKey = objectClass == CKO_PRIVATE_KEY;
  key.modulus = withoutLeadingZeros(plain(scSlot::getAttributeFromTemplate(pTemplate, count, CKA_MODULUS)));
  key.exponent = withoutLeadingZeros(plain(scSlot::getAttributeFromTemplate(pTemplate, count, CKA_PUBLIC_EXPONENT)));
  if (key.modulus.empty() || key.exponent.empty()) return CKR_TEMPLATE_INCONSISTENT;
  if (!key.privateKey) {
    const bool fits = key.modulus.size() <= kMaxPublicRecord && key.exponent.size() <= kMaxPublicRecord &&
                      key.modulus.size() + key.exponent.size() <= kPublicKeyFileSize;
    return fits ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
  }
  const std::size_t half = key.modulus.size() / 2;
  if (key.modulus.size() % 2 != 0 || half > kMaxPrivateHalf || key.exponent.size() > kMaxPrivateHalf)
    return CKR_TEMPLATE_INCONSISTENT;
  const std::pair<CK_ATTRIBUTE_TYPE, SecureBytes*> parts[] = {{CKA_PRIME_1, &key.prime1},
                                                              {CKA_PRIME_2, &key.prime2},
                                                              {CKA_EXPONENT_1, &key.exponent1},
                                                              {CKA_EXPONENT_2, &key.exponent2},
                                                              {CKA_COEFFICIENT, &key.coefficient}};
  // A part may come without its leading zero bytes; the card layer pads it to half the modulus.
  for (const auto& [type, part] : parts) {
    *part = withoutLeadingZeros(scSlot::getAttributeFromTemplate(pTemplate, count, type));
    if (part->empty() || part->size() > half) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

}  // namespace

scApplication* scSlot::importApplication(const KeyImportTarget*& target, CK_RV& rv) {
  SmartCard_ISO& c = *card();
  if (c.selectableAID(kExternalKeys.aid, kExternalKeys.aidLen) == 0) {
    target = &kExternalKeys;
  } else {
    target = &kKeyRecovery;
    if (c.selectableAID(kKeyRecovery.aid, kKeyRecovery.aidLen) != 0 &&
        !createApplicationDF(kKeyRecovery.applicationFID, kKeyRecovery.aid, kKeyRecovery.aidLen,
                             kSecurityEnvironmentFID, kKeyRecovery.keyDirectoryFID, kKeyRecoveryRecords)) {
      rv = CKR_DEVICE_ERROR;
      return nullptr;
    }
  }
  scApplication* app = getApplicationbyID(target->aid, target->aidLen);
  return app != nullptr ? app : addApplication(target->aid, target->aidLen, target->applicationFID);
}

// The first number whose key files and certificate file are all absent on the card and that no
// key or certificate of the token still uses; 0 when there is none.
unsigned short scSlot::freeImportKeyNumber(const scApplication& app, const KeyImportTarget& target) {
  if (selectApplicationFromMF(app.aid) != 0) return 0;
  for (unsigned short n = 1; n <= target.lastNewKey; ++n) {
    bool inUse = false;
    for (const auto& bundle : app.getBundles())
      inUse |= bundle->getKeyNumber() == n && (bundle->getPrivateKey() != nullptr ||
                                               bundle->getPublicKey() != nullptr || bundle->getCertificateCount() > 0);
    if (!inUse && card()->emptySlot(target.privateKeyFID(n), static_cast<unsigned short>(target.publicKeyBase + n),
                                    static_cast<unsigned short>(target.certificateBase + n)))
      return n;
  }
  return 0;
}

CK_RV scSlot::C_CreateKeyObject(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE* phObject) {
  CK_RV rv = checkTokenWrite(h, nullptr);
  if (rv != CKR_OK) return rv;
  if (pTemplate == nullptr || phObject == nullptr) return CKR_ARGUMENTS_BAD;
  // The signature card's PINs guard none of the files an import makes, so it could not be undone.
  // The security card finds its keys in its PKI directory only: an imported key would be seen
  // by no later application, and its key directory takes no record from the module.
  if (flavour::kIsDova || signatureCard || securityCard) return CKR_TOKEN_WRITE_PROTECTED;
  RsaImport key;
  rv = readRsaImport(pTemplate, ulCount, key);
  if (rv != CKR_OK) return rv;

  const KeyImportTarget* target = nullptr;
  scApplication* app = importApplication(target, rv);
  if (app == nullptr) return rv;
  CKO_KeyCert_Bundle* bundle = getBundleByCKA_ID(key.id.data(), key.id.size());
  unsigned short number = 0;
  if (bundle != nullptr) {
    // The ID names a key of another application: its files would not be where the bundle's are.
    if (bundle->applicationID != app->aid) return CKR_TEMPLATE_INCONSISTENT;
    if (key.privateKey ? bundle->getPrivateKey() != nullptr : bundle->getPublicKey() != nullptr)
      return CKR_TEMPLATE_INCONSISTENT;
    // The key's other half must be of the same key: a pair that does not belong together
    // would sign what it cannot verify.
    const Bytes otherModulus = withoutLeadingZeros(rsaModulusOf(*bundle, !key.privateKey));
    if (!otherModulus.empty() && otherModulus != key.modulus) return CKR_TEMPLATE_INCONSISTENT;
    number = bundle->getKeyNumber();
    if (number < 1 || number > target->lastKey) return CKR_TOKEN_WRITE_PROTECTED;
  } else {
    number = freeImportKeyNumber(*app, *target);
    if (number == 0) return CKR_TOKEN_WRITE_PROTECTED;
  }
  const unsigned short privateFID = target->privateKeyFID(number);
  const unsigned short publicFID = static_cast<unsigned short>(target->publicKeyBase + number);
  const unsigned short keyFID = key.privateKey ? privateFID : publicFID;
  const unsigned char keyRef = static_cast<unsigned char>(target->keyRefBase + number);

  SmartCard_ISO& c = *card();
  if (selectApplicationFromMF(app->aid) != 0) return CKR_FUNCTION_FAILED;
  if (c.Select(keyFID) == 0) return CKR_TOKEN_WRITE_PROTECTED;

  // Takes back what the import wrote: the key file, and a key descriptor that was not there before.
  const bool descriptorBefore = key.privateKey && hasKeyDescriptor(target->keyDirectoryFID, keyFID);
  auto undo = [&] {
    if (selectApplicationFromMF(app->aid) != 0) return;
    removeCreatedFile(keyFID);
    if (key.privateKey && !descriptorBefore) freeKeyDescriptor(target->keyDirectoryFID, keyFID);
  };
  long written;
  if (key.privateKey) {
    const SmartCard_ISO::RsaCrtParts parts{key.prime1.data(),      key.prime1.size(),    key.prime2.data(),
                                           key.prime2.size(),      key.exponent1.data(), key.exponent1.size(),
                                           key.exponent2.data(),   key.exponent2.size(), key.coefficient.data(),
                                           key.coefficient.size(), key.exponent.data(),  key.exponent.size()};
    written = c.CreatePrivateEncryptionKey(keyFID, target->keyDirectoryFID, keyRef,
                                           static_cast<int>(key.modulus.size()), parts);
  } else {
    written =
        c.CreatePublicEncryptionKey(keyFID, static_cast<int>(key.modulus.size()), static_cast<int>(key.exponent.size()),
                                    key.modulus.data(), key.exponent.data());
  }
  if (written != 0) {
    undo();
    return CKR_FUNCTION_FAILED;
  }

  std::unique_ptr<CKO_PrivateKey> privateKey;
  std::unique_ptr<CKO_PublicKey> publicKey;
  if (key.privateKey)
    privateKey = std::make_unique<CKO_RSAPrivateKey>(
        key.modulus.size(), kPrivateImportLabel, std::strlen(kPrivateImportLabel), app->aid.data(), app->aid.size(),
        keyRef, CKK_RSA, key.id.data(), key.id.size(), kImportMechanisms, std::size(kImportMechanisms), nullptr, 0,
        privateFID, PrivateKeyUsage{true, true, true, true, false, false, false, false, false, false},
        key.modulus.data(), key.modulus.size(), key.exponent.data(), key.exponent.size(), CK_TRUE);
  else
    publicKey = std::make_unique<CKO_RSAPublicKey>(
        key.modulus.size(), kPublicImportLabel, std::strlen(kPublicImportLabel), app->aid.data(), app->aid.size(),
        publicFID, kNoKeyReference, CKK_RSA, key.id.data(), key.id.size(), kImportMechanisms,
        std::size(kImportMechanisms), nullptr, 0, PublicKeyUsage{true, true, true, false, false}, key.modulus.data(),
        key.modulus.size(), key.exponent.data(), key.exponent.size(), CK_TRUE);
  const CK_OBJECT_HANDLE handle = key.privateKey ? privateKey->handle : publicKey->handle;

  bool taken;
  if (bundle != nullptr) {
    taken = key.privateKey ? bundle->setPrivateKey(std::move(privateKey)) : bundle->setPublicKey(std::move(publicKey));
  } else {
    bundle = app->addCKO_KeyCert_Bundle(std::move(privateKey), std::move(publicKey), 1, key.id.data(), key.id.size(),
                                        number);
    bundle->addAdditional(static_cast<unsigned short>(target->certificateBase + number), kImportCertificateLabel);
    taken = bundle->hasObject(handle);
  }
  if (!taken) {
    undo();
    return CKR_FUNCTION_FAILED;
  }
  *phObject = handle;
  return CKR_OK;
}

// ---- data objects ----

scApplication* scSlot::dataObjectApplication(CK_RV& rv) {
  if (card()->selectableAID(iccAppData, dLen_iccAppData) != 0 &&
      !createApplicationDF(kDataDirectoryFID, iccAppData, dLen_iccAppData, kSecurityEnvironmentFID, 0, 0)) {
    rv = CKR_DEVICE_ERROR;
    return nullptr;
  }
  scApplication* app = getApplicationbyID(iccAppData, dLen_iccAppData);
  return app != nullptr ? app : addApplication(iccAppData, dLen_iccAppData, kDataDirectoryFID);
}

CK_RV scSlot::C_CreateDataObject(CK_SESSION_HANDLE h, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE* phObject) {
  CK_RV rv = checkTokenWrite(h, nullptr);
  if (rv != CKR_OK) return rv;
  if (pTemplate == nullptr || phObject == nullptr) return CKR_ARGUMENTS_BAD;
  if (signatureCard) return CKR_TOKEN_WRITE_PROTECTED;
  try {
    dataObjectFile::Content content;
    content.value = getAttributeFromTemplate(pTemplate, ulCount, CKA_VALUE);
    if (content.value.empty()) return CKR_TEMPLATE_INCOMPLETE;
    // A longer value would not read back whole.
    if (content.value.size() > dataObjectFile::kMaxValue) return CKR_ATTRIBUTE_VALUE_INVALID;
    auto field = [&](CK_ATTRIBUTE_TYPE type) {
      Bytes bytes = plain(getAttributeFromTemplate(pTemplate, ulCount, type));
      if (bytes.size() > CKO_Data::kMaxField) bytes.resize(CKO_Data::kMaxField);
      return bytes;
    };
    content.label = field(CKA_LABEL);
    content.application = field(CKA_APPLICATION);
    content.objectID = field(CKA_OBJECT_ID);
    // A private object's file is read and changed only after the user PIN. A malformed flag
    // is refused rather than read as false, which would make the object public.
    bool isPrivate = true;
    if (!readBoolean(pTemplate, ulCount, CKA_PRIVATE, &isPrivate)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // A PIN of one application (Dova's) does not reach the data-object application: a file
    // guarded by it could be read, changed and deleted by no one. Only public objects are made.
    if (isPrivate && !userGlobal) return CKR_ATTRIBUTE_VALUE_INVALID;

    scApplication* app = dataObjectApplication(rv);
    if (app == nullptr) return rv;
    SmartCard_ISO& c = *card();
    const dataObjectFile::Listing listing = dataObjectFile::listFiles(c);
    if (listing.outcome == dataObjectFile::Listing::Outcome::Failed) return CKR_DEVICE_ERROR;
    long failure = 0;
    const unsigned short fid = dataObjectFile::firstFreeFile(c, listing, failure);
    if (failure != 0) return cardFailure(c, failure, CKR_DEVICE_ERROR);
    if (fid == 0) return CKR_DEVICE_MEMORY;

    const SecureBytes file = dataObjectFile::build(content);
    const ApduSecrecy secrecy = isPrivate ? ApduSecrecy::CommandData : ApduSecrecy::None;
    if (c.CreateDataFile(fid, file.data(), static_cast<int>(file.size()), isPrivate, secrecy, userPWD) != 0) {
      removeCreatedFile(fid);
      return CKR_FUNCTION_FAILED;
    }
    CKO_Data* made = app->addCKO_Data_Object(
        reinterpret_cast<const char*>(content.label.data()), content.label.size(), iccAppData, dLen_iccAppData, fid,
        reinterpret_cast<const char*>(content.application.data()), content.application.size(), content.objectID.data(),
        content.objectID.size(), content.value.data(), content.value.size(), isPrivate ? CK_TRUE : CK_FALSE);
    if (made == nullptr) {
      removeCreatedFile(fid);
      return CKR_FUNCTION_FAILED;
    }
    *phObject = made->handle;
    return CKR_OK;
  } catch (const std::exception&) {
    return CKR_DEVICE_MEMORY;
  }
}

// ---- C_CopyObject ----

CK_RV scSlot::C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE* phNewObject) {
  CK_RV rv = checkTokenWrite(h, &hObject);
  if (rv != CKR_OK) return rv;
  if (phNewObject == nullptr) return CKR_ARGUMENTS_BAD;
  const CKO_Certificate* source = getCertificatebyHandle(hObject);
  if (source == nullptr || signatureCard) return CKR_TOKEN_WRITE_PROTECTED;
  // A template the copy would refuse refuses the copy before anything is written.
  if (pTemplate != nullptr && ulCount > 0) {
    CKO_Certificate probe(*source);
    rv = probe.setAttribute(pTemplate, ulCount);
    if (rv != CKR_OK) return rv;
  }
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  Bytes der = source->value;
  CK_ATTRIBUTE copy[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}, {CKA_VALUE, der.data(), der.size()}};
  rv = C_CreateObject(h, copy, std::size(copy), phNewObject);
  if (rv != CKR_OK) return rv;
  return setAttribute(h, *phNewObject, pTemplate, ulCount);
}

// ---- C_GenerateKeyPair ----

// Nothing is generated: a public template naming a key of the card without certificate, and a
// private template naming its private key, hand back that pair.
CK_RV scSlot::C_GenerateKeyPair(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism,
                                const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                                CK_OBJECT_HANDLE* phPublicKey, CK_OBJECT_HANDLE* phPrivateKey) {
  if (phPublicKey == nullptr || phPrivateKey == nullptr) return CKR_ARGUMENTS_BAD;
  *phPublicKey = 0;
  *phPrivateKey = 0;
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->bUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  for (CK_OBJECT_HANDLE pub : getAllMatchingHandles(pPublicTemplate, ulPublicCount, true)) {
    if (!isPublicKey(pub)) continue;
    const CKO_KeyCert_Bundle* bundle = getBundleByObjectHandle(pub);
    if (bundle == nullptr || bundle->getCertificateCount() > 0) continue;
    for (CK_OBJECT_HANDLE priv : getAllMatchingHandles(pPrivateTemplate, ulPrivateCount, true)) {
      if (!bundle->isPrivateKey(priv)) continue;
      *phPublicKey = pub;
      *phPrivateKey = priv;
      return CKR_OK;
    }
  }
  return CKR_ATTRIBUTE_VALUE_INVALID;
}
