// The BER element reader and TLV holder: encoding rules, sub-element walks, and
// elements whose declared lengths do not fit the bytes held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/asn1.h"
#include "support/tlv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits at a time and skips single spaces, so "5F 24" gives {0x5F, 0x24}; because
// the loop needs two characters left, a lone trailing digit is dropped.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Pads the value so the element fits.
Bytes element(const std::string& header, size_t valueLen) {
  Bytes b = hex(header);
  // Fills the value with 0xAB so the held bytes match the declared length, e.g. "30 81 80" plus
  // 128 bytes gives 131 bytes.
  b.resize(b.size() + valueLen, 0xAB);
  return b;
}

// An empty element yields an empty vector without reading through bytes().
Bytes raw(const asn1& e) { return e.isEmpty() ? Bytes{} : Bytes(e.bytes(), e.bytes() + e.length()); }

TEST(Asn1, HeaderRules) {
  struct Case {
    Bytes bytes;
    // These are the expected tag, length-field and value byte counts and BERTAG() result. For
    // instance, "30 82 01 00" has a one-byte tag, then 0x82 plus two length bytes (lenLen 3), and
    // a value length of 0x0100 = 256.
    int tagLen, lenLen, dataLen, bertag;
  };
  // The expected BERTAG values are the number bits of a one-byte tag (0x30 gives 0x10), the second
  // byte of a two-byte tag (0x24), and 0 for the three-byte tag. After tag 04, a first length byte
  // of 0x80 or 0x83 is expected to be the length itself.
  const Case cases[] = {
      {element("5F 24 03", 3), 2, 1, 3, 0x24},
      {element("9F 81 01 02", 2), 3, 1, 2, 0},
      {element("30 81 80", 128), 1, 2, 128, 0x10},
      {element("30 82 01 00", 256), 1, 3, 256, 0x10},
      {element("04 80", 128), 1, 1, 128, 4},
      {element("04 83", 131), 1, 1, 131, 4},
      {hex("05 00"), 1, 1, 0, 5},
  };
  for (const Case& c : cases) {
    const asn1 e(c.bytes.data(), static_cast<int>(c.bytes.size()));
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(e.getLenTag(), c.tagLen);
    EXPECT_EQ(e.getLenLen(), c.lenLen);
    EXPECT_EQ(e.getLenData(), c.dataLen);
    // In every case the element fills its bytes exactly, so the raw length equals the buffer size.
    EXPECT_EQ(e.getLenRaw(), static_cast<unsigned>(c.bytes.size()));
    EXPECT_EQ(e.BERTAG(), c.bertag);
  }
}

TEST(Asn1, TagAndClassQuestions) {
  const Bytes twoByte = hex("7F 49 01 00"), threeByte = hex("9F 81 01 01 00"), high = hex("DF 02 01 00");
  // isTag compares the whole tag, so the first byte alone (0x7F) does not match, and neither do
  // the first two bytes of a three-byte tag.
  EXPECT_TRUE(asn1(twoByte.data(), 4).isTag(0x7F49));
  EXPECT_FALSE(asn1(twoByte.data(), 4).isTag(0x7F));
  EXPECT_FALSE(asn1(threeByte.data(), 5).isTag(0x9F81));
  EXPECT_TRUE(asn1(high.data(), 4).isTag(0xDF02));  // two-byte tags from 0x8000 up match too
  // The class and form come from the first byte. A3 is context-specific and constructed, C1 is
  // private, and 02 is universal and primitive.
  const Bytes ctx = hex("A3 00"), priv = hex("C1 00"), uni = hex("02 00");
  EXPECT_TRUE(asn1(ctx.data(), 2).isContextSpecific());
  EXPECT_TRUE(asn1(ctx.data(), 2).isConstructed());
  EXPECT_TRUE(asn1(priv.data(), 2).isPrivate());
  EXPECT_TRUE(asn1(uni.data(), 2).isUniversal());
  EXPECT_TRUE(asn1(uni.data(), 2).isPrimitive());
}

