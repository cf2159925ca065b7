/*
 * Describes the data-object application, whose EFs carry a mask byte, optional length-prefixed
 * label, application and object identifier fields, then the value. dataObjectContent encodes that
 * format. dataObjectApplication pairs each file's bytes with the fields a reader is expected to
 * parse from them, including hand-made files whose lengths overrun. installDataObjects creates the
 * DF, its security environment record EF and one transparent EF per file.
 */
#include "simcard/core/data_objects.h"

#include <algorithm>
#include <stdexcept>

#include "simcard/core/card.h"
#include "simcard/core/profiles.h"

namespace simcard {
namespace {

// Copies the characters without a terminator.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file whose bytes are given as they are, with what the format makes of them.
DataObjectFile raw(std::string what, uint16_t fid, bool privateObject, Bytes content, std::optional<std::string> label,
                   std::optional<std::string> application, std::optional<Bytes> objectId, Bytes value) {
  DataObjectFile f;
  f.what = std::move(what);
  f.fid = fid;
  f.privateObject = privateObject;
  f.content = std::move(content);
  f.label = std::move(label);
  f.application = std::move(application);
  f.objectId = std::move(objectId);
  f.value = std::move(value);
  return f;
}

// A file in the content format, made from its fields.
DataObjectFile wellFormed(std::string what, uint16_t fid, bool privateObject, std::optional<std::string> label,
                          std::optional<std::string> application, std::optional<Bytes> objectId, Bytes value) {
  // The content is derived from the fields, so they agree unless a field is longer than 255 bytes
  // and gets cut.
  Bytes content = dataObjectContent(label, application, objectId, value);
  return raw(std::move(what), fid, privateObject, std::move(content), std::move(label), std::move(application),
             std::move(objectId), std::move(value));
}

Bytes largeValue(size_t n) {
  Bytes v(n);
  // Byte i is i XOR (i >> 8), truncated to 8 bits; for i = 0x0102 that is 0x0103, stored as 0x03.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i ^ (i >> 8));
  return v;
}

// Private objects need the user PIN to read, update or erase, and public ones are open for all
// three.
AccessRules objectRules(bool privateObject, uint8_t userPin) {
  AccessRules r;
  Condition c = privateObject ? Condition::pin(userPin) : Condition::always();
  r.read = r.update = r.erase = c;
  return r;
}

}  // namespace

Bytes dataObjectContent(const std::optional<std::string>& label, const std::optional<std::string>& application,
                        const std::optional<Bytes>& objectId, const Bytes& value) {
  // Mask bit 0x01 marks the label, 0x02 the application and 0x04 the object identifier, and the
  // fields follow in that order. For example, label "ab" alone gives 01 02 61 62 followed by the
  // value.
  Bytes out{uint8_t((label ? 0x01 : 0) | (application ? 0x02 : 0) | (objectId ? 0x04 : 0))};
  auto field = [&out](const Bytes& b) {
    // Longer fields are cut to 255 bytes, because the length takes a single byte.
    size_t n = std::min<size_t>(b.size(), 0xFF);
    out.push_back(uint8_t(n));
    out.insert(out.end(), b.begin(), b.begin() + long(n));
  };
  if (label) field(text(*label));
  if (application) field(text(*application));
  if (objectId) field(*objectId);
  return cat(out, value);
}

DataObjectApplication dataObjectApplication() {
  DataObjectApplication app;
  app.aid = ids::kAidDataObjects;
  app.dfFid = ids::kDfDataObjects;
  const Bytes oid = fromHex("06 03 2A 03 04");  // 1.2.3.4
  // In 0x440C the mask F9 has bit 0x01 set and 0x02 and 0x04 clear, so only the label "hi" is read
  // and the value is "v".
  app.files = {
      wellFormed("public object with label, application and object identifier", 0x4400, false, "Public Note", "Simcard",
                 oid, text("public value")),
      wellFormed("private object with label and application", 0x4401, true, "Private Note", "Simcard", std::nullopt,
                 text("private value, after the PIN only")),
      wellFormed("private object with an object identifier only", 0x4402, true, std::nullopt, std::nullopt, oid,
                 fromHex("01 02 03 04 05 06 07 08")),
      wellFormed("value of 12000 bytes", 0x4403, false, "Large Object", std::nullopt, std::nullopt, largeValue(12000)),
      wellFormed("no fields: the value starts at byte 1", 0x4404, false, std::nullopt, std::nullopt, std::nullopt,
                 text("raw value")),
      wellFormed("mask byte only: an empty value", 0x4405, false, std::nullopt, std::nullopt, std::nullopt, {}),
      wellFormed("empty label and application", 0x4406, false, "", "", std::nullopt, text("v")),
      raw("label length past the end: no label and no application, the value from byte 1", 0x4407, false,
          fromHex("03 FF 41 42 43"), std::nullopt, std::nullopt, std::nullopt, fromHex("FF 41 42 43")),
      raw("application length past the end: the value starts at that length byte", 0x4408, false,
          cat(cat(fromHex("07 03"), text("abc")), fromHex("09 78 79")), "abc", std::nullopt, std::nullopt,
          fromHex("09 78 79")),
      raw("object identifier length past the end: the value starts at that length byte", 0x4409, false,
          cat(cat(fromHex("06 02"), text("ap")), fromHex("0A 06 03")), std::nullopt, "ap", std::nullopt,
          fromHex("0A 06 03")),
      raw("label announced, file ends after the mask", 0x440A, false, fromHex("01"), std::nullopt, std::nullopt,
          std::nullopt, {}),
      raw("file ends where the object identifier length belongs", 0x440B, false, fromHex("07 00 00"), "", "",
          std::nullopt, {}),
      raw("undefined mask bits mean nothing", 0x440C, false, cat(fromHex("F9 02"), text("hiv")), "hi", std::nullopt,
          std::nullopt, text("v")),
      raw("private object whose label length overruns", 0x440D, true, cat(fromHex("01 20"), text("x")), std::nullopt,
          std::nullopt, std::nullopt, cat(fromHex("20"), text("x"))),
      wellFormed("identifier outside 44xx: not a data object", 0x4500, false, "Other", std::nullopt, std::nullopt,
                 text("not listed as an object")),
  };
  return app;
}

void installDataObjects(Card& card, const DataObjectApplication& app, uint8_t userPin) {
  File& df = card.mf().addDf(app.dfFid, app.aid);
  // Erasing the DF needs the user PIN.
  df.access.erase = Condition::pin(userPin);
  // The security environment record: environment 1, operational, user authentication with the PIN.
  AccessRules seRules;
  seRules.erase = Condition::pin(userPin);
  // The user PIN reference is appended as the last byte of the record, and erasing the EF needs
  // that PIN.
  File& se = df.addRecords(app.securityEnvironmentFid, FileKind::LinearVariable,
                           {cat(fromHex("7B 0E 80 01 01 8A 01 05 A4 06 95 01 08 83 01"), Bytes{userPin})}, seRules);
  // Two records of 0x40 bytes fill the capacity of 0x80.
  se.recordLength = 0x40;
  se.maxRecords = 2;
  se.capacity = 0x80;
  for (const DataObjectFile& f : app.files) {
    // The throw happens inside the loop, so files listed before the clash are already on the card.
    if (f.fid == app.securityEnvironmentFid) throw std::logic_error("data object on the SE record EF");
    df.addTransparent(f.fid, f.content, objectRules(f.privateObject, userPin));
  }
}

}  // namespace simcard
