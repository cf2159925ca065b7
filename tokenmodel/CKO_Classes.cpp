/*
 * Builds PKCS#11 objects (data, vendor-defined, certificate, and public, secret and private keys
 * in RSA and EC forms) from values read off a card, and answers attribute queries about them
 * through getValuePointer. Each class's getValuePointer asks its base class first and consults its
 * own switch only when the base declines, so a type a base answers is never reached lower down.
 * CKO_SecretKey reverses that order for its four types. Certificates derive subject, issuer,
 * serial and key identifier from their DER value through X509_Certificate. EC keys keep their
 * point pre-wrapped as a DER OCTET STRING so CKA_EC_POINT can be handed out by pointer. Data
 * objects and secret keys wipe their value in their destructors.
 */
#include "tokenmodel/CKO_Classes.h"

#include <algorithm>
#include <cstring>

#include <cryptopp/asn.h>
#include <cryptopp/queue.h>

#include "support/secureMemory.h"
#include "tokenmodel/X509_Certificate.h"

namespace {
// Converts the plain bool usage flags into the CK_BBOOL values the attributes report.
CK_BBOOL flag(bool b) { return b ? CK_TRUE : CK_FALSE; }

// An EC point as CKA_EC_POINT carries it: in a DER OCTET STRING; empty for none.
std::vector<unsigned char> ecPointAttribute(const std::vector<unsigned char>& point) {
  // No point gives an empty attribute rather than an empty OCTET STRING (04 00).
  if (point.empty()) return {};
  CryptoPP::ByteQueue der;
  CryptoPP::DEREncodeOctetString(der, point.data(), point.size());
  // MaxRetrievable is the encoded size. For example, a 65-byte point becomes 04 41 followed by the
  // 65 bytes, 67 bytes in all.
  std::vector<unsigned char> out(static_cast<std::size_t>(der.MaxRetrievable()));
  der.Get(out.data(), out.size());
  return out;
}
}  // namespace

// Skips leading zero bytes, counts 8 bits for each byte after the first non-zero one, then adds
// that byte's own bit length. For example, {00, 01, 00} gives 8 + 1 = 9, and 256 bytes starting
// with 0xC5 give 255 * 8 + 8 = 2048. Empty or all-zero input gives 0.
CK_ULONG significantBits(const std::vector<unsigned char>& number) {
  auto first = std::find_if(number.begin(), number.end(), [](unsigned char b) { return b != 0; });
  if (first == number.end()) return 0;
  CK_ULONG bits = static_cast<CK_ULONG>(number.end() - first - 1) * 8;
  for (unsigned char b = *first; b != 0; b >>= 1) ++bits;
  return bits;
}

// Both outputs are cleared first, so they are empty whenever false is returned. A null key or any
// other class, including CKO_SecretKey, which derives from CKO_PublicKey, fails both casts and
// returns false.
bool publicKeyValues(const CKO_PublicKey* key, std::vector<unsigned char>& first, std::vector<unsigned char>& second) {
  first.clear();
  second.clear();
  if (auto rsa = dynamic_cast<const CKO_RSAPublicKey*>(key)) {
    if (rsa->modulus.empty() || rsa->publicExponent.empty()) return false;
    first = rsa->modulus;
    second = rsa->publicExponent;
    return true;
  }
  if (auto ec = dynamic_cast<const CKO_ECPublicKey*>(key)) {
    const std::vector<unsigned char>& p = ec->ecPoint;
    // Only an uncompressed point 04 X Y splits into two coordinates of equal size.
    if (p.size() < 3 || p.size() % 2 == 0 || p[0] != 0x04) return false;
    // For a 65-byte point, half is 32: bytes 1 to 32 go to first and bytes 33 to 64 go to second.
    // The odd-size check makes the two halves equal in size.
    const std::size_t half = (p.size() - 1) / 2;
    first.assign(p.begin() + 1, p.begin() + 1 + half);
    second.assign(p.begin() + 1 + half, p.end());
    return true;
  }
  return false;
}

// ---- CKO_Data

CKO_Data::CKO_Data(const char* lbl, CK_ULONG lblLen, const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
                   const char* app, CK_ULONG appLen, const unsigned char* objectId, CK_ULONG objectIdLen,
                   const unsigned char* bytes, CK_ULONG valueLen) {
  // This form is never private and caps the value at kMaxValueShort.
  init(lbl, lblLen, aid, aidLen, fileId, app, appLen, objectId, objectIdLen, bytes, valueLen, kMaxValueShort,
       CK_FALSE);
}

