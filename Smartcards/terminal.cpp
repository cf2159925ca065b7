/*
 * Builds command APDUs in the short or extended ISO 7816 form, and raises the secrecy asked for an
 * exchange when its instruction byte names a PIN command. The two shorter CreateCAPDU overloads
 * pass to the full one, with Le or without it.
 */
#include "Smartcards/terminal.h"

#include <cstring>

namespace {
constexpr unsigned long kMaxCommandData = 65535;
constexpr unsigned long kShortFormLimit = 128;  // both Lc and Le above this choose the extended form
}  // namespace

bool Terminal::CreateCAPDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, unsigned long le,
                           unsigned char** data, unsigned long& len, bool withLe) {
  if (data == nullptr) return false;
  const unsigned char* in = *data;
  // Null command data means no data, whatever len holds.
  unsigned long lc = in != nullptr ? len : 0;
  if (lc > kMaxCommandData) return false;
  unsigned char* apdu;
  unsigned long n = 0;
  if (lc == 0) {
    apdu = new unsigned char[7];
    apdu[n++] = cla, apdu[n++] = ins, apdu[n++] = p1, apdu[n++] = p2;
    // An Le over 255 takes the extended three-byte form: le = 256 gives 00 01 00.
    if (withLe && le <= 255) {
      apdu[n++] = static_cast<unsigned char>(le);
    } else if (withLe) {
      apdu[n++] = 0x00;
      apdu[n++] = static_cast<unsigned char>(le >> 8);
      apdu[n++] = static_cast<unsigned char>(le);
    }
  } else {
    // Either length over 128 switches both fields to the extended form; lc = 200 gives the Lc
    // bytes 00 00 C8.
    bool extended = lc > kShortFormLimit || le > kShortFormLimit;
    // Sized for the extended form's three Lc and two Le bytes; lc = 3 in the short form with Le
    // uses 9 of the 12 bytes.
    apdu = new unsigned char[4 + 3 + lc + 2];
    apdu[n++] = cla, apdu[n++] = ins, apdu[n++] = p1, apdu[n++] = p2;
    if (extended) {
      apdu[n++] = 0x00;
      apdu[n++] = static_cast<unsigned char>(lc >> 8);
    }
    apdu[n++] = static_cast<unsigned char>(lc);
    std::memcpy(apdu + n, in, lc);
    n += lc;
    // With data the Le field is always zero: le only picks the form.
    if (withLe) apdu[n++] = 0x00;
    if (withLe && extended) apdu[n++] = 0x00;
  }
  *data = apdu;
  len = n;
  return true;
}

bool Terminal::CreateCAPDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2, unsigned long le,
                           unsigned char** data, unsigned long& len) {
  return CreateCAPDU(cla, ins, p1, p2, le, data, len, true);
}

bool Terminal::CreateCAPDU(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2,
                           unsigned char** data, unsigned long& len) {
  return CreateCAPDU(cla, ins, p1, p2, 0, data, len, false);
}

ApduSecrecy Terminal::secrecyOf(const unsigned char* apdu, unsigned long apduLen, ApduSecrecy requested) {
  if (apdu == nullptr || apduLen < 2) return requested;
  unsigned char ins = apdu[1];
  bool pinCommand = ins == 0x20 || ins == 0x24 || ins == 0x2C;
  if (!pinCommand) return requested;
  // A PIN command keeps any response secrecy that was asked for and adds command secrecy:
  // ResponseData becomes Both, None becomes CommandData.
  if (requested == ApduSecrecy::ResponseData || requested == ApduSecrecy::Both) return ApduSecrecy::Both;
  return ApduSecrecy::CommandData;
}
