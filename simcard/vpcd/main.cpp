// vela3-simcard: a simulated VELA3 card in the vpcd virtual reader of a running pcscd.
//
// Connecting to the driver inserts the card, closing the connection removes it. SIGUSR1
// toggles insertion; a control FIFO (--control) takes line commands:
//   insert | remove | toggle | quit
//   swap PROFILE      take the card out and put a fresh card of PROFILE in (after the hold)
//   connect2 PROFILE  a fresh card of PROFILE into the driver's second reader (PORT+1; the
//                     harness's VELA_SIM_READER2), replacing one that is there
//   disconnect2       take the second reader's card out
//   fail SW [INS]     answer the next (matching) command with status word SW
//   short N [INS]     cut the next (matching) reply to N bytes (N >= 1: vpcd stalls on none)
//   drop [INS]        remove the card when the next (matching) command arrives
//   bounce [INS]      the same, and put it in again (after the hold)
//   dump PATH         append "= PATH HEX" (or "= PATH absent") to the trace file: the bytes the
//                     card holds now at PATH, as for --dump
//   smfail SW [INS]   under secure messaging: the next (matching) protected command is not
//                     executed and its protected answer carries the status word SW
//   badmac [INS]      under secure messaging: spoil the MAC of the next (matching) answer
// A card taken out (remove, swap, disconnect2, drop, bounce) stays out for --hold milliseconds (1000),
// however soon it is put in again: pcscd sees a card out only when it asks while no
// connection is there, so "remove" and "insert" at once count as two moves. Faults and
// insert/remove/toggle act on the first reader. The trace file marks what the second
// reader's card sees with a leading "2" ("2> cmd", "2< reply").
//
// --dump PROFILE PATH writes a file of a profile's card to standard output, for tests that
// compare what a client read with the card: PATH is hexadecimal file identifiers from the MF
// ("DF02/C000"), a record EF's path ending in a record number ("DF02/4531/1").
//
// --export-key PROFILE DF/REF writes the private key REF of the DF on a profile's card as PEM
// ("DF02/81"), for tests that check the module's results with OpenSSL. A test bed only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/vpcd/vpcd_link.h"

using namespace simcard;

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  uint8_t b = uint8_t(sig);
  ssize_t ignored = write(g_signalPipe[1], &b, 1);
  (void)ignored;
}

void usage(std::ostream& os) {
  os << "usage: vela3-simcard --port PORT [--profile NAME] [--control FIFO] [--trace-file FILE] [--removed]\n"
        "                     [--hold MS]\n"
        "       vela3-simcard --list-profiles\n"
        "       vela3-simcard --dump PROFILE PATH\n"
        "       vela3-simcard --export-key PROFILE DF/REF\n";
}

bool parseHex(const std::string& s, unsigned long* v) {
  char* end = nullptr;
  *v = strtoul(s.c_str(), &end, 16);
  return !s.empty() && *end == '\0';
}

// The bytes at PATH on the card: a transparent EF's content or one record of a record EF.
std::optional<Bytes> bytesAt(Card& card, const std::string& path) {
  File* file = &card.mf();
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    unsigned long id = 0;
    if (!parseHex(part, &id)) return std::nullopt;
    if (file->isRecordEf()) {  // a record number
      std::istringstream decimal(part);
      size_t record = 0;
      if (!(decimal >> record) || record == 0 || record > file->records.size()) return std::nullopt;
      return file->records[record - 1];
    }
    file = file->child(uint16_t(id));
    if (!file) return std::nullopt;
    if (parts.peek() == EOF && !file->isDf() && !file->isRecordEf()) return file->body;
  }
  return std::nullopt;
}

// The bytes at PATH on a card of the profile; 1 when there is no such file or record.
int dump(const std::string& profile, const std::string& path) {
  std::unique_ptr<Card> card = makeCard(profile);
  if (!card) {
    std::cerr << "vela3-simcard: unknown profile '" << profile << "'\n";
    return 2;
  }
  if (std::optional<Bytes> bytes = bytesAt(*card, path)) {
    std::cout.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    return std::cout ? 0 : 1;
  }
  std::cerr << "vela3-simcard: no file " << path << " on a " << profile << " card\n";
  return 1;
}

