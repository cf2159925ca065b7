// Changing the card: UPDATE BINARY, UPDATE/APPEND RECORD, DELETE FILE, ACTIVATE FILE and
// CREATE FILE with the card's fixed templates (application DF, data-object EF, RSA public and
// private key EFs with the key descriptor record, certificate EF).
#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/statusWords.h"
#include "support/log.h"
#include "support/secureMemory.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sends ISO 7816-4 write and file-management commands through sendCommand on the class byte cla,
// and maps each status with mapStatus and the kWrite table. The create methods build a file
// control parameter template byte by byte and send CREATE FILE. They then SELECT the new file,
// fill it with UPDATE BINARY or APPEND RECORD and finally ACTIVATE it, in that order, because each
// write acts on whatever file is current. CreateDFEx selects the new DF by its AID before creating
// files inside it. CreatePrivateEncryptionKey writes a descriptor into the selected key directory,
// reading SearchRecord's outcome from sw, response and responseLength.
constexpr unsigned char kUpdateBinary = 0xD6, kUpdateRecord = 0xDC, kAppendRecord = 0xE2, kDeleteFile = 0xE4,
                        kActivate = 0x44, kCreateFile = 0xE0;
// A short APDU carries at most 255 data bytes, so longer binary writes are split into chunks of
// this size.
constexpr unsigned long kChunk = 255;
// Bit 15 of P1 would turn the offset into a short EF identifier: another file.
constexpr unsigned long kOffsetLimit = 0x8000;
// These bounds are checked before any command is sent, so key parts that are too long are refused
// before anything is created on the card.
constexpr unsigned long kKeyRecordMax = 0x80;      // records of the private-key EF
constexpr unsigned long kPublicRecordMax = 0x102;  // records of the public-key EF
constexpr unsigned long kPublicFileSize = 0x210;

// hi and lo split a 16-bit identifier or size into its big-endian bytes for the templates.
unsigned char hi(unsigned short v) { return static_cast<unsigned char>(v >> 8); }
unsigned char lo(unsigned short v) { return static_cast<unsigned char>(v); }

// Joins the parts in order, so variable-length pieces can be spliced into the fixed templates.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every private-key descriptor gets this reference, whatever userPin the other methods are given.
constexpr unsigned char kMorvelUserPin = 0x00;
// The PINs whose holders may change and delete a certificate file of the Morvel family.
constexpr unsigned char kCertificatePins[] = {0x00, 0x01, 0x82};
// SearchRecord looks for this record content in the key directory. The first match is overwritten
// by the new descriptor instead of appending one.
constexpr unsigned char kFreeDescriptor[] = {0xA0, 0x03, 0x83, 0x01, 0xFE};

// Security condition: user authentication with the PIN of this reference.
Bytes userPinCondition(unsigned char pin) { return {0xA4, 0x06, 0x95, 0x01, 0x08, 0x83, 0x01, pin}; }
// Security attributes: delete after user authentication with that PIN.
Bytes deleteAfterUserPin(unsigned char pin) { return concat({{0x84, 0x01, kDeleteFile}, userPinCondition(pin)}); }
// The security environment of an application DF: its user authentication is with that PIN.
Bytes securityEnvironmentRecord(unsigned char pin) {
  // The outer length 0x0E counts the six bytes after it plus the eight of userPinCondition, so a
  // longer condition needs it raised.
  return concat({{0x7B, 0x0E, 0x80, 0x01, 0x01, 0x8A, 0x01, 0x05}, userPinCondition(pin)});
}

}  // namespace

