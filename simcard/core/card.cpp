#include "simcard/core/card.h"

#include <algorithm>

#include "simcard/core/keys.h"

namespace simcard {

Card::Card(std::string profileName, Bytes atr, CardOptions options)
    : profile_(std::move(profileName)),
      atr_(std::move(atr)),
      options_(options),
      mf_(std::make_unique<File>(FileKind::Df, 0x3F00, nullptr)),
      channels_(std::max(1u, options.channels)),
      keys_(std::make_shared<KeyStore>()) {
  installFileCommands(*this);
  installChannelCommands(*this);
  installPinCommands(*this);
  installListCommand(*this);
  installSecurityCommands(*this);
  installWriteCommands(*this);
  // A card object stands for a card already in a reader: front ends power it on when they
  // insert it, and unit tests can send commands at once.
  resetState();
  powered_ = true;
}

void Card::resetState() {
  verified_.clear();
  keyAuth_.clear();
  for (Channel& ch : channels_) ch = Channel{};
  channels_[0].open = true;
  channels_[0].currentDf = mf_.get();
}

const Bytes& Card::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  resetState();
  powered_ = true;
  return atr_;
}

void Card::powerOff() {
  std::lock_guard<std::mutex> lock(mutex_);
  resetState();
  powered_ = false;
}

bool Card::powered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return powered_;
}

void Card::setHandler(uint8_t ins, ClassKind cls, Handler h) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[ins] = Entry{cls, std::move(h)};
}

bool Card::takeFault(const uint8_t* apdu, size_t length, Fault* out) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->ins && (length < 2 || apdu[1] != *it->ins)) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    *out = *it;
    faults_.erase(it);
    return true;
  }
  return false;
}

Outcome Card::transmit(const uint8_t* apdu, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Outcome out;
  TraceEntry entry;
  if (apdu && length) entry.command.assign(apdu, apdu + length);
  if (!powered_) {  // a card without power is mute
    trace_.push_back(entry);
    return out;
  }
  Fault fault;
  if (takeFault(apdu, length, &fault)) {
    entry.faulted = true;
    switch (fault.kind) {
      case Fault::Kind::Drop:
        out.dropped = true;
        powered_ = false;
        resetState();
        break;
      case Fault::Kind::StatusWord:
        out.response = statusBytes(fault.statusWord);
        break;
      case Fault::Kind::ShortReply:
        out.response = execute(apdu, length);
        if (out.response.size() > fault.length) out.response.resize(fault.length);
        break;
    }
  } else {
    out.response = execute(apdu, length);
  }
  entry.response = out.response;
  trace_.push_back(std::move(entry));
  return out;
}

Bytes Card::execute(const uint8_t* apdu, size_t length) {
  ParseResult parsed = parseCommand(apdu, length);
  if (!parsed.command) return statusBytes(parsed.error);
  const Command& c = *parsed.command;
  if (c.cla == 0xFF) return statusBytes(sw::kClaNotSupported);
  if (c.data.size() > options_.maxCommandData) return statusBytes(sw::kWrongLength);
  unsigned n = c.channel();
  if (n >= channels_.size() || !channels_[n].open) return statusBytes(sw::kChannelNotSupported);
  // Secure messaging and command chaining come with later card features.
  if (c.secureMessaging()) return statusBytes(sw::kSmNotSupported);
  if (c.chained()) return statusBytes(sw::kChainingNotSupported);
  auto it = handlers_.find(c.ins);
  if (it == handlers_.end()) return statusBytes(sw::kInsNotSupported);
  if ((it->second.cls == ClassKind::Proprietary) != c.proprietaryClass())
    return statusBytes(sw::kClaNotSupported);
  Channel& ch = channels_[n];
  if (c.ins != 0xC0) ch.pending.clear();
  return finish(ch, c, it->second.handler(*this, ch, c));
}

// Data beyond Ne waits for GET RESPONSE, announced with 61xx.
Bytes Card::finish(Channel& ch, const Command& c, Reply r) {
  if (c.hasLe && r.data.size() > c.ne) {
    ch.pending.assign(r.data.begin() + c.ne, r.data.end());
    r.data.resize(c.ne);
    r.sw = uint16_t(0x6100 | (std::min<size_t>(ch.pending.size(), 256) & 0xFF));
  }
  Bytes out = std::move(r.data);
  out.push_back(uint8_t(r.sw >> 8));
  out.push_back(uint8_t(r.sw));
  return out;
}

bool Card::isVerified(const Pin& pin, const File& owner, const File& currentDf) const {
  if (!verified_.count(&pin)) return false;
  // A local PIN counts only inside its own application.
  return &owner == mf_.get() || owner.isSameOrAncestorOf(&currentDf);
}

void Card::setVerified(const Pin& pin, bool verified) {
  if (verified)
    verified_.insert(&pin);
  else
    verified_.erase(&pin);
}

bool Card::allowed(const Condition& cond, const File& file, const Channel& ch) {
  switch (cond.kind) {
    case Condition::Kind::Always:
      return true;
    case Condition::Kind::Never:
      return false;
    case Condition::Kind::Pin: {
      File* df = file.isDf() ? const_cast<File*>(&file) : file.parent();
      File* owner = nullptr;
      Pin* p = findPin(*mf_, *df, cond.pinRef, &owner);
      return p && isVerified(*p, *owner, *ch.currentDf);
    }
    case Condition::Kind::AnyPin:
      for (uint8_t ref : cond.anyOf)
        if (allowed(Condition::pin(ref), file, ch)) return true;
      return false;
    case Condition::Kind::Key:
      return keyAuthenticated(cond.pinRef);
  }
  return false;
}

void Card::setKeyAuthenticated(uint8_t ref, bool ok) {
  if (ok)
    keyAuth_.insert(ref);
  else
    keyAuth_.erase(ref);
}

unsigned Card::openChannelCount() const {
  unsigned n = 0;
  for (const Channel& ch : channels_) n += ch.open;
  return n;
}

std::vector<TraceEntry> Card::trace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_;
}

size_t Card::commandCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_.size();
}

size_t Card::countIns(uint8_t ins) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_t(std::count_if(trace_.begin(), trace_.end(), [ins](const TraceEntry& e) {
    return e.command.size() >= 2 && e.command[1] == ins;
  }));
}

void Card::clearTrace() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.clear();
}

void Card::injectFault(const Fault& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(f);
}

void Card::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

size_t Card::pendingFaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.size();
}

}  // namespace simcard
