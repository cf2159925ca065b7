// The data-object application (D2 76 00 00 03 0E 01, DF DF44) as data: one transparent EF per
// object, identifiers 44xx, each holding
//   mask (01 label, 02 application, 04 object identifier; other bits mean nothing),
//   for every field the mask announces, in that order: a length byte and the bytes,
//   then the value up to the end of the file.
// Besides well-formed objects the profile carries files whose lengths overrun the file or whose
// fields are cut short; for each the entry says what a reader that stops at the file's end
// finds. A public object may be read, changed and deleted by anyone, a private one only after
// the user PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simcard/core/bytes.h"

namespace simcard {

class Card;

struct DataObjectFile {
  std::string what;  // what the file is there to show
  uint16_t fid = 0;
  bool privateObject = false;
  Bytes content;  // the file as the card holds it
  // What the content format gives for it. A field whose length byte is missing or whose bytes
  // run past the end of the file is absent, and the value then starts at that length byte.
  std::optional<std::string> label;
  std::optional<std::string> application;
  std::optional<Bytes> objectId;
  Bytes value;  // whole (a reader may keep only its first 10240 bytes)
  // Files outside 44xx share the DF but are no data objects.
  bool isDataObject() const { return (fid >> 8) == 0x44; }
};

struct DataObjectApplication {
  std::string label = "Data Objects";  // as EF.DIR lists it
  Bytes aid;
  uint16_t dfFid = 0;
  // The security environment record EF every such DF carries (not a data object).
  uint16_t securityEnvironmentFid = 0x5345;
  std::vector<DataObjectFile> files;  // in the order LIST FILES names them, after the SE EF
};

// The content of a well-formed object: the mask of the fields given, each field as a length
// byte (at most 255 bytes of it are taken) and its bytes, then the value.
Bytes dataObjectContent(const std::optional<std::string>& label, const std::optional<std::string>& application,
                        const std::optional<Bytes>& objectId, const Bytes& value);

// The objects of the morvel-data card: public and private ones, a value of 12000 bytes, and
// files with overrunning lengths and truncated fields.
DataObjectApplication dataObjectApplication();

// The DF with its SE record EF and the files; private objects guarded by PIN `userPin`.
void installDataObjects(Card& card, const DataObjectApplication& app, uint8_t userPin);

}  // namespace simcard
