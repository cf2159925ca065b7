// The vpcd wire protocol: the card is a TCP client of the virtual reader driver; every message
// carries a 2-byte big-endian length. One-byte messages are controls, longer ones APDUs.
#pragma once

#include <optional>
#include <string>

#include "simcard/core/card.h"

namespace simcard::vpcd {

enum Control : uint8_t { kPowerOff = 0x00, kPowerOn = 0x01, kReset = 0x02, kGetAtr = 0x04 };

// What to do with one message from the driver.
struct Served {
  std::optional<Bytes> reply;  // controls other than "get ATR" need none
  bool drop = false;           // the card leaves the reader: close the connection
  bool back = false;           // and comes back (after the simulator's hold time)
};

Served serve(Card& card, const Bytes& message);

class Link {
 public:
  Link() = default;
  ~Link() { close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to 127.0.0.1:port; false while nothing listens there yet.
  bool connect(uint16_t port);
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Both return false when the peer is gone or the stream is broken.
  bool readFrame(Bytes& out);
  bool writeFrame(const Bytes& data);

 private:
  int fd_ = -1;
};

}  // namespace simcard::vpcd
