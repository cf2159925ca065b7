// Device authentication with RSA key transport: the card proves itself (INTERNAL AUTHENTICATE),
// the terminal presents its certificate chain and proves itself (EXTERNAL AUTHENTICATE), and the
// key halves exchanged give the session keys and the counter of secure messaging.
//
// Messages are 6A || padding (74) || key half (32) || SHA-1 (20) || BC, 128 bytes, signed with
// raw RSA (ISO/IEC 9796-2 scheme 1); every RSA value is handled at its modulus's full length,
// so a value with leading zero bytes keeps them.
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/terminalKeys.h"
#include "support/log.h"
#include "support/secureBytes.h"
#include "support/secureMemory.h"

namespace {

using CryptoPP::Integer;

// Field sizes of the 128-byte message and its inputs: RND.IFD, RND.ICC and SN.IFD are 8 bytes,
// PRND1/PRND2 are 74, each key half is 32 and the SHA-1 hash is 20.
constexpr std::size_t kRandomLength = 8, kPaddingLength = 74, kKeyHalfLength = 32, kHashLength = 20;
constexpr std::size_t kMessageLength = 1 + kPaddingLength + kKeyHalfLength + kHashLength + 1;  // 128
constexpr std::size_t kSessionKeyLength = 16;
constexpr unsigned char kHeader = 0x6A, kTrailer = 0xBC;
// The EF read by GetIccAsymKey holds the modulus in record 1 and the exponent in record 2. The
// other EF's last bytes become SN.ICC in GetSmInfo.
constexpr unsigned short kCardAuthKeyFile = 0x4570, kCardNumberFile = 0x2F02;
// One length byte plus up to 128 exponent bytes: the layout GetIccAsymKey fills and cardKey reads.
constexpr std::size_t kExponentArray = 129;
// Key references: the card's root (71) certifies the CA key (72), which certifies the terminal's (73).
constexpr unsigned char kRootKeyRef = 0x71, kCaKeyRef = 0x72, kTerminalKeyRef = 0x73;
constexpr unsigned char kCardPrivateKeyRef = 0x01;

// x as exactly `width` big-endian bytes; false when it does not fit.
bool fixedWidth(const Integer& x, std::size_t width, SecureBytes& out) {
  // Encode pads on the left with zeros, so 0x01 at width 128 gives 127 zero bytes, then 01.
  // Negative values and values longer than width are refused, not cut.
  if (x.IsNegative() || x.MinEncodedSize() > width) return false;
  out.resize(width);
  x.Encode(out.data(), width);
  return true;
}

// The bytes are read as an unsigned big-endian number, so leading zero bytes do not change the
// value.
Integer integerOf(const SecureBytes& bytes) { return Integer(bytes.data(), bytes.size()); }

// Hashes the parts as one buffer, concatenated in the order given.
void sha1(std::initializer_list<const SecureBytes*> parts, unsigned char out[kHashLength]) {
  SecureBytes all;
  for (const SecureBytes* p : parts) all.insert(all.end(), p->begin(), p->end());
  SmartCard_ISO::DoSHA1(all.data(), static_cast<unsigned int>(all.size()), out);
}

// Fresh random bytes (a CSPRNG unless a test replays its own); false when there are none.
bool randomBytes(const SmartCard_ISO::RandomSource& source, SecureBytes& out, std::size_t n) {
  out.resize(n);
  // A set randomSource is used instead of GetRandom.
  const long rv = source ? source(out.data(), n) : SmartCard_ISO::GetRandom(out.data(), n);
  return rv == SCARD_S_SUCCESS;
}

struct RsaKey {
  Integer n, e, d;
  std::size_t size = 0;  // modulus length in bytes
};

// The card's public key as GetIccAsymKey left it; only the 1024-bit form the messages fit.
bool cardKey(const std::vector<unsigned char>& modulus, const std::vector<unsigned char>& exponent, RsaKey& key) {
  // modulus[0] must be 128 and be followed by exactly 128 bytes. Any other key size fails here,
  // before authenticate sends any command.
  if (modulus.empty() || modulus[0] != kMessageLength || modulus.size() != kMessageLength + 1) return false;
  // exponent[0] is the real length, 1 to 128; the bytes after it are ignored.
  if (exponent.size() != kExponentArray || exponent[0] == 0 || exponent[0] >= kExponentArray) return false;
  key.n = Integer(modulus.data() + 1, kMessageLength);
  key.e = Integer(exponent.data() + 1, exponent[0]);
  key.size = kMessageLength;
  return key.n.IsOdd() && !key.e.IsZero();
}

bool terminalKey(const TerminalKeyMaterial& material, RsaKey& key) {
  SecureBytes modulus, privateExponent;
  // The terminal modulus must also be 128 bytes, the length of the message it signs.
  if (!material.privateKey(modulus, privateExponent) || modulus.size() != kMessageLength ||
      material.publicExponent().empty())
    return false;
  key.n = integerOf(modulus);
  key.d = integerOf(privateExponent);
  key.e = Integer(material.publicExponent().data(), material.publicExponent().size());
  key.size = modulus.size();
  return true;
}

// The card's message from its INTERNAL AUTHENTICATE answer: deciphered with the terminal's key,
// then the card's signature opened with the card's key, taking N.ICC - S when S does not end in
// BC. K.ICC when the hash over PRND2 || K.ICC || RND.IFD || SN.IFD holds.
bool cardKeyHalf(const unsigned char* answer, std::size_t answerLen, const RsaKey& terminal, const RsaKey& card,
                 const SecureBytes& rndIfd, const SecureBytes& snIfd, SecureBytes& kIcc) {
  // An answer longer than the terminal modulus, or not below N, cannot be an RSA value under that
  // key.
  if (answerLen == 0 || answerLen > terminal.size) return false;
  const Integer a(answer, answerLen);
  if (a >= terminal.n) return false;
  SecureBytes s, modulus;
  // The terminal's private key removes the encipherment, then the card's public key opens the
  // signature. The result is laid out at 128 bytes so the BC test looks at byte 127.
  if (!fixedWidth(SmartCard_ISO::rsaEncrypt(SmartCard_ISO::rsaDecrypt(a, terminal.n, terminal.e, terminal.d), card.n,
                                            card.e),
                  kMessageLength, s) ||
      !fixedWidth(card.n, kMessageLength, modulus))
    return false;
  // If S does not end in BC, S is replaced by N.ICC - S. If that does not end in BC either, the
  // message is refused.
  if (s.back() != kTrailer) SmartCard_ISO::SubLong(modulus.data(), s.data(), s.data(), kMessageLength);
  if (s.back() != kTrailer) {
    LOG("Device authentication: the card's message does not end in BC");
    return false;
  }
  // Byte 0 is the header (not checked), 1 to 74 PRND2, 75 to 106 K.ICC, 107 to 126 the hash, and
  // 127 the trailer.
  SecureBytes prnd2(s.begin() + 1, s.begin() + 1 + kPaddingLength);
  kIcc.assign(s.begin() + 1 + kPaddingLength, s.begin() + 1 + kPaddingLength + kKeyHalfLength);
  unsigned char h[kHashLength];
  sha1({&prnd2, &kIcc, &rndIfd, &snIfd}, h);
  // The hash compare does not stop at the first differing byte.
  const bool ok = CryptoPP::VerifyBufsEqual(h, s.data() + kMessageLength - 1 - kHashLength, kHashLength);
  if (!ok) LOG("Device authentication: the hash in the card's message is wrong");
  return ok;
}

// The terminal's message M' = 6A || PRND1 || K.IFD || SHA-1(PRND1 || K.IFD || RND.ICC || SN.ICC)
// || BC, signed with the terminal key (the smaller of SIG and N.IFD - SIG) and enciphered for
// the card: the EXTERNAL AUTHENTICATE data, as long as the card's modulus.
bool terminalCryptogram(const SecureBytes& prnd1, const RsaKey& terminal, const RsaKey& card, const SecureBytes& kIfd,
                        const SecureBytes& rndIcc, const SecureBytes& snIcc, SecureBytes& cryptogram) {
  unsigned char h[kHashLength];
  sha1({&prnd1, &kIfd, &rndIcc, &snIcc}, h);
  // M' is 128 bytes only when prnd1 is 74 bytes and kIfd 32, as authenticate passes them.
  SecureBytes m = {kHeader};
  m.insert(m.end(), prnd1.begin(), prnd1.end());
  m.insert(m.end(), kIfd.begin(), kIfd.end());
  m.insert(m.end(), h, h + kHashLength);
  m.push_back(kTrailer);
  SecureBytes sig, modulus, doubled(terminal.size);
  // Signing is the private-key operation on M'. The modulus is laid out at the same width for the
  // byte-wise arithmetic below.
  if (!fixedWidth(SmartCard_ISO::rsaDecrypt(integerOf(m), terminal.n, terminal.e, terminal.d), terminal.size, sig) ||
      !fixedWidth(terminal.n, terminal.size, modulus))
    return false;
  // Doubling SIG and comparing with N tells whether SIG is above N/2; a carry out of the width
  // also counts. In either case SIG becomes N - SIG, so the smaller value is sent. With N = 100
  // and SIG = 70, 140 > 100, so 30 is sent.
  const int carry = SmartCard_ISO::DoubleLong(sig.data(), doubled.data(), terminal.size);
  if (carry != 0 || SmartCard_ISO::IsGreaterThan(doubled.data(), modulus.data(), terminal.size))
    SmartCard_ISO::SubLong(modulus.data(), sig.data(), sig.data(), terminal.size);
  // Enciphered with the card's public key and laid out at the card modulus length, 128 bytes.
  return fixedWidth(SmartCard_ISO::rsaEncrypt(integerOf(sig), card.n, card.e), card.size, cryptogram);
}

// The first 16 bytes of SHA-1(K || counter).
void sessionKey(const SecureBytes& k, unsigned char counter, std::array<unsigned char, 17>& out) {
  SecureBytes input(k);
  // The counter is the last of four bytes: 00 00 00 01 for the encryption key, 00 00 00 02 for the
  // MAC key.
  input.insert(input.end(), {0x00, 0x00, 0x00, counter});
  unsigned char h[kHashLength];
  SmartCard_ISO::DoSHA1(input.data(), static_cast<unsigned int>(input.size()), h);
  // out[0] holds the key length, 16. That is the length-prefixed form CalcDES reads, and it
  // selects two-key triple DES.
  out[0] = kSessionKeyLength;
  std::memcpy(out.data() + 1, h, kSessionKeyLength);
  // h holds the session key bytes, so it is wiped before it goes out of scope.
  secureWipe(h, sizeof h);
}

}  // namespace

