// The common part of every token object: where it lives on the card, its handle,
// its label, and the attribute rules behind C_GetAttributeValue, C_SetAttributeValue
// and template matching.
#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

// Where an object lives on the card.
class VELA_FileInfo {
 public:
  std::vector<unsigned char> getApplicationID() const { return applicationID; }
  CK_ULONG getLenApplicationID() const { return applicationID.size(); }
  void setApplicationID(const unsigned char* aid, CK_ULONG aidLen);

  unsigned short fileID = 0;
  std::vector<unsigned char> applicationID;
  unsigned char keyRef = 0xFF;
};

// Handle prefixes by application. The external-key application has a prefix of its
// own: sharing the Morvel one made key references and certificate files of the two
// give equal handles.
namespace handleprefix {
constexpr unsigned short kNone = 0xDF00;
constexpr unsigned short kDova = 0xDF01;
constexpr unsigned short kMorvel = 0xDF02;
constexpr unsigned short kMorvelKR = 0x4101;
constexpr unsigned short kVLKey = 0xDF01;
constexpr unsigned short kEXTKey = 0xDF03;
constexpr unsigned short kData = 0xDF44;
constexpr unsigned short kPKIADF = 0x7F92;
}  // namespace handleprefix

// Objects of the data-object application are recognised by these bits of the handle.
constexpr CK_OBJECT_HANDLE kDataObjectHandleBits = 0xDF444400;

// Session objects get handles above 32 bits, where no token handle lies; the
// counter only grows, so a handle is never given twice while the slot exists.
class SessionHandleCounter {
 public:
  CK_OBJECT_HANDLE next() { return kBase + ++count_; }
  static constexpr CK_OBJECT_HANDLE kBase = 0x100000000ULL;

 private:
  CK_OBJECT_HANDLE count_ = 0;
};

class CKO_Object : public VELA_FileInfo {
 public:
  static constexpr CK_ULONG kMaxLabel = 255;

  virtual ~CKO_Object() = default;

  // Locates the stored value of an attribute type. With pLen null only tells whether
  // the type is known. Otherwise fills the value's address and length (0 for an
  // empty value) and answers true for every known type.
  virtual bool getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const;
  // Only CKA_LABEL can be written.
  virtual bool isReadOnly(CK_ATTRIBUTE_TYPE type) const { return type != CKA_LABEL; }
  // A value the object has but never shows (CKR_ATTRIBUTE_SENSITIVE), nor lets a template match.
  virtual bool isWithheld(CK_ATTRIBUTE_TYPE) const { return false; }

  static unsigned short handlePrefix(const unsigned char* aid, CK_ULONG aidLen);
  // Prefix << 16 | id, computed in 32 bits and sign-extended.
  static CK_OBJECT_HANDLE generateHandle(const unsigned char* aid, CK_ULONG aidLen, unsigned short id);

  // Turns this object into a session object with a handle from the slot's counter.
  void makeSessionObject(CK_OBJECT_HANDLE sessionHandle) {
    token = CK_FALSE;
    handle = sessionHandle;
  }

  std::vector<unsigned char> getLabel() const { return std::vector<unsigned char>(label, label + labelLen); }
  // Keeps at most 255 bytes; null or length 0 clears the label.
  void setLabel(const char* newLabel, CK_ULONG len);

  // PKCS#11 copy-out of one value: length query, copy, or CKR_BUFFER_TOO_SMALL with
  // the length set to CK_UNAVAILABLE_INFORMATION.
  static CK_RV getValue(const void* src, CK_ULONG srcLen, void* dst, CK_ULONG* pLen);
  // CKR_OK when both values have the same bytes (two empty values are equal).
  static CK_RV compareValue(const void* a, CK_ULONG aLen, const void* b, CK_ULONG bLen);

  bool hasSingleAttribute(CK_ATTRIBUTE_TYPE type) const { return getValuePointer(type, nullptr, nullptr); }
  bool hasSingleAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) const;
  // CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE or CKR_BUFFER_TOO_SMALL for one entry.
  CK_RV getSingleAttribute(CK_ATTRIBUTE_TYPE type, void* dst, CK_ULONG* pLen) const;

  // C_GetAttributeValue for this object: every entry is filled even when another
  // fails; the result is the first failure or CKR_OK.
  CK_RV getAttribute(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
  // The first entry of that type in a caller's template.
  static CK_RV getAttributeValue(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                 void** ppValue, CK_ULONG* pLen);

  CK_RV getAllMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
  // As getAllMatching, but a private object never matches.
  CK_RV getPublicMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;

  // C_SetAttributeValue for this object: all entries are checked before any is
  // stored, so a refused template changes nothing.
  CK_RV setAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  // Stores one writable value; false for a type that cannot be written.
  bool setSingleAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);

  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_BBOOL token = CK_TRUE;
  CK_BBOOL isPrivate = CK_FALSE;
  CK_BBOOL modifiable = CK_FALSE;
  char label[256] = {};
  CK_ULONG labelLen = 0;

 protected:
  CKO_Object() = default;
  CKO_Object(const CKO_Object&) = default;
  CKO_Object& operator=(const CKO_Object&) = default;

  // Helpers for the attribute maps of the derived classes.
  template <typename T>
  static bool answer(const T& field, const void** ppValue, CK_ULONG* pLen) {
    if (pLen != nullptr) {
      *ppValue = &field;
      *pLen = sizeof(T);
    }
    return true;
  }
  static bool answer(const std::vector<unsigned char>& field, const void** ppValue, CK_ULONG* pLen) {
    if (pLen != nullptr) {
      *ppValue = field.data();
      *pLen = field.size();
    }
    return true;
  }
  static constexpr CK_BBOOL kTrue = CK_TRUE;
  static constexpr CK_BBOOL kFalse = CK_FALSE;
};

// Copies at most max bytes; null or length 0 gives an empty field.
std::vector<unsigned char> copyBytes(const void* bytes, CK_ULONG len, CK_ULONG max = ~0UL);
