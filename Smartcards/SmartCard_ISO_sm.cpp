// Secure messaging: every command of a session protected (data enciphered in DO 87, the
// expected length in DO 97, a retail MAC in DO 8E), every answer checked and opened; and the
// byte-string arithmetic and random bytes that device authentication uses.
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>

#include <cstring>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "support/log.h"
#include "support/secureBytes.h"
#include "support/secureMemory.h"

namespace {

constexpr unsigned char kDoCryptogram = 0x87, kDoPlain = 0x81, kDoLe = 0x97, kDoMac = 0x8E, kDoStatus = 0x99;
constexpr unsigned char kPaddingIndicator = 0x01;
constexpr unsigned char kSmClassBits = 0x0C;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMacObject = 2 + kBlock;  // 8E 08 MAC
// Plain data from this length on go out in the extended form: padding and the object headers
// make the protected data field longer than a short Lc can say.
constexpr unsigned long kExtendedFrom = 201;
constexpr unsigned long kMaxExtendedLc = 0xFFFF;

// The parts of a plain command APDU.
struct PlainApdu {
  unsigned char header[4];
  const unsigned char* data = nullptr;
  unsigned long dataLen = 0;
  unsigned char le[2] = {0, 0};
  unsigned short leLen = 0;
  bool extended = false;
};

// Cases 1 to 4 in short and extended form. A case-2 extended command (00 Le-hi Le-lo after the
// header, no data) is read as such: its Le goes into DO 97 as two bytes and the protected
// command is extended. Anything whose length does not match its own Lc is refused.
bool splitApdu(const unsigned char* apdu, unsigned long n, PlainApdu& out) {
  std::memcpy(out.header, apdu, 4);
  if (n == 4) return true;
  if (n == 5) {
    out.le[0] = apdu[4];
    out.leLen = 1;
    return true;
  }
  if (apdu[4] != 0x00) {
    const unsigned long lc = apdu[4];
    if (n != 5 + lc && n != 6 + lc) return false;
    out.data = apdu + 5;
    out.dataLen = lc;
    if (n == 6 + lc) {
      out.le[0] = apdu[5 + lc];
      out.leLen = 1;
    }
    return true;
  }
  out.extended = true;
  if (n < 7) return false;
  if (n == 7) {
    out.le[0] = apdu[5];
    out.le[1] = apdu[6];
    out.leLen = 2;
    return true;
  }
  const unsigned long lc = static_cast<unsigned long>(apdu[5]) << 8 | apdu[6];
  if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return false;
  out.data = apdu + 7;
  out.dataLen = lc;
  if (n == 9 + lc) {
    out.le[0] = apdu[7 + lc];
    out.le[1] = apdu[8 + lc];
    out.leLen = 2;
  }
  return true;
}

void appendBerLength(std::vector<unsigned char>& out, unsigned long value, bool& ok) {
  unsigned char* encoded = nullptr;
  unsigned long encodedLen = 0;
  if (SmartCard_ISO::Encode_Length(value, &encoded, &encodedLen) != 0) {
    ok = false;
    return;
  }
  out.insert(out.end(), encoded, encoded + encodedLen);
  std::free(encoded);
}

// The card's answers to a protected command it did not take as such: expected objects missing,
// or objects (the MAC first) that do not fit the card's session. It ran none of the command.
bool sessionForgotten(unsigned short transportSw) { return transportSw == 0x6987 || transportSw == 0x6988; }

// In place, with room made for it.
void isoPad(SecureBytes& bytes) {
  unsigned short len = static_cast<unsigned short>(bytes.size());
  bytes.resize(bytes.size() + kBlock);
  SmartCard_ISO::IsoPadding(bytes.data(), &len);
  bytes.resize(len);
}

}  // namespace

// ---- byte strings ----

bool SmartCard_ISO::IsoPadding(unsigned char* buf, unsigned short* len) {
  if (buf == nullptr || len == nullptr) return false;
  unsigned short n = *len;
  buf[n++] = 0x80;
  while (n % kBlock != 0) buf[n++] = 0x00;
  *len = n;
  return true;
}

void SmartCard_ISO::IncLongLong(unsigned char* counter) {
  if (counter == nullptr) return;
  for (int i = 7; i >= 0; --i)
    if (++counter[i] != 0) break;
}

void SmartCard_ISO::SubLong(const unsigned char* a, const unsigned char* b, unsigned char* out, unsigned long len) {
  if (a == nullptr || b == nullptr || out == nullptr) return;
  int borrow = 0;
  for (unsigned long i = len; i-- > 0;) {
    int d = static_cast<int>(a[i]) - static_cast<int>(b[i]) - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<unsigned char>(d + (borrow << 8));
  }
}

