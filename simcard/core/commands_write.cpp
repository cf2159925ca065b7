// CREATE FILE from an FCP template, UPDATE BINARY, UPDATE RECORD, APPEND RECORD, SEARCH
// RECORD, DELETE FILE and ACTIVATE FILE. Access conditions bind only operational files: in the
// creation and initialisation states a file is still being filled.
#include <algorithm>

#include "simcard/core/card.h"
#include "simcard/core/keys.h"

namespace simcard {
namespace {

// Status words answered for a duplicate file and for space that would run out. The life cycle byte
// 05 is the one that makes a file operational; a created file gets it unless its FCP says
// otherwise.
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kNotEnoughMemory = 0x6A84;
constexpr uint8_t kOperational = 0x05;

// Files in any other life cycle state pass every check. Only at 05 is the card's own access rule
// consulted.
bool permitted(Card& card, const Condition& c, const File& f, const Channel& ch) {
  return f.lifeCycle != kOperational || card.allowed(c, f, ch);
}

// Space the card has left, as its LIST query reports it.
bool fits(Card& card, size_t more) { return card.mf().treeSize() + more <= card.options().totalSpace; }

// An empty name is never taken. createFile passes the MF here, so DF names are checked against the
// whole tree.
bool nameTaken(File& f, const Bytes& name) { return !name.empty() && f.findDfByName(name) != nullptr; }

// Builds a new rule set rather than amending the old one. Read, search and create start as never;
// the other rules keep what AccessRules starts with. The file's rules are replaced only when
// parsing succeeds; a malformed attribute answers 6A80-style wrong data and leaves the file as it
// was.
uint16_t applyAccessModes(File& f, const Bytes& attributes) {
  auto modes = parseAccessModes(attributes);
  if (!modes) return sw::kWrongData;
  AccessRules r;
  r.read = r.search = Condition::never();
  r.create = Condition::never();
  for (const auto& [ins, cond] : *modes) {
    switch (ins) {
      // All four read instructions share one condition, as do the three update instructions. If an
      // instruction appears twice, its later entry wins.
      case 0xB0: case 0xB1: case 0xB2: case 0xB3: r.read = cond; break;
      case 0xD6: case 0xD7: case 0xDC: r.update = cond; break;
      case 0xE2: r.append = cond; break;
      case 0xE4: r.erase = cond; break;
      case 0xE0: r.create = cond; break;
      case 0xA2: r.search = cond; break;
      default: break;  // SELECT and PSO are not file operations here
    }
  }
  f.access = r;
  return sw::kOk;
}

// The FCP 62: 80 size, 82 descriptor, 83 identifier, 84 DF name, 88 short identifier,
// 8A life cycle, AB security attributes; 85 (proprietary) is accepted and ignored.
Reply createFile(Card& card, Channel& ch, const Command& c) {
  if (c.p1 || c.p2) return Reply::status(sw::kWrongP1P2);
  File& parent = *ch.currentDf;
  // The new file goes under the current DF, so that DF's create condition decides.
  if (!permitted(card, parent.access.create, parent, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  auto outer = parseTlvs(c.data);
  // The data must be exactly one TLV, tagged 62. Anything before or after it is refused.
  if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x62) return Reply::status(sw::kWrongData);
  auto fcp = parseTlvs((*outer)[0].value);
  if (!fcp) return Reply::status(sw::kWrongData);
  std::optional<uint16_t> fid;
  std::optional<Bytes> descriptor;
  Bytes name, attributes;
  size_t size = 0;
  uint8_t lifeCycle = kOperational;
  std::optional<uint8_t> sfi;
  for (const Tlv& t : *fcp) {
    switch (t.tag) {
      case 0x80:
        if (t.value.empty() || t.value.size() > 2) return Reply::status(sw::kWrongData);
        // One or two bytes, high first. For example, 01 00 gives 256.
        size = t.value.size() == 2 ? size_t(t.value[0] << 8 | t.value[1]) : t.value[0];
        break;
      case 0x82: descriptor = t.value; break;
      case 0x83:
        if (t.value.size() != 2) return Reply::status(sw::kWrongData);
        fid = uint16_t(t.value[0] << 8 | t.value[1]);
        break;
      case 0x84:
        if (t.value.empty() || t.value.size() > 16) return Reply::status(sw::kWrongData);
        name = t.value;
        break;
      case 0x88:
        if (t.value.size() > 1) return Reply::status(sw::kWrongData);
        // The short identifier sits in the top five bits. For example, 10 gives SFI 2. An empty 88
        // or one with zero top bits leaves the file without a short identifier.
        if (t.value.size() == 1 && t.value[0] >> 3) sfi = uint8_t(t.value[0] >> 3);
        break;
      case 0x8A:
        if (t.value.size() != 1) return Reply::status(sw::kWrongData);
        lifeCycle = t.value[0];
        break;
      case 0xAB: attributes = t.value; break;
      case 0x85: break;
      default: return Reply::status(sw::kWrongData);
    }
  }
  // An identifier and a non-empty descriptor are required. 3F00 (the MF) and FFFF can never be
  // created.
  if (!fid || !descriptor || descriptor->empty() || *fid == 0x3F00 || *fid == 0xFFFF)
    return Reply::status(sw::kWrongData);
  const Bytes& d = *descriptor;
  uint8_t structure = d[0] & 0x07;
  bool isDf = d[0] == 0x38;
  // Only exactly 38 is a DF. Otherwise the low three bits choose 1 transparent, 2 linear fixed or
  // 4 linear variable. Any other structure falls to Df and is refused on the next line.
  FileKind kind = isDf ? FileKind::Df
                  : structure == 1 ? FileKind::Transparent
                  : structure == 2 ? FileKind::LinearFixed
                  : structure == 4 ? FileKind::LinearVariable : FileKind::Df;
  if (!isDf && kind == FileKind::Df) return Reply::status(sw::kWrongData);
  // This runs before the name check below, so a named EF whose name is already in use gets 6A89,
  // not wrong data.
  if (parent.child(*fid) || nameTaken(card.mf(), name)) return Reply::status(kFileExists);
  if (!isDf && !name.empty()) return Reply::status(sw::kWrongData);

  auto f = std::make_unique<File>(kind, *fid, &parent);
  f->name = name;
  f->sfi = sfi;
  f->lifeCycle = lifeCycle;
  if (!attributes.empty()) {
    uint16_t s = applyAccessModes(*f, attributes);
    if (s != sw::kOk) return Reply::status(s);
  }
  if (kind == FileKind::Transparent) {
    f->body.assign(size, 0x00);
  } else if (f->isRecordEf()) {
    // 82: descriptor byte, data coding byte, maximum record length (1 or 2 bytes), record count.
    if (d.size() < 4) return Reply::status(sw::kWrongData);
    // With five or more bytes the record length is two bytes (d[2], d[3]); with four it is one
    // byte. The record count is always the last byte. For example, 02 41 00 20 0A gives 32-byte
    // records and at most 10 of them.
    f->recordLength = d.size() >= 5 ? size_t(d[2] << 8 | d[3]) : d[2];
    f->maxRecords = d.back();
    // For record EFs the 80 size is a capacity, not content. It is charged against card space now,
    // before any record exists.
    f->capacity = size;
  }
  if (!fits(card, f->isRecordEf() ? size : f->contentSize())) return Reply::status(kNotEnoughMemory);
  File& made = parent.add(std::move(f));
  // The new file becomes the selection. A DF becomes the current DF with no EF; an EF becomes the
  // current EF under the unchanged DF.
  if (made.isDf()) {
    ch.currentDf = &made;
    ch.currentEf = nullptr;
  } else {
    ch.currentEf = &made;
  }
  return Reply::ok({});
}

File* currentEf(Channel& ch, uint16_t* error) {
  if (!ch.currentEf) *error = sw::kNoCurrentEf;
  return ch.currentEf;
}

Reply updateBinary(Card& card, Channel& ch, const Command& c) {
  uint16_t err = 0;
  File* f;
  size_t offset;
  // The short-identifier form selects the EF as a side effect and limits the offset to P2, 0 to
  // 255. The other form uses P1's low seven bits too, up to 7FFF.
  if (c.p1 & 0x80) {  // short EF identifier in P1, offset in P2
    f = ch.currentDf->childBySfi(c.p1 & 0x1F);
    if (!f) return Reply::status(sw::kFileNotFound);
    ch.currentEf = f;
    offset = c.p2;
  } else {
    f = currentEf(ch, &err);
    if (!f) return Reply::status(err);
    offset = size_t(c.p1) << 8 | c.p2;
  }
  if (f->kind() != FileKind::Transparent) return Reply::status(sw::kIncompatibleFile);
  if (!permitted(card, f->access.update, *f, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  if (c.data.empty()) return Reply::status(sw::kWrongLength);
  if (offset > f->body.size()) return Reply::status(sw::kOffsetOutside);
  // An update can never grow the file. With a 10-byte body, offset 8 and 3 bytes of data reach 11,
  // so the answer is 6A84. An offset equal to the size passes the line above but fails here.
  if (offset + c.data.size() > f->body.size()) return Reply::status(kNotEnoughMemory);
  std::copy(c.data.begin(), c.data.end(), f->body.begin() + long(offset));
  return Reply::ok({});
}

// What a record write may not exceed: the record length, the record count and the file size.
uint16_t recordFits(const File& f, size_t recordSize, size_t contentAfter, size_t recordsAfter) {
  // Once a linear fixed file holds records, every write must match the record length exactly. A
  // zero length, count or capacity means no limit.
  if (f.kind() == FileKind::LinearFixed && !f.records.empty() && recordSize != f.recordLength)
    return sw::kWrongLength;
  if (f.recordLength && recordSize > f.recordLength) return sw::kWrongLength;
  if (f.maxRecords && recordsAfter > f.maxRecords) return kNotEnoughMemory;
  if (f.capacity && contentAfter > f.capacity) return kNotEnoughMemory;
  return sw::kOk;
}

Reply updateRecord(Card& card, Channel& ch, const Command& c) {
  if ((c.p2 & 0x07) != 0x04) return Reply::status(sw::kWrongP1P2);
  uint16_t err = 0;
  File* f = currentEf(ch, &err);
  if (!f) return Reply::status(err);
  if (!f->isRecordEf()) return Reply::status(sw::kIncompatibleFile);
  if (!permitted(card, f->access.update, *f, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  if (c.p1 == 0 || c.p1 > f->records.size()) return Reply::status(sw::kRecordNotFound);
  if (c.data.empty()) return Reply::status(sw::kWrongLength);
  Bytes& rec = f->records[c.p1 - 1];
  // The content after the write is today's total, minus the old record, plus the new one. The
  // record count is unchanged.
  uint16_t s = recordFits(*f, c.data.size(), f->contentSize() - rec.size() + c.data.size(), f->records.size());
  if (s != sw::kOk) return Reply::status(s);
  rec = c.data;
  return Reply::ok({});
}

Reply appendRecord(Card& card, Channel& ch, const Command& c) {
  if (c.p1 || (c.p2 & 0x07)) return Reply::status(sw::kWrongP1P2);
  uint16_t err = 0;
  File* f = currentEf(ch, &err);
  if (!f) return Reply::status(err);
  if (!f->isRecordEf()) return Reply::status(sw::kIncompatibleFile);
  if (!permitted(card, f->access.append, *f, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  if (c.data.empty()) return Reply::status(sw::kWrongLength);
  uint16_t s = recordFits(*f, c.data.size(), f->contentSize() + c.data.size(), f->records.size() + 1);
  // Card-wide space is charged only for files without a capacity, because a capacity was already
  // reserved at creation.
  if (s == sw::kOk && !fits(card, f->capacity ? 0 : c.data.size())) s = kNotEnoughMemory;
  if (s != sw::kOk) return Reply::status(s);
  // A linear fixed file created without a record length takes its first record's length.
  // recordFits then holds every later record to it.
  if (f->recordLength == 0 && f->kind() == FileKind::LinearFixed) f->recordLength = c.data.size();
  f->records.push_back(c.data);
  return Reply::ok({});
}

// P2 00: every record holding the pattern anywhere; P2 04: from record P1 on. Answer: the
// numbers of the matching records.
Reply searchRecord(Card& card, Channel& ch, const Command& c) {
  if (c.p2 != 0x00 && c.p2 != 0x04) return Reply::status(sw::kWrongP1P2);
  uint16_t err = 0;
  File* f = currentEf(ch, &err);
  if (!f) return Reply::status(err);
  if (!f->isRecordEf()) return Reply::status(sw::kIncompatibleFile);
  if (!permitted(card, f->access.search, *f, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  if (c.data.empty()) return Reply::status(sw::kWrongLength);
  // P2 04 with P1 0 starts at record 1, the same as P2 00. The loop stops at 255 because each hit
  // is answered as one byte.
  size_t first = c.p2 == 0x04 && c.p1 ? c.p1 : 1;
  Bytes hits;
  for (size_t n = first; n <= f->records.size() && n <= 0xFF; ++n) {
    const Bytes& r = f->records[n - 1];
    if (std::search(r.begin(), r.end(), c.data.begin(), c.data.end()) != r.end()) hits.push_back(uint8_t(n));
  }
  if (hits.empty()) return Reply::status(sw::kRecordNotFound);
  return Reply::ok(hits);
}

// Drops every pointer into a subtree that is about to go.
void forgetSubtree(Card& card, File& gone) {
  // Every channel is fixed up, not just the caller's. EFs inside the subtree are deselected, and a
  // DF inside it gives way to the deleted file's parent. Environments stored for any file in the
  // subtree are dropped.
  for (unsigned n = 0; n < card.channelCount(); ++n) {
    Channel& ch = card.channel(n);
    if (ch.currentEf && gone.isSameOrAncestorOf(ch.currentEf)) ch.currentEf = nullptr;
    if (ch.currentDf && gone.isSameOrAncestorOf(ch.currentDf)) ch.currentDf = gone.parent();
    for (auto it = ch.env.begin(); it != ch.env.end();)
      it = gone.isSameOrAncestorOf(it->first) ? ch.env.erase(it) : std::next(it);
  }
  // Walks the whole subtree, depth first, so the key store forgets the keys of every file in it.
  std::vector<File*> stack{&gone};
  while (!stack.empty()) {
    File* f = stack.back();
    stack.pop_back();
    card.keys().forget(*f);
    for (const auto& child : f->children()) stack.push_back(child.get());
  }
}

// Without data: the current EF, else the current DF. With a file identifier: that child of the
// current DF.
Reply deleteFile(Card& card, Channel& ch, const Command& c) {
  if (c.p1 || c.p2) return Reply::status(sw::kWrongP1P2);
  File* f = nullptr;
  if (c.data.size() == 2) {
    f = ch.currentDf->child(uint16_t(c.data[0] << 8 | c.data[1]));
    if (!f) return Reply::status(sw::kFileNotFound);
  } else if (c.data.empty()) {
    // Without data the current EF goes if there is one, else the current DF. If that DF is the MF,
    // the check below refuses it.
    f = ch.currentEf ? ch.currentEf : ch.currentDf;
  } else {
    return Reply::status(sw::kLcInconsistent);
  }
  if (f == &card.mf()) return Reply::status(sw::kConditionsNotSatisfied);
  if (!permitted(card, f->access.erase, *f, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  File* parent = f->parent();
  // forgetSubtree reads the subtree and its parent, so it runs before remove takes the file out.
  forgetSubtree(card, *f);
  parent->remove(f);
  return Reply::ok({});
}

Reply activateFile(Card&, Channel& ch, const Command& c) {
  if (c.p1 || c.p2 || !c.data.empty()) return Reply::status(sw::kWrongP1P2);
  File* f = ch.currentEf ? ch.currentEf : ch.currentDf;
  // No access condition is checked here. Once the file is operational, its access conditions start
  // to bind.
  f->lifeCycle = kOperational;
  return Reply::ok({});
}

}  // namespace

// Each handler is registered by its INS byte under the interindustry class.
void installWriteCommands(Card& card) {
  card.setHandler(0xE0, ClassKind::Interindustry, createFile);
  card.setHandler(0xD6, ClassKind::Interindustry, updateBinary);
  card.setHandler(0xDC, ClassKind::Interindustry, updateRecord);
  card.setHandler(0xE2, ClassKind::Interindustry, appendRecord);
  card.setHandler(0xA2, ClassKind::Interindustry, searchRecord);
  card.setHandler(0xE4, ClassKind::Interindustry, deleteFile);
  card.setHandler(0x44, ClassKind::Interindustry, activateFile);
}

}  // namespace simcard
