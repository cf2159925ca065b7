#include "tokenmodel/pkiadf_desc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/asn1.h"

namespace {

// A walk over the elements that follow one another in a span of bytes; an element whose
// length runs past the span ends the walk.
class ElementWalk {
 public:
  ElementWalk(const unsigned char* base, std::size_t begin, std::size_t end) : base_(base), pos_(begin), end_(end) {}
  // The next element, or false at the end.
  bool next(BerElement& element) {
    if (base_ == nullptr || pos_ >= end_ || !berElementAt(base_, pos_, end_, element)) return false;
    pos_ = element.end();
    return true;
  }

 private:
  const unsigned char* base_;
  std::size_t pos_;
  std::size_t end_;
};

// The tag of an element as one number: one byte, or two for a multi-byte tag (7F 49).
unsigned tagOf(const unsigned char* base, const BerElement& e) {
  unsigned tag = base[e.start];
  if (e.header.tagLen >= 2) tag = tag << 8 | base[e.start + 1];
  return tag;
}

// The first sub-element with the tag inside a constructed element.
bool subElement(const unsigned char* base, const BerElement& parent, unsigned tag, BerElement& out) {
  ElementWalk walk(base, parent.valueStart(), parent.end());
  BerElement e;
  while (walk.next(e)) {
    if (tagOf(base, e) == tag) {
      out = e;
      return true;
    }
  }
  return false;
}

// The first value byte of a sub-element; false when it is absent or empty.
bool firstValueByte(const unsigned char* base, const BerElement& parent, unsigned tag, unsigned char& out) {
  BerElement e;
  if (!subElement(base, parent, tag, e) || e.header.valueLen == 0) return false;
  out = base[e.valueStart()];
  return true;
}

// Labels longer than the field are cut to it.
void copyLabel(const unsigned char* base, const BerElement& e, char (&label)[21]) {
  std::size_t n = std::min<std::size_t>(e.header.valueLen, sizeof label - 1);
  std::memcpy(label, base + e.valueStart(), n);
  label[n] = '\0';
}

// Other values longer than their field are ignored: a cut identifier would name something else.
template <std::size_t N>
bool copyValue(const unsigned char* base, const BerElement& e, unsigned char (&field)[N], unsigned int& len) {
  if (e.header.valueLen > N) return false;
  std::memcpy(field, base + e.valueStart(), e.header.valueLen);
  len = static_cast<unsigned int>(e.header.valueLen);
  return true;
}

bool isTemplate(unsigned tag) { return tag == 0xB6 || tag == 0xB8; }

// The key or certificate file of an A3 element (its 81).
bool fileOf(const unsigned char* base, const BerElement& a3, unsigned short& fileID, unsigned char& lowByte) {
  BerElement e;
  if (!subElement(base, a3, 0x81, e) || e.header.valueLen < 2) return false;
  fileID = static_cast<unsigned short>(base[e.valueStart()] << 8 | base[e.valueStart() + 1]);
  lowByte = base[e.valueStart() + 1];
  return true;
}

}  // namespace

pkiadf_desckey::pkiadf_desckey(const unsigned char* record, int length) {
  const unsigned char* base = record;
  ElementWalk walk(base, 0, length > 0 ? static_cast<std::size_t>(length) : 0);
  bool invalid = false;
  BerElement e;
  bool have = walk.next(e);
  if (have && isTemplate(tagOf(base, e))) {
    templateTag = static_cast<unsigned char>(tagOf(base, e));
    if (!firstValueByte(base, e, 0x80, algorithmRef)) return;  // no algorithm: invalid, no labels
    firstValueByte(base, e, 0x83, pubKeyRef);
    firstValueByte(base, e, 0x84, privKeyRef);
    if (pubKeyRef == 0xFF && privKeyRef == 0xFF) invalid = true;
  }
  have = walk.next(e);
  if (have && tagOf(base, e) == 0x7F49) {
    if (firstValueByte(base, e, 0x90, curveID))
      isEC = true;
    else
      invalid = true;
    have = walk.next(e);
  }
  unsigned char lowByte = 0;
  if (have && tagOf(base, e) == 0xA3 && fileOf(base, e, fileID, lowByte)) {
    if (pubKeyRef == 0xFF) pubKeyRef = lowByte;
  } else {
    invalid = true;
  }
  have = have && walk.next(e);
  if (have && tagOf(base, e) == 0x0C) {
    copyLabel(base, e, label);
  } else if (!(have && tagOf(base, e) == 0x04 && copyValue(base, e, id, idLen))) {
    invalid = true;
  }
  std::snprintf(plainLabel, sizeof plainLabel, "%s", label);
  std::snprintf(privateLabel, sizeof privateLabel, "%s Private", label);
  std::snprintf(publicLabel, sizeof publicLabel, "%s Public", label);
  valid = !invalid;
}

pkiadf_desccert::pkiadf_desccert(const unsigned char* record, int length) {
  const unsigned char* base = record;
  ElementWalk walk(base, 0, length > 0 ? static_cast<std::size_t>(length) : 0);
  bool invalid = false;
  BerElement e;
  bool have = walk.next(e);
  if (have && isTemplate(tagOf(base, e))) {
    templateTag = static_cast<unsigned char>(tagOf(base, e));
    if (!firstValueByte(base, e, 0x83, keyRef)) invalid = true;
  }
  have = walk.next(e);
  unsigned char lowByte = 0;
  if (!(have && tagOf(base, e) == 0xA3 && fileOf(base, e, fileID, lowByte))) invalid = true;
  if (have && walk.next(e) && tagOf(base, e) == 0x0C) copyLabel(base, e, label);
  valid = !invalid;
}

pkiadf_descdp::pkiadf_descdp(const unsigned char* record, int length) {
  const unsigned char* base = record;
  ElementWalk walk(base, 0, length > 0 ? static_cast<std::size_t>(length) : 0);
  BerElement e;
  if (!walk.next(e) || tagOf(base, e) != 0x90) return;
  if (e.header.valueLen == 0) return;
  curveID = base[e.valueStart()];
  curve = CurveID::getCurveIDByID(curveID);
  if (!walk.next(e)) return;
  switch (tagOf(base, e)) {
    case 0x06: {
      unsigned char value[14];
      unsigned int n = 0;
      if (!copyValue(base, e, value, n)) return;
      curveOidDer[0] = 0x06;
      curveOidDer[1] = static_cast<unsigned char>(n);
      std::memcpy(curveOidDer + 2, value, n);
      curveOidDerLen = n + 2;
      break;
    }
    case 0x0C:
      copyLabel(base, e, label);
      break;
    case 0x04:
      if (!copyValue(base, e, octets, octetsLen)) return;
      break;
    default:
      return;
  }
  valid = true;
}
