// VERIFY, including its status query form (no data).
#include "simcard/core/card.h"

namespace simcard {
namespace {

uint16_t triesStatus(const Pin& p) { return uint16_t(0x63C0 | (p.triesLeft & 0x0F)); }

Reply verify(Card& card, Channel& ch, const Command& c) {
  if (c.p1 != 0x00) return Reply::status(sw::kWrongP1P2);
  File* owner = nullptr;
  Pin* pin = findPin(card.mf(), *ch.currentDf, c.p2, &owner);
  if (!pin) return Reply::status(sw::kDataNotFound);
  if (c.data.empty()) {
    if (pin->blocked()) return Reply::status(sw::kAuthBlocked);
    return Reply::status(card.isVerified(*pin, *owner, *ch.currentDf) ? sw::kOk : triesStatus(*pin));
  }
  if (pin->blocked()) return Reply::status(sw::kAuthBlocked);
  if (c.data != pin->value) {
    --pin->triesLeft;
    card.setVerified(*pin, false);
    return Reply::status(triesStatus(*pin));
  }
  pin->triesLeft = pin->maxTries;
  card.setVerified(*pin, true);
  return Reply::ok({});
}

}  // namespace

void installPinCommands(Card& card) { card.setHandler(0x20, ClassKind::Interindustry, verify); }

}  // namespace simcard
