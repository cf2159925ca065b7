// SELECT, READ BINARY and READ RECORD.
#include <algorithm>

#include "simcard/core/card.h"

namespace simcard {
namespace {

uint16_t fidAt(const Bytes& d, size_t i) { return uint16_t(d[i] << 8 | d[i + 1]); }

// Walks a path of file identifiers from `start`; every step but the last must be a DF.
File* walkPath(File* start, const Bytes& path, size_t from) {
  File* f = start;
  for (size_t i = from; i < path.size(); i += 2) {
    if (!f->isDf()) return nullptr;
    f = f->child(fidAt(path, i));
    if (!f) return nullptr;
  }
  return f;
}

Bytes fileDescriptor(const File& f) {
  switch (f.kind()) {
    case FileKind::Df:
      return {0x38};
    case FileKind::Transparent:
      return {0x01};
    case FileKind::LinearFixed:
    case FileKind::LinearVariable: {
      Bytes d{uint8_t(f.kind() == FileKind::LinearFixed ? 0x02 : 0x04), 0x41};
      appendU16(d, unsigned(f.recordLength));
      d.push_back(uint8_t(f.records.size()));
      return d;
    }
  }
  return {};
}

// The control parameters shared by the FCP and FCI templates.
Bytes controlParameters(const File& f) {
  Bytes inner;
  if (!f.isDf()) {
    Bytes size;
    appendU16(size, unsigned(std::min<size_t>(f.contentSize(), 0xFFFF)));
    appendTlv(inner, 0x80, size);
  }
  appendTlv(inner, 0x82, fileDescriptor(f));
  Bytes fid;
  appendU16(fid, f.fid());
  appendTlv(inner, 0x83, fid);
  if (!f.name.empty()) appendTlv(inner, 0x84, f.name);
  if (f.sfi) appendTlv(inner, 0x88, Bytes{uint8_t(*f.sfi << 3)});
  appendTlv(inner, 0x8A, Bytes{f.lifeCycle});
  return inner;
}

Bytes selectAnswer(const File& f, uint8_t form) {
  Bytes out;
  switch (form) {
    case 0x00:  // FCI
      appendTlv(out, 0x6F, controlParameters(f));
      break;
    case 0x04:  // FCP
      appendTlv(out, 0x62, controlParameters(f));
      break;
    case 0x08: {  // FMD: only DFs carry management data (their name)
      Bytes inner;
      if (!f.name.empty()) appendTlv(inner, 0x84, f.name);
      appendTlv(out, 0x64, inner);
      break;
    }
    default:  // 0C: no response data
      break;
  }
  return out;
}

Reply select(Card& card, Channel& ch, const Command& c) {
  if (c.p2 & 0xF3) return Reply::status(sw::kWrongP1P2);  // only "first occurrence" and the four forms
  const Bytes& d = c.data;
  File* target = nullptr;
  switch (c.p1) {
    case 0x00:  // MF, or a file by identifier around the current DF
      if (d.empty() || (d.size() == 2 && fidAt(d, 0) == 0x3F00)) {
        target = &card.mf();
      } else if (d.size() == 2) {
        uint16_t fid = fidAt(d, 0);
        target = ch.currentDf->child(fid);
        if (!target && ch.currentDf->parent() && ch.currentDf->parent()->fid() == fid)
          target = ch.currentDf->parent();
      } else {
        return Reply::status(sw::kLcInconsistent);
      }
      break;
    case 0x01:  // child DF
    case 0x02:  // EF under the current DF
      if (d.size() != 2) return Reply::status(sw::kLcInconsistent);
      target = ch.currentDf->child(fidAt(d, 0));
      if (target && target->isDf() != (c.p1 == 0x01)) target = nullptr;
      break;
    case 0x03:  // parent DF
      if (!d.empty()) return Reply::status(sw::kLcInconsistent);
      target = ch.currentDf->parent();
      break;
    case 0x04:  // DF name; an empty name selects the MF
      if (d.size() > 16) return Reply::status(sw::kLcInconsistent);
      target = d.empty() ? &card.mf() : card.mf().findDfByName(d);
      break;
    case 0x08:  // path from the MF, with or without the MF's own identifier
    case 0x09:  // path from the current DF
      if (d.size() % 2) return Reply::status(sw::kLcInconsistent);
      if (c.p1 == 0x08) {
        size_t from = (d.size() >= 2 && fidAt(d, 0) == 0x3F00) ? 2 : 0;
        target = walkPath(&card.mf(), d, from);
      } else {
        target = walkPath(ch.currentDf, d, 0);
      }
      break;
    default:
      return Reply::status(sw::kWrongP1P2);
  }
  if (!target) return Reply::status(sw::kFileNotFound);
  if (target->isDf()) {
    ch.currentDf = target;
    ch.currentEf = nullptr;
  } else {
    ch.currentDf = target->parent();
    ch.currentEf = target;
  }
  return Reply::ok(selectAnswer(*target, c.p2 & 0x0C));
}

// READ BINARY and READ RECORD may name the EF by short identifier instead of using the
// current one; that selects it.
File* efFor(Channel& ch, bool bySfi, uint8_t sfi, uint16_t* error) {
  if (bySfi) {
    File* f = ch.currentDf->childBySfi(sfi);
    if (!f) {
      *error = sw::kFileNotFound;
      return nullptr;
    }
    ch.currentEf = f;
    return f;
  }
  if (!ch.currentEf) *error = sw::kNoCurrentEf;
  return ch.currentEf;
}

Reply readBinary(Card& card, Channel& ch, const Command& c) {
  bool bySfi = c.p1 & 0x80;
  uint16_t err = 0;
  File* f = efFor(ch, bySfi, c.p1 & 0x1F, &err);
  if (!f) return Reply::status(err);
  if (f->kind() != FileKind::Transparent) return Reply::status(sw::kIncompatibleFile);
  if (!card.allowed(f->access.read, *f, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  if (!c.hasLe) return Reply::status(sw::kWrongLength);
  size_t offset = bySfi ? c.p2 : (size_t(c.p1 & 0x7F) << 8 | c.p2);
  const Bytes& body = f->body;
  // Host code reading in steps meets the end exactly when the size is a multiple of the step.
  if (offset == body.size()) return Reply::status(card.options().endOfFileStatus);
  if (offset > body.size()) return Reply::status(sw::kOffsetOutside);
  size_t available = body.size() - offset;
  size_t limit = card.options().maxResponseData;
  if (!c.extended) limit = std::min(limit, card.options().maxShortRead);
  auto first = body.begin() + long(offset);
  if (c.leWasZero) {  // "all there is", up to what one reply can carry
    size_t n = std::min({available, c.ne, limit});
    return Reply::ok(Bytes(first, first + long(n)));
  }
  if (c.ne > limit) return Reply::status(sw::kWrongLength);
  if (available < c.ne) return Reply{Bytes(first, body.end()), sw::kEndOfFile};
  return Reply::ok(Bytes(first, first + long(c.ne)));
}

Reply readRecord(Card& card, Channel& ch, const Command& c) {
  if ((c.p2 & 0x07) != 0x04) return Reply::status(sw::kWrongP1P2);  // only "record number in P1"
  uint8_t sfi = c.p2 >> 3;
  uint16_t err = 0;
  File* f = efFor(ch, sfi != 0, sfi, &err);
  if (!f) return Reply::status(err);
  // This card answers a record command on a transparent EF with 6D00, not 6981; host code
  // relies on that to recognise a transparent EF.DIR.
  if (f->kind() == FileKind::Transparent) return Reply::status(sw::kInsNotSupported);
  if (!f->isRecordEf()) return Reply::status(sw::kIncompatibleFile);
  if (!card.allowed(f->access.read, *f, ch)) return Reply::status(sw::kSecurityNotSatisfied);
  if (c.p1 == 0 || c.p1 > f->records.size()) return Reply::status(sw::kRecordNotFound);
  const Bytes& rec = f->records[c.p1 - 1];
  if (c.hasLe && !c.leWasZero && c.ne < rec.size())  // wrong Le: tell the exact length
    return Reply::status(uint16_t(0x6C00 | (rec.size() & 0xFF)));
  return Reply::ok(rec);
}

}  // namespace

void installFileCommands(Card& card) {
  card.setHandler(0xA4, ClassKind::Interindustry, select);
  card.setHandler(0xB0, ClassKind::Interindustry, readBinary);
  card.setHandler(0xB2, ClassKind::Interindustry, readRecord);
}

}  // namespace simcard