CKO_Data::CKO_Data(const char* lbl, CK_ULONG lblLen, const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
                   const char* app, CK_ULONG appLen, const unsigned char* objectId, CK_ULONG objectIdLen,
                   const unsigned char* bytes, CK_ULONG valueLen, CK_BBOOL priv) {
  // Here the caller chooses the privacy flag, and the value may run up to kMaxValue.
  init(lbl, lblLen, aid, aidLen, fileId, app, appLen, objectId, objectIdLen, bytes, valueLen, kMaxValue, priv);
}

// Shared by both constructors. Application and object id are capped at kMaxField, and the value at
// the cap each constructor passes. The handle comes from the AID and file id.
void CKO_Data::init(const char* lbl, CK_ULONG lblLen, const unsigned char* aid, CK_ULONG aidLen,
                    unsigned short fileId, const char* app, CK_ULONG appLen, const unsigned char* objectId,
                    CK_ULONG objectIdLen, const unsigned char* bytes, CK_ULONG valueLen, CK_ULONG maxValue,
                    CK_BBOOL priv) {
  objectClass = CKO_DATA;
  isPrivate = priv;
  modifiable = CK_FALSE;
  keyRef = 0;
  fileID = fileId;
  setApplicationID(aid, aidLen);
  setLabel(lbl, lblLen);
  application = copyBytes(app, appLen, kMaxField);
  objectID = copyBytes(objectId, objectIdLen, kMaxField);
  value = copyBytes(bytes, valueLen, maxValue);
  handle = generateHandle(aid, aidLen, fileId);
}

// The value may belong to a private object, so it is wiped before the vector is released.
CKO_Data::~CKO_Data() { secureWipe(value); }

// Adds only application, value and object id to what CKO_Object answers; every other type returns
// false.
bool CKO_Data::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_Object::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_APPLICATION: return answer(application, ppValue, pLen);
    case CKA_VALUE: return answer(value, ppValue, pLen);
    case CKA_OBJECT_ID: return answer(objectID, ppValue, pLen);
    default: return false;
  }
}

// ---- CKO_Vendor

CKO_Vendor::CKO_Vendor(const unsigned char* vendorId, CK_ULONG idLen, const char* lbl, const char* subj,
                       CK_ULONG vendorValue, unsigned short fileId, CK_BBOOL priv)
    : id(copyBytes(vendorId, idLen, kMaxId)), value(vendorValue) {
  // The id is capped at kMaxId. Label and subject are measured with strlen, so they must be
  // NUL-terminated, and a null pointer leaves that field as it was. The handle is built without an
  // AID, from the file id only.
  objectClass = CKO_VENDOR_DEFINED;
  isPrivate = priv;
  modifiable = CK_FALSE;
  fileID = fileId;
  if (lbl != nullptr) setLabel(lbl, std::strlen(lbl));
  if (subj != nullptr) subject = copyBytes(subj, std::strlen(subj));
  handle = generateHandle(nullptr, 0, fileId);
}

bool CKO_Vendor::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_Object::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    // CKA_VALUE answers the vendorValue number given to the constructor, not a byte string.
    case CKA_VALUE: return answer(value, ppValue, pLen);
    case CKA_SUBJECT: return answer(subject, ppValue, pLen);
    case CKA_ID: return answer(id, ppValue, pLen);
    default: return false;
  }
}

// ---- CKO_Certificate

CKO_Certificate::CKO_Certificate(const char* lbl, CK_ULONG lblLen, const unsigned char* aid, CK_ULONG aidLen,
                                 unsigned short fileId, CK_CERTIFICATE_TYPE type, CK_ULONG category,
                                 const unsigned char* der, CK_ULONG derLen, CK_BBOOL isTrusted, CK_BBOOL canModify)
    : certificateType(type), certificateCategory(category), trusted(isTrusted), value(copyBytes(der, derLen)) {
  // Certificates are never private. value is set in the initializer list, so it already holds the
  // DER when deriveFromValue reads it at the end.
  objectClass = CKO_CERTIFICATE;
  isPrivate = CK_FALSE;
  modifiable = canModify;
  keyRef = 0;
  fileID = fileId;
  setApplicationID(aid, aidLen);
  setLabel(lbl, lblLen);
  handle = generateHandle(aid, aidLen, fileId);
  deriveFromValue();
}