// Writes len bytes at offset into the current EF in 255-byte chunks and stops at the first refused
// chunk; chunks sent before that stay written.
long SmartCard_ISO::UpdateBinary(unsigned short offset, const unsigned char* data, int len, ApduSecrecy secrecy) {
  if (data == nullptr || len <= 0 || offset >= kOffsetLimit) return SCARD_E_INVALID_PARAMETER;
  // The last byte may sit at 0x7FFF at most: 256 bytes at 0x7F00 pass, 257 do not.
  if (offset + static_cast<unsigned long>(len) > kOffsetLimit) {
    LOG("UpdateBinary: %d bytes at 0x%04X would pass offset 0x7FFF", len, offset);
    return SCARD_E_INVALID_PARAMETER;
  }
  for (unsigned long position = 0; position < static_cast<unsigned long>(len); position += kChunk) {
    unsigned long n = std::min(kChunk, static_cast<unsigned long>(len) - position);
    // Example: 600 bytes at 0x0100 go as 255 bytes at 0x0100, 255 at 0x01FF and 90 at 0x02FE, each
    // offset split into P1 and P2.
    unsigned long at = offset + position;
    long rv = mapStatus(sendCommand(cla, kUpdateBinary, static_cast<unsigned char>(at >> 8),
                                    static_cast<unsigned char>(at), data + position, n, false, 0, secrecy),
                        statusTables::kWrite);
    if (rv != 0) return rv;
  }
  return 0;
}

// number goes in P1 and picks the record of the current EF to overwrite.
long SmartCard_ISO::UpdateRecord(unsigned char number, const unsigned char* data, int len, ApduSecrecy secrecy) {
  if (data == nullptr || len <= 0) return SCARD_E_INVALID_PARAMETER;
  return mapStatus(
      sendCommand(cla, kUpdateRecord, number, 0x04, data, static_cast<unsigned long>(len), false, 0, secrecy),
      statusTables::kWrite);
}

// Adds a record after the last one of the current EF, so in a new, empty EF the first append
// becomes record 1.
long SmartCard_ISO::AppendRecord(const unsigned char* data, int len, ApduSecrecy secrecy) {
  if (data == nullptr || len <= 0) return SCARD_E_INVALID_PARAMETER;
  return mapStatus(
      sendCommand(cla, kAppendRecord, 0x00, 0x00, data, static_cast<unsigned long>(len), false, 0, secrecy),
      statusTables::kWrite);
}

// The command names no file, so the card deletes the file the last selection left current.
long SmartCard_ISO::DeleteFile() {
  return mapStatus(sendCommand(cla, kDeleteFile, 0x00, 0x00, nullptr, 0, false, 0), statusTables::kWrite);
}

// CREATE FILE and ACTIVATE FILE go on the channel of the other commands: on channel 1 the file
// is created and activated in that channel's current DF, where the SELECT and the writing that
// follow look for it.
long SmartCard_ISO::ActivateEF() {
  return mapStatus(sendCommand(cla, kActivate, 0x00, 0x00, nullptr, 0, false, 0), statusTables::kWrite);
}

// Every create method sends its complete template through here and maps the status with the write
// table.
long SmartCard_ISO::createFile(const std::vector<unsigned char>& fcp) {
  return mapStatus(sendCommand(cla, kCreateFile, 0x00, 0x00, fcp.data(), fcp.size(), false, 0), statusTables::kWrite);
}

