// Finding the way on the card and reading it: SELECT, READ BINARY/RECORD,
// SEARCH RECORD, LIST, EF.DIR and the card number.
#include <cstring>
#include <memory>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/statusWords.h"
#include "support/log.h"
#include "support/secureMemory.h"

namespace {

constexpr unsigned char kSelect = 0xA4, kReadBinary = 0xB0, kReadRecord = 0xB2, kSearchRecord = 0xA2, kList = 0xAA;
constexpr unsigned short kEfDir = 0x2F00;
constexpr unsigned short kCardNumberEf = 0x2F02;
constexpr unsigned long kDirRecordSlot = 48;
constexpr int kMaxDirRecords = 11;
constexpr unsigned long kLastChainedRead = 255;  // a shorter answer ends a chained read

unsigned char selectP2(eFileInfo info) { return static_cast<unsigned char>(info * 4); }

}  // namespace

long SmartCard_ISO::sendCommand(unsigned char claByte, unsigned char ins, unsigned char p1, unsigned char p2,
                                const unsigned char* data, unsigned long dataLen, bool withLe, unsigned long le,
                                ApduSecrecy secrecy) {
  std::vector<unsigned char> in(data != nullptr ? data : nullptr, data != nullptr ? data + dataLen : nullptr);
  unsigned char* apdu = in.empty() ? nullptr : in.data();
  unsigned long len = in.size();
  if (!Terminal::CreateCAPDU(claByte, ins, p1, p2, le, &apdu, len, withLe)) return SCARD_E_INVALID_PARAMETER;
  std::unique_ptr<unsigned char[]> owned(apdu);
  long rv = Command(apdu, static_cast<int>(len), secrecy);
  secureWipe(apdu, len);  // the command may carry a PIN or key
  secureWipe(in);
  return rv;
}

// ---- SELECT ----

long SmartCard_ISO::select(unsigned char p1, const unsigned char* data, unsigned long len, eFileInfo info) {
  unsigned char p2 = selectP2(info);
  long rv = Error_Select(sendCommand(cla, kSelect, p1, p2, data, len, info != NONE, 0));
  if (rv == SCARD_S_SUCCESS) noteSelection(p1, data, len);
  return rv;
}

// An EF selected by its identifier leaves the application where it was.
void SmartCard_ISO::noteSelection(unsigned char p1, const unsigned char* data, unsigned long len) {
  constexpr unsigned char kChildEf = 0x02;
  if (p1 == kChildEf) return;
  lastSelection_.assign(1, p1);
  if (data != nullptr) lastSelection_.insert(lastSelection_.end(), data, data + len);
}

long SmartCard_ISO::SelectMF(eFileInfo info) { return select(0x00, nullptr, 0, info); }
long SmartCard_ISO::SelectMF() { return SelectMF(NONE); }

long SmartCard_ISO::SelectApplication(unsigned short fid, eFileInfo info) {
  const unsigned char id[2] = {static_cast<unsigned char>(fid >> 8), static_cast<unsigned char>(fid)};
  return select(0x01, id, 2, info);
}
long SmartCard_ISO::SelectApplication(unsigned short fid) { return SelectApplication(fid, NONE); }

long SmartCard_ISO::Select(unsigned short fid, eFileInfo info) {
  const unsigned char id[2] = {static_cast<unsigned char>(fid >> 8), static_cast<unsigned char>(fid)};
  return select(0x02, id, 2, info);
}
long SmartCard_ISO::Select(unsigned short fid) { return Select(fid, NONE); }
long SmartCard_ISO::selectableFID(unsigned short fid) { return Select(fid, NONE); }

long SmartCard_ISO::SelectApplicationAID(const unsigned char* aid, int len, eFileInfo info) {
  if (aid == nullptr || len <= 0) return SelectMF(info);
  return select(0x04, aid, static_cast<unsigned long>(len), info);
}

long SmartCard_ISO::selectableAID(const unsigned char* aid, unsigned long len) {
  return SelectApplicationAID(aid, static_cast<int>(len), NONE);
}

long SmartCard_ISO::SelectApplication(const unsigned char* path, int len, eFileInfo info) {
  if (path == nullptr || len <= 0) return SelectMF(info);
  return select(0x08, path, static_cast<unsigned long>(len), info);
}

long SmartCard_ISO::Select(const unsigned char* path, int len, eFileInfo info) {
  if (path == nullptr || len < 4) return SCARD_E_INVALID_PARAMETER;
  return select(0x08, path, static_cast<unsigned long>(len), info);
}

// ---- reading ----

long SmartCard_ISO::ReadBinary(unsigned short offset, unsigned char le) { return ReadBinary(offset, le, true); }

