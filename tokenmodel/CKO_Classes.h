// The concrete token object classes. Each answers its parent's attribute types first
// and adds its own; only CKA_LABEL is writable.
#pragma once

#include <memory>
#include <vector>

#include "tokenmodel/CKO_Object.h"

class CKO_Data : public CKO_Object {
 public:
  static constexpr CK_ULONG kMaxField = 255;
  static constexpr CK_ULONG kMaxValueShort = 4096;
  static constexpr CK_ULONG kMaxValue = 10240;

  // Public data object with at most 4096 value bytes.
  CKO_Data(const char* label, CK_ULONG labelLen, const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
           const char* application, CK_ULONG applicationLen, const unsigned char* objectId, CK_ULONG objectIdLen,
           const unsigned char* value, CK_ULONG valueLen);
  // With the private flag and at most 10240 value bytes.
  CKO_Data(const char* label, CK_ULONG labelLen, const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
           const char* application, CK_ULONG applicationLen, const unsigned char* objectId, CK_ULONG objectIdLen,
           const unsigned char* value, CK_ULONG valueLen, CK_BBOOL isPrivate);

  // The value vector is public, so any copy taken from it before destruction is beyond the reach
  // of this wipe.
  ~CKO_Data() override;  // a private object's value is wiped

  // CKO_Object calls this with non-null out pointers and then copies or compares from the returned
  // pointer. A false return becomes CKR_ATTRIBUTE_TYPE_INVALID on reads and a failed match in
  // templates.
  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;

  std::vector<unsigned char> application;
  std::vector<unsigned char> objectID;
  std::vector<unsigned char> value;

 private:
  // Takes the value limit and private flag as parameters, the two points in which the public
  // constructors differ.
  void init(const char* label, CK_ULONG labelLen, const unsigned char* aid, CK_ULONG aidLen, unsigned short fileId,
            const char* app, CK_ULONG appLen, const unsigned char* objectId, CK_ULONG objectIdLen,
            const unsigned char* bytes, CK_ULONG valueLen, CK_ULONG maxValue, CK_BBOOL priv);
};

class CKO_Vendor : public CKO_Object {
 public:
  static constexpr CK_ULONG kMaxId = 512;

  // label and subject are NUL-terminated strings; the handle has no application.
  CKO_Vendor(const unsigned char* id, CK_ULONG idLen, const char* label, const char* subject, CK_ULONG value,
             unsigned short fileId, CK_BBOOL isPrivate);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;

  std::vector<unsigned char> id;
  // For example, the subject "ab" is stored as 2 bytes.
  std::vector<unsigned char> subject;  // without terminator
  CK_ULONG value;
};

class CKO_Certificate : public CKO_Object {
 public:
  CKO_Certificate(const char* label, CK_ULONG labelLen, const unsigned char* aid, CK_ULONG aidLen,
                  unsigned short fileId, CK_CERTIFICATE_TYPE certificateType, CK_ULONG certificateCategory,
                  const unsigned char* value, CK_ULONG valueLen, CK_BBOOL trusted, CK_BBOOL modifiable);
  // A copy with the source's handle; fields are derived from the copied value again.
  explicit CKO_Certificate(const CKO_Certificate& source);
  // The same with a new CKA_ID.
  CKO_Certificate(const CKO_Certificate& source, const unsigned char* newId, CK_ULONG newIdLen);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;