long SmartCard_ISO::CreateDFEx(unsigned short dfFid, const unsigned char* aid, int aidLen, unsigned short seFid,
                               unsigned short keyDirFid, int keyDirRecords, unsigned char userPin) {
  // The DF name holds at most 16 bytes.
  if (aid == nullptr || aidLen < 1 || aidLen > 16) return SCARD_E_INVALID_PARAMETER;
  // The length byte aidLen + 0x24 counts the 23 fixed bytes after it, the 11 of
  // deleteAfterUserPin, the 84 tag, its length and the AID. The inner 0x16 also includes those 11
  // bytes, so both change if the PIN condition does.
  Bytes fcp = concat({{0x62,      static_cast<unsigned char>(aidLen + 0x24),
                       0x83,      0x02,
                       hi(dfFid), lo(dfFid),
                       0x8A,      0x01,
                       0x05,      0x82,
                       0x01,      0x38,
                       0xAB,      0x16,
                       0x84,      0x01,
                       0xA4,      0x84,
                       0x01,      0xE0,
                       0x84,      0x01,
                       0xA2,      0x90,
                       0x00},
                      deleteAfterUserPin(userPin),
                      {0x84, static_cast<unsigned char>(aidLen)},
                      Bytes(aid, aid + aidLen)});
  // A refused creation (a DF that exists, say) ends here: nothing is written into it.
  long rv = createFile(fcp);
  if (rv != 0) return rv;
  // Selecting the new DF by its name makes the SE and key directory EFs below land inside it.
  rv = SelectApplicationAID(aid, aidLen, NONE);
  if (rv != 0) return rv;
  if (seFid != 0) {
    // As in the DF template, the lengths 0x2C and 0x13 include the 11 bytes of deleteAfterUserPin.
    Bytes se = concat({{0x62, 0x2C, 0x80, 0x02,      0x00,      0x80, 0x82, 0x05, 0x04, 0x41, 0x00, 0x40,
                        0x02, 0x83, 0x02, hi(seFid), lo(seFid), 0x85, 0x01, 0x0C, 0x88, 0x00, 0x8A, 0x01,
                        0x01, 0xAB, 0x13, 0x84,      0x01,      0xB2, 0x84, 0x01, 0xB3, 0x90, 0x00},
                       deleteAfterUserPin(userPin)});
    rv = createFile(se);
    const Bytes environment = securityEnvironmentRecord(userPin);
    // No SELECT comes in between, so the record goes into the EF the card holds current after
    // CREATE FILE. The first failing step skips the rest, and its code is returned.
    if (rv == 0) rv = AppendRecord(environment.data(), static_cast<int>(environment.size()));
    if (rv == 0) rv = ActivateEF();
    if (rv != 0) return rv;
  }
  if (keyDirFid != 0) {
    // keyDirRecords is cast to one byte, so counts above 255 wrap. The lengths 0x36 and 0x1C again
    // include deleteAfterUserPin's 11 bytes.
    Bytes dir = concat({{0x62,
                         0x36,
                         0x80,
                         0x02,
                         0x02,
                         0x50,
                         0x82,
                         0x05,
                         0x04,
                         0x41,
                         0x00,
                         0x80,
                         static_cast<unsigned char>(keyDirRecords),
                         0x83,
                         0x02,
                         hi(keyDirFid),
                         lo(keyDirFid),
                         0x85,
                         0x02,
                         0x05,
                         0x00,
                         0x88,
                         0x00,
                         0x8A,
                         0x01,
                         0x05,
                         0xAB,
                         0x1C,
                         0x84,
                         0x01,
                         0xB2,
                         0x84,
                         0x01,
                         0xB3,
                         0x84,
                         0x01,
                         0xA2,
                         0x90,
                         0x00,
                         0x84,
                         0x01,
                         0xE2,
                         0x84,
                         0x01,
                         0xDC},
                        deleteAfterUserPin(userPin)});
    // The key directory is created here but neither filled nor activated.
    return createFile(dir);
  }
  return 0;
}

// Creates an EF of exactly len bytes, writes the data into it and activates it. protectedAccess
// swaps the fixed 90 00 condition for a user PIN condition.
long SmartCard_ISO::CreateDataFile(unsigned short fid, const unsigned char* data, int len, bool protectedAccess,
                                   ApduSecrecy secrecy, unsigned char userPin) {
  // The whole content goes in with UPDATE BINARY, which cannot reach past offset 0x7FFF.
  if (data == nullptr || len < 1 || static_cast<unsigned long>(len) > kOffsetLimit) return SCARD_E_INVALID_PARAMETER;
  try {
    if (Select(fid) == 0) return SCARD_F_UNKNOWN_ERROR;  // never write into a file that exists
    // len is at most 0x8000 at this point, so it fits the 16-bit size field.
    unsigned short size = static_cast<unsigned short>(len);
    Bytes head = {0x80, 0x02,    hi(size), lo(size), 0x82, 0x01, 0x01, 0x83,
                  0x02, hi(fid), lo(fid),  0x88,     0x00, 0x8A, 0x01, 0x03};
    Bytes modes = {0x84, 0x01, 0xB0, 0x84, 0x01, 0xB1, 0x84, 0x01, 0xD6, 0x84, 0x01, 0xD7, 0x84, 0x01, 0xE4};
    Bytes condition = protectedAccess ? userPinCondition(userPin) : Bytes{0x90, 0x00};
    Bytes attributes = concat({{0xAB, static_cast<unsigned char>(modes.size() + condition.size())}, modes, condition});
    // Each length byte covers what follows it. With protectedAccess the attributes take 2 + 15 + 8
    // = 25 bytes, the length byte holds 16 + 25 = 41 and the template is 43 bytes.
    Bytes fcp = concat({{0x62, static_cast<unsigned char>(head.size() + attributes.size())}, head, attributes});
    // Each failing step returns the same generic error, and a file already created is not removed.
    if (createFile(fcp) != 0 || Select(fid) != 0 || UpdateBinary(0, data, len, secrecy) != 0 || ActivateEF() != 0)
      return SCARD_F_UNKNOWN_ERROR;
    return 0;
  } catch (const std::exception&) {
    return SCARD_F_UNKNOWN_ERROR;
  }
}