TEST(Asn1, EmptyElements) {
  const Bytes b = hex("30 03 02 01 05");
  // A zero size, a null pointer and a negative size must each give the same empty element.
  for (const asn1& e : {asn1(b.data(), 0), asn1(nullptr, 5), asn1(b.data(), -1)}) {
    EXPECT_EQ(e.getLenRaw(), 0u);
    EXPECT_EQ(e.getSubElement(0x02), nullptr);
    unsigned char out[8];
    int capacity = 8;
    e.getBytesData(out, &capacity);
    // For an empty element, the capacity comes back as -1, which is the same signal as a buffer
    // that is too small.
    EXPECT_EQ(capacity, -1);
    EXPECT_FALSE(e.isTag(0x30));
  }
}

TEST(Asn1, CopyConvention) {
  const Bytes b = hex("5F 24 03 11 22 33");
  const asn1 e(b.data(), static_cast<int>(b.size()));
  unsigned char out[3] = {};
  int capacity = 3;
  // The capacity is both an input and an output: on success it becomes the number of bytes copied.
  e.getBytesData(out, &capacity);
  EXPECT_EQ(capacity, 3);
  EXPECT_EQ(Bytes(out, out + 3), hex("11 22 33"));
  unsigned char small[2] = {0x99, 0x99};
  capacity = 2;
  e.getBytesData(small, &capacity);
  // A buffer that is too small gives -1 and is left unwritten, so small[0] keeps 0x99.
  EXPECT_EQ(capacity, -1);
  EXPECT_EQ(small[0], 0x99);
  capacity = 2;
  e.getBytesTag(out, &capacity);
  EXPECT_EQ(capacity, 2);
  // getBytesTag copies both tag bytes 5F 24, so the second byte lands at out[1].
  EXPECT_EQ(out[1], 0x24);
  capacity = 1;
  e.getBytesLen(out, &capacity);
  EXPECT_EQ(capacity, 1);
  EXPECT_EQ(out[0], 0x03);
}

TEST(Asn1, SubElementWalks) {
  // The six content bytes hold the children 81 02 12 34 and 05 00.
  const Bytes a3 = hex("A3 06 81 02 12 34 05 00");
  const asn1 e(a3.data(), static_cast<int>(a3.size()));
  EXPECT_EQ(e.getSubElementCount(), 2);
  ASSERT_NE(e.getSubElement(0x05), nullptr);
  EXPECT_EQ(raw(*e.getSubElement(0x05)), hex("05 00"));

  // The nine content bytes hold three three-byte children, so only indexes 0 to 2 exist.
  const Bytes b6 = hex("B6 09 80 01 11 83 01 22 84 01 33");
  const asn1 t(b6.data(), static_cast<int>(b6.size()));
  EXPECT_EQ(raw(*t.getSubElementAt(2)), hex("84 01 33"));
  EXPECT_EQ(t.getSubElementAt(3), nullptr);
  EXPECT_EQ(t.getSubElementAt(-1), nullptr);
  EXPECT_EQ(raw(*t.getSubElement(0x83)), hex("83 01 22"));

  // A two-byte tag whose first byte equals the wanted one is stepped over.
  const Bytes mixed = hex("A1 07 5F 24 01 00 5F 01 00");
  // The children are 5F 24 01 00 and 5F 01 00, so neither one's whole tag is 0x5F.
  const asn1 m(mixed.data(), static_cast<int>(mixed.size()));
  EXPECT_EQ(m.getSubElement(0x5F), nullptr);
  EXPECT_EQ(m.getSubElementCount(), 2);

  const Bytes primitive = hex("04 03 02 01 00");
  // A primitive tag is never split into children, even when its value looks like a TLV (02 01 00).
  EXPECT_EQ(asn1(primitive.data(), 5).getSubElementCount(), 0);
}