// The copy re-derives its fields from the copied DER. If that yields no key identifier, as happens
// with truncated DER, the source's id is kept instead.
CKO_Certificate::CKO_Certificate(const CKO_Certificate& source)
    : CKO_Object(source),
      certificateType(source.certificateType),
      certificateCategory(source.certificateCategory),
      trusted(source.trusted),
      value(source.value) {
  deriveFromValue();
  if (id.empty()) id = source.id;
}

// The assignment must come after the delegated constructor, because deriveFromValue there
// overwrites id.
CKO_Certificate::CKO_Certificate(const CKO_Certificate& source, const unsigned char* newId, CK_ULONG newIdLen)
    : CKO_Certificate(source) {
  id = copyBytes(newId, newIdLen);
}

// Overwrites all four derived fields, including any id set before; the id-taking constructor
// relies on assigning after this runs.
void CKO_Certificate::deriveFromValue() {
  Information info = GetCertificateInformation(value.data(), value.size());
  subject = std::move(info.subject);
  issuer = std::move(info.issuer);
  serialNumber = std::move(info.serialNumber);
  id = std::move(info.keyIdentifier);
}

// A single parse of the DER yields all four values.
CKO_Certificate::Information CKO_Certificate::GetCertificateInformation(const unsigned char* der, CK_ULONG derLen) {
  const X509_Certificate cert(der, derLen);
  return Information{cert.getSubject(), cert.getIssuer(), cert.getSerialnumber(), cert.getKeyIdentifier()};
}

// Each helper parses the DER anew, so a caller that needs several values pays for one parse per
// call.
std::vector<unsigned char> CKO_Certificate::GetCertificateModulus(const unsigned char* der, CK_ULONG derLen) {
  return X509_Certificate(der, derLen).getModulus();
}
std::vector<unsigned char> CKO_Certificate::GetCertificateExponent(const unsigned char* der, CK_ULONG derLen) {
  return X509_Certificate(der, derLen).getExponent();
}
std::vector<unsigned char> CKO_Certificate::GetCertificateECPublic(const unsigned char* der, CK_ULONG derLen) {
  return X509_Certificate(der, derLen).getECPublic();
}

// CKA_CERTIFICATE_TYPE and CKA_TRUSTED answer the constructor arguments; the other cases answer
// the stored DER or the fields derived from it.
bool CKO_Certificate::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_Object::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_VALUE: return answer(value, ppValue, pLen);
    case CKA_CERTIFICATE_TYPE: return answer(certificateType, ppValue, pLen);
    case CKA_ISSUER: return answer(issuer, ppValue, pLen);
    case CKA_SERIAL_NUMBER: return answer(serialNumber, ppValue, pLen);
    case CKA_TRUSTED: return answer(trusted, ppValue, pLen);
    case CKA_SUBJECT: return answer(subject, ppValue, pLen);
    case CKA_ID: return answer(id, ppValue, pLen);
    default: return false;
  }
}

// ---- CKO_Key

CKO_Key::CKO_Key(CK_KEY_TYPE type, const unsigned char* keyId, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                 CK_ULONG mechanismCount, const char* subj, CK_ULONG subjectLen, const unsigned char* aid,
                 CK_ULONG aidLen, unsigned short fileId, unsigned char reference, CK_ULONG length,
                 CK_BBOOL canModify)
    : keyType(type), keyLength(length), id(copyBytes(keyId, idLen)), subject(copyBytes(subj, subjectLen)) {
  // The list is capped at kMaxMechanisms entries. A null pointer leaves it empty, so hasMech is
  // then false for every mechanism.
  if (mechanisms != nullptr)
    allowedMechanisms.assign(mechanisms, mechanisms + std::min<CK_ULONG>(mechanismCount, kMaxMechanisms));
  fileID = fileId;
  keyRef = reference;
  modifiable = canModify;
  setApplicationID(aid, aidLen);
}

// Linear search over the allowed list; a duplicate entry changes nothing.
bool CKO_Key::hasMech(CK_MECHANISM_TYPE mechanism) const {
  return std::find(allowedMechanisms.begin(), allowedMechanisms.end(), mechanism) != allowedMechanisms.end();
}