// Creates a record EF with the modulus as record 1 and the exponent as record 2, then activates
// it.
long SmartCard_ISO::CreatePublicEncryptionKey(unsigned short fid, int modulusLen, int exponentLen,
                                              const unsigned char* modulus, const unsigned char* exponent) {
  if (modulus == nullptr || exponent == nullptr || modulusLen < 1 || exponentLen < 1) return SCARD_E_INVALID_PARAMETER;
  // Each part is one record; both share the file.
  unsigned long m = static_cast<unsigned long>(modulusLen), e = static_cast<unsigned long>(exponentLen);
  // Example: a 256-byte modulus with a 3-byte exponent passes, using 259 of 528 bytes. A 300-byte
  // modulus exceeds the 258-byte record limit.
  if (m > kPublicRecordMax || e > kPublicRecordMax || m + e > kPublicFileSize) return SCARD_E_INVALID_PARAMETER;
  // An existing file with that identifier is refused before anything is created.
  if (Select(fid) == 0) return SCARD_F_UNKNOWN_ERROR;
  Bytes fcp = {0x62, 0x21, 0x80, 0x02,    0x02,    0x10, 0x82, 0x05, 0x14, 0x41, 0x01, 0x02,
               0x06, 0x83, 0x02, hi(fid), lo(fid), 0x88, 0x00, 0x8A, 0x01, 0x03, 0xAB, 0x0B,
               0x84, 0x01, 0xB2, 0x84,    0x01,    0xB3, 0x84, 0x01, 0xE4, 0x90, 0x00};
  if (createFile(fcp) != 0 || Select(fid) != 0 || AppendRecord(modulus, modulusLen) != 0 ||
      AppendRecord(exponent, exponentLen) != 0 || ActivateEF() != 0)
    return SCARD_F_UNKNOWN_ERROR;
  return 0;
}

