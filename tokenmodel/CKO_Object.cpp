/*
 * Supplies the attribute machinery shared by all token objects. Subclasses expose attributes only
 * through getValuePointer, isWithheld and isReadOnly, and reading, template matching and writing
 * are built on those hooks. Reads follow the size-query convention: a null buffer gets the needed
 * length, and a short buffer gets CKR_BUFFER_TOO_SMALL. Writes check the whole template before
 * changing anything. Handles combine an application prefix with a file id.
 */
#include "tokenmodel/CKO_Object.h"

#include <cstdint>
#include <cstring>

#include "tokenmodel/applicationIDs.h"

// For example, len 300 with max 255 copies 255 bytes; a null pointer or zero length gives an empty
// vector.
std::vector<unsigned char> copyBytes(const void* bytes, CK_ULONG len, CK_ULONG max) {
  if (bytes == nullptr || len == 0) return {};
  const auto* p = static_cast<const unsigned char*>(bytes);
  return std::vector<unsigned char>(p, p + (len < max ? len : max));
}

void VELA_FileInfo::setApplicationID(const unsigned char* aid, CK_ULONG aidLen) {
  applicationID = copyBytes(aid, aidLen);
}

namespace {
struct PrefixEntry {
  const unsigned char* aid;
  unsigned long aidLen;
  unsigned short prefix;
};
// handlePrefix takes the first entry whose application matches, so the order of these rows decides
// any overlap.
constexpr PrefixEntry kPrefixes[] = {
    {iccAppDova, dLen_iccAppDova, handleprefix::kDova},
    {iccAppMorvel, dLen_iccAppMorvel, handleprefix::kMorvel},
    {iccAppMorvelKR, dLen_iccAppMorvelKR, handleprefix::kMorvelKR},
    {iccAppVLKey, dLen_iccAppVLKey, handleprefix::kVLKey},
    {iccAppEXTKey, dLen_iccAppEXTKey, handleprefix::kEXTKey},
    {iccAppData, dLen_iccAppData, handleprefix::kData},
    {iccAppPKIADF, dLen_iccAppPKIADF, handleprefix::kPKIADF},
};
}  // namespace

unsigned short CKO_Object::handlePrefix(const unsigned char* aid, CK_ULONG aidLen) {
  for (const PrefixEntry& e : kPrefixes) {
    if (isApplication(aid, aidLen, e.aid, e.aidLen)) return e.prefix;
  }
  // An unrecognised application gets kNone, and its handles then differ only by file id.
  return handleprefix::kNone;
}

CK_OBJECT_HANDLE CKO_Object::generateHandle(const unsigned char* aid, CK_ULONG aidLen, unsigned short id) {
  // The prefix fills the upper 16 bits and the file id the lower 16 bits. The cast through int32
  // sign-extends on a 64-bit CK_OBJECT_HANDLE. For example, prefix 0x0001 with id 0x5349 gives
  // 0x00015349, while prefix 0x8001 gives 0xFFFFFFFF80015349.
  const std::uint32_t low = (static_cast<std::uint32_t>(handlePrefix(aid, aidLen)) << 16) | id;
  return static_cast<CK_OBJECT_HANDLE>(static_cast<std::int64_t>(static_cast<std::int32_t>(low)));
}

void CKO_Object::setLabel(const char* newLabel, CK_ULONG len) {
  // Only labelLen is reset; the old bytes stay in the buffer but fall outside the reported length.
  if (newLabel == nullptr || len == 0) {
    labelLen = 0;
    return;
  }
  // Longer labels are cut to kMaxLabel bytes without error.
  labelLen = len < kMaxLabel ? len : kMaxLabel;
  std::memcpy(label, newLabel, labelLen);
}

bool CKO_Object::getValuePointer(CK_ATTRIBUTE_TYPE type, const void** ppValue, CK_ULONG* pLen) const {
  switch (type) {
    case CKA_CLASS: return answer(objectClass, ppValue, pLen);
    case CKA_TOKEN: return answer(token, ppValue, pLen);
    case CKA_PRIVATE: return answer(isPrivate, ppValue, pLen);
    case CKA_MODIFIABLE: return answer(modifiable, ppValue, pLen);
    case CKA_LABEL:
      // The pointer refers into the object itself, so it is valid only while the label is
      // unchanged. The answer is still true when no pointer is requested.
      if (pLen != nullptr) {
        *ppValue = label;
        *pLen = labelLen;
      }
      return true;
    default: return false;
  }
}

