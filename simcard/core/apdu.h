// Command APDUs as ISO 7816-3/-4 define them: the four cases, short and extended lengths.
#pragma once

#include <optional>

#include "simcard/core/bytes.h"

namespace simcard {

// ISO 7816-4 status words the card uses in more than one place.
namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kChannelNotSupported = 0x6881;
constexpr uint16_t kSmNotSupported = 0x6882;
constexpr uint16_t kChainingNotSupported = 0x6884;
constexpr uint16_t kIncompatibleFile = 0x6981;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kAuthBlocked = 0x6983;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFunctionNotSupported = 0x6A81;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kRecordNotFound = 0x6A83;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kLcInconsistent = 0x6A87;
constexpr uint16_t kDataNotFound = 0x6A88;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
}  // namespace sw

struct Command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  bool hasLe = false;
  // Ne as ISO counts it: Le 00 is 256 (short) and 00 00 is 65536 (extended).
  size_t ne = 0;
  bool extended = false;
  // An Le field of all zero bytes: "as much as there is", not a request for exactly Ne bytes.
  bool leWasZero = false;

  // Logical channel from the class byte (first interindustry classes carry 0-3, further ones 4-19).
  unsigned channel() const { return (cla & 0x40) ? 4 + (cla & 0x0F) : (cla & 0x03); }
  bool secureMessaging() const { return (cla & 0x40) ? (cla & 0x20) != 0 : (cla & 0x0C) != 0; }
  bool chained() const { return (cla & 0x10) != 0; }
  bool proprietaryClass() const { return (cla & 0x80) != 0; }
};

struct ParseResult {
  std::optional<Command> command;
  uint16_t error = 0;  // status word to answer when command is empty
};

// Never throws and never reads past `length`; malformed input yields an error status word.
ParseResult parseCommand(const uint8_t* apdu, size_t length);
inline ParseResult parseCommand(const Bytes& apdu) { return parseCommand(apdu.data(), apdu.size()); }

}  // namespace simcard