// Writes a descriptor naming the six records of keyFid into the key directory, then creates keyFid
// and appends the key parts as records 1 to 6. The five CRT parts must each be exactly modulusLen
// / 2 bytes and publicExponent exponentLen bytes. The other overload pads its parts to those
// lengths before calling here.
long SmartCard_ISO::CreatePrivateEncryptionKey(unsigned short keyFid, unsigned short keyDirFid, unsigned char keyRef,
                                               int modulusLen, int exponentLen, const unsigned char* prime1,
                                               const unsigned char* prime2, const unsigned char* exponent1,
                                               const unsigned char* exponent2, const unsigned char* coefficient,
                                               const unsigned char* publicExponent) {
  if (prime1 == nullptr || prime2 == nullptr || exponent1 == nullptr || exponent2 == nullptr ||
      coefficient == nullptr || publicExponent == nullptr || modulusLen < 1 || exponentLen < 1)
    return SCARD_E_INVALID_PARAMETER;
  // Every part must fit its record, and the halves must make up the modulus exactly.
  unsigned long half = static_cast<unsigned long>(modulusLen) / 2;
  // For a 2048-bit key modulusLen is 256 and half is 128, the largest accepted. An odd length
  // would leave the two halves one byte short of the modulus.
  if (modulusLen % 2 != 0 || half > kKeyRecordMax || static_cast<unsigned long>(exponentLen) > kKeyRecordMax) {
    LOG("Key import refused: modulus %d, exponent %d bytes", modulusLen, exponentLen);
    return SCARD_E_INVALID_PARAMETER;
  }
  const unsigned char h = static_cast<unsigned char>(half), e = static_cast<unsigned char>(exponentLen);
  const unsigned char k = static_cast<unsigned char>(keyRef | 0x80);

  // The key EF must not exist before its descriptor names it.
  if (Select(keyFid) == 0) return SCARD_F_UNKNOWN_ERROR;
  // Selecting the directory last leaves it current for SearchRecord and the record write below.
  if (Select(keyDirFid) != 0) return SCARD_F_UNKNOWN_ERROR;

  // 0x26 counts the 03 00 and the six 6-byte entries, 2 + 36 = 38. 0x3D covers the 83, 8A and 94
  // parts and the A1 block, 61 bytes in all, but not the B8 and B6 blocks that follow.
  Bytes descriptor = {0xA0, 0x3D, 0x83, 0x01, k, 0x8A, 0x01, 0x05, 0x94, 0x26, 0x03, 0x00};
  for (unsigned char record = 1; record <= 6; ++record) {
    // Entry i points at record i of keyFid and gives the length that record will have: h for the
    // five halves, e for record 6.
    Bytes component = {0x81, record == 6 ? e : h, 0x60, hi(keyFid), lo(keyFid), record};
    descriptor.insert(descriptor.end(), component.begin(), component.end());
  }
  descriptor = concat({descriptor,
                       {0xA1, 0x0D, 0xAB, 0x0B, 0x84, 0x01, 0x2A},
                       userPinCondition(kMorvelUserPin),
                       {0xB8, 0x0B, 0x95, 0x01, 0x40, 0x7B, 0x06, 0x80, 0x01, 0x01, 0x89, 0x01, 0x1D},
                       {0xB6, 0x0B, 0x95, 0x01, 0x40, 0x7B, 0x06, 0x80, 0x01, 0x01, 0x89, 0x01, 0x02}});
  const int descriptorLen = static_cast<int>(descriptor.size());
  long rv;
  // The record number to overwrite is taken from the first response byte of a successful search.
  if (SearchRecord(kFreeDescriptor, sizeof kFreeDescriptor) == 0 && sw == 0x9000 && responseLength >= 1)
    rv = UpdateRecord(response[0], descriptor.data(), descriptorLen);
  else
    rv = AppendRecord(descriptor.data(), descriptorLen);
  if (rv != 0) return SCARD_F_UNKNOWN_ERROR;

  // No PIN condition is spliced into this template, so its length byte 0x1F is fixed.
  Bytes fcp = {0x62, 0x1F, 0x80, 0x02, 0x06,       0x10,       0x82, 0x05, 0x14, 0x41, 0x00,
               0x80, 0x06, 0x83, 0x02, hi(keyFid), lo(keyFid), 0x85, 0x02, 0x00, 0x40, 0x88,
               0x00, 0x8A, 0x01, 0x03, 0xAB,       0x05,       0x84, 0x01, 0xE4, 0x90, 0x00};
  if (createFile(fcp) != 0 || Select(keyFid) != 0) return SCARD_F_UNKNOWN_ERROR;
  // Append order fixes the record numbers: prime2 becomes record 1 and exponent1 record 5,
  // matching the descriptor's entries.
  const unsigned char* parts[] = {prime2, prime1, coefficient, exponent2, exponent1};
  for (const unsigned char* part : parts)
    if (AppendRecord(part, h, ApduSecrecy::CommandData) != 0) return SCARD_F_UNKNOWN_ERROR;
  if (AppendRecord(publicExponent, e, ApduSecrecy::CommandData) != 0 || ActivateEF() != 0) return SCARD_F_UNKNOWN_ERROR;
  return 0;
}