long SmartCard_ISO::ReadBinary(unsigned short offset, unsigned char le, bool useLe, ApduSecrecy secrecy) {
  // Bit 15 of P1 would make READ BINARY address a short EF.
  if (offset > kLastBinaryOffset) return SCARD_E_INVALID_PARAMETER;
  long rv = sendCommand(cla, kReadBinary, static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset),
                        nullptr, 0, useLe, le, secrecy);
  return mapStatus(rv, statusTables::kReadBinary);
}

long SmartCard_ISO::readBinaryAt(unsigned long offset, ApduSecrecy secrecy) {
  return sendCommand(cla, kReadBinary, static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset),
                     nullptr, 0, true, 0, secrecy);
}

// Whether the file ends exactly at `end` (past the last offset READ BINARY can name): the
// answer read at that last offset must reach `end` and stop there.
bool SmartCard_ISO::fileEndsAt(unsigned long end, ApduSecrecy secrecy) {
  if (readBinaryAt(kLastBinaryOffset, secrecy) != SCARD_S_SUCCESS) return false;
  bool complete = sw == 0x9000 || sw == 0x6282;
  return complete && responseLength <= kLastChainedRead && kLastBinaryOffset + responseLength == end;
}

long SmartCard_ISO::ReadBinary(unsigned short offset, ApduSecrecy secrecy) {
  if (offset > kLastBinaryOffset) return SCARD_E_INVALID_PARAMETER;
  long rv = readBinaryAt(offset, secrecy);
  if (rv != 0 || responseLength <= kLastChainedRead) return mapStatus(rv, statusTables::kReadBinary);

  // Keep reading while the card answers full blocks; the whole file then stands in response.
  // The room is taken at once: the content may be private and no reallocation may free a copy.
  std::vector<unsigned char> content;
  content.reserve(kResponseSize);
  content.assign(response, response + responseLength);
  unsigned long next = offset + responseLength;  // the first byte not read yet
  unsigned long last = responseLength;
  bool cut = false;
  while (last > kLastChainedRead) {
    if (next > kLastBinaryOffset) {
      // No offset names the rest: the read is whole only if the file ends right here.
      cut = !fileEndsAt(next, secrecy);
      if (!cut) sw = 0x9000;
      break;
    }
    rv = readBinaryAt(next, secrecy);
    if (rv != 0) break;
    last = responseLength;
    if (content.size() + last > kResponseSize) {
      cut = true;
      break;
    }
    content.insert(content.end(), response, response + responseLength);
    next += last;
    // The file ended exactly at a block boundary: the card says so and the read is complete.
    if (last == 0 && (sw == 0x6282 || sw == 0x6B00 || sw == 0x6A82 || sw == 0x6281)) {
      sw = 0x9000;
      break;
    }
  }
  if (cut || rv != 0) {
    // Never a part of the file in response: the caller gets the whole file or none of it.
    LOG("Chained read from 0x%04X failed after %lu bytes", offset, static_cast<unsigned long>(content.size()));
    secureWipe(content);
    clearResponse();
    return cut ? SCARD_E_INSUFFICIENT_BUFFER : rv;
  }
  std::memcpy(response, content.data(), content.size());
  responseLength = content.size();
  secureWipe(content);
  return mapStatus(rv, statusTables::kReadBinary);
}

long SmartCard_ISO::ReadRecord(unsigned char number, ApduSecrecy secrecy) {
  long rv = sendCommand(cla, kReadRecord, number, 0x04, nullptr, 0, true, 0, secrecy);
  return mapStatus(rv, statusTables::kReadRecord);
}

long SmartCard_ISO::SearchRecord(const unsigned char* pattern, unsigned long len) {
  if (pattern == nullptr || len == 0) {
    responseLength = 0;
    return SCARD_F_INTERNAL_ERROR;
  }
  long rv = sendCommand(cla, kSearchRecord, 0x00, 0x00, pattern, len, true, 0);
  return mapStatus(rv, statusTables::kSearchRecord);
}

// ---- listing ----

long SmartCard_ISO::list(unsigned char p1) {
  return Error_Info(sendCommand(static_cast<unsigned char>(cla + 0x80), kList, p1, 0x00, nullptr, 0, true, 0));
}

long SmartCard_ISO::ListApplications() { return list(0x01); }
long SmartCard_ISO::ListFiles() { return list(0x02); }
long SmartCard_ISO::getCardSpace(bool freeSpace) { return list(freeSpace ? 0x05 : 0x04); }

