// Security operations: MANAGE CHANNEL, GET CHALLENGE, MSE SET, the PSO commands (compute
// digital signature, decipher, verify certificate, verify digital signature), EXTERNAL
// AUTHENTICATE and the challenge-response that precedes it.
#include <cstring>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/statusWords.h"
#include "support/asn1.h"
#include "support/log.h"
#include "support/secureBytes.h"
#include "support/secureMemory.h"

namespace {

constexpr unsigned char kPso = 0x2A, kMse = 0x22, kGetChallenge = 0x84, kExternalAuth = 0x82, kManageChannel = 0x70;
// PSO COMPUTE DIGITAL SIGNATURE asks for up to 288 bytes, which makes it extended.
constexpr unsigned long kSignatureLe = 288;
constexpr unsigned long kPkcs1Overhead = 11;  // 00 01, at least eight FF, 00
constexpr std::size_t kVerifyDataLimit = 2048;

// A BER length in the form the card's verification data uses (one, two or three bytes).
void appendLength(std::vector<unsigned char>& out, unsigned long len) {
  int n = asn1::calculateLen(static_cast<int>(len));
  if (n == 2) out.push_back(0x81);
  if (n == 3) {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(len >> 8));
  }
  out.push_back(static_cast<unsigned char>(len));
}

}  // namespace

long SmartCard_ISO::openChannel() { return sendCommand(0x00, kManageChannel, 0x00, 0x00, nullptr, 0, true, 0); }

// The answer may become key material: the log shows its length only.
long SmartCard_ISO::GetRandomNumber(unsigned char n) {
  return sendCommand(cla, kGetChallenge, 0x00, 0x00, nullptr, 0, true, n, ApduSecrecy::ResponseData);
}

long SmartCard_ISO::GetChallenge() { return GetRandomNumber(8); }

long SmartCard_ISO::DecryptData(const unsigned char* data, unsigned long len, bool paddingIndicator) {
  if (data == nullptr || len == 0) return SCARD_E_INVALID_PARAMETER;
  std::vector<unsigned char> in;
  if (paddingIndicator) in.push_back(0x00);
  in.insert(in.end(), data, data + len);
  long rv = sendCommand(cla, kPso, 0x80, 0x86, in.data(), in.size(), true, 0, ApduSecrecy::ResponseData);
  secureWipe(in);
  return mapStatus(rv, succeedsOn9000Only(SCARD_F_INTERNAL_ERROR));
}

long SmartCard_ISO::DecryptData(const unsigned char* data, unsigned long len) { return DecryptData(data, len, true); }

long SmartCard_ISO::SignData(const unsigned char* data, unsigned long len, unsigned long keyLen, bool viaDecipher,
                             bool ecc) {
  if (data == nullptr && len != 0) return SCARD_E_INVALID_PARAMETER;
  // The card pads itself, except the security card with RSA and signing by deciphering.
  if (!viaDecipher && (ecc || !isSecurityCardATR())) {
    if (len == 0) return SCARD_E_INVALID_PARAMETER;
    return sendCommand(cla, kPso, 0x9E, 0x9A, data, len, true, kSignatureLe);
  }
  // A block of exactly the key length is taken as it is; a shorter input needs room for the
  // padding, else the run of FF bytes would be negative.
  if (len > keyLen || (len != keyLen && len + kPkcs1Overhead > keyLen)) {
    LOG("SignData: %lu bytes do not fit a %lu-byte key", len, keyLen);
    return SCARD_E_INVALID_PARAMETER;
  }
  std::vector<unsigned char> block(keyLen, 0xFF);
  if (len == keyLen) {
    std::memcpy(block.data(), data, len);
  } else {
    block[0] = 0x00;
    block[1] = 0x01;
    block[keyLen - len - 1] = 0x00;
    if (len != 0) std::memcpy(block.data() + keyLen - len, data, len);
  }
  long rv = viaDecipher ? DecryptData(block.data(), block.size(), true)
                        : sendCommand(cla, kPso, 0x9E, 0x9A, block.data(), block.size(), true, kSignatureLe);
  secureWipe(block);
  return rv;
}

long SmartCard_ISO::SignData2048(const unsigned char* data, unsigned long len, bool viaDecipher, unsigned long keyLen) {
  return SignData(data, len, keyLen, viaDecipher, false);
}

