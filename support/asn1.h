// BER-TLV reading over bounded bytes. Card data may be broken or hostile, so every
// tag, length field and value is checked against the bytes actually held: an element
// whose declared length runs past them is absent.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// Sizes of one element's parts, read by the card's encoding rules: tags of one to
// three bytes; length fields 81 LL, 82 HH LL, or one byte that is itself the length.
struct BerHeader {
  std::size_t tagLen = 0;
  std::size_t lenLen = 0;
  std::size_t valueLen = 0;
  std::size_t raw() const { return tagLen + lenLen + valueLen; }
};

// Reads the header at p. True only when tag, length field and value all lie within
// the avail bytes.
bool readBerHeader(const unsigned char* p, std::size_t avail, BerHeader& out);

// One element located inside a larger buffer, by offsets from its start.
struct BerElement {
  std::size_t start = 0;
  BerHeader header;
  std::size_t valueStart() const { return start + header.tagLen + header.lenLen; }
  std::size_t end() const { return start + header.raw(); }
};

// The element at offset pos of base, which must end at or before limit.
bool berElementAt(const unsigned char* base, std::size_t pos, std::size_t limit, BerElement& out);

// One BER element held as its own copy (tag, length field and value).
class asn1 {
 public:
  // A null pointer, a size below 1 or an element that does not fit in size bytes
  // gives an empty element. Bytes after the element are not kept.
  asn1(const unsigned char* bytes, int size);

  bool isEmpty() const { return data_.empty(); }
  const unsigned char* bytes() const { return data_.empty() ? nullptr : data_.data(); }
  int length() const { return static_cast<int>(data_.size()); }

  // Sizes of the parts; 0 when empty.
  int getLenTag() const { return static_cast<int>(header_.tagLen); }
  int getLenLen() const { return static_cast<int>(header_.lenLen); }
  int getLenData() const { return static_cast<int>(header_.valueLen); }
  unsigned int getLenRaw() const { return static_cast<unsigned int>(header_.raw()); }

  // The same sizes for an element at p with avail bytes; 0 when it does not fit.
  static int getLenTag(const unsigned char* p, int avail);
  static int getLenLen(const unsigned char* p, int avail);
  static int getLenData(const unsigned char* p, int avail);

  // Copy one part to out when it fits the capacity (which then becomes its size);
  // otherwise, or when empty, nothing is copied and the capacity becomes -1.
  void getBytesTag(unsigned char* out, int* capacity) const;
  void getBytesLen(unsigned char* out, int* capacity) const;
  void getBytesData(unsigned char* out, int* capacity) const;

  // One-byte tags compare with the argument, two-byte tags with (b0 << 8) + b1;
  // three-byte tags never match.
  bool isTag(unsigned short tag) const;
  int BERTAG() const;

  bool isUniversal() const;
  bool isContextSpecific() const;
  bool isPrivate() const;
  bool isPrimitive() const;
  bool isConstructed() const;
  bool isWellFormed() const { return isPrimitive(); }

  // Sub-elements of a constructed element; the walk stops at the first one that
  // does not fit inside the value.
  int getSubElementCount() const;
  std::unique_ptr<asn1> getSubElementAt(int index) const;
  // First sub-element with a one-byte tag equal to tag.
  std::unique_ptr<asn1> getSubElement(unsigned char tag) const;

  // Size of the length field the module writes for a value of that length.
  static int calculateLen(int length);

 private:
  template <typename Pick>
  std::unique_ptr<asn1> walk(Pick pick, int* count) const;
  void copyPart(std::size_t offset, std::size_t size, unsigned char* out, int* capacity) const;

  std::vector<unsigned char> data_;
  BerHeader header_;
};