// The PEM of the key with reference REF in the DF; 1 when the DF holds no such key.
int exportKey(const std::string& profile, const std::string& where) {
  std::unique_ptr<Card> card = makeCard(profile);
  if (!card) {
    std::cerr << "vela3-simcard: unknown profile '" << profile << "'\n";
    return 2;
  }
  const size_t slash = where.find('/');
  unsigned long dfId = 0, ref = 0;
  File* df = nullptr;
  if (slash != std::string::npos && parseHex(where.substr(0, slash), &dfId) && parseHex(where.substr(slash + 1), &ref))
    df = card->mf().child(uint16_t(dfId));
  std::optional<CardKey> key;
  if (df && df->isDf() && ref <= 0xFF) key = findKey(*card, *df, uint8_t(ref));
  if (!key || !key->key) {
    std::cerr << "vela3-simcard: no key " << where << " on a " << profile << " card\n";
    return 1;
  }
  std::cout << key->key->privatePem();
  return std::cout ? 0 : 1;
}

using Clock = std::chrono::steady_clock;

// One of the driver's two readers (PORT and PORT+1): the card in it and its connection.
struct Slot {
  std::unique_ptr<Card> card;  // null: no card for this reader yet
  uint16_t port = 0;
  bool inserted = false;
  vpcd::Link link;
  Clock::time_point outUntil;  // a card taken out stays out until then
  std::string tracePrefix;     // before ">" and "<" in the trace
};

class Simulator {
 public:
  Simulator(std::unique_ptr<Card> card, uint16_t port, std::string tracePath, bool inserted,
            std::chrono::milliseconds hold)
      : tracePath_(std::move(tracePath)), hold_(hold) {
    slots_[0].card = std::move(card);
    slots_[0].port = port;
    slots_[0].inserted = inserted;
    slots_[1].port = uint16_t(port + 1);
    slots_[1].tracePrefix = "2";
  }

  int run(const std::string& controlPath);

 private:
  void command(const std::string& line);
  void handleFrame(Slot& slot);
  void trace(const Slot& slot, const char* dir, const Bytes& b);
  void traceLine(const std::string& line);
  // The driver answers "no card" only when it asks while no connection is there, so a card
  // that goes out stays out for the hold time, whatever comes next.
  void remove(Slot& slot) {
    if (slot.link.connected()) slot.outUntil = Clock::now() + hold_;
    slot.link.close();
    slot.inserted = false;
  }
  // Takes the slot's card out and puts a fresh card of the profile in (after the hold time).
  bool putIn(Slot& slot, const std::string& profile) {
    std::unique_ptr<Card> card = makeCard(profile);
    if (!card) return false;
    remove(slot);
    slot.card = std::move(card);
    slot.inserted = true;
    return true;
  }

  Slot slots_[2];
  std::string tracePath_;
  std::chrono::milliseconds hold_;
  bool quit_ = false;
  std::string controlBuffer_;
};

void Simulator::trace(const Slot& slot, const char* dir, const Bytes& b) {
  traceLine(slot.tracePrefix + dir + ' ' + toHex(b));
}

void Simulator::traceLine(const std::string& line) {
  if (tracePath_.empty()) return;
  std::ofstream f(tracePath_, std::ios::app);
  f << line << '\n';
}

void Simulator::command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b;
  in >> verb >> a >> b;
  unsigned long n = 0, ins = 0;
  bool haveIns = !b.empty() && parseHex(b, &ins);
  Slot& first = slots_[0];
  auto filtered = [&](Fault f) {
    if (haveIns) f.onIns(uint8_t(ins));
    first.card->injectFault(f);
  };
  if (verb == "insert") {
    first.inserted = true;
  } else if (verb == "remove") {
    remove(first);
  } else if (verb == "toggle") {
    if (first.inserted) remove(first); else first.inserted = true;
  } else if (verb == "quit") {
    quit_ = true;
  } else if ((verb == "swap" || verb == "connect2") && !a.empty()) {
    if (!putIn(verb == "swap" ? first : slots_[1], a))
      std::cerr << "vela3-simcard: unknown profile in control command: " << line << '\n';
  } else if (verb == "disconnect2") {
    remove(slots_[1]);
  } else if (verb == "dump" && !a.empty()) {
    std::optional<Bytes> bytes = bytesAt(*first.card, a);
    traceLine("= " + a + ' ' + (bytes ? toHex(*bytes) : std::string("absent")));
  } else if (verb == "fail" && parseHex(a, &n)) {
    filtered(Fault::forceStatus(uint16_t(n)));
  } else if (verb == "short" && parseHex(a, &n) && n > 0) {
    filtered(Fault::shortReply(n));
  } else if (verb == "drop" || verb == "bounce") {
    haveIns = !a.empty() && parseHex(a, &ins);
    filtered(verb == "drop" ? Fault::drop() : Fault::bounce());
  } else if (verb == "smfail" && parseHex(a, &n)) {
    filtered(Fault::innerStatus(uint16_t(n)));
  } else if (verb == "badmac") {
    haveIns = !a.empty() && parseHex(a, &ins);
    filtered(Fault::badResponseMac());
  } else if (!verb.empty()) {
    std::cerr << "vela3-simcard: unknown control command: " << line << '\n';
  }
}