TEST(Asn1, OverrunningLengths) {
  struct Case {
    const char* name;
    Bytes bytes;
    int size;
    unsigned rawLen;
    int subCount;
  };
  // The two nonzero cases work like this. 30 05 fits in 9 bytes as 7 raw bytes, but its child 04
  // 05 would run past the five content bytes, so only 02 01 05 counts. FF FF lies beyond the
  // declared three bytes.
  const Case cases[] = {
      {"declared length one past the end", hex("30 04 02 01 05"), 5, 0, 0},
      {"length field cut", hex("30 82 01"), 3, 0, 0},
      {"tag only", hex("9F 81"), 2, 0, 0},
      {"size smaller than the bytes", hex("30 03 02 01 05"), 4, 0, 0},
      {"sub-element overruns its parent", hex("30 05 02 01 05 04 05 00 00"), 9, 7, 1},
      {"trailing bytes are not kept", hex("30 03 02 01 05 FF FF"), 7, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const asn1 e(c.bytes.data(), c.size);
    EXPECT_EQ(e.getLenRaw(), c.rawLen);
    EXPECT_EQ(e.getSubElementCount(), c.subCount);
  }
}

// Every prefix of a nested element, and every byte replaced by length-like values,
// gives sub-elements that are copies of bytes of their parent.
void walkWithin(const asn1& e, int depth) {
  // The depth limit bounds the recursion when corrupted bytes produce deep nesting.
  if (depth > 8) return;
  // The first child starts right after the parent's tag and length field.
  size_t pos = static_cast<size_t>(e.getLenTag() + e.getLenLen());
  for (int i = 0, n = e.getSubElementCount(); i < n; ++i) {
    auto sub = e.getSubElementAt(i);
    ASSERT_NE(sub, nullptr);
    ASSERT_LE(pos + sub->length(), static_cast<size_t>(e.length()));
    // Since pos advances by each child's length, this also checks that the children sit back to
    // back, in order, inside the parent.
    ASSERT_TRUE(std::equal(sub->bytes(), sub->bytes() + sub->length(), e.bytes() + pos));
    pos += sub->length();
    walkWithin(*sub, depth + 1);
  }
}

TEST(Asn1, TruncationAndCorruptionSweep) {
  // 7F 49 0E spans the first 17 bytes, so the B6 element after it lies beyond the declared length
  // and is never walked.
  const Bytes nested = hex("7F 49 0E 06 01 2A 81 01 11 A2 06 82 01 22 5F 24 00 B6 09 80 01 11 83 01 22 84 01 33");
  for (size_t n = 0; n <= nested.size(); ++n) {
    const asn1 e(nested.data(), static_cast<int>(n));
    walkWithin(e, 0);
  }
  for (size_t i = 0; i < nested.size(); ++i) {
    // The values tried include a high-tag marker (0x1F), short and long length forms (0x80 to
    // 0x82) and all bits set.
    for (unsigned char v : {0x00, 0x1F, 0x7F, 0x80, 0x81, 0x82, 0xFF}) {
      Bytes bad = nested;
      bad[i] = v;
      walkWithin(asn1(bad.data(), static_cast<int>(bad.size())), 0);
    }
  }
}

TEST(Asn1, CalculateLen) {
  // The length-field size is expected to grow at 128 and already at 255, not at 256.
  const std::pair<int, int> cases[] = {{0, 1}, {127, 1}, {128, 2}, {254, 2}, {255, 3}, {256, 3}, {65535, 3}};
  for (auto [length, size] : cases) EXPECT_EQ(asn1::calculateLen(length), size) << length;
}

TEST(Tlv, ReadEncodeAndSubObjects) {
  // Here 0x81 0xC8 is a long-form length of 200, so the element is 203 bytes and getTLV must
  // return them unchanged.
  Bytes b = element("01 81 C8", 200);
  const tlvObject t(b.data(), b.size());
  EXPECT_EQ(t.getTag(), 0x01);
  EXPECT_EQ(t.getLength(), 200);
  EXPECT_EQ(t.getTLV(), b);
  EXPECT_EQ(tlvObject(b.data(), b.size() - 1).getLength(), 0);  // value does not fit

  const Bytes outer = hex("70 08 5A 01 11 9F 02 01 22 00");
  const tlvObject o(outer.data(), outer.size());
  ASSERT_NE(o.getSubObject(0x9F), nullptr);
  // Getting value 01 22 means 9F is read as a one-byte tag with length 02; the trailing 00 lies
  // outside the eight content bytes.
  EXPECT_EQ(o.getSubObject(0x9F)->getValue(), hex("01 22"));
  EXPECT_EQ(o.getSubObject(0x33), nullptr);

  tlvObject big;
  const Bytes v(300, 0x01);
  big.setValue(v.data(), v.size());
  const Bytes encoded = big.getTLV();
  ASSERT_EQ(encoded.size(), 304u);
  // A default object has tag 00, and 300 = 0x012C needs the 82 form, so the encoding is 1 + 3 +
  // 300 = 304 bytes.
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 4), hex("00 82 01 2C"));
}

}  // namespace
