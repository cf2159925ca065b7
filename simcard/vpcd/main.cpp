// vela3-simcard: a simulated VELA3 card in the vpcd virtual reader of a running pcscd.
//
// Connecting to the driver inserts the card, closing the connection removes it. SIGUSR1
// toggles insertion; a control FIFO (--control) takes line commands:
//   insert | remove | toggle | quit
//   fail SW [INS]     answer the next (matching) command with status word SW
//   short N [INS]     cut the next (matching) reply to N bytes (N >= 1: vpcd stalls on none)
//   drop [INS]        remove the card when the next (matching) command arrives
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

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
        "       vela3-simcard --list-profiles\n";
}

bool parseHex(const std::string& s, unsigned long* v) {
  char* end = nullptr;
  *v = strtoul(s.c_str(), &end, 16);
  return !s.empty() && *end == '\0';
}

class Simulator {
 public:
  Simulator(std::unique_ptr<Card> card, uint16_t port, std::string tracePath, bool inserted)
      : card_(std::move(card)), port_(port), tracePath_(std::move(tracePath)), inserted_(inserted) {}

  int run(const std::string& controlPath);

 private:
  void command(const std::string& line);
  void handleFrame();
  void trace(const char* dir, const Bytes& b);
  void remove() {
    link_.close();
    inserted_ = false;
  }

  std::unique_ptr<Card> card_;
  uint16_t port_;
  std::string tracePath_;
  bool inserted_;
  bool quit_ = false;
  vpcd::Link link_;
  std::string controlBuffer_;
};

void Simulator::trace(const char* dir, const Bytes& b) {
  if (tracePath_.empty()) return;
  std::ofstream f(tracePath_, std::ios::app);
  f << dir << ' ' << toHex(b) << '\n';
}

void Simulator::command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b;
  in >> verb >> a >> b;
  unsigned long n = 0, ins = 0;
  bool haveIns = !b.empty() && parseHex(b, &ins);
  auto filtered = [&](Fault f) {
    if (haveIns) f.onIns(uint8_t(ins));
    card_->injectFault(f);
  };
  if (verb == "insert") {
    inserted_ = true;
  } else if (verb == "remove") {
    remove();
  } else if (verb == "toggle") {
    if (inserted_) remove(); else inserted_ = true;
  } else if (verb == "quit") {
    quit_ = true;
  } else if (verb == "fail" && parseHex(a, &n)) {
    filtered(Fault::forceStatus(uint16_t(n)));
  } else if (verb == "short" && parseHex(a, &n) && n > 0) {
    filtered(Fault::shortReply(n));
  } else if (verb == "drop") {
    haveIns = !a.empty() && parseHex(a, &ins);
    filtered(Fault::drop());
  } else if (!verb.empty()) {
    std::cerr << "vela3-simcard: unknown control command: " << line << '\n';
  }
}

void Simulator::handleFrame() {
  Bytes msg;
  if (!link_.readFrame(msg)) {  // the driver went away (pcscd stopped): try again later
    link_.close();
    return;
  }
  if (msg.size() > 1) trace(">", msg);
  vpcd::Served s = vpcd::serve(*card_, msg);
  if (s.drop) {
    trace("<", Bytes{});
    remove();
    return;
  }
  if (msg.size() > 1) trace("<", *s.reply);
  if (s.reply && !link_.writeFrame(*s.reply)) link_.close();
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
    if (inserted_ && !link_.connected() && link_.connect(port_)) card_->reset();
    pollfd fds[3] = {{g_signalPipe[0], POLLIN, 0}, {control, POLLIN, 0}, {link_.fd(), POLLIN, 0}};
    // Without a connection yet, poll briefly and retry the connect.
    int timeout = (inserted_ && !link_.connected()) ? 100 : -1;
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) return 1;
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
    if (link_.connected() && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) handleFrame();
  }
  if (control >= 0) close(control);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile = "morvel", controlPath, tracePath;
  long port = -1;
  bool inserted = true;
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
  return Simulator(std::move(card), uint16_t(port), tracePath, inserted).run(controlPath);
}