long SmartCard_ISO::querySpaceInternal(bool freeSpace, unsigned long* value) {
  if (value == nullptr) return SCARD_E_INVALID_PARAMETER;
  long rv = getCardSpace(freeSpace);
  if (rv != 0 || responseLength == 0) {
    *value = 0;
    return rv;
  }
  // Two bytes come low byte first, three bytes high byte first: the card's own convention.
  if (responseLength == 1) *value = response[0];
  if (responseLength == 2) *value = response[1] * 256UL + response[0];
  if (responseLength == 3) *value = response[0] * 65536UL + response[1] * 256UL + response[2];
  return rv;
}

long SmartCard_ISO::querySpace(unsigned long* value) { return querySpaceInternal(false, value); }
long SmartCard_ISO::queryFreeSpace(unsigned long* value) { return querySpaceInternal(true, value); }

// ---- application directory ----

unsigned long SmartCard_ISO::getApplications(unsigned char* buffer, unsigned long bufferLen) {
  if (buffer == nullptr || SelectMF() != 0 || Select(kEfDir) != 0) return 0;
  std::vector<unsigned char> records;
  for (int number = 1; number <= kMaxDirRecords; ++number) {
    long rv = ReadRecord(static_cast<unsigned char>(number));
    if (number == 1 && rv == 0 && sw == 0x6D00) {
      // A transparent EF.DIR: the whole file, as far as the buffer holds it.
      if (ReadBinary(0) != 0 || sw != 0x9000 || responseLength > bufferLen) return 0;
      std::memcpy(buffer, response, responseLength);
      return responseLength;
    }
    if (rv != 0 || sw != 0x9000) break;
    std::size_t at = records.size();
    records.resize(at + kDirRecordSlot, 0);
    std::memcpy(records.data() + at, response, std::min<unsigned long>(responseLength, kDirRecordSlot));
  }
  if (records.empty() || records.size() > bufferLen) return 0;  // no record: nothing to copy
  std::memcpy(buffer, records.data(), records.size());
  return records.size();
}

long SmartCard_ISO::hasApplication(const unsigned char* aid, unsigned long len) {
  long rv = SelectMF();
  if (rv != 0) return rv;
  Select(kEfDir);
  if (aid == nullptr || len == 0) return SCARD_E_INVALID_VALUE;
  // Record numbers are one byte: the search ends before the counter would wrap.
  for (unsigned number = 1; number <= 0xFE; ++number) {
    if (ReadRecord(static_cast<unsigned char>(number)) != 0 || responseLength == 0) break;
    for (unsigned long at = 0; at + len <= responseLength; ++at)
      if (std::memcmp(response + at, aid, len) == 0) return 0;
  }
  return SCARD_E_INVALID_VALUE;
}

bool SmartCard_ISO::emptySlot(unsigned short fid1, unsigned short fid2, unsigned short fid3) {
  for (unsigned short fid : {fid1, fid2, fid3})
    if (Select(fid) == 0) return false;
  return true;
}

// ---- card number ----

long SmartCard_ISO::getCardNumber(unsigned char** number, unsigned long* len, unsigned short fid) {
  if (number == nullptr || len == nullptr) return SCARD_E_INVALID_PARAMETER;
  *number = nullptr;
  *len = 0;
  if (SelectMF() != 0 || sw != 0x9000 || Select(fid) != 0 || sw != 0x9000 || ReadBinary(0) != 0 || sw != 0x9000)
    return SCARD_F_UNKNOWN_ERROR;
  *number = new unsigned char[responseLength > 0 ? responseLength : 1];
  std::memcpy(*number, response, responseLength);
  *len = responseLength;
  return 0;
}

long SmartCard_ISO::getCardNumber(unsigned char** number, unsigned long* len) {
  return getCardNumber(number, len, kCardNumberEf);
}

long SmartCard_ISO::getCardNumberAsString(unsigned char** text, unsigned long* len, unsigned short fid) {
  if (text == nullptr || len == nullptr) return SCARD_E_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  unsigned char* number = nullptr;
  unsigned long numberLen = 0;
  long rv = getCardNumber(&number, &numberLen, fid);
  std::unique_ptr<unsigned char[]> owned(number);
  if (rv != 0) return rv;
  if (numberLen < 12) return SCARD_F_UNKNOWN_ERROR;  // bytes 2 to 11 hold the number
  static const char kDigits[] = "0123456789abcdef";
  unsigned char* out = new unsigned char[20];
  for (int i = 0; i < 19; ++i) {
    unsigned char byte = number[2 + i / 2];
    out[i] = static_cast<unsigned char>(kDigits[(i % 2 == 0) ? byte >> 4 : byte & 0x0F]);
  }
  out[19] = '\0';
  *text = out;
  *len = 19;
  return 0;
}

long SmartCard_ISO::getCardNumberAsString(unsigned char** text, unsigned long* len) {
  return getCardNumberAsString(text, len, kCardNumberEf);
}