bool SmartCard_ISO::IsGreaterThan(const unsigned char* a, const unsigned char* b, unsigned long len) {
  if (a == nullptr || b == nullptr) return false;
  for (unsigned long i = 0; i < len; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

int SmartCard_ISO::DoubleLong(const unsigned char* in, unsigned char* out, unsigned long len) {
  if (in == nullptr || out == nullptr) return 0;
  int carry = 0;
  for (unsigned long i = len; i-- > 0;) {
    int d = (in[i] << 1) | carry;
    carry = d >> 8;
    out[i] = static_cast<unsigned char>(d);
  }
  return carry;
}

long SmartCard_ISO::GetRandom(unsigned char* buf, unsigned long len) {
  if (buf == nullptr) return SCARD_E_INVALID_PARAMETER;
  try {
    CryptoPP::OS_GenerateRandomBlock(false, buf, len);
  } catch (const CryptoPP::Exception&) {
    secureWipe(buf, len);
    return SCARD_F_INTERNAL_ERROR;
  }
  return SCARD_S_SUCCESS;
}

// ---- MAC ----

int SmartCard_ISO::CalcCBCRetailMAC(const unsigned char* key, const unsigned char* data, int len, unsigned char* mac,
                                    const unsigned char* iv) {
  if (key == nullptr || key[0] != 16 || data == nullptr || mac == nullptr || len < static_cast<int>(kBlock) ||
      len % kBlock != 0)
    return -1;
  unsigned char chain[kBlock] = {0};
  if (iv != nullptr) std::memcpy(chain, iv, kBlock);
  const std::size_t n = static_cast<std::size_t>(len);
  if (n > kBlock) {
    // Single DES under K1 over all but the last block; the last cipher block chains on.
    unsigned char k1[9] = {8};
    std::memcpy(k1 + 1, key + 1, 8);
    SecureBytes cipher(n - kBlock);
    CalcDES(kDesEncrypt, kDesCbc, k1, data, cipher.data(), static_cast<int>(n - kBlock), chain);
    std::memcpy(chain, cipher.data() + n - 2 * kBlock, kBlock);
    secureWipe(k1, sizeof k1);
  }
  CalcDES(kDesEncrypt, kDesCbc, key, data + n - kBlock, mac, static_cast<int>(kBlock), chain);
  secureWipe(chain, sizeof chain);
  return 0;
}

// ssc is advanced first; the MAC's starting value is the counter enciphered under K1.
bool SmartCard_ISO::smMac(const unsigned char* input, std::size_t len, unsigned char* mac) {
  IncLongLong(ssc.data());
  unsigned char k1[9] = {8};
  std::memcpy(k1 + 1, macKey.data() + 1, 8);
  unsigned char start[kBlock];
  CalcDES(kDesEncrypt, kDesEcb, k1, ssc.data(), start, static_cast<int>(kBlock), nullptr);
  secureWipe(k1, sizeof k1);
  int rv = CalcCBCRetailMAC(macKey.data(), input, static_cast<int>(len), mac, start);
  secureWipe(start, sizeof start);
  return rv == 0;
}

// ---- commands ----

long SmartCard_ISO::EncryptSmData(unsigned char claByte, unsigned char ins, unsigned char p1, unsigned char p2,
                                  unsigned short lengthForm, const unsigned char* data, unsigned long dataLen,
                                  bool encrypt, const unsigned char* le, unsigned short leLen,
                                  std::vector<unsigned char>& out) {
  out.clear();
  bool ok = true;
  std::vector<unsigned char> leObject;
  if (le != nullptr && leLen > 0) {
    leObject.push_back(kDoLe);
    leObject.push_back(static_cast<unsigned char>(leLen));
    leObject.insert(leObject.end(), le, le + leLen);
  }
  std::vector<unsigned char> dataObject;
  if (data != nullptr && dataLen > 0) {
    if (encrypt) {
      SecureBytes plain(data, data + dataLen);
      isoPad(plain);
      std::vector<unsigned char> cryptogram(plain.size());
      CalcDES(kDesEncrypt, kDesCbc, encKey.data(), plain.data(), cryptogram.data(), static_cast<int>(plain.size()),
              nullptr);
      dataObject.push_back(kDoCryptogram);
      appendBerLength(dataObject, cryptogram.size() + 1, ok);
      dataObject.push_back(kPaddingIndicator);
      dataObject.insert(dataObject.end(), cryptogram.begin(), cryptogram.end());
    } else {
      dataObject.push_back(kDoPlain);
      appendBerLength(dataObject, dataLen, ok);
      dataObject.insert(dataObject.end(), data, data + dataLen);
    }
  }
  if (!ok) return SCARD_F_INTERNAL_ERROR;

  SecureBytes macInput = {claByte, ins, p1, p2, 0x80, 0x00, 0x00, 0x00};
  macInput.insert(macInput.end(), dataObject.begin(), dataObject.end());
  macInput.insert(macInput.end(), leObject.begin(), leObject.end());
  isoPad(macInput);
  unsigned char mac[kBlock];
  if (!smMac(macInput.data(), macInput.size(), mac)) return SCARD_F_INTERNAL_ERROR;

  const unsigned long lc = dataObject.size() + leObject.size() + kMacObject;
  const bool shortForm = lengthForm <= 1;
  if ((shortForm && lc > 0xFF) || lc > kMaxExtendedLc) return SCARD_F_INTERNAL_ERROR;
  out = {claByte, ins, p1, p2};
  if (!shortForm) {
    out.push_back(0x00);
    out.push_back(static_cast<unsigned char>(lc >> 8));
  }
  out.push_back(static_cast<unsigned char>(lc));
  out.insert(out.end(), dataObject.begin(), dataObject.end());
  out.insert(out.end(), leObject.begin(), leObject.end());
  out.push_back(kDoMac);
  out.push_back(kBlock);
  out.insert(out.end(), mac, mac + kBlock);
  return SCARD_S_SUCCESS;
}

long SmartCard_ISO::DecryptSmData(const unsigned char* resp, unsigned long len, SecureBytes& data,
                                  unsigned char* sw1, unsigned char* sw2) {
  secureWipe(data.data(), data.size());
  data.clear();
  if (sw1 != nullptr) *sw1 = 0;
  if (sw2 != nullptr) *sw2 = 0;
  if (resp == nullptr || sw1 == nullptr || sw2 == nullptr || len < kMacObject) return SCARD_F_INTERNAL_ERROR;

  // The MAC covers everything before its own object, which ends the answer.
  const unsigned long bodyLen = len - kMacObject;
  SecureBytes macInput(resp, resp + bodyLen);
  isoPad(macInput);
  unsigned char mac[kBlock];
  if (!smMac(macInput.data(), macInput.size(), mac)) return SCARD_F_INTERNAL_ERROR;
  const unsigned char* macObject = resp + bodyLen;
  if (macObject[0] != kDoMac || macObject[1] != kBlock || !CryptoPP::VerifyBufsEqual(mac, macObject + 2, kBlock)) {
    LOG("Secure messaging: the answer's MAC is wrong");
    return SCARD_F_INTERNAL_ERROR;
  }

  // The objects before the MAC, each once, in any order.
  bool haveData = false, haveStatus = false;
  unsigned long at = 0;
  while (at < bodyLen) {
    const unsigned char tag = resp[at++];
    unsigned long valueLen = 0;
    int lengthBytes = Decode_Length(resp + at, bodyLen - at, &valueLen);
    if (lengthBytes < 1 || valueLen > bodyLen - at - static_cast<unsigned long>(lengthBytes)) break;
    const unsigned char* value = resp + at + lengthBytes;
    at += static_cast<unsigned long>(lengthBytes) + valueLen;
    if (tag == kDoStatus && !haveStatus && valueLen == 2) {
      *sw1 = value[0];
      *sw2 = value[1];
      haveStatus = true;
    } else if (tag == kDoPlain && !haveData) {
      data.assign(value, value + valueLen);
      haveData = true;
    } else if (tag == kDoCryptogram && !haveData && valueLen > kBlock && (valueLen - 1) % kBlock == 0) {
      // The padding indicator, then the cryptogram; the padding ends with 80 and zeros.
      data.resize(valueLen - 1);
      CalcDES(kDesDecrypt, kDesCbc, encKey.data(), value + 1, data.data(), static_cast<int>(valueLen - 1), nullptr);
      std::size_t end = data.size();
      while (end > 0 && data[end - 1] == 0x00) --end;
      if (end == 0 || data[end - 1] != 0x80) break;
      secureWipe(data.data() + end - 1, data.size() - end + 1);
      data.resize(end - 1);
      haveData = true;
    } else {
      break;
    }
  }
  if (at != bodyLen || !haveStatus) {
    LOG("Secure messaging: the answer's data objects are malformed");
    secureWipe(data.data(), data.size());
    data.clear();
    *sw1 = *sw2 = 0;
    return SCARD_F_INTERNAL_ERROR;
  }
  return SCARD_S_SUCCESS;
}

long SmartCard_ISO::CommandSM(const unsigned char* apdu, unsigned long len, ApduSecrecy secrecy) {
  unsigned short refusal = 0;
  long rv = exchangeProtected(apdu, len, secrecy, refusal);
  if (!sessionForgotten(refusal) || renewingSession_) return rv;
  LOG("Secure messaging: the card no longer knows the session (%04X); authenticating again", refusal);
  if (!renewSecureMessaging()) return rv;
  return exchangeProtected(apdu, len, secrecy, refusal);
}

bool SmartCard_ISO::renewSecureMessaging() {
  // Another card in the reader ends the slot's sessions instead.
  if (!terminal_.cardUnmovedSinceConnect()) return false;
  renewingSession_ = true;
  const std::vector<unsigned char> selection = lastSelection_;
  bool renewed = GetSmInfo() == SCARD_S_SUCCESS && ConnectSmartcardSm() == SCARD_S_SUCCESS;
  if (renewed) {
    smActive = true;
    // The authentication leaves the card in its MF; the command was meant for where it was.
    if (!selection.empty())
      renewed = select(selection[0], selection.size() > 1 ? selection.data() + 1 : nullptr, selection.size() - 1,
                       NONE) == SCARD_S_SUCCESS;
  } else {
    endSecureMessaging();
  }
  renewingSession_ = false;
  if (renewed) ++sessionRenewals_;
  return renewed;
}

long SmartCard_ISO::exchangeProtected(const unsigned char* apdu, unsigned long len, ApduSecrecy secrecy,
                                      unsigned short& refusal) {
  refusal = 0;
  if (apdu == nullptr || len < 4) return SCARD_E_INVALID_PARAMETER;
  PlainApdu plain;
  if (!splitApdu(apdu, len, plain)) return SCARD_E_INVALID_PARAMETER;
  const bool extended = (plain.extended && plain.leLen > 0) || plain.dataLen >= kExtendedFrom;
  std::vector<unsigned char> command;
  long rv = EncryptSmData(static_cast<unsigned char>(plain.header[0] | kSmClassBits), plain.header[1], plain.header[2],
                          plain.header[3], extended ? 3 : 1, plain.data, plain.dataLen, true, plain.le, plain.leLen,
                          command);
  if (rv != SCARD_S_SUCCESS) return rv;
  command.push_back(0x00);
  if (extended) command.push_back(0x00);

  unsigned char* reply = nullptr;
  unsigned long replyLength = 0;
  rv = terminal_.Transmit(command.data(), command.size(), &reply, &replyLength, nullptr, secrecy);
  std::unique_ptr<unsigned char[]> owned(reply);
  // A failed exchange leaves no answer behind: nothing of an earlier command may pass for it.
  clearResponse();
  if (rv != SCARD_S_SUCCESS) {
    // Whether the card counted the command is unknown (it may have been reset or taken): the
    // counters cannot be brought in step again, so the session ends here.
    endSecureMessaging();
    return rv;
  }
  const bool transportOk =
      reply != nullptr && replyLength >= 2 && reply[replyLength - 2] == 0x90 && reply[replyLength - 1] == 0x00;
  if (!transportOk) {
    LOG("Secure messaging: the card refused the protected command");
    if (reply != nullptr && replyLength >= 2)
      refusal = static_cast<unsigned short>(reply[replyLength - 2] << 8 | reply[replyLength - 1]);
    if (reply != nullptr) secureWipe(reply, replyLength);
    return SCARD_F_UNKNOWN_ERROR;
  }
  SecureBytes data;
  unsigned char sw1 = 0, sw2 = 0;
  rv = DecryptSmData(reply, replyLength - 2, data, &sw1, &sw2);
  secureWipe(reply, replyLength);
  if (rv != SCARD_S_SUCCESS) return SCARD_F_UNKNOWN_ERROR;
  // The card's own status word, as an unprotected answer would carry it.
  data.push_back(sw1);
  data.push_back(sw2);
  rv = storeResponse(data.data(), data.size());
  return rv == SCARD_S_SUCCESS ? SCARD_S_SUCCESS : SCARD_F_UNKNOWN_ERROR;
}

long SmartCard_ISO::TestSelectMF(eFileInfo info) {
  const unsigned char p2 = static_cast<unsigned char>(info * 4);
  std::vector<unsigned char> apdu = {cla, 0xA4, 0x00, p2};
  if (p2 != 0x0C) apdu.push_back(0x00);
  return Error_Select(CommandSM(apdu.data(), apdu.size()));
}

void SmartCard_ISO::endSecureMessaging() {
  smActive = false;
  smKeysSet = false;
  secureWipe(encKey.data(), encKey.size());
  secureWipe(macKey.data(), macKey.size());
  secureWipe(ssc.data(), ssc.size());
}