  struct Information {
    std::vector<unsigned char> subject, issuer, serialNumber, keyIdentifier;
  };
  // Static so it can be applied to any DER buffer, not only a stored certificate.
  static Information GetCertificateInformation(const unsigned char* der, CK_ULONG derLen);
  static std::vector<unsigned char> GetCertificateModulus(const unsigned char* der, CK_ULONG derLen);
  static std::vector<unsigned char> GetCertificateExponent(const unsigned char* der, CK_ULONG derLen);
  static std::vector<unsigned char> GetCertificateECPublic(const unsigned char* der, CK_ULONG derLen);
  // A certificate with an empty value passes a zero length, and possibly a null data pointer, to
  // the static parser.
  std::vector<unsigned char> GetCertificateModulus() const { return GetCertificateModulus(value.data(), value.size()); }
  std::vector<unsigned char> GetCertificateExponent() const {
    return GetCertificateExponent(value.data(), value.size());
  }
  std::vector<unsigned char> GetCertificateECPublic() const {
    return GetCertificateECPublic(value.data(), value.size());
  }
  // A bundle treats a certificate with an empty value as a placeholder: it is hidden from handle
  // lists, hasObject and matching, but its handle still counts as taken.
  bool isEmpty() const { return value.empty(); }

  CK_CERTIFICATE_TYPE certificateType;
  CK_ULONG certificateCategory;
  CK_BBOOL trusted;
  // The copy constructors derive fields from value again. Assigning value directly runs no code,
  // so derived fields keep their old contents, and deriveFromValue is private.
  std::vector<unsigned char> issuer, subject, serialNumber, id, value;

 private:
  void deriveFromValue();
};

// The part shared by all keys; not made by itself.
class CKO_Key : public CKO_Object {
 public:
  static constexpr CK_ULONG kMaxMechanisms = 100;

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;

  // Both getters return copies; changing the result does not change the key.
  std::vector<unsigned char> getCKA_ID() const { return id; }
  std::vector<unsigned char> getCKA_Subject() const { return subject; }
  // Through copyBytes, a null pointer or zero length clears the id, and a longer input is cut to
  // copyBytes' default limit. The bundle's setCKA_ID calls this on both keys.
  void setCKAID(const unsigned char* bytes, CK_ULONG len) { id = copyBytes(bytes, len); }
  void setSubject(const unsigned char* bytes, CK_ULONG len) { subject = copyBytes(bytes, len); }
  std::vector<CK_MECHANISM_TYPE> getMecList() const { return allowedMechanisms; }
  bool hasMech(CK_MECHANISM_TYPE mechanism) const;

  CK_KEY_TYPE keyType;
  CK_ULONG keyLength;
  std::vector<CK_MECHANISM_TYPE> allowedMechanisms;
  std::vector<unsigned char> id, subject;

 protected:
  // Protected, so a CKO_Key exists only as part of a concrete key class.
  CKO_Key(CK_KEY_TYPE keyType, const unsigned char* id, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
          CK_ULONG mechanismCount, const char* subject, CK_ULONG subjectLen, const unsigned char* aid,
          CK_ULONG aidLen, unsigned short fileId, unsigned char keyRef, CK_ULONG keyLength, CK_BBOOL modifiable);
};

// Usage flags of a public key, in constructor order.
struct PublicKeyUsage {
  // Plain bools here; the constructor stores them in the CK_BBOOL fields of the key.
  bool encrypt, verify, verifyRecover, wrap, trusted;
};

class CKO_PublicKey : public CKO_Key {
 public:
  CKO_PublicKey(CK_ULONG keyLength, const char* label, CK_ULONG labelLen, const unsigned char* aid, CK_ULONG aidLen,
                unsigned short fileId, unsigned char keyID, CK_KEY_TYPE keyType, const unsigned char* id,
                CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms, CK_ULONG mechanismCount, const char* subject,
                CK_ULONG subjectLen, PublicKeyUsage usage, CK_BBOOL modifiable);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;

  // Filled from PublicKeyUsage in the same order as its fields.
  CK_BBOOL encrypt, verify, verifyRecover, wrap, trusted;
  unsigned char keyID;  // the card's reference of the public key
};

