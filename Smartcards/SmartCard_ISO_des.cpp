// DES and triple DES over length-prefixed key buffers: the one DES path of the card layer
// (challenge-response now, secure messaging as well).
#include <cryptopp/des.h>
#include <cryptopp/modes.h>

#include "Smartcards/SmartCard_ISO.h"

namespace {

constexpr std::size_t kDesBlock = 8;

// Crypto++ cipher objects wipe their key schedules when they go.
template <class Cipher>
void runCipher(bool encrypt, bool cbc, const unsigned char* key, std::size_t keyLen, const unsigned char* in,
               unsigned char* out, std::size_t len, const unsigned char* iv) {
  // Each call builds a fresh mode object, so CBC chaining always starts from iv.
  if (cbc && encrypt) {
    typename CryptoPP::CBC_Mode<Cipher>::Encryption mode(key, keyLen, iv);
    mode.ProcessData(out, in, len);
  } else if (cbc) {
    typename CryptoPP::CBC_Mode<Cipher>::Decryption mode(key, keyLen, iv);
    mode.ProcessData(out, in, len);
  } else if (encrypt) {
    typename CryptoPP::ECB_Mode<Cipher>::Encryption mode(key, keyLen);
    mode.ProcessData(out, in, len);
  } else {
    typename CryptoPP::ECB_Mode<Cipher>::Decryption mode(key, keyLen);
    mode.ProcessData(out, in, len);
  }
}

}  // namespace

// An invalid direction, mode, pointer or length returns at once and leaves out as it was. len must
// be a positive multiple of 8, for example 16 for two blocks.
void SmartCard_ISO::CalcDES(int direction, char mode, const unsigned char* key, const unsigned char* in,
                            unsigned char* out, int len, const unsigned char* iv) {
  if (direction != kDesEncrypt && direction != kDesDecrypt) return;
  if (mode != kDesEcb && mode != kDesCbc) return;
  if (key == nullptr || in == nullptr || out == nullptr || len <= 0 || len % kDesBlock != 0) return;
  const unsigned char zeroIv[kDesBlock] = {0};
  const bool encrypt = direction == kDesEncrypt, cbc = mode == kDesCbc;
  // A null iv means an all-zero IV; ECB does not use it.
  const unsigned char* start = iv != nullptr ? iv : zeroIv;
  const std::size_t n = static_cast<std::size_t>(len);
  // key[0] is the key length and the key bytes follow: 8 selects DES, 16 two-key triple DES, 24
  // three-key. Any other length leaves out untouched.
  switch (key[0]) {
    case 8:
      runCipher<CryptoPP::DES>(encrypt, cbc, key + 1, 8, in, out, n, start);
      break;
    case 16:  // K1 K2 K1
      runCipher<CryptoPP::DES_EDE2>(encrypt, cbc, key + 1, 16, in, out, n, start);
      break;
    case 24:
      runCipher<CryptoPP::DES_EDE3>(encrypt, cbc, key + 1, 24, in, out, n, start);
      break;
    default:
      break;
  }
}
