// One simulated VELA3 card: power and reset, logical channels, a dispatcher by INS, the
// security state, and the trace and fault injection that tests use.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "simcard/core/apdu.h"
#include "simcard/core/filesystem.h"

namespace simcard {

struct Reply {
  Bytes data;
  uint16_t sw = sw::kOk;
  static Reply status(uint16_t s) { return Reply{{}, s}; }
  static Reply ok(Bytes d) { return Reply{std::move(d), sw::kOk}; }
};

// What MANAGE SECURITY ENVIRONMENT chose for one template.
struct KeyChoice {
  std::optional<uint8_t> privateKey;  // 84
  std::optional<uint8_t> publicKey;   // 83
  std::optional<uint8_t> algorithm;   // 80
};

// The security environment of one DF: signature (B6), confidentiality (B8) and
// authentication (A4) templates.
struct SecurityEnv {
  KeyChoice signature, confidentiality, authentication;
};

// Per logical channel: what is selected and what GET RESPONSE still has to hand out.
struct Channel {
  bool open = false;
  File* currentDf = nullptr;
  File* currentEf = nullptr;
  Bytes pending;
  std::map<const File*, SecurityEnv> env;  // per DF
  Bytes challenge;                         // the last GET CHALLENGE, for EXTERNAL AUTHENTICATE
};

class KeyStore;
class DeviceAuthentication;
class SmSession;
struct SessionKeys;

// How the LIST space queries encode their number (the card family knows all three).
enum class SpaceFormat { OneByte, TwoBytesLowFirst, ThreeBytesHighFirst };

struct CardOptions {
  // Largest data field of one reply; longer answers to "Le = maximum" are cut here.
  size_t maxResponseData = 1024;
  // Largest command data field accepted (extended Lc).
  size_t maxCommandData = 2048;
  unsigned channels = 4;  // the basic channel and three more
  // Size reported by the space query; free space is this minus the file contents.
  size_t totalSpace = 80000;
  SpaceFormat spaceFormat = SpaceFormat::ThreeBytesHighFirst;
  // Most bytes one READ BINARY with a short Le 00 returns (up to 256).
  size_t maxShortRead = 256;
  // READ BINARY exactly at the end of a file: this status word and no data (6B00 or 6282).
  uint16_t endOfFileStatus = 0x6B00;
  // LIST FILES (LIST P1 02). A card without it refuses the P1 with 6A86 and still answers the
  // other LIST queries; a reader then finds files by selecting them.
  bool listFiles = true;
};

// Which class bytes a command accepts: the interindustry ones (bit 8 clear) or the card's
// proprietary ones (bit 8 set, used by the card's own commands).
enum class ClassKind { Interindustry, Proprietary };

class Card;
using Handler = std::function<Reply(Card&, Channel&, const Command&)>;

// Something a test wants to go wrong. A fault waits in a queue and fires on the first command
// it matches (optionally only a given INS, optionally after letting some matches pass).
struct Fault {
  enum class Kind {
    StatusWord,  // answer only this status word; the command is not executed
    ShortReply,  // execute, then cut the reply to `length` bytes
    Drop,        // the card vanishes while the command is in flight: no reply at all
    Bounce,      // the same, and the card is pushed straight back in (freshly powered)
    // Only for protected commands (secure messaging), after their MAC has been checked:
    InnerStatus,  // the command is not executed; the protected answer carries `statusWord`
    ResponseMac,  // execute, then spoil the MAC of the protected answer
  };
  Kind kind = Kind::StatusWord;
  uint16_t statusWord = 0;
  size_t length = 0;
  std::optional<uint8_t> ins;
  unsigned skip = 0;

  static Fault forceStatus(uint16_t s) { return Fault{Kind::StatusWord, s, 0, std::nullopt, 0}; }
  static Fault shortReply(size_t n) { return Fault{Kind::ShortReply, 0, n, std::nullopt, 0}; }
  static Fault drop() { return Fault{Kind::Drop, 0, 0, std::nullopt, 0}; }
  static Fault bounce() { return Fault{Kind::Bounce, 0, 0, std::nullopt, 0}; }
  static Fault innerStatus(uint16_t s) { return Fault{Kind::InnerStatus, s, 0, std::nullopt, 0}; }
  static Fault badResponseMac() { return Fault{Kind::ResponseMac, 0, 0, std::nullopt, 0}; }
  bool protectedOnly() const { return kind == Kind::InnerStatus || kind == Kind::ResponseMac; }
  Fault& onIns(uint8_t i) { ins = i; return *this; }
  Fault& after(unsigned matches) { skip = matches; return *this; }
};

// Commands and answers as they travel: under secure messaging, protected.
struct TraceEntry {
  Bytes command;
  Bytes response;  // empty when the card was dropped
  bool faulted = false;
};

// What a front end must do with one command.
struct Outcome {
  Bytes response;        // whole R-APDU (data and status word)
  bool dropped = false;  // remove the card from its reader instead of answering
  bool comesBack = false;  // and put it in again at once
};

class Card {
 public:
  Card(std::string profileName, Bytes atr, CardOptions options = {});
  virtual ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  const std::string& profileName() const { return profile_; }
  const Bytes& atr() const { return atr_; }
  const CardOptions& options() const { return options_; }
  File& mf() { return *mf_; }