// Normalises the parts of an RsaCrtParts to the fixed widths the other overload needs, and wipes
// the copies afterwards whether the call succeeds or fails.
long SmartCard_ISO::CreatePrivateEncryptionKey(unsigned short keyFid, unsigned short keyDirFid, unsigned char keyRef,
                                               int modulusLen, const RsaCrtParts& parts) {
  // modulusLen must be even and give halves of at most 128 bytes.
  if (modulusLen < 2 || modulusLen % 2 != 0 || static_cast<unsigned long>(modulusLen) / 2 > kKeyRecordMax)
    return SCARD_E_INVALID_PARAMETER;
  const unsigned long half = static_cast<unsigned long>(modulusLen) / 2;
  struct Part {
    const unsigned char* data;
    unsigned long len;
    unsigned long width;  // 0: as long as it is
  };
  const Part in[6] = {
      {parts.prime1, parts.prime1Len, half},           {parts.prime2, parts.prime2Len, half},
      {parts.exponent1, parts.exponent1Len, half},     {parts.exponent2, parts.exponent2Len, half},
      {parts.coefficient, parts.coefficientLen, half}, {parts.publicExponent, parts.publicExponentLen, 0}};
  Bytes out[6];
  long rv = 0;
  for (int i = 0; i < 6 && rv == 0; ++i) {
    if (in[i].data == nullptr || in[i].len == 0) {
      rv = SCARD_E_INVALID_PARAMETER;
      break;
    }
    // Big integers may come with or without leading zero bytes.
    unsigned long skip = 0;
    while (skip + 1 < in[i].len && in[i].data[skip] == 0) ++skip;
    unsigned long n = in[i].len - skip;
    // Example with half 128: a 129-byte prime with a leading 00 becomes 128 bytes, and a 127-byte
    // coefficient gets one zero byte in front. A 130-byte value with no leading zeros is refused.
    unsigned long width = in[i].width != 0 ? in[i].width : n;
    // The public exponent keeps its own length but is held to the record limit too.
    if (n > width || width > kKeyRecordMax) {
      rv = SCARD_E_INVALID_PARAMETER;
      break;
    }
    out[i].reserve(width);  // filled in place: no reallocation frees a copy of the key
    out[i].assign(width - n, 0x00);
    out[i].insert(out[i].end(), in[i].data + skip, in[i].data + in[i].len);
  }
  if (rv == 0)
    rv = CreatePrivateEncryptionKey(keyFid, keyDirFid, keyRef, modulusLen, static_cast<int>(out[5].size()),
                                    out[0].data(), out[1].data(), out[2].data(), out[3].data(), out[4].data(),
                                    out[5].data());
  // Runs on every path, so no normalised copy of the key outlives the call.
  for (Bytes& b : out) secureWipe(b);
  return rv;
}

// Only creates the certificate EF; it is not selected, written or activated here.
long SmartCard_ISO::CreateCertFile(unsigned short fid, unsigned short size, unsigned char userPin) {
  if (fid == 0 || size == 0) return SCARD_E_INVALID_PARAMETER;
  // Changed and deleted after any one of the PINs: those of the Morvel family, and a user PIN
  // of another kind besides, without which its holder could neither write the certificate
  // that follows nor take the file back.
  Bytes pins;
  // Each reference adds one 8-byte condition: the three fixed ones make 24 bytes, or 32 when
  // userPin is not among them, so a listed PIN is never added twice.
  for (unsigned char pin : kCertificatePins) pins = concat({pins, userPinCondition(pin)});
  if (std::find(std::begin(kCertificatePins), std::end(kCertificatePins), userPin) == std::end(kCertificatePins))
    pins = concat({pins, userPinCondition(userPin)});
  const Bytes modes = {0x84, 0x01, 0xB0, 0x84, 0x01, 0xB1, 0x90, 0x00, 0x84, 0x01, 0xD6,
                       0x84, 0x01, 0xD7, 0x84, 0x01, 0xE4, 0xA0, static_cast<unsigned char>(pins.size())};
  const Bytes attributes = concat({modes, pins});
  // Example without an extra PIN: the attributes take 19 + 24 = 43 bytes, the file parameters 18 +
  // 43 = 61, and the template 63. Each of these must stay below 256 to fit its single length byte.
  const Bytes fileParameters = concat({{0x80, 0x02, hi(size), lo(size), 0x82, 0x01, 0x01, 0x83, 0x02, hi(fid), lo(fid),
                                        0x88, 0x00, 0x8A, 0x01, 0x05, 0xAB, static_cast<unsigned char>(attributes.size())},
                                       attributes});
  return createFile(concat({{0x62, static_cast<unsigned char>(fileParameters.size())}, fileParameters}));
}