void SmartCard_ISO::DoMutate(unsigned char* buf, unsigned long len) {
  if (buf == nullptr) return;
  for (unsigned long i = 0; i < len; ++i) {
    const unsigned char b = buf[i];
    // Swaps the two bit pairs inside each nibble (bits 0-1 with 2-3, 4-5 with 6-7), then XORs with
    // the low byte of i + 0x76. For example, 0x01 at i = 0 becomes 0x04, then 0x72.
    const unsigned char swapped = static_cast<unsigned char>(((b & 0x0C) >> 2) | ((b & 0xC0) >> 2) | ((b & 0x33) << 2));
    buf[i] = static_cast<unsigned char>(swapped ^ static_cast<unsigned char>(i + 0x76));
  }
}

Integer SmartCard_ISO::rsaDecrypt(const Integer& x, const Integer& n, const Integer& e, const Integer& d) {
  CryptoPP::InvertibleRSAFunction f;
  // Initialize takes n, e and d, and CalculateInverse applies the private key to x with blinding
  // from the pool. Crypto++ errors thrown here are caught in ConnectSmartcardSm.
  f.Initialize(n, e, d);
  CryptoPP::AutoSeededRandomPool rng;  // blinding
  return f.CalculateInverse(rng, x);
}

std::shared_ptr<const TerminalKeyMaterial> SmartCard_ISO::terminalKeys() const {
  std::shared_ptr<const TerminalKeyMaterial> named = terminal_.options().terminalKeys();
  // Keys set in the terminal's options come first; otherwise the built-in material is used.
  return named ? named : TerminalKeyMaterial::builtIn();
}

