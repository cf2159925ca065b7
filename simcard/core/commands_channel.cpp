// GET RESPONSE and MANAGE CHANNEL.
#include <algorithm>

#include "simcard/core/card.h"

namespace simcard {
namespace {

// Hands out the data that finish left on this channel. Example: with 300 bytes pending, Le 00 (Ne
// 256) returns 256 bytes and 612C for the remaining 44. Without Le, everything left is returned
// with 9000.
Reply getResponse(Card&, Channel& ch, const Command& c) {
  if (c.p1 || c.p2) return Reply::status(sw::kWrongP1P2);
  // Nothing is pending because the previous command left no data, so the request is refused.
  if (ch.pending.empty()) return Reply::status(sw::kConditionsNotSatisfied);
  size_t n = c.hasLe ? std::min(c.ne, ch.pending.size()) : ch.pending.size();
  Bytes out(ch.pending.begin(), ch.pending.begin() + long(n));
  ch.pending.erase(ch.pending.begin(), ch.pending.begin() + long(n));
  uint16_t s = ch.pending.empty() ? sw::kOk
                                  : uint16_t(0x6100 | (std::min<size_t>(ch.pending.size(), 256) & 0xFF));
  return Reply{std::move(out), s};
}

Reply manageChannel(Card& card, Channel& ch, const Command& c) {
  if (!c.data.empty()) return Reply::status(sw::kLcInconsistent);
  unsigned count = unsigned(card.options().channels);
  if (c.p1 == 0x00) {  // open
    unsigned n = c.p2;
    if (n == 0) {
      // P2 00 lets the card choose: the lowest closed channel from 1 upward is taken, and its
      // number is returned as the only data byte.
      for (n = 1; n < count && card.channel(n).open; ++n) {
      }
      if (n >= count) return Reply::status(sw::kFunctionNotSupported);
    } else if (n >= count || card.channel(n).open) {
      return Reply::status(sw::kWrongP1P2);
    }
    Channel& fresh = card.channel(n);
    // The channel is wiped first, so nothing from an earlier use survives: no pending data,
    // environments or challenge.
    fresh = Channel{};
    fresh.open = true;
    // Opened from the basic channel the new one starts at the MF; from another it inherits.
    fresh.currentDf = (&ch == &card.channel(0)) ? &card.mf() : ch.currentDf;
    fresh.currentEf = (&ch == &card.channel(0)) ? nullptr : ch.currentEf;
    if (c.p2 == 0) return Reply::ok(Bytes{uint8_t(n)});
    return Reply::ok({});
  }
  if (c.p1 == 0x80) {  // close; P2 00 closes the channel the command came on
    // Channel 0 can never be closed. Closing resets the channel to a default Channel, which is not
    // open.
    unsigned n = c.p2 ? c.p2 : c.channel();
    if (n == 0 || n >= count || !card.channel(n).open) return Reply::status(sw::kWrongP1P2);
    card.channel(n) = Channel{};
    return Reply::ok({});
  }
  return Reply::status(sw::kWrongP1P2);
}

}  // namespace

void installChannelCommands(Card& card) {
  card.setHandler(0xC0, ClassKind::Interindustry, getResponse);
  card.setHandler(0x70, ClassKind::Interindustry, manageChannel);
}

}  // namespace simcard