  // Power-on and warm reset do the same to card state: security state cleared, extra
  // channels closed, the basic channel back at the MF. Returns the ATR.
  const Bytes& reset();
  void powerOff();
  bool powered() const;

  // Thread-safe: front ends and test threads may call these concurrently. Virtual so that a
  // test card can answer from a script of its own instead of the command set.
  virtual Outcome transmit(const uint8_t* apdu, size_t length);
  Outcome transmit(const Bytes& apdu) { return transmit(apdu.data(), apdu.size()); }

  std::vector<TraceEntry> trace() const;
  size_t commandCount() const;
  size_t countIns(uint8_t ins) const;
  void clearTrace();
  void injectFault(const Fault& f);
  void clearFaults();
  size_t pendingFaults() const;

  // Command table. Installing a handler for an INS that has one replaces it, so a profile can
  // change how this card answers a command.
  void setHandler(uint8_t ins, ClassKind cls, Handler h);

  // --- For handlers (called with the card lock held) ---
  Channel& channel(unsigned n) { return channels_.at(n); }
  bool isVerified(const Pin& pin, const File& owner, const File& currentDf) const;
  void setVerified(const Pin& pin, bool verified);
  bool allowed(const Condition& c, const File& file, const Channel& ch);
  unsigned openChannelCount() const;
  unsigned channelCount() const { return unsigned(channels_.size()); }
  // Keys that EXTERNAL AUTHENTICATE has proven; cleared by reset like the PIN state.
  bool keyAuthenticated(uint8_t ref) const { return keyAuth_.count(ref) != 0; }
  void setKeyAuthenticated(uint8_t ref, bool ok);

  // The card's private keys by DF and reference (keys.h). Profiles fill it.
  KeyStore& keys() { return *keys_; }

  // The security environment of the current DF on a channel: what MSE SET chose there, else
  // the DF's default. environment() makes the channel's own copy for MSE SET to change.
  const SecurityEnv* environmentOf(const Channel& ch) const;
  SecurityEnv& environment(Channel& ch);
  void setDefaultEnvironment(const File& df, SecurityEnv env);

  // Device authentication and secure messaging (device_auth.h, secure_messaging.h). A card
  // without them refuses protected commands with 6882.
  void enableDeviceAuthentication(std::unique_ptr<DeviceAuthentication> auth);
  DeviceAuthentication* deviceAuthentication() { return deviceAuth_.get(); }
  // Takes effect once the current command is answered.
  void startSecureMessaging(SessionKeys keys);
  bool secureMessagingActive() const;
  // The send sequence counter of the session; empty without one.
  Bytes secureMessagingCounter() const;
  // Whether the command being executed came protected.
  bool commandProtected() const { return commandProtected_; }

 private:
  struct Entry {
    ClassKind cls;
    Handler handler;
  };

  Bytes execute(const uint8_t* apdu, size_t length, const Fault* fault);
  Bytes executeProtected(const Command& outer, const Fault* fault);
  Bytes dispatch(const Command& c);
  Bytes finish(Channel& ch, const Command& c, Reply r);
  // Ends a session (an SM error, a plain command, a reset) and with it what was authenticated.
  void endSecureMessaging();
  bool takeFault(const uint8_t* apdu, size_t length, Fault* out);
  void resetState();

  std::string profile_;
  Bytes atr_;
  CardOptions options_;
  std::unique_ptr<File> mf_;
  std::vector<Channel> channels_;
  std::set<const Pin*> verified_;
  std::set<uint8_t> keyAuth_;
  std::shared_ptr<KeyStore> keys_;
  std::map<uint8_t, Entry> handlers_;
  std::map<const File*, SecurityEnv> defaultEnv_;
  std::unique_ptr<DeviceAuthentication> deviceAuth_;
  std::unique_ptr<SmSession> sm_, nextSm_;
  bool commandProtected_ = false;
  bool powered_ = false;

  mutable std::mutex mutex_;
  std::vector<TraceEntry> trace_;
  std::deque<Fault> faults_;
};

// The standard command set (SELECT, READ BINARY, READ RECORD, GET RESPONSE, MANAGE CHANNEL,
// VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, LIST); the card constructor installs it.
void installFileCommands(Card& card);
void installChannelCommands(Card& card);
void installPinCommands(Card& card);
void installListCommand(Card& card);
// GET CHALLENGE, MSE SET, PSO, EXTERNAL AUTHENTICATE (commands_security.cpp).
void installSecurityCommands(Card& card);
// CREATE FILE, UPDATE BINARY/RECORD, APPEND RECORD, SEARCH RECORD, DELETE, ACTIVATE.
void installWriteCommands(Card& card);

}  // namespace simcard