long SmartCard_ISO::GetSmInfo() {
  endSecureMessaging();  // what follows goes out plain
  long rv = SelectMF();
  if (rv != SCARD_S_SUCCESS) return rv;
  unsigned char* number = nullptr;
  unsigned long numberLen = 0;
  rv = getCardNumber(&number, &numberLen, kCardNumberFile);
  std::unique_ptr<unsigned char[]> owned(number);
  // SN.ICC is the last snIcc.size() bytes of the card number, and a shorter number fails.
  if (rv != SCARD_S_SUCCESS || numberLen < snIcc.size()) return SCARD_F_INTERNAL_ERROR;
  std::memcpy(snIcc.data(), number + numberLen - snIcc.size(), snIcc.size());
  // A failed key read leaves both vectors empty, so cardKey refuses them later.
  iccModulus.clear();
  iccExponent.clear();
  return GetIccAsymKey(iccModulus, iccExponent);
}

long SmartCard_ISO::GetIccAsymKey(std::vector<unsigned char>& modulus, std::vector<unsigned char>& exponent) {
  modulus.clear();
  exponent.clear();
  if (SelectMF() != SCARD_S_SUCCESS || Select(kCardAuthKeyFile) != SCARD_S_SUCCESS) return SCARD_F_INTERNAL_ERROR;
  // The modulus record must fit in one length byte.
  if (ReadRecord(1) != SCARD_S_SUCCESS || sw != 0x9000 || responseLength == 0 || responseLength > 0xFF)
    return SCARD_F_INTERNAL_ERROR;
  modulus.push_back(static_cast<unsigned char>(responseLength));
  modulus.insert(modulus.end(), response, response + responseLength);
  // The exponent must fit the 129-byte array after its length byte, so it can be at most 128
  // bytes.
  if (ReadRecord(2) != SCARD_S_SUCCESS || sw != 0x9000 || responseLength == 0 || responseLength >= kExponentArray)
    return SCARD_F_INTERNAL_ERROR;
  exponent.assign(kExponentArray, 0x00);
  exponent[0] = static_cast<unsigned char>(responseLength);
  std::memcpy(exponent.data() + 1, response, responseLength);
  return SCARD_S_SUCCESS;
}