class CKO_RSAPublicKey : public CKO_PublicKey {
 public:
  CKO_RSAPublicKey(CK_ULONG keyLength, const char* label, CK_ULONG labelLen, const unsigned char* aid,
                   CK_ULONG aidLen, unsigned short fileId, unsigned char keyID, CK_KEY_TYPE keyType,
                   const unsigned char* id, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                   CK_ULONG mechanismCount, const char* subject, CK_ULONG subjectLen, PublicKeyUsage usage,
                   const unsigned char* modulus, CK_ULONG modulusLen, const unsigned char* exponent,
                   CK_ULONG exponentLen, CK_BBOOL modifiable);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;
  std::vector<unsigned char> getModulus() const { return modulus; }
  std::vector<unsigned char> getExponent() const { return publicExponent; }

  std::vector<unsigned char> modulus;
  // For example, a 256-byte modulus starting with 0x80 has 2048 significant bits; one starting
  // with 0x01 has 2041.
  CK_ULONG modulusBits;  // significant bits of the modulus
  std::vector<unsigned char> publicExponent;
};

class CKO_ECPublicKey : public CKO_PublicKey {
 public:
  CKO_ECPublicKey(CK_ULONG keyLength, const char* label, CK_ULONG labelLen, const unsigned char* aid,
                  CK_ULONG aidLen, unsigned short fileId, unsigned char keyID, CK_KEY_TYPE keyType,
                  const unsigned char* id, CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms,
                  CK_ULONG mechanismCount, const char* subject, CK_ULONG subjectLen, PublicKeyUsage usage,
                  const unsigned char* ecParams, CK_ULONG ecParamsLen, const unsigned char* point, CK_ULONG pointLen,
                  CK_BBOOL modifiable, unsigned char curveID);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;
  std::vector<unsigned char> getPoint() const { return ecPoint; }
  std::vector<unsigned char> getCurveName() const { return ecParams; }

  std::vector<unsigned char> ecParams;  // DER object identifier of the curve
  std::vector<unsigned char> ecPoint;   // 04 X Y as the card or certificate gives it
  unsigned char curveID;

 private:
  // A stored copy is needed because getValuePointer hands out a pointer that callers read after
  // the call returns. For a 65-byte point the wrapped form is 0x04, 0x41 and the point, 67 bytes.
  std::vector<unsigned char> ecPointDer;  // CKA_EC_POINT: ecPoint in a DER OCTET STRING
};

// Derives from CKO_PublicKey, so it carries the public-key usage flags and keyID as well as its
// value.
class CKO_SecretKey : public CKO_PublicKey {
 public:
  CKO_SecretKey(CK_ULONG keyLength, const char* label, CK_ULONG labelLen, const unsigned char* aid, CK_ULONG aidLen,
                unsigned short fileId, unsigned char keyID, CK_KEY_TYPE keyType, const unsigned char* id,
                CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms, CK_ULONG mechanismCount, const char* subject,
                CK_ULONG subjectLen, PublicKeyUsage usage, const unsigned char* value, CK_ULONG valueLen,
                CK_BBOOL modifiable);
  ~CKO_SecretKey() override;  // wipes the key value
  // With copying deleted, no second object of this class can hold a copy of the key value.
  CKO_SecretKey(const CKO_SecretKey&) = delete;
  CKO_SecretKey& operator=(const CKO_SecretKey&) = delete;

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;
  // A sensitive or non-extractable key keeps its value to itself.
  bool isWithheld(CK_ATTRIBUTE_TYPE type) const override;

  std::vector<unsigned char> value;
  // With these defaults, a new key is neither sensitive nor non-extractable until the flags are
  // changed. Once withheld, reads give CKR_ATTRIBUTE_SENSITIVE and templates on the value never
  // match.
  CK_BBOOL sensitive = CK_FALSE;
  CK_BBOOL extractable = CK_TRUE;
};

// Usage flags of a private key, in constructor order.
struct PrivateKeyUsage {
  // Ten flags; the class below has eleven, because derive has no field here.
  bool sensitive, alwaysSensitive, decrypt, sign, signRecover, unwrap, extractable, neverExtractable,
      wrapWithTrusted, alwaysAuthenticate;
};