long SmartCard_ISO::SignData1024(const unsigned char* data, unsigned long len, bool viaDecipher) {
  return SignData(data, len, 128, viaDecipher, false);
}

long SmartCard_ISO::SignDataECC(const unsigned char* data, unsigned long len) {
  return SignData(data, len, 0, false, true);
}

long SmartCard_ISO::mseSet(unsigned char p1, unsigned char p2, const unsigned char* data, unsigned long len) {
  if (data == nullptr && len != 0) return SCARD_E_INVALID_PARAMETER;
  return mapStatus(sendCommand(cla, kMse, p1, p2, data, len, false, 0), succeedsOn9000Only(SCARD_F_INTERNAL_ERROR));
}

long SmartCard_ISO::verifyCertificate(const unsigned char* part1, unsigned long len1, const unsigned char* part2,
                                      unsigned long len2) {
  if ((part1 == nullptr && len1 != 0) || (part2 == nullptr && len2 != 0) || len1 + len2 == 0)
    return SCARD_E_INVALID_PARAMETER;
  std::vector<unsigned char> data;
  if (len1 != 0) data.assign(part1, part1 + len1);
  if (len2 != 0) data.insert(data.end(), part2, part2 + len2);
  return sendCommand(cla, kPso, 0x00, 0xAE, data.data(), data.size(), false, 0);
}

long SmartCard_ISO::ExternalAuthenticate(const unsigned char* data, unsigned long len, unsigned char p2,
                                         ApduSecrecy secrecy) {
  if (data == nullptr || len == 0) return SCARD_E_INVALID_PARAMETER;
  return mapStatus(sendCommand(cla, kExternalAuth, 0x00, p2, data, len, false, 0, secrecy),
                   succeedsOn9000Only(CKR_PIN_INCORRECT));
}

long SmartCard_ISO::ChallengeResponse(const unsigned char* key, unsigned long keyLen, unsigned char keyRef) {
  // A key of another length can never answer the challenge: refused before the card counts a try.
  if (key == nullptr || (keyLen != 16 && keyLen != 24)) return SCARD_E_INVALID_PARAMETER;
  long rv = GetChallenge();
  if (rv != 0) return rv;
  if (sw != 0x9000 || responseLength < 8) return SCARD_F_INTERNAL_ERROR;
  SecureBytes keyBuffer(1 + keyLen);
  keyBuffer[0] = static_cast<unsigned char>(keyLen);
  std::memcpy(keyBuffer.data() + 1, key, keyLen);
  // Cryptogram (8) || challenge (8).
  std::vector<unsigned char> data(16);
  std::memcpy(data.data() + 8, response, 8);
  CalcDES(kDesEncrypt, kDesCbc, keyBuffer.data(), data.data() + 8, data.data(), 8, nullptr);
  rv = ExternalAuthenticate(data.data(), data.size(), keyRef, ApduSecrecy::CommandData);
  secureWipe(data);
  return rv;
}

long SmartCard_ISO::verifySignature(const unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return SCARD_E_INVALID_PARAMETER;
  return mapStatus(sendCommand(cla, kPso, 0x00, 0xA8, data, static_cast<unsigned long>(len), false, 0),
                   succeedsOn9000Only(CKR_SIGNATURE_INVALID));
}

bool SmartCard_ISO::verifyOnCard(const unsigned char* sig, unsigned long sigLen, const unsigned char* hash,
                                 unsigned long hashLen, const unsigned char* aid, unsigned long aidLen,
                                 unsigned char keyRef) {
  if (sig == nullptr || sigLen == 0 || hash == nullptr || hashLen == 0 || aid == nullptr || aidLen == 0) return false;
  // Tag and up to three length bytes each.
  if (sigLen + hashLen + 8 > kVerifyDataLimit) return false;
  if (SelectApplicationAID(aid, static_cast<int>(aidLen), NONE) != 0) return false;
  const unsigned char keyData[] = {0x83, 0x01, keyRef};
  if (mseSet(0x81, 0xB6, keyData, sizeof keyData) != 0) return false;
  std::vector<unsigned char> data;
  data.push_back(0x9E);
  appendLength(data, hashLen);
  data.insert(data.end(), hash, hash + hashLen);
  data.push_back(0x9A);
  appendLength(data, sigLen);
  data.insert(data.end(), sig, sig + sigLen);
  return verifySignature(data.data(), static_cast<int>(data.size())) == 0;
}
