#include "simcard/vpcd/vpcd_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace simcard::vpcd {

Served serve(Card& card, const Bytes& message) {
  Served s;
  if (message.size() == 1) {
    switch (message[0]) {
      case kPowerOff:
        card.powerOff();
        break;
      case kPowerOn:
      case kReset:
        card.reset();
        break;
      case kGetAtr:
        s.reply = card.atr();
        break;
      default:  // unknown control: ignore, as the driver expects no answer
        break;
    }
    return s;
  }
  // pcscd powers idle cards down and may send an APDU without powering up again (reconnect
  // leaving the card); a reader would power the card, and an empty answer would stall vpcd.
  if (!card.powered()) card.reset();
  Outcome o = card.transmit(message);
  if (o.dropped) {
    s.drop = true;
    s.back = o.comesBack;
    return s;
  }
  s.reply = std::move(o.response);
  return s;
}

bool Link::connect(uint16_t port) {
  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  return true;
}

void Link::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

static bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The driver writes a frame's length and its bytes separately without TCP_NODELAY: its second
// write waits for our acknowledgement, which Linux would delay by up to 40 ms. Quick acks (the
// flag does not stick, so it is set before every read) keep each command a round trip.
static void ackQuickly(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool Link::readFrame(Bytes& out) {
  uint8_t len[2];
  if (fd_ >= 0) ackQuickly(fd_);
  if (fd_ < 0 || !readAll(fd_, len, 2)) return false;
  ackQuickly(fd_);
  out.resize(size_t(len[0]) << 8 | len[1]);
  return out.empty() || readAll(fd_, out.data(), out.size());
}

bool Link::writeFrame(const Bytes& data) {
  if (fd_ < 0 || data.size() > 0xFFFF) return false;
  Bytes frame;
  appendU16(frame, unsigned(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  const uint8_t* p = frame.data();
  size_t n = frame.size();
  while (n) {
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace simcard::vpcd
