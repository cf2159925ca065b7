// The card's file tree: MF, DFs with names (AIDs), transparent and record EFs, PINs and the
// access conditions that guard them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "simcard/core/bytes.h"

namespace simcard {

enum class FileKind { Df, Transparent, LinearFixed, LinearVariable };

// What must hold before an operation on a file is allowed.
struct Condition {
  // AnyPin: any one of the PINs in anyOf. Key: EXTERNAL AUTHENTICATE with key pinRef.
  // Either: any one of the alternatives.
  enum class Kind { Always, Never, Pin, AnyPin, Key, Either };
  Kind kind = Kind::Always;
  uint8_t pinRef = 0;
  std::vector<uint8_t> anyOf;
  std::vector<Condition> alternatives;

  static Condition always() { return {}; }
  static Condition never() { return {Kind::Never, 0, {}, {}}; }
  static Condition pin(uint8_t ref) { return {Kind::Pin, ref, {}, {}}; }
  static Condition anyPin(std::vector<uint8_t> refs) { return {Kind::AnyPin, 0, std::move(refs), {}}; }
  static Condition key(uint8_t ref) { return {Kind::Key, ref, {}, {}}; }
  static Condition either(Condition a, Condition b) { return {Kind::Either, 0, {}, {std::move(a), std::move(b)}}; }
};

struct AccessRules {
  Condition read = Condition::always();
  Condition update = Condition::never();
  Condition append = Condition::never();
  Condition erase = Condition::never();     // DELETE FILE
  Condition create = Condition::always();   // CREATE FILE inside this DF
  Condition search = Condition::always();   // SEARCH RECORD
};

// How a PIN travels in VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER.
enum class PinForm {
  Plain,    // the characters as typed; with fieldLength set, padded to it with `pad`
  Iso9564,  // an 8-byte ISO 9564 format-2 block (2N, BCD digits, F fill)
};

// A reference datum (PIN or PUK). `value` holds the bare characters, never padding.
struct Pin {
  uint8_t ref = 0;
  Bytes value;
  uint8_t maxTries = 3;
  uint8_t triesLeft = 3;
  PinForm form = PinForm::Plain;
  size_t fieldLength = 0;  // fixed field of a plain PIN; 0 = as long as the PIN
  uint8_t pad = 0xFF;
  size_t minLength = 4, maxLength = 16;  // what a new value may have
  // Transport state: the value is the issuer's transport PIN, which only CHANGE REFERENCE
  // DATA accepts; VERIFY answers 6985 until the holder has set an own PIN.
  bool transport = false;
  // The PIN whose value RESET RETRY COUNTER P1 00 takes (found as VERIFY finds a PIN); none:
  // no reset by PUK.
  std::optional<uint8_t> pukRef;
  // When RESET RETRY COUNTER P1 02 (new value only) is allowed.
  Condition resetWithoutPuk = Condition::never();
  bool blocked() const { return triesLeft == 0; }
};

class File {
 public:
  File(FileKind kind, uint16_t fid, File* parent) : kind_(kind), fid_(fid), parent_(parent) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  FileKind kind() const { return kind_; }
  bool isDf() const { return kind_ == FileKind::Df; }
  bool isRecordEf() const { return kind_ == FileKind::LinearFixed || kind_ == FileKind::LinearVariable; }
  uint16_t fid() const { return fid_; }
  File* parent() const { return parent_; }

  // DF name (AID); empty for EFs and unnamed DFs.
  Bytes name;
  std::optional<uint8_t> sfi;
  AccessRules access;
  uint8_t lifeCycle = 0x05;  // operational, activated

  // Transparent EF body and record EF records (records are numbered from 1).
  Bytes body;
  std::vector<Bytes> records;
  size_t recordLength = 0;  // fixed length, or the maximum for variable records
  // Limits a CREATE FILE sets: bytes of content and number of records (0: none).
  size_t capacity = 0;
  size_t maxRecords = 0;

  // Builders used by profiles; each returns the new child.
  File& addDf(uint16_t fid, Bytes dfName = {});
  File& addTransparent(uint16_t fid, Bytes content, AccessRules rules = {});
  File& addRecords(uint16_t fid, FileKind kind, std::vector<Bytes> recs, AccessRules rules = {});
  Pin& addPin(uint8_t ref, Bytes value, uint8_t tries = 3);

  const std::vector<std::unique_ptr<File>>& children() const { return children_; }
  File* child(uint16_t fid) const;
  File* childBySfi(uint8_t sfi) const;
  // Depth-first search of this DF and every DF below it.
  File* findDfByName(const Bytes& dfName);
  Pin* pin(uint8_t ref);
  bool isSameOrAncestorOf(const File* other) const;
  // Adds a file built elsewhere (CREATE FILE); removes a child and everything below it.
  File& add(std::unique_ptr<File> f) { return adopt(std::move(f)); }
  bool remove(const File* child);

  // Bytes the file occupies, for the card's space report.
  size_t contentSize() const;
  size_t treeSize() const;

 private:
  File& adopt(std::unique_ptr<File> f);

  FileKind kind_;
  uint16_t fid_;
  File* parent_;
  std::vector<std::unique_ptr<File>> children_;
  std::map<uint8_t, Pin> pins_;
};

// Global PINs (bit 7 of the reference clear) live in the MF; local ones in their application DF.
// A local PIN is found in the current DF or the nearest DF above it that holds it.
Pin* findPin(File& mf, File& currentDf, uint8_t ref, File** owner);

}  // namespace simcard
