// Walks every element of arbitrary bytes; each sub-element must be a copy of the
// bytes of its parent at the walking position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/asn1.h"
#include "support/tlv.h"

namespace {
// The depth limit of 64 bounds the recursion on deeply nested input.
void walk(const asn1& e, int depth) {
  if (depth > 64) return;
  // Sub-elements are expected to begin right after the parent's tag and length bytes and to follow
  // one another with no gaps.
  std::size_t pos = static_cast<std::size_t>(e.getLenTag() + e.getLenLen());
  const int count = e.getSubElementCount();
  for (int i = 0; i < count; ++i) {
    auto sub = e.getSubElementAt(i);
    if (!sub) abort();
    if (pos + sub->length() > static_cast<std::size_t>(e.length())) abort();
    if (std::memcmp(sub->bytes(), e.bytes() + pos, sub->length()) != 0) abort();
    pos += sub->length();
    walk(*sub, depth + 1);
  }
  // Asking for the index one past the last sub-element must yield nothing.
  if (e.getSubElementAt(count) != nullptr) abort();
  unsigned char out[8];
  int capacity = sizeof out;
  // These two calls run only to exercise the code on this input; their results are ignored.
  e.getBytesData(out, &capacity);
  e.getSubElement(e.isEmpty() ? 0 : e.bytes()[0]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const asn1 e(data, static_cast<int>(size));
  // The top-level element must be no longer than the input and must equal its first bytes.
  if (!e.isEmpty() && (e.length() > static_cast<int>(size) || std::memcmp(e.bytes(), data, e.length()) != 0))
    abort();
  walk(e, 0);
  const tlvObject t(data, size);
  if (t.getLength() > static_cast<int>(size)) abort();
  t.getSubObject(size > 0 ? data[0] : 0);
  return 0;
}
