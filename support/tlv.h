// A single TLV with a one-byte tag, read within the bytes given.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class tlvObject {
 public:
  tlvObject() = default;
  // Reads one TLV from size bytes; a null pointer or a TLV that does not fit leaves
  // the object unset (tag 0, no value).
  tlvObject(const unsigned char* tlv, std::size_t size);

  unsigned char getTag() const { return tag_; }
  int getLength() const { return static_cast<int>(value_.size()); }
  std::vector<unsigned char> getValue() const { return value_; }
  void setValue(const unsigned char* value, std::size_t length);
  // Tag, length field (one byte below 128, 81 LL up to 255, 82 HH LL above), value.
  std::vector<unsigned char> getTLV() const;
  // First TLV inside the value with that tag, or null.
  std::unique_ptr<tlvObject> getSubObject(unsigned char tag) const;

 private:
  unsigned char tag_ = 0;
  std::vector<unsigned char> value_;
};
