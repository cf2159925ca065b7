// Every selector and key reader of the certificate walker on arbitrary bytes: each
// result lies within the input and equals the input bytes there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tokenmodel/X509_Certificate.h"

namespace {
void check(const X509_Certificate& x, ByteRange r, const std::vector<unsigned char>& copy, std::size_t size) {
  if (r.offset + r.length > size || r.offset + r.length < r.offset) abort();
  if (copy.size() != r.length) abort();
  if (r.length > 0 && std::memcmp(copy.data(), x.bytes() + r.offset, r.length) != 0) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const X509_Certificate x(data, size);
  for (int s = 0; s < X509_Certificate::kSelectorCount; ++s) {
    const auto which = static_cast<X509_Certificate::eAttr>(s);
    check(x, x.locate(which), x.getAttribute(which), size);
  }
  check(x, x.locateKeyIdentifier(), x.getKeyIdentifier(), size);
  check(x, x.locateModulus(), x.getModulus(), size);
  check(x, x.locateExponent(), x.getExponent(), size);
  check(x, x.locateECPublic(), x.getECPublic(), size);
  return 0;
}
