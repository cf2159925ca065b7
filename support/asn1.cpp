/*
 * Reads BER-TLV headers strictly within a byte count and builds elements on them. readBerHeader
 * sizes one element, berElementAt places one at an offset inside a limit, and asn1 copies exactly
 * one element with its header. All sub-element queries share one walk over a constructed value,
 * each passing a predicate that picks the wanted child.
 */
#include "support/asn1.h"

#include <cstring>

// Each check comes before the bytes it guards: 30 82 01 00 gives tagLen 1, lenLen 3 and valueLen
// 256, and is accepted only when avail is at least 260.
bool readBerHeader(const unsigned char* p, std::size_t avail, BerHeader& out) {
  out = BerHeader{};
  if (p == nullptr || avail < 2) return false;
  std::size_t tagLen = 1;
  // All five low tag bits set mean a longer tag: 9F 38 is two bytes, and a second byte with its
  // top bit set makes three.
  if ((p[0] & 0x1F) == 0x1F) tagLen = (p[1] & 0x80) ? 3 : 2;
  if (avail < tagLen + 1) return false;
  const unsigned char first = p[tagLen];
  std::size_t lenLen = 1;
  std::size_t valueLen = first;
  if (first == 0x81) {
    lenLen = 2;
    if (avail < tagLen + lenLen) return false;
    valueLen = p[tagLen + 1];
  } else if (first == 0x82) {
    lenLen = 3;
    if (avail < tagLen + lenLen) return false;
    valueLen = (static_cast<std::size_t>(p[tagLen + 1]) << 8) | p[tagLen + 2];
  }
  // The checks above keep avail at least tagLen plus lenLen, so this subtraction cannot wrap.
  if (valueLen > avail - tagLen - lenLen) return false;
  out.tagLen = tagLen;
  out.lenLen = lenLen;
  out.valueLen = valueLen;
  return true;
}

bool berElementAt(const unsigned char* base, std::size_t pos, std::size_t limit, BerElement& out) {
  out = BerElement{};
  // The header sees only the bytes before limit, so a child cannot reach past its parent.
  if (base == nullptr || pos >= limit) return false;
  if (!readBerHeader(base + pos, limit - pos, out.header)) return false;
  out.start = pos;
  return true;
}

asn1::asn1(const unsigned char* bytes, int size) {
  if (bytes == nullptr || size < 1) return;
  BerHeader header;
  if (!readBerHeader(bytes, static_cast<std::size_t>(size), header)) return;
  header_ = header;
  // Only the element itself is kept, so data_.size() equals header_.raw().
  data_.assign(bytes, bytes + header.raw());
}

namespace {
// A header that fails to read stays zero, so the static getters below return 0.
BerHeader headerAt(const unsigned char* p, int avail) {
  BerHeader h;
  if (avail > 0) readBerHeader(p, static_cast<std::size_t>(avail), h);
  return h;
}
}  // namespace

int asn1::getLenTag(const unsigned char* p, int avail) { return static_cast<int>(headerAt(p, avail).tagLen); }
int asn1::getLenLen(const unsigned char* p, int avail) { return static_cast<int>(headerAt(p, avail).lenLen); }
int asn1::getLenData(const unsigned char* p, int avail) { return static_cast<int>(headerAt(p, avail).valueLen); }

void asn1::copyPart(std::size_t offset, std::size_t size, unsigned char* out, int* capacity) const {
  if (capacity == nullptr) return;
  // A non-empty element holds every header part, so offset plus size stays within data_.
  if (data_.empty() || *capacity < 0 || size > static_cast<std::size_t>(*capacity)) {
    *capacity = -1;
    return;
  }
  if (size > 0) {
    if (out == nullptr) {
      *capacity = -1;
      return;
    }
    std::memcpy(out, data_.data() + offset, size);
  }
  *capacity = static_cast<int>(size);
}

void asn1::getBytesTag(unsigned char* out, int* capacity) const { copyPart(0, header_.tagLen, out, capacity); }
void asn1::getBytesLen(unsigned char* out, int* capacity) const {
  copyPart(header_.tagLen, header_.lenLen, out, capacity);
}
void asn1::getBytesData(unsigned char* out, int* capacity) const {
  copyPart(header_.tagLen + header_.lenLen, header_.valueLen, out, capacity);
}

bool asn1::isTag(unsigned short tag) const {
  if (data_.empty()) return false;
  if (header_.tagLen == 1) return data_[0] == tag;
  if (header_.tagLen == 2) return ((data_[0] << 8) | data_[1]) == tag;
  return false;
}

int asn1::BERTAG() const {
  if (data_.empty()) return 0;
  if (header_.tagLen == 1) return data_[0] & 0x1F;
  if (header_.tagLen == 2) return data_[1] & 0x7F;
  return 0;
}

bool asn1::isUniversal() const { return !data_.empty() && data_[0] < 0x40; }
bool asn1::isContextSpecific() const { return !data_.empty() && (data_[0] & 0xC0) == 0x80; }
bool asn1::isPrivate() const { return !data_.empty() && (data_[0] & 0xC0) == 0xC0; }
bool asn1::isPrimitive() const { return !data_.empty() && (data_[0] & 0x20) == 0; }
bool asn1::isConstructed() const { return !data_.empty() && (data_[0] & 0x20) != 0; }

template <typename Pick>
std::unique_ptr<asn1> asn1::walk(Pick pick, int* count) const {
  int index = 0;
  if (isConstructed()) {
    const std::size_t end = header_.raw();
    std::size_t pos = header_.tagLen + header_.lenLen;
    BerElement sub;
    while (pos < end && berElementAt(data_.data(), pos, end, sub)) {
      if (pick(index, sub.header, data_[pos])) {
        return std::make_unique<asn1>(data_.data() + pos, static_cast<int>(sub.header.raw()));
      }
      ++index;
      pos = sub.end();
    }
  }
  if (count != nullptr) *count = index;
  return nullptr;
}

int asn1::getSubElementCount() const {
  int count = 0;
  walk([](int, const BerHeader&, unsigned char) { return false; }, &count);
  return count;
}

std::unique_ptr<asn1> asn1::getSubElementAt(int index) const {
  if (index < 0) return nullptr;
  return walk([index](int i, const BerHeader&, unsigned char) { return i == index; }, nullptr);
}

std::unique_ptr<asn1> asn1::getSubElement(unsigned char tag) const {
  return walk([tag](int, const BerHeader& h, unsigned char first) { return h.tagLen == 1 && first == tag; },
              nullptr);
}

int asn1::calculateLen(int length) {
  if (length < 128) return 1;
  if (length < 255) return 2;
  return 3;
}