long SmartCard_ISO::setIfdKey() {
  std::shared_ptr<const TerminalKeyMaterial> keys = terminalKeys();
  if (!keys->usable()) return SCARD_F_INTERNAL_ERROR;
  // The links run from the root down: the CA certificate under key 71, then the terminal
  // certificate under key 72. This follows the chain that certifies key 73.
  const struct {
    unsigned char issuer;
    const std::vector<unsigned char>& certificate;
  } chain[] = {{kRootKeyRef, keys->caCertificate()}, {kCaKeyRef, keys->terminalCertificate()}};
  for (const auto& link : chain) {
    const unsigned char issuer[] = {0x83, 0x01, link.issuer};
    // Each certificate is preceded by an MSE SET naming its issuer key under tag 83.
    if (mseSet(0x81, 0xB6, issuer, sizeof issuer) != SCARD_S_SUCCESS) return SCARD_F_INTERNAL_ERROR;
    if (verifyCertificate(link.certificate.data(), link.certificate.size(), nullptr, 0) != SCARD_S_SUCCESS ||
        sw != 0x9000)
      return SCARD_F_INTERNAL_ERROR;
  }
  return SCARD_S_SUCCESS;
}

long SmartCard_ISO::InternalAuthentication(const unsigned char* rndIfd, const unsigned char* snIfd) {
  if (rndIfd == nullptr || snIfd == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Command data is RND.IFD || SN.IFD, 16 bytes. cardKeyHalf reads the card's answer from
  // response.
  unsigned char data[2 * kRandomLength];
  std::memcpy(data, rndIfd, kRandomLength);
  std::memcpy(data + kRandomLength, snIfd, kRandomLength);
  return sendCommand(cla, 0x88, 0x00, 0x00, data, sizeof data, true, 0);
}

long SmartCard_ISO::ExternalAuthentication(const unsigned char* data, unsigned char keyRef) {
  // data[0] is the length of what follows, so at most 255 bytes go out, and zero is refused. The
  // data is sent marked as secret command data.
  if (data == nullptr || data[0] == 0) return SCARD_E_INVALID_PARAMETER;
  return sendCommand(cla, 0x82, 0x00, keyRef, data + 1, data[0], false, 0, ApduSecrecy::CommandData);
}

long SmartCard_ISO::ConnectSmartcardSm() {
  // Crypto++ reports errors by throwing; they are logged here and turned into
  // SCARD_F_INTERNAL_ERROR, so no exception leaves this method.
  try {
    return authenticate();
  } catch (const CryptoPP::Exception& e) {
    LOG("Device authentication: %s", e.what());
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Reads iccModulus, iccExponent and snIcc as GetSmInfo leaves them, and fails at cardKey if they
// are empty.
long SmartCard_ISO::authenticate() {
  constexpr long kFailed = SCARD_F_INTERNAL_ERROR;
  RsaKey card, terminal;
  if (!cardKey(iccModulus, iccExponent, card)) return kFailed;
  std::shared_ptr<const TerminalKeyMaterial> keys = terminalKeys();
  if (!keys->usable() || !terminalKey(*keys, terminal)) {
    LOG("Device authentication: no terminal key");
    return kFailed;
  }
  // Tag 83 carries terminal key 73 and tag 84 carries card private key 01. Then setIfdKey loads
  // the certificate chain.
  const unsigned char environment[] = {0x83, 0x01, kTerminalKeyRef, 0x84, 0x01, kCardPrivateKeyRef};
  if (mseSet(0xC1, 0xA4, environment, sizeof environment) != SCARD_S_SUCCESS || setIfdKey() != SCARD_S_SUCCESS)
    return kFailed;

  SecureBytes snIfd, rndIfd, kIcc;
  // SN.IFD and RND.IFD are drawn fresh for each run.
  if (!randomBytes(randomSource, snIfd, kRandomLength) || !randomBytes(randomSource, rndIfd, kRandomLength))
    return kFailed;
  if (InternalAuthentication(rndIfd.data(), snIfd.data()) != SCARD_S_SUCCESS || sw != 0x9000) return kFailed;
  const bool cardProven = cardKeyHalf(response, responseLength, terminal, card, rndIfd, snIfd, kIcc);
  // The answer is cleared once K.ICC is taken from it, whether or not the check passed.
  clearResponse();
  if (!cardProven) return kFailed;

  if (GetChallenge() != SCARD_S_SUCCESS || sw != 0x9000 || responseLength < kRandomLength) return kFailed;
  // Only the first 8 bytes of the challenge are used. RND.ICC goes into the terminal's hash and
  // into the counter.
  const SecureBytes rndIcc(response, response + kRandomLength);
  const SecureBytes serial(snIcc.begin(), snIcc.end());
  SecureBytes kIfd, prnd1, cryptogram;
  if (!randomBytes(randomSource, kIfd, kKeyHalfLength) || !randomBytes(randomSource, prnd1, kPaddingLength) ||
      !terminalCryptogram(prnd1, terminal, card, kIfd, rndIcc, serial, cryptogram))
    return kFailed;
  // The cryptogram is given its length byte (128), the form ExternalAuthentication expects. Key
  // reference 00 goes in P2.
  cryptogram.insert(cryptogram.begin(), static_cast<unsigned char>(cryptogram.size()));
  if (ExternalAuthentication(cryptogram.data(), 0x00) != SCARD_S_SUCCESS || sw != 0x9000) return kFailed;

  SecureBytes k(kKeyHalfLength);
  // K is K.ICC XOR K.IFD, byte by byte; both halves are 32 bytes.
  for (std::size_t i = 0; i < kKeyHalfLength; ++i) k[i] = kIcc[i] ^ kIfd[i];
  sessionKey(k, 0x01, encKey);
  sessionKey(k, 0x02, macKey);
  // SSC is the last 4 bytes of RND.ICC followed by the last 4 bytes of RND.IFD.
  std::memcpy(ssc.data(), rndIcc.data() + 4, 4);
  std::memcpy(ssc.data() + 4, rndIfd.data() + 4, 4);
  // Reached only when every step succeeded; each failure above returns before the keys or the flag
  // are set.
  smKeysSet = true;
  return SCARD_S_SUCCESS;
}
