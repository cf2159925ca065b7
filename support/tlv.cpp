/*
 * Reads and writes TLVs whose tag is one byte, with length fields of one byte, 81 LL or 82 HH LL.
 * Parsing copies only the value, after checking that it fits the given bytes, and getSubObject
 * scans the value child by child with the same check.
 */
#include "support/tlv.h"

namespace {
struct TlvHeader {
  std::size_t lenLen = 0;
  std::size_t valueLen = 0;
};

// One-byte tag, then 81 LL, 82 HH LL or a length byte; the value must fit in avail.
bool readTlv(const unsigned char* p, std::size_t avail, TlvHeader& h) {
  if (p == nullptr || avail < 2) return false;
  // For 04 81 C8 the tag is 04, lenLen 2 and valueLen 200, so 203 bytes must be available.
  std::size_t lenLen = 1, valueLen = p[1];
  if (p[1] == 0x81) {
    lenLen = 2;
    if (avail < 3) return false;
    valueLen = p[2];
  } else if (p[1] == 0x82) {
    lenLen = 3;
    if (avail < 4) return false;
    valueLen = (static_cast<std::size_t>(p[2]) << 8) | p[3];
  }
  // The earlier avail checks keep avail at least 1 plus lenLen, so this subtraction cannot wrap.
  if (valueLen > avail - 1 - lenLen) return false;
  h.lenLen = lenLen;
  h.valueLen = valueLen;
  return true;
}
}  // namespace

tlvObject::tlvObject(const unsigned char* tlv, std::size_t size) {
  TlvHeader h;
  if (!readTlv(tlv, size, h)) return;
  tag_ = tlv[0];
  const unsigned char* value = tlv + 1 + h.lenLen;
  value_.assign(value, value + h.valueLen);
}

void tlvObject::setValue(const unsigned char* value, std::size_t length) {
  if (value == nullptr) length = 0;
  if (length > 0xFFFF) length = 0xFFFF;  // the longest value getTLV can encode
  value_.assign(value, value + length);
}

std::vector<unsigned char> tlvObject::getTLV() const {
  std::vector<unsigned char> out{tag_};
  const std::size_t n = value_.size();
  // A 200-byte value encodes as tag, 81 C8, value; a 300-byte one as tag, 82 01 2C, value.
  if (n < 128) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), value_.begin(), value_.end());
  return out;
}

std::unique_ptr<tlvObject> tlvObject::getSubObject(unsigned char tag) const {
  std::size_t pos = 0;
  TlvHeader h;
  while (pos < value_.size() && readTlv(value_.data() + pos, value_.size() - pos, h)) {
    if (value_[pos] == tag) return std::make_unique<tlvObject>(value_.data() + pos, value_.size() - pos);
    pos += 1 + h.lenLen + h.valueLen;
  }
  return nullptr;
}
