// The card's own LIST command (proprietary class, INS AA, P2 00).
//   P1 01: the applications: every named DF of the card, depth first, each as a 4F TLV with
//          its AID, one after another (4F 07 D2 76 ... 4F 0C D2 76 ...); none: no data.
//   P1 02: the files of the current DF: their 2-byte identifiers, high byte first (6A86 on a
//          card without it).
//   P1 04: the card's space; P1 05: its free space; encoded as the profile's SpaceFormat.
#include <algorithm>

#include "simcard/core/card.h"

namespace simcard {
namespace {

void appendAids(const File& df, Bytes& out) {
  if (!df.name.empty()) appendTlv(out, 0x4F, df.name);
  for (const auto& c : df.children())
    if (c->isDf()) appendAids(*c, out);
}

// A number too big for the format is reported as the largest the format holds.
Bytes encodeSpace(size_t v, SpaceFormat format) {
  switch (format) {
    case SpaceFormat::OneByte:
      return Bytes{uint8_t(std::min<size_t>(v, 0xFF))};
    case SpaceFormat::TwoBytesLowFirst:
      v = std::min<size_t>(v, 0xFFFF);
      return Bytes{uint8_t(v), uint8_t(v >> 8)};
    case SpaceFormat::ThreeBytesHighFirst:
      v = std::min<size_t>(v, 0xFFFFFF);
      return Bytes{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  return {};
}

Reply list(Card& card, Channel& ch, const Command& c) {
  if (c.p2 != 0x00) return Reply::status(sw::kWrongP1P2);
  const CardOptions& o = card.options();
  switch (c.p1) {
    case 0x01: {
      Bytes out;
      for (const auto& f : card.mf().children())
        if (f->isDf()) appendAids(*f, out);
      return Reply::ok(out);
    }
    case 0x02: {
      if (!o.listFiles) return Reply::status(sw::kWrongP1P2);
      Bytes out;
      for (const auto& f : ch.currentDf->children()) appendU16(out, f->fid());
      return Reply::ok(out);
    }
    case 0x04:
      return Reply::ok(encodeSpace(o.totalSpace, o.spaceFormat));
    case 0x05: {
      size_t used = card.mf().treeSize();
      return Reply::ok(encodeSpace(used < o.totalSpace ? o.totalSpace - used : 0, o.spaceFormat));
    }
    default:
      return Reply::status(sw::kWrongP1P2);
  }
}

}  // namespace

void installListCommand(Card& card) { card.setHandler(0xAA, ClassKind::Proprietary, list); }

}  // namespace simcard