void Simulator::handleFrame(Slot& slot) {
  Bytes msg;
  if (!slot.link.readFrame(msg)) {  // the driver went away (pcscd stopped): try again later
    slot.link.close();
    return;
  }
  if (msg.size() > 1) trace(slot, ">", msg);
  vpcd::Served s = vpcd::serve(*slot.card, msg);
  if (s.drop) {
    trace(slot, "<", Bytes{});
    remove(slot);
    slot.inserted = s.back;
    return;
  }
  if (msg.size() > 1) trace(slot, "<", *s.reply);
  if (s.reply && !slot.link.writeFrame(*s.reply)) slot.link.close();
}

int Simulator::run(const std::string& controlPath) {
  int control = -1;
  if (!controlPath.empty()) {
    if (mkfifo(controlPath.c_str(), 0600) != 0 && errno != EEXIST) {
      perror("vela3-simcard: mkfifo");
      return 1;
    }
    // Read-write so the FIFO never reports end-of-file between writers.
    control = open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control < 0) {
      perror("vela3-simcard: control FIFO");
      return 1;
    }
  }
  while (!quit_) {
    bool connecting = false;
    for (Slot& slot : slots_) {
      bool due = slot.inserted && !slot.link.connected() && Clock::now() >= slot.outUntil;
      if (due && slot.link.connect(slot.port)) slot.card->reset();
      connecting |= slot.inserted && !slot.link.connected();
    }
    pollfd fds[4] = {{g_signalPipe[0], POLLIN, 0},
                     {control, POLLIN, 0},
                     {slots_[0].link.fd(), POLLIN, 0},
                     {slots_[1].link.fd(), POLLIN, 0}};
    // Without a connection yet (or while a card is held out), poll briefly and retry.
    if (poll(fds, 4, connecting ? 100 : -1) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) {
      uint8_t sig = 0;
      if (read(g_signalPipe[0], &sig, 1) == 1) {
        if (sig == SIGUSR1) command("toggle"); else quit_ = true;
      }
    }
    if (control >= 0 && (fds[1].revents & POLLIN)) {
      char buf[256];
      ssize_t n = read(control, buf, sizeof buf);
      if (n > 0) controlBuffer_.append(buf, size_t(n));
      size_t nl;
      while ((nl = controlBuffer_.find('\n')) != std::string::npos) {
        command(controlBuffer_.substr(0, nl));
        controlBuffer_.erase(0, nl + 1);
      }
    }
    for (int i = 0; i < 2; ++i) {
      Slot& slot = slots_[i];
      // A control command may have closed the link since the poll; links open only above.
      if (slot.link.connected() && (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR))) handleFrame(slot);
    }
  }
  if (control >= 0) close(control);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile = "morvel", controlPath, tracePath;
  long port = -1;
  bool inserted = true;
  // pcscd asks the driver for the card every 400 ms: a card out for a second is seen out.
  std::chrono::milliseconds hold(1000);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(std::cerr);
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--list-profiles") {
      for (const ProfileInfo& p : profiles()) std::cout << p.name << '\t' << p.description << '\n';
      return 0;
    } else if (arg == "--export-key") {
      std::string keyProfile = value();
      return exportKey(keyProfile, value());
    } else if (arg == "--dump") {
      std::string dumpProfile = value();
      return dump(dumpProfile, value());
    } else if (arg == "--port") {
      port = strtol(value().c_str(), nullptr, 0);
    } else if (arg == "--profile") {
      profile = value();
    } else if (arg == "--control") {
      controlPath = value();
    } else if (arg == "--trace-file") {
      tracePath = value();
    } else if (arg == "--removed") {
      inserted = false;
    } else if (arg == "--hold") {
      hold = std::chrono::milliseconds(strtol(value().c_str(), nullptr, 0));
    } else if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  if (port <= 0 || port > 65535) {
    usage(std::cerr);
    return 2;
  }
  std::unique_ptr<Card> card = makeCard(profile);
  if (!card) {
    std::cerr << "vela3-simcard: unknown profile '" << profile << "' (see --list-profiles)\n";
    return 2;
  }
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGUSR1, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Simulator(std::move(card), uint16_t(port), tracePath, inserted, hold).run(controlPath);
}
