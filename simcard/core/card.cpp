/*
 * Runs one simulated card. transmit takes each command under a single lock, records it in the
 * trace, lets a queued fault replace or alter the answer, and hands everything else to execute.
 * execute parses the APDU and sends it either through the secure messaging session in
 * executeProtected or straight to dispatch. dispatch checks length, channel and class before
 * calling the handler registered for the INS, and finish keeps long answers for GET RESPONSE. PIN
 * and key proofs are card-wide rather than per channel, and they are cleared when a session ends
 * or the card resets.
 */
#include "simcard/core/card.h"

#include <algorithm>

#include "simcard/core/device_auth.h"
#include "simcard/core/keys.h"
#include "simcard/core/secure_messaging.h"

namespace simcard {

// channels_ always gets at least one entry, because resetState opens channel 0 unconditionally.
Card::Card(std::string profileName, Bytes atr, CardOptions options)
    : profile_(std::move(profileName)),
      atr_(std::move(atr)),
      options_(options),
      mf_(std::make_unique<File>(FileKind::Df, 0x3F00, nullptr)),
      channels_(std::max(1u, options.channels)),
      keys_(std::make_shared<KeyStore>()) {
  // The handlers are in place before any command can arrive; a profile may replace them later with
  // setHandler.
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

Card::~Card() = default;

// Runs with the lock held or from the constructor. It drops both the active and the staged session
// and all PIN and key proofs, and it wipes every channel's selection, pending data and
// environments. It then reopens the basic channel at the MF.
void Card::resetState() {
  endSecureMessaging();
  nextSm_.reset();
  if (deviceAuth_) deviceAuth_->forget();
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

namespace {

// Builds a Command holding only the class byte, so that the class-based secure messaging test can
// be applied to raw bytes before parsing. An empty APDU counts as not protected.
bool isProtected(const uint8_t* apdu, size_t length) {
  Command c;
  c.cla = length ? apdu[0] : 0;
  return length && c.secureMessaging();
}

}  // namespace

// Walks the queue in order and fires the first fault whose INS filter and protected-only filter
// both match. A matching fault with skips left only counts down and ends the search, so a fault
// further back in the queue cannot fire on that command. Example: after(2) lets two matching
// commands through and fires on the third.
bool Card::takeFault(const uint8_t* apdu, size_t length, Fault* out) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->ins && (length < 2 || apdu[1] != *it->ins)) continue;
    if (it->protectedOnly() && !isProtected(apdu, length)) continue;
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
  // The trace keeps the command even when the card is unpowered or dropped; the response stays
  // empty then.
  if (apdu && length) entry.command.assign(apdu, apdu + length);
  if (!powered_) {  // a card without power is mute
    trace_.push_back(entry);
    return out;
  }
  Fault fault;
  // Drop and Bounce never run the command: the card loses power and its state at once.
  if (takeFault(apdu, length, &fault)) {
    entry.faulted = true;
    switch (fault.kind) {
      case Fault::Kind::Drop:
      case Fault::Kind::Bounce:
        out.dropped = true;
        out.comesBack = fault.kind == Fault::Kind::Bounce;
        powered_ = false;
        resetState();
        break;
      case Fault::Kind::StatusWord:
        out.response = statusBytes(fault.statusWord);
        break;
      case Fault::Kind::ShortReply:
        // The cut applies to the whole R-APDU, status word included, so a length below 2 cuts into
        // the status word or removes it.
        out.response = execute(apdu, length, nullptr);
        if (out.response.size() > fault.length) out.response.resize(fault.length);
        break;
      case Fault::Kind::InnerStatus:
      case Fault::Kind::ResponseMac:
        out.response = execute(apdu, length, &fault);
        break;
    }
  } else {
    out.response = execute(apdu, length, nullptr);
  }
  // Under secure messaging this is the wrapped answer exactly as it leaves the card.
  entry.response = out.response;
  trace_.push_back(std::move(entry));
  return out;
}

Bytes Card::execute(const uint8_t* apdu, size_t length, const Fault* fault) {
  ParseResult parsed = parseCommand(apdu, length);
  Bytes answer;
  // A parse failure answers with the parser's own error; CLA FF parses but is refused as an
  // unsupported class.
  if (!parsed.command || parsed.command->cla == 0xFF) {
    endSecureMessaging();  // whatever it was, it was not a protected command
    answer = statusBytes(parsed.command ? sw::kClaNotSupported : parsed.error);
  } else if (parsed.command->secureMessaging()) {
    answer = executeProtected(*parsed.command, fault);
  } else {
    // A plain command ends a session, as a real card closes secure messaging on one; the
    // command itself runs outside it.
    endSecureMessaging();
    answer = dispatch(*parsed.command);
  }
  // EXTERNAL AUTHENTICATE starts the session after its own answer.
  if (nextSm_) sm_ = std::move(nextSm_);
  return answer;
}

// Unwraps the outer command with the session, runs the inner command with commandProtected_ set,
// and wraps the answer. The inner status word travels inside the protected data, while the outer
// status is 9000 whenever the outer command could be opened.
Bytes Card::executeProtected(const Command& outer, const Fault* fault) {
  // Only the header-authenticated form (CLA bits 0C of the first interindustry classes).
  if (!deviceAuth_ || (outer.cla & 0x40) || (outer.cla & 0x0C) != 0x0C) {
    endSecureMessaging();
    return statusBytes(sw::kSmNotSupported);
  }
  if (!sm_) return statusBytes(sw::kSmObjectsIncorrect);
  uint16_t error = 0;
  std::optional<Command> inner = sm_->open(outer, &error);
  // A failed unwrap ends the session, and with it every PIN and key proof; the error comes from
  // open.
  if (!inner) {
    endSecureMessaging();
    return statusBytes(error);
  }
  Bytes answer;
  if (fault && fault->kind == Fault::Kind::InnerStatus) {
    answer = statusBytes(fault->statusWord);
  } else {
    commandProtected_ = true;
    answer = dispatch(*inner);
    commandProtected_ = false;
  }
  // dispatch and statusBytes both end their answers in two status bytes, so dropping the last two
  // leaves only the data.
  Bytes data(answer.begin(), answer.end() - 2);
  Bytes out = sm_->protect(data, uint16_t(answer[answer.size() - 2] << 8 | answer.back()));
  // ResponseMac flips the lowest bit of the last byte of the wrapped answer.
  if (fault && fault->kind == Fault::Kind::ResponseMac) out.back() ^= 0x01;
  // The plain copy of the answer data is zeroed once it has been wrapped.
  std::fill(data.begin(), data.end(), 0);
  out.push_back(uint8_t(sw::kOk >> 8));
  out.push_back(uint8_t(sw::kOk));
  return out;
}

// The checks run in a fixed order: data length, channel, nested secure messaging, chaining, known
// INS, then class kind. The first one that fails decides the status word.
Bytes Card::dispatch(const Command& c) {
  if (c.data.size() > options_.maxCommandData) return statusBytes(sw::kWrongLength);
  unsigned n = c.channel();
  if (n >= channels_.size() || !channels_[n].open) return statusBytes(sw::kChannelNotSupported);
  if (c.secureMessaging()) return statusBytes(sw::kSmNotSupported);  // SM inside SM
  if (c.chained()) return statusBytes(sw::kChainingNotSupported);
  auto it = handlers_.find(c.ins);
  if (it == handlers_.end()) return statusBytes(sw::kInsNotSupported);
  // A handler registered as Proprietary answers only proprietary classes, and an interindustry
  // handler only interindustry ones; one INS cannot serve both.
  if ((it->second.cls == ClassKind::Proprietary) != c.proprietaryClass())
    return statusBytes(sw::kClaNotSupported);
  Channel& ch = channels_[n];
  // Any accepted command except GET RESPONSE (C0) discards data still pending on its channel.
  if (c.ins != 0xC0) ch.pending.clear();
  return finish(ch, c, it->second.handler(*this, ch, c));
}

// Data beyond Ne waits for GET RESPONSE, announced with 61xx.
Bytes Card::finish(Channel& ch, const Command& c, Reply r) {
  // Applies only when Le was given. Example: 600 bytes with Ne 256 give 256 bytes and 6100,
  // because the 344 pending bytes are capped at 256 and the low byte of 256 is 00; with 100 bytes
  // left the status would be 6164.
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

// verified_ holds PIN objects by address, so a PIN is identified by where it lives in the file
// tree, not by its reference number.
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
      // The PIN is looked up from the DF that holds the file, or from the file itself when it is a
      // DF. findPin reports the DF that owns the PIN, and that owner decides whether the current
      // DF is still within the PIN's reach.
      File* df = file.isDf() ? const_cast<File*>(&file) : file.parent();
      File* owner = nullptr;
      Pin* p = findPin(*mf_, *df, cond.pinRef, &owner);
      return p && isVerified(*p, *owner, *ch.currentDf);
    }
    case Condition::Kind::AnyPin:
      // Each reference is tried as a single PIN condition, so the same scope rule applies to every
      // one.
      for (uint8_t ref : cond.anyOf)
        if (allowed(Condition::pin(ref), file, ch)) return true;
      return false;
    case Condition::Kind::Key:
      return keyAuthenticated(cond.pinRef);
    case Condition::Kind::Either:
      for (const Condition& alternative : cond.alternatives)
        if (allowed(alternative, file, ch)) return true;
      return false;
  }
  return false;
}