class CKO_PrivateKey : public CKO_Key {
 public:
  // The parameter order differs from the public key constructor: keyRef comes before keyType, and
  // fileId comes after subjectLen. Check positions when passing arguments.
  CKO_PrivateKey(CK_ULONG keyLength, const char* label, CK_ULONG labelLen, const unsigned char* aid,
                 CK_ULONG aidLen, unsigned char keyRef, CK_KEY_TYPE keyType, const unsigned char* id, CK_ULONG idLen,
                 const CK_MECHANISM_TYPE* mechanisms, CK_ULONG mechanismCount, const char* subject,
                 CK_ULONG subjectLen, unsigned short fileId, PrivateKeyUsage usage, CK_BBOOL modifiable);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;

  // derive is not set from PrivateKeyUsage; the EC subclass sets it from the decrypt flag, per its
  // constructor comment.
  CK_BBOOL sensitive, alwaysSensitive, decrypt, derive, sign, signRecover, unwrap, extractable, neverExtractable,
      wrapWithTrusted, alwaysAuthenticate;
};

class CKO_RSAPrivateKey : public CKO_PrivateKey {
 public:
  CKO_RSAPrivateKey(CK_ULONG keyLength, const char* label, CK_ULONG labelLen, const unsigned char* aid,
                    CK_ULONG aidLen, unsigned char keyRef, CK_KEY_TYPE keyType, const unsigned char* id,
                    CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms, CK_ULONG mechanismCount,
                    const char* subject, CK_ULONG subjectLen, unsigned short fileId, PrivateKeyUsage usage,
                    const unsigned char* modulus, CK_ULONG modulusLen, const unsigned char* exponent,
                    CK_ULONG exponentLen, CK_BBOOL modifiable);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;
  std::vector<unsigned char> getModulus() const { return modulus; }
  std::vector<unsigned char> getExponent() const { return publicExponent; }

  // Only the public parts are held, and the getters return copies of them.
  std::vector<unsigned char> modulus, publicExponent;
};

class CKO_ECPrivateKey : public CKO_PrivateKey {
 public:
  // An EC private key may derive (ECDH) and never decrypts: the decrypt flag given
  // becomes the derive flag.
  CKO_ECPrivateKey(CK_ULONG keyLength, const char* label, CK_ULONG labelLen, const unsigned char* aid,
                   CK_ULONG aidLen, unsigned char keyRef, CK_KEY_TYPE keyType, const unsigned char* id,
                   CK_ULONG idLen, const CK_MECHANISM_TYPE* mechanisms, CK_ULONG mechanismCount,
                   const char* subject, CK_ULONG subjectLen, unsigned short fileId, PrivateKeyUsage usage,
                   const unsigned char* ecParams, CK_ULONG ecParamsLen, const unsigned char* point, CK_ULONG pointLen,
                   CK_BBOOL modifiable);

  bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const override;
  std::vector<unsigned char> getPoint() const { return ecPoint; }
  std::vector<unsigned char> getCurveName() const { return ecParams; }

  std::vector<unsigned char> ecParams, ecPoint;

 private:
  // Kept for the same reason as in CKO_ECPublicKey: a pointer to it must stay valid after
  // getValuePointer returns.
  std::vector<unsigned char> ecPointDer;  // CKA_EC_POINT: ecPoint in a DER OCTET STRING
};

// A public key's two values: an RSA key's modulus and exponent (both non-empty), an EC key's
// X and Y from an uncompressed point 04 X Y. False, with both empty, when the key has none.
bool publicKeyValues(const CKO_PublicKey* key, std::vector<unsigned char>& first, std::vector<unsigned char>& second);

// Number of significant bits of a big-endian unsigned number.
CK_ULONG significantBits(const std::vector<unsigned char>& number);
