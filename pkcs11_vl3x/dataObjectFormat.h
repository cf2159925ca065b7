// The content of a data-object file: a presence mask, then label, application and object
// identifier each as a length byte and bytes when present, then the value to the end.
// Written by object creation, read by the data-object application profile.
#pragma once

#include <cstddef>
#include <vector>

#include "support/secureBytes.h"

namespace dataObjectFile {

constexpr unsigned char kHighByte = 0x44;  // data-object files are 0x4400 + n
constexpr unsigned char kHasLabel = 0x01, kHasApplication = 0x02, kHasObjectID = 0x04;
constexpr std::size_t kMaxValue = 10240;  // what a data object keeps of its value

struct Content {
  std::vector<unsigned char> label, application, objectID;
  SecureBytes value;  // may be a private object's secret
};

// Reads a file of len bytes; no read goes past its end, whatever its length bytes say.
Content parse(const unsigned char* file, std::size_t len);
// The file for a content; fields longer than 255 bytes cannot be written.
SecureBytes build(const Content& content);

}  // namespace dataObjectFile