bool CKO_Key::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_Object::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_KEY_TYPE: return answer(keyType, ppValue, pLen);
    case CKA_SUBJECT: return answer(subject, ppValue, pLen);
    case CKA_ID: return answer(id, ppValue, pLen);
    case CKA_ALLOWED_MECHANISMS:
      // The length is in bytes, not entries: three mechanisms report 3 *
      // sizeof(CK_MECHANISM_TYPE).
      if (pLen != nullptr) {
        *ppValue = allowedMechanisms.data();
        *pLen = allowedMechanisms.size() * sizeof(CK_MECHANISM_TYPE);
      }
      return true;
    default: return false;
  }
}

// ---- public keys

CKO_PublicKey::CKO_PublicKey(CK_ULONG length, const char* lbl, CK_ULONG lblLen, const unsigned char* aid,
                             CK_ULONG aidLen, unsigned short fileId, unsigned char cardKeyId, CK_KEY_TYPE type,
                             const unsigned char* keyId, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                             CK_ULONG mechanismCount, const char* subj, CK_ULONG subjectLen, PublicKeyUsage usage,
                             CK_BBOOL canModify)
    : CKO_Key(type, keyId, idLen, mechanisms, mechanismCount, subj, subjectLen, aid, aidLen, fileId, 0xFF, length,
              canModify),
      encrypt(flag(usage.encrypt)),
      verify(flag(usage.verify)),
      verifyRecover(flag(usage.verifyRecover)),
      wrap(flag(usage.wrap)),
      trusted(flag(usage.trusted)),
      keyID(cardKeyId) {
  // The key reference passed to CKO_Key is always 0xFF, while the card key id is kept separately
  // in keyID. Public keys are never private, and the handle comes from the AID and file id.
  objectClass = CKO_PUBLIC_KEY;
  isPrivate = CK_FALSE;
  setLabel(lbl, lblLen);
  handle = generateHandle(aid, aidLen, fileId);
}

// CKA_DERIVE is always false and CKA_LOCAL always true here, and secret keys inherit both answers.
bool CKO_PublicKey::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_Key::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_ENCRYPT: return answer(encrypt, ppValue, pLen);
    case CKA_WRAP: return answer(wrap, ppValue, pLen);
    case CKA_VERIFY: return answer(verify, ppValue, pLen);
    case CKA_VERIFY_RECOVER: return answer(verifyRecover, ppValue, pLen);
    case CKA_DERIVE: return answer(kFalse, ppValue, pLen);
    case CKA_TRUSTED: return answer(trusted, ppValue, pLen);
    case CKA_LOCAL: return answer(kTrue, ppValue, pLen);
    default: return false;
  }
}

// modulusBits is computed from the stored modulus, which works only if modulus is declared before
// modulusBits, since members are initialized in declaration order. A leading 00 sign byte is
// skipped, so a 257-byte modulus starting 00 C5 still gives 2048.
CKO_RSAPublicKey::CKO_RSAPublicKey(CK_ULONG length, const char* lbl, CK_ULONG lblLen, const unsigned char* aid,
                                   CK_ULONG aidLen, unsigned short fileId, unsigned char cardKeyId, CK_KEY_TYPE type,
                                   const unsigned char* keyId, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                                   CK_ULONG mechanismCount, const char* subj, CK_ULONG subjectLen,
                                   PublicKeyUsage usage, const unsigned char* n, CK_ULONG nLen,
                                   const unsigned char* e, CK_ULONG eLen, CK_BBOOL canModify)
    : CKO_PublicKey(length, lbl, lblLen, aid, aidLen, fileId, cardKeyId, type, keyId, idLen, mechanisms,
                    mechanismCount, subj, subjectLen, usage, canModify),
      modulus(copyBytes(n, nLen)),
      modulusBits(significantBits(modulus)),
      publicExponent(copyBytes(e, eLen)) {}

bool CKO_RSAPublicKey::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_PublicKey::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_MODULUS: return answer(modulus, ppValue, pLen);
    case CKA_MODULUS_BITS: return answer(modulusBits, ppValue, pLen);
    case CKA_PUBLIC_EXPONENT: return answer(publicExponent, ppValue, pLen);
    default: return false;
  }
}

