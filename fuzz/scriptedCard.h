// A card whose every answer comes from a script instead of a command set: the hostile card of
// the fuzzers, and the form in which answers of a simulated card are kept as seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "simcard/core/card.h"

namespace fuzzcard {

using simcard::Bytes;

// A script as fuzz inputs and seed files hold it: records of a two-byte big-endian length and
// that many bytes (a length past the end takes what is left). The first record is the ATR, at
// most 33 bytes as PC/SC reports one; each later record is the whole answer, data and status
// word, to the next command. An empty record is a mute card for that command.
struct CardScript {
  Bytes atr;
  std::deque<Bytes> answers;
};

CardScript parseScript(const std::uint8_t* data, std::size_t size);
Bytes writeScript(const Bytes& atr, const std::vector<Bytes>& answers);

class ScriptedCard : public simcard::Card {
 public:
  explicit ScriptedCard(CardScript script);

  using Card::transmit;
  // The next answer in turn, whatever the command; once the script is used up the card is mute.
  // With VELA_FUZZ_TRACE set, every command and its answer go to stderr.
  simcard::Outcome transmit(const std::uint8_t* apdu, std::size_t length) override;

 private:
  std::mutex mutex_;
  std::deque<Bytes> answers_;
  bool trace_ = false;
};

}  // namespace fuzzcard
