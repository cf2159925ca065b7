// The 7F49 public-key template reader, bounded by its length argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tokenmodel/X509_Certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The last byte chooses a length argument up to the size, so shorter claims are
  // explored as well; the reader must never look past it.
  const std::size_t length = size == 0 ? 0 : data[size - 1] % (size + 1);
  const ByteRange r = X509_Certificate::locatePublicKeyFromKeyAttributes(data, length);
  if (r.offset + r.length > length) abort();
  const auto point = X509_Certificate::getPublicKeyFromKeyAttributes(data, length);
  if (point.size() != r.length || (r.length > 0 && std::memcmp(point.data(), data + r.offset, r.length) != 0))
    abort();
  return 0;
}