// ecPointDer is built from the stored ecPoint, so ecPoint must be declared before it for the
// initializer to see the copied point.
CKO_ECPublicKey::CKO_ECPublicKey(CK_ULONG length, const char* lbl, CK_ULONG lblLen, const unsigned char* aid,
                                 CK_ULONG aidLen, unsigned short fileId, unsigned char cardKeyId, CK_KEY_TYPE type,
                                 const unsigned char* keyId, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                                 CK_ULONG mechanismCount, const char* subj, CK_ULONG subjectLen,
                                 PublicKeyUsage usage, const unsigned char* params, CK_ULONG paramsLen,
                                 const unsigned char* point, CK_ULONG pointLen, CK_BBOOL canModify,
                                 unsigned char curve)
    : CKO_PublicKey(length, lbl, lblLen, aid, aidLen, fileId, cardKeyId, type, keyId, idLen, mechanisms,
                    mechanismCount, subj, subjectLen, usage, canModify),
      ecParams(copyBytes(params, paramsLen)),
      ecPoint(copyBytes(point, pointLen)),
      curveID(curve),
      ecPointDer(ecPointAttribute(ecPoint)) {}

bool CKO_ECPublicKey::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_PublicKey::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_EC_PARAMS: return answer(ecParams, ppValue, pLen);
    // CKA_EC_POINT answers the DER OCTET STRING form, not the raw point bytes.
    case CKA_EC_POINT: return answer(ecPointDer, ppValue, pLen);
    default: return false;
  }
}

// A secret key reuses the public-key base, with its usage flags, handle and isPrivate of CK_FALSE;
// only the object class changes.
CKO_SecretKey::CKO_SecretKey(CK_ULONG length, const char* lbl, CK_ULONG lblLen, const unsigned char* aid,
                             CK_ULONG aidLen, unsigned short fileId, unsigned char cardKeyId, CK_KEY_TYPE type,
                             const unsigned char* keyId, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                             CK_ULONG mechanismCount, const char* subj, CK_ULONG subjectLen, PublicKeyUsage usage,
                             const unsigned char* bytes, CK_ULONG valueLen, CK_BBOOL canModify)
    : CKO_PublicKey(length, lbl, lblLen, aid, aidLen, fileId, cardKeyId, type, keyId, idLen, mechanisms,
                    mechanismCount, subj, subjectLen, usage, canModify),
      value(copyBytes(bytes, valueLen)) {
  objectClass = CKO_SECRET_KEY;
}

// The key value is wiped before the vector is released.
CKO_SecretKey::~CKO_SecretKey() { secureWipe(value); }

// These four types are handled before the base chain, so their answers take precedence over any
// answer a base would give. CKA_VALUE_LEN reports the length given to the constructor.
bool CKO_SecretKey::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  switch (type) {
    case CKA_VALUE: return answer(value, ppValue, pLen);
    case CKA_VALUE_LEN: return answer(keyLength, ppValue, pLen);
    case CKA_SENSITIVE: return answer(sensitive, ppValue, pLen);
    case CKA_EXTRACTABLE: return answer(extractable, ppValue, pLen);
    default: return CKO_PublicKey::getValuePointer(type, ppValue, pLen);
  }
}

// Only CKA_VALUE is ever withheld: when sensitive is CK_TRUE, or when extractable is anything
// other than CK_TRUE.
bool CKO_SecretKey::isWithheld(CK_ATTRIBUTE_TYPE type) const {
  return type == CKA_VALUE && (sensitive == CK_TRUE || extractable != CK_TRUE);
}

// ---- private keys

CKO_PrivateKey::CKO_PrivateKey(CK_ULONG length, const char* lbl, CK_ULONG lblLen, const unsigned char* aid,
                               CK_ULONG aidLen, unsigned char reference, CK_KEY_TYPE type, const unsigned char* keyId,
                               CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms, CK_ULONG mechanismCount,
                               const char* subj, CK_ULONG subjectLen, unsigned short fileId, PrivateKeyUsage usage,
                               CK_BBOOL canModify)
    : CKO_Key(type, keyId, idLen, mechanisms, mechanismCount, subj, subjectLen, aid, aidLen, fileId, reference,
              length, canModify),
      sensitive(flag(usage.sensitive)),
      alwaysSensitive(flag(usage.alwaysSensitive)),
      decrypt(flag(usage.decrypt)),
      derive(CK_FALSE),
      sign(flag(usage.sign)),
      signRecover(flag(usage.signRecover)),
      unwrap(flag(usage.unwrap)),
      extractable(flag(usage.extractable)),
      neverExtractable(flag(usage.neverExtractable)),
      wrapWithTrusted(flag(usage.wrapWithTrusted)),
      alwaysAuthenticate(flag(usage.alwaysAuthenticate)) {
  // Private keys are always private. Unlike the other classes, the handle is built from the AID
  // and the key reference, not the file id.
  objectClass = CKO_PRIVATE_KEY;
  isPrivate = CK_TRUE;
  setLabel(lbl, lblLen);
  handle = generateHandle(aid, aidLen, reference);
}