CK_RV CKO_Object::getValue(const void* src, CK_ULONG srcLen, void* dst, CK_ULONG* pLen) {
  if (pLen == nullptr) return CKR_ARGUMENTS_BAD;
  // A null buffer is a size query: only the needed length is reported.
  if (dst == nullptr) {
    *pLen = srcLen;
    return CKR_OK;
  }
  if (srcLen > *pLen) {
    *pLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (srcLen > 0) std::memcpy(dst, src, srcLen);
  *pLen = srcLen;
  return CKR_OK;
}

CK_RV CKO_Object::compareValue(const void* a, CK_ULONG aLen, const void* b, CK_ULONG bLen) {
  if (aLen != bLen) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Two zero-length values are equal even when either pointer is null.
  if (aLen == 0) return CKR_OK;
  if (a == nullptr || b == nullptr || std::memcmp(a, b, aLen) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  return CKR_OK;
}

bool CKO_Object::hasSingleAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) const {
  const void* stored = nullptr;
  CK_ULONG storedLen = 0;
  // A withheld attribute never matches, so a template cannot be used to probe a sensitive value.
  if (isWithheld(type) || !getValuePointer(type, &stored, &storedLen)) return false;
  return compareValue(value, len, stored, storedLen) == CKR_OK;
}

CK_RV CKO_Object::getSingleAttribute(CK_ATTRIBUTE_TYPE type, void* dst, CK_ULONG* pLen) const {
  const void* stored = nullptr;
  CK_ULONG storedLen = 0;
  // Existence is checked before sensitivity: an unknown type gives CKR_ATTRIBUTE_TYPE_INVALID, and
  // a known but withheld one gives CKR_ATTRIBUTE_SENSITIVE.
  if (!getValuePointer(type, &stored, &storedLen)) {
    *pLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (isWithheld(type)) {
    *pLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  return getValue(stored, storedLen, dst, pLen);
}

CK_RV CKO_Object::getAttribute(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
  if (pTemplate == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  CK_RV result = CKR_OK;
  // Every entry is processed even after a failure, so each entry gets its own length. The first
  // non-OK code is the one returned.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_RV rv = getSingleAttribute(pTemplate[i].type, pTemplate[i].pValue, &pTemplate[i].ulValueLen);
    if (result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV CKO_Object::getAttributeValue(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                                    void** ppValue, CK_ULONG* pLen) {
  if (pTemplate == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  for (CK_ULONG i = 0; i < count; ++i) {
    // The first entry of that type wins. The result points into the caller's template, not into a
    // copy.
    if (pTemplate[i].type == type) {
      *ppValue = pTemplate[i].pValue;
      *pLen = pTemplate[i].ulValueLen;
      return CKR_OK;
    }
  }
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV CKO_Object::getAllMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
  // An empty template matches every object.
  if (pTemplate == nullptr && count > 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!hasSingleAttribute(pTemplate[i].type, pTemplate[i].pValue, pTemplate[i].ulValueLen))
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

CK_RV CKO_Object::getPublicMatching(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
  // A private object never matches, whatever the template holds.
  if (isPrivate == CK_TRUE) return CKR_ATTRIBUTE_VALUE_INVALID;
  return getAllMatching(pTemplate, count);
}

CK_RV CKO_Object::setAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (pTemplate == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  // First pass: the whole template is validated so that a failure changes nothing. A value equal
  // to the stored one passes even for a read-only attribute or an object that is not modifiable.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    if (!hasSingleAttribute(a.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (a.pValue == nullptr && a.ulValueLen > 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (hasSingleAttribute(a.type, a.pValue, a.ulValueLen)) continue;  // unchanged value
    if (isReadOnly(a.type) || modifiable != CK_TRUE) return CKR_ATTRIBUTE_READ_ONLY;
  }
  // Second pass: read-only types are skipped, so an unchanged read-only entry is accepted without
  // effect.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    if (!isReadOnly(a.type)) setSingleAttribute(a.type, a.pValue, a.ulValueLen);
  }
  return CKR_OK;
}

bool CKO_Object::setSingleAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
  // Only CKA_LABEL is written here. The false returned for other types is ignored by setAttribute.
  if (type != CKA_LABEL) return false;
  setLabel(static_cast<const char*>(value), len);
  return true;
}
