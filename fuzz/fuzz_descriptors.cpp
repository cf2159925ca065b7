// The PKI directory's descriptor records and the data-object file content: card data parsed
// without trusting any length in it. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pkcs11_vl3x/dataObjectFormat.h"
#include "tokenmodel/pkiadf_desc.h"

namespace {
// True when a NUL byte lies within the first size bytes, so the field can be read as a C string
// without running past its array.
bool terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without bytes there is no selector; everything after byte 0 is the record, so a two-byte input
  // gives a one-byte record.
  if (size == 0) return 0;
  const std::uint8_t* record = data + 1;
  const int length = static_cast<int>(size - 1);
  switch (data[0] % 4) {
    case 0: {
      pkiadf_desckey k(record, length);
      // The ID length must fit the id array, and both labels must end inside their storage,
      // plainLabel within 256 bytes.
      if (k.idLen > sizeof k.id || !terminated(k.label, sizeof k.label) || !terminated(k.plainLabel, 256)) abort();
      break;
    }
    case 1: {
      pkiadf_desccert c(record, length);
      if (!terminated(c.label, sizeof c.label)) abort();
      break;
    }
    case 2: {
      pkiadf_descdp d(record, length);
      if (d.octetsLen > sizeof d.octets || d.curveOidDerLen > sizeof d.curveOidDer) abort();
      break;
    }
    default: {
      dataObjectFile::Content c = dataObjectFile::parse(record, static_cast<std::size_t>(length));
      std::size_t used = 1 + c.label.size() + c.application.size() + c.objectID.size() + c.value.size();
      // Fields plus one may exceed the record by at most three: a 10-byte record allows 12 bytes
      // of fields in all. An empty record is not checked.
      if (length > 0 && used > static_cast<std::size_t>(length) + 3) abort();
      if (c.value.size() > dataObjectFile::kMaxValue) abort();
      break;
    }
  }
  return 0;
}
