/*
 * Reads and writes the length-prefixed scripts that CardScript describes, and plays one back
 * through ScriptedCard. The card hands out the queued answers in order, one for each transmitted
 * command.
 */
#include "fuzz/scriptedCard.h"

#include <cstdio>
#include <cstdlib>

#include "simcard/core/bytes.h"

namespace fuzzcard {

namespace {

// parseScript cuts a longer first record to this many bytes.
constexpr std::size_t kMaxAtr = 33;

// Takes one record and moves at past it. With fewer than two bytes left, it uses up the rest and
// returns an empty record, so the loop in parseScript always ends. A length of 0x0010 with only 5
// bytes left yields those 5 bytes.
Bytes takeRecord(const std::uint8_t*& at, const std::uint8_t* end) {
  if (end - at < 2) {
    at = end;
    return {};
  }
  std::size_t length = std::size_t(at[0]) << 8 | at[1];
  at += 2;
  if (length > std::size_t(end - at)) length = std::size_t(end - at);
  Bytes record(at, at + length);
  at += length;
  return record;
}

}  // namespace

CardScript parseScript(const std::uint8_t* data, std::size_t size) {
  CardScript script;
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  script.atr = takeRecord(at, end);
  if (script.atr.size() > kMaxAtr) script.atr.resize(kMaxAtr);
  while (at < end) script.answers.push_back(takeRecord(at, end));
  return script;
}

Bytes writeScript(const Bytes& atr, const std::vector<Bytes>& answers) {
  Bytes out;
  auto put = [&out](const Bytes& record) {
    // Records longer than 0xFFFF are cut to the largest length two bytes can hold, so parseScript
    // reads the output back record for record.
    const std::size_t length = record.size() > 0xFFFF ? 0xFFFF : record.size();
    out.push_back(std::uint8_t(length >> 8));
    out.push_back(std::uint8_t(length));
    out.insert(out.end(), record.begin(), record.begin() + long(length));
  };
  put(atr);
  for (const Bytes& answer : answers) put(answer);
  return out;
}

ScriptedCard::ScriptedCard(CardScript script)
    : Card("scripted", std::move(script.atr)),
      answers_(std::move(script.answers)),
      trace_(std::getenv("VELA_FUZZ_TRACE") != nullptr) {}

simcard::Outcome ScriptedCard::transmit(const std::uint8_t* apdu, std::size_t length) {
  // The lock keeps two concurrent transmits from taking the same answer or popping an empty queue.
  std::lock_guard<std::mutex> lock(mutex_);
  simcard::Outcome out;
  if (!answers_.empty()) {
    out.response = std::move(answers_.front());
    answers_.pop_front();
  }
  if (trace_)
    std::fprintf(stderr, "> %s\n< %s\n", simcard::toHex(apdu, length).c_str(), simcard::toHex(out.response).c_str());
  return out;
}

}  // namespace fuzzcard
