// The card's own LIST command (proprietary class, INS AA): files of the current DF and the
// space queries. Listing applications (P1 01) is not offered yet.
#include "simcard/core/card.h"

namespace simcard {
namespace {

Bytes threeBytes(size_t v) { return Bytes{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Reply list(Card& card, Channel& ch, const Command& c) {
  if (c.p2 != 0x00) return Reply::status(sw::kWrongP1P2);
  switch (c.p1) {
    case 0x02: {
      Bytes out;
      for (const auto& f : ch.currentDf->children()) appendU16(out, f->fid());
      return Reply::ok(out);
    }
    case 0x04:
      return Reply::ok(threeBytes(card.options().totalSpace));
    case 0x05: {
      size_t used = card.mf().treeSize();
      size_t total = card.options().totalSpace;
      return Reply::ok(threeBytes(used < total ? total - used : 0));
    }
    default:
      return Reply::status(sw::kWrongP1P2);
  }
}

}  // namespace

void installListCommand(Card& card) { card.setHandler(0xAA, ClassKind::Proprietary, list); }

}  // namespace simcard