// CKA_ENCRYPT and CKA_VERIFY are always false for private keys; derive starts as CK_FALSE unless a
// subclass sets it.
bool CKO_PrivateKey::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_Key::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_SENSITIVE: return answer(sensitive, ppValue, pLen);
    case CKA_ENCRYPT: return answer(kFalse, ppValue, pLen);
    case CKA_DECRYPT: return answer(decrypt, ppValue, pLen);
    case CKA_UNWRAP: return answer(unwrap, ppValue, pLen);
    case CKA_SIGN: return answer(sign, ppValue, pLen);
    case CKA_SIGN_RECOVER: return answer(signRecover, ppValue, pLen);
    case CKA_VERIFY: return answer(kFalse, ppValue, pLen);
    case CKA_DERIVE: return answer(derive, ppValue, pLen);
    case CKA_EXTRACTABLE: return answer(extractable, ppValue, pLen);
    case CKA_NEVER_EXTRACTABLE: return answer(neverExtractable, ppValue, pLen);
    case CKA_ALWAYS_SENSITIVE: return answer(alwaysSensitive, ppValue, pLen);
    case CKA_ALWAYS_AUTHENTICATE: return answer(alwaysAuthenticate, ppValue, pLen);
    case CKA_WRAP_WITH_TRUSTED: return answer(wrapWithTrusted, ppValue, pLen);
    default: return false;
  }
}

// Only the public parts, modulus and exponent, are kept; this class answers no CKA_MODULUS_BITS.
CKO_RSAPrivateKey::CKO_RSAPrivateKey(CK_ULONG length, const char* lbl, CK_ULONG lblLen, const unsigned char* aid,
                                     CK_ULONG aidLen, unsigned char reference, CK_KEY_TYPE type,
                                     const unsigned char* keyId, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                                     CK_ULONG mechanismCount, const char* subj, CK_ULONG subjectLen,
                                     unsigned short fileId, PrivateKeyUsage usage, const unsigned char* n,
                                     CK_ULONG nLen, const unsigned char* e, CK_ULONG eLen, CK_BBOOL canModify)
    : CKO_PrivateKey(length, lbl, lblLen, aid, aidLen, reference, type, keyId, idLen, mechanisms, mechanismCount,
                     subj, subjectLen, fileId, usage, canModify),
      modulus(copyBytes(n, nLen)),
      publicExponent(copyBytes(e, eLen)) {}

bool CKO_RSAPrivateKey::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_PrivateKey::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_MODULUS: return answer(modulus, ppValue, pLen);
    case CKA_PUBLIC_EXPONENT: return answer(publicExponent, ppValue, pLen);
    default: return false;
  }
}

// As with the public EC key, ecPointDer depends on ecPoint being initialized first.
CKO_ECPrivateKey::CKO_ECPrivateKey(CK_ULONG length, const char* lbl, CK_ULONG lblLen, const unsigned char* aid,
                                   CK_ULONG aidLen, unsigned char reference, CK_KEY_TYPE type,
                                   const unsigned char* keyId, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                                   CK_ULONG mechanismCount, const char* subj, CK_ULONG subjectLen,
                                   unsigned short fileId, PrivateKeyUsage usage, const unsigned char* params,
                                   CK_ULONG paramsLen, const unsigned char* point, CK_ULONG pointLen,
                                   CK_BBOOL canModify)
    : CKO_PrivateKey(length, lbl, lblLen, aid, aidLen, reference, type, keyId, idLen, mechanisms, mechanismCount,
                     subj, subjectLen, fileId, usage, canModify),
      ecParams(copyBytes(params, paramsLen)),
      ecPoint(copyBytes(point, pointLen)),
      ecPointDer(ecPointAttribute(ecPoint)) {
  // The decrypt usage means key derivation for an EC key. It must be copied into derive before
  // decrypt is cleared, otherwise it would be lost.
  derive = decrypt;
  decrypt = CK_FALSE;
}

// Like the public EC key, CKA_EC_POINT answers the DER-wrapped point.
bool CKO_ECPrivateKey::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  if (CKO_PrivateKey::getValuePointer(type, ppValue, pLen)) return true;
  switch (type) {
    case CKA_EC_PARAMS: return answer(ecParams, ppValue, pLen);
    case CKA_EC_POINT: return answer(ecPointDer, ppValue, pLen);
    default: return false;
  }
}
