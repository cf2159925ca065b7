// VERIFY (with its status query form), CHANGE REFERENCE DATA and RESET RETRY COUNTER.
#include "simcard/core/card.h"

namespace simcard {
namespace {

uint16_t triesStatus(const Pin& p) { return uint16_t(0x63C0 | (p.triesLeft & 0x0F)); }

// The digits of an ISO 9564 format-2 block; empty when the block is malformed.
Bytes fromIso9564(const uint8_t* b) {
  unsigned n = b[0] & 0x0F;
  if ((b[0] & 0xF0) != 0x20 || n == 0 || n > 14) return {};
  Bytes digits;
  for (unsigned i = 0; i < 14; ++i) {
    uint8_t nibble = (i % 2 ? b[1 + i / 2] : b[1 + i / 2] >> 4) & 0x0F;
    if (i < n && nibble > 9) return {};
    if (i >= n && nibble != 0x0F) return {};
    if (i < n) digits.push_back(uint8_t('0' + nibble));
  }
  return digits;
}

// How far a plain field without fixed length reaches: the current value's length (an old
// PIN in front of a new one) or the rest of the data.
enum class Extent { CurrentValue, Rest };

// Takes one PIN field in `p`'s form from `d` at `*at`; 0 or the status word to answer.
uint16_t takeField(const Pin& p, const Bytes& d, size_t* at, Extent extent, Bytes* out) {
  size_t left = d.size() - *at;
  const uint8_t* start = d.data() + *at;
  if (p.form == PinForm::Iso9564) {
    if (left < 8) return sw::kWrongLength;
    *out = fromIso9564(start);
    if (out->empty()) return sw::kWrongData;
    *at += 8;
    return 0;
  }
  size_t n = p.fieldLength ? p.fieldLength : extent == Extent::CurrentValue ? p.value.size() : left;
  if (n == 0 || n > left) return sw::kWrongLength;
  out->assign(start, start + n);
  if (p.fieldLength)
    while (!out->empty() && out->back() == p.pad) out->pop_back();
  *at += n;
  return 0;
}

// A new value must suit the PIN; a block already carries digits only.
bool acceptable(const Pin& p, const Bytes& v) {
  if (v.size() < p.minLength || v.size() > p.maxLength) return false;
  return p.fieldLength == 0 || v.size() <= p.fieldLength;
}

// A wrong value costs a try; the last wrong one blocks.
Reply wrongValue(Card& card, Pin& p) {
  if (p.triesLeft) --p.triesLeft;
  card.setVerified(p, false);
  return Reply::status(triesStatus(p));
}

Reply verify(Card& card, Channel& ch, const Command& c) {
  if (c.p1 != 0x00) return Reply::status(sw::kWrongP1P2);
  File* owner = nullptr;
  Pin* pin = findPin(card.mf(), *ch.currentDf, c.p2, &owner);
  if (!pin) return Reply::status(sw::kDataNotFound);
  if (pin->blocked()) return Reply::status(sw::kAuthBlocked);
  if (pin->transport) return Reply::status(sw::kConditionsNotSatisfied);
  if (c.data.empty())
    return Reply::status(card.isVerified(*pin, *owner, *ch.currentDf) ? sw::kOk : triesStatus(*pin));
  size_t at = 0;
  Bytes given;
  if (uint16_t e = takeField(*pin, c.data, &at, Extent::Rest, &given)) return Reply::status(e);
  if (at != c.data.size()) return Reply::status(sw::kWrongLength);
  if (given != pin->value) return wrongValue(card, *pin);
  pin->triesLeft = pin->maxTries;
  card.setVerified(*pin, true);
  return Reply::ok({});
}

// P1 00 only: old value then new value, each in the PIN's form. Leaves the PIN verified.
Reply changeReferenceData(Card& card, Channel& ch, const Command& c) {
  if (c.p1 != 0x00) return Reply::status(sw::kWrongP1P2);
  Pin* pin = findPin(card.mf(), *ch.currentDf, c.p2, nullptr);
  if (!pin) return Reply::status(sw::kDataNotFound);
  if (pin->blocked()) return Reply::status(sw::kAuthBlocked);
  size_t at = 0;
  Bytes oldValue, newValue;
  if (uint16_t e = takeField(*pin, c.data, &at, Extent::CurrentValue, &oldValue)) return Reply::status(e);
  if (uint16_t e = takeField(*pin, c.data, &at, Extent::Rest, &newValue)) return Reply::status(e);
  if (at != c.data.size()) return Reply::status(sw::kWrongLength);
  if (oldValue != pin->value) return wrongValue(card, *pin);
  if (!acceptable(*pin, newValue)) return Reply::status(sw::kWrongData);
  pin->value = newValue;
  pin->transport = false;
  pin->triesLeft = pin->maxTries;
  card.setVerified(*pin, true);
  return Reply::ok({});
}

// P1 bit 1 set: no PUK in the data; bit 0 set: no new value (only the counter is reset).
Reply resetRetryCounter(Card& card, Channel& ch, const Command& c) {
  if (c.p1 > 0x03) return Reply::status(sw::kWrongP1P2);
  bool withPuk = !(c.p1 & 0x02), withNew = !(c.p1 & 0x01);
  File* owner = nullptr;
  Pin* pin = findPin(card.mf(), *ch.currentDf, c.p2, &owner);
  if (!pin) return Reply::status(sw::kDataNotFound);
  size_t at = 0;
  if (withPuk) {
    Pin* puk = pin->pukRef ? findPin(card.mf(), *ch.currentDf, *pin->pukRef, nullptr) : nullptr;
    if (!puk) return Reply::status(sw::kConditionsNotSatisfied);
    if (puk->blocked()) return Reply::status(sw::kAuthBlocked);
    Bytes given;
    if (uint16_t e = takeField(*puk, c.data, &at, withNew ? Extent::CurrentValue : Extent::Rest, &given))
      return Reply::status(e);
    if (given != puk->value) return wrongValue(card, *puk);
    puk->triesLeft = puk->maxTries;
  } else if (!card.allowed(pin->resetWithoutPuk, *owner, ch)) {
    return Reply::status(sw::kSecurityNotSatisfied);
  }
  Bytes newValue;
  if (withNew) {
    if (uint16_t e = takeField(*pin, c.data, &at, Extent::Rest, &newValue)) return Reply::status(e);
    if (!acceptable(*pin, newValue)) return Reply::status(sw::kWrongData);
  }
  if (at != c.data.size()) return Reply::status(sw::kWrongLength);
  if (withNew) {
    pin->value = newValue;
    pin->transport = false;
  }
  pin->triesLeft = pin->maxTries;
  card.setVerified(*pin, false);
  return Reply::ok({});
}

}  // namespace

void installPinCommands(Card& card) {
  card.setHandler(0x20, ClassKind::Interindustry, verify);
  card.setHandler(0x24, ClassKind::Interindustry, changeReferenceData);
  card.setHandler(0x2C, ClassKind::Interindustry, resetRetryCounter);
}

}  // namespace simcard
