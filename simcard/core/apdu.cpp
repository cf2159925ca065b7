/*
 * Splits a raw command APDU into header, data and expected length by checking which ISO case the
 * body length fits. A nonzero byte after the header means short lengths, and 00 means extended
 * ones. Any length that fits no case yields kWrongLength and no command.
 */
#include "simcard/core/apdu.h"

namespace simcard {

static void setShortLe(Command& c, uint8_t le) {
  c.hasLe = true;
  c.leWasZero = le == 0;
  // Short Le 10 gives ne 16, and Le 00 gives 256 with leWasZero set.
  c.ne = le ? le : 256;
}

static void setExtendedLe(Command& c, uint8_t hi, uint8_t lo) {
  unsigned le = unsigned(hi) << 8 | lo;
  c.hasLe = true;
  c.leWasZero = le == 0;
  c.ne = le ? le : 65536;
}

ParseResult parseCommand(const uint8_t* a, size_t n) {
  ParseResult r;
  if (a == nullptr || n < 4) {
    r.error = sw::kWrongLength;
    return r;
  }
  Command c;
  c.cla = a[0];
  c.ins = a[1];
  c.p1 = a[2];
  c.p2 = a[3];
  const size_t body = n - 4;
  if (body == 0) {  // case 1
    r.command = c;
    return r;
  }
  if (body == 1) {  // case 2 short
    setShortLe(c, a[4]);
    r.command = c;
    return r;
  }
  if (a[4] != 0) {  // short Lc: case 3 or 4 short
    size_t lc = a[4];
    // With Lc 3, a body of 4 (1 + Lc) is case 3, and a body of 5 carries one more trailing Le
    // byte, which is case 4.
    if (body == 1 + lc) {
      c.data.assign(a + 5, a + 5 + lc);
    } else if (body == 2 + lc) {
      c.data.assign(a + 5, a + 5 + lc);
      setShortLe(c, a[n - 1]);
    } else {
      r.error = sw::kWrongLength;
      return r;
    }
    r.command = c;
    return r;
  }
  // First body byte 00 with more to follow: an extended length field.
  c.extended = true;
  if (body == 3) {  // case 2 extended
    setExtendedLe(c, a[5], a[6]);
    r.command = c;
    return r;
  }
  if (body < 3) {
    r.error = sw::kWrongLength;
    return r;
  }
  size_t lc = size_t(a[5]) << 8 | a[6];
  // A zero extended Lc leaves no data field to read, so it is refused instead of being matched to
  // a case.
  if (lc == 0) {
    r.error = sw::kWrongLength;
    return r;
  }
  if (body == 3 + lc) {
    c.data.assign(a + 7, a + 7 + lc);
  } else if (body == 5 + lc) {
    c.data.assign(a + 7, a + 7 + lc);
    setExtendedLe(c, a[n - 2], a[n - 1]);
  } else {
    r.error = sw::kWrongLength;
    return r;
  }
  r.command = c;
  return r;
}

}  // namespace simcard
