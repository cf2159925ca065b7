/*
 * Converts between a data-object file and its Content, in both directions. parse walks an offset
 * through the file, so a length byte that points past the end stops that field rather than being
 * read. build writes the mask bit and field for each non-empty field, in the order parse expects,
 * and then appends the value.
 */
#include "pkcs11_vl3x/dataObjectFormat.h"

#include <algorithm>

namespace dataObjectFile {

namespace {
// A length byte at p and its field, taken when the field lies within the file.
bool takeField(const unsigned char* file, std::size_t len, std::size_t& p, std::vector<unsigned char>& out) {
  if (p >= len) return false;
  std::size_t n = file[p];
  // For example, with len 10, p 7 and n 3, the end would be 11, past 10, so the field is refused
  // and p stays at 7.
  if (p + 1 + n > len) return false;
  out.assign(file + p + 1, file + p + 1 + n);
  p += 1 + n;
  return true;
}
}  // namespace

Content parse(const unsigned char* file, std::size_t len) {
  Content c;
  if (file == nullptr || len == 0) return c;
  const unsigned char mask = file[0];
  std::size_t p = 1;
  if ((mask & kHasLabel) != 0) takeField(file, len, p, c.label);
  bool fieldsGoOn = true;
  // A refused application field stops the object identifier from being read, and the value is then
  // taken from where the walk stopped.
  if ((mask & kHasApplication) != 0) fieldsGoOn = takeField(file, len, p, c.application);
  if (fieldsGoOn && (mask & kHasObjectID) != 0) takeField(file, len, p, c.objectID);
  // At most kMaxValue bytes of the value are kept, and any bytes after that are dropped.
  if (p < len) c.value.assign(file + p, file + p + std::min(len - p, kMaxValue));
  return c;
}

SecureBytes build(const Content& content) {
  SecureBytes file;
  unsigned char mask = 0;
  if (!content.label.empty()) mask |= kHasLabel;
  if (!content.application.empty()) mask |= kHasApplication;
  if (!content.objectID.empty()) mask |= kHasObjectID;
  // The 4 covers the mask byte plus one length byte for each of the three optional fields.
  file.reserve(4 + content.label.size() + content.application.size() + content.objectID.size() +
               content.value.size());
  file.push_back(mask);
  // This order of label, application and object identifier must match the order in which parse
  // takes them.
  for (const std::vector<unsigned char>* field : {&content.label, &content.application, &content.objectID}) {
    if (field->empty()) continue;
    file.push_back(static_cast<unsigned char>(field->size()));
    file.insert(file.end(), field->begin(), field->end());
  }
  file.insert(file.end(), content.value.begin(), content.value.end());
  return file;
}

}  // namespace dataObjectFile