// Never creates an entry: it returns the channel's own copy, else the DF's default, else null.
const SecurityEnv* Card::environmentOf(const Channel& ch) const {
  auto own = ch.env.find(ch.currentDf);
  if (own != ch.env.end()) return &own->second;
  auto preset = defaultEnv_.find(ch.currentDf);
  return preset == defaultEnv_.end() ? nullptr : &preset->second;
}

// The first write on a channel copies the default, or an empty environment, into the channel.
// Changes therefore stay on that channel and never alter defaultEnv_.
SecurityEnv& Card::environment(Channel& ch) {
  auto own = ch.env.find(ch.currentDf);
  if (own != ch.env.end()) return own->second;
  auto preset = defaultEnv_.find(ch.currentDf);
  return ch.env[ch.currentDf] = preset == defaultEnv_.end() ? SecurityEnv{} : preset->second;
}

void Card::setDefaultEnvironment(const File& df, SecurityEnv env) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultEnv_[&df] = env;
}

// Also installs INTERNAL AUTHENTICATE (88) bound to the new authenticator. The handler holds a raw
// pointer, which stays valid while deviceAuth_ owns the object; replacing the authenticator
// replaces the handler along with it.
void Card::enableDeviceAuthentication(std::unique_ptr<DeviceAuthentication> auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceAuth_ = std::move(auth);
  DeviceAuthentication* da = deviceAuth_.get();
  handlers_[0x88] = Entry{ClassKind::Interindustry, [da](Card& card, Channel& ch, const Command& c) {
                            return da->internalAuthenticate(card, ch, c);
                          }};
}

// Called by handlers under the lock. A second call before the answer is built replaces the staged
// session.
void Card::startSecureMessaging(SessionKeys keys) { nextSm_ = std::make_unique<SmSession>(std::move(keys)); }

// Does nothing without a session, so plain commands outside secure messaging keep their PIN and
// key state.
void Card::endSecureMessaging() {
  if (!sm_) return;
  // What was authenticated belonged to the session.
  sm_.reset();
  verified_.clear();
  keyAuth_.clear();
  if (deviceAuth_) deviceAuth_->forget();
}

bool Card::secureMessagingActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sm_ != nullptr;
}

Bytes Card::secureMessagingCounter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sm_ ? sm_->counter() : Bytes{};
}

void Card::setKeyAuthenticated(uint8_t ref, bool ok) {
  if (ok)
    keyAuth_.insert(ref);
  else
    keyAuth_.erase(ref);
}

// Takes no lock, because handlers call it with the card lock already held.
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

// Counts by the second byte as recorded, which for protected commands is the outer INS.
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

// Faults queue in arrival order, and takeFault consumes at most one of them per command.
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
