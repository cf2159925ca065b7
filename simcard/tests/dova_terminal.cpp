/*
 * Runs the terminal side of the card's device authentication and then wraps commands in secure
 * messaging, talking to the card only through the Link callback. authenticate goes through
 * readCardData (card serial and RSA key), the environment and certificate steps, then
 * internalAuthentication, which checks the card's signed message and keeps K.ICC, and
 * externalAuthentication, which sends the terminal's signed K.IFD and derives kEnc_, kMac_ and the
 * send sequence counter. protect, open and send then share those keys and the counter: each MAC
 * computation first increments ssc_, so commands and responses must be handled in the order they
 * cross the link. Crypto owns a private OpenSSL library context that supplies the DES ciphers.
 */
#include "simcard/tests/dova_terminal.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "simcard/data/dova_chain.h"

namespace dovatest {
namespace {

// Copies a fixed-size array from the chain data; N comes from the array type.
template <size_t N>
Bytes bytesOf(const unsigned char (&a)[N]) {
  return Bytes(a, a + N);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Throws if RAND_bytes fails rather than returning the zero-filled buffer.
Bytes random(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), int(n)) != 1) throw std::runtime_error("no random bytes");
  return b;
}

// The digest is always 20 bytes; the written length n is not used.
Bytes sha1(const Bytes& m) {
  Bytes out(20);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// x^e mod n, as wide as n.
Bytes modExp(const Bytes& x, const Bytes& e, const Bytes& n) {
  BIGNUM *bx = BN_bin2bn(x.data(), int(x.size()), nullptr), *be = BN_bin2bn(e.data(), int(e.size()), nullptr),
         *bn = BN_bin2bn(n.data(), int(n.size()), nullptr), *r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r, bx, be, bn, ctx);
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), int(out.size()));
  BN_CTX_free(ctx);
  for (BIGNUM* b : {bx, be, bn, r}) BN_clear_free(b);
  return out;
}

// a − b, as wide as a.
Bytes minus(const Bytes& a, const Bytes& b) {
  BIGNUM *ba = BN_bin2bn(a.data(), int(a.size()), nullptr), *bb = BN_bin2bn(b.data(), int(b.size()), nullptr);
  BN_sub(ba, ba, bb);
  Bytes out(a.size());
  BN_bn2binpad(ba, out.data(), int(out.size()));
  BN_free(ba);
  BN_free(bb);
  return out;
}

// Lexicographic order equals numeric order only for equal widths, e.g. 02 00 > 01 FF; with
// different widths the answer would be wrong.
bool greater(const Bytes& a, const Bytes& b) {  // same width
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// Appends 80 and zeros up to a multiple of 8: 5 bytes become 8, and 8 bytes become 16.
Bytes pad(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0);
  return b;
}

// Short form only: Lc is a single byte and is omitted for empty data; Le is appended only when
// given.
Bytes apdu(std::initializer_list<uint8_t> header, const Bytes& data, std::optional<uint8_t> le = std::nullopt) {
  Bytes out(header);
  if (!data.empty()) {
    out.push_back(uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  if (le) out.push_back(*le);
  return out;
}

}  // namespace

// Ciphers from an own library context: single DES only exists in the legacy provider.
struct Terminal::Crypto {
  // The default provider is loaded next to the legacy one; the destructor frees the ciphers before
  // unloading the providers and the context.
  OSSL_LIB_CTX* lib = nullptr;
  OSSL_PROVIDER *legacy = nullptr, *deflt = nullptr;
  EVP_CIPHER *desCbc = nullptr, *desEcb = nullptr, *desEdeCbc = nullptr;

  Crypto() {
    lib = OSSL_LIB_CTX_new();
    legacy = OSSL_PROVIDER_load(lib, "legacy");
    deflt = OSSL_PROVIDER_load(lib, "default");
    desCbc = EVP_CIPHER_fetch(lib, "DES-CBC", nullptr);
    desEcb = EVP_CIPHER_fetch(lib, "DES-ECB", nullptr);
    desEdeCbc = EVP_CIPHER_fetch(lib, "DES-EDE-CBC", nullptr);
    if (!desCbc || !desEcb || !desEdeCbc) throw std::runtime_error("DES ciphers unavailable (legacy provider)");
  }
  ~Crypto() {
    EVP_CIPHER_free(desCbc);
    EVP_CIPHER_free(desEcb);
    EVP_CIPHER_free(desEdeCbc);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
    OSSL_LIB_CTX_free(lib);
  }

  // Padding is off and only Update runs, so the input must be a whole number of 8-byte blocks and
  // the output has the same size; an empty iv is passed as null, as ECB needs.
  Bytes run(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0;
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }
};

Terminal::Terminal(Link link) : link_(std::move(link)), crypto_(std::make_unique<Crypto>()) {}
Terminal::~Terminal() = default;

// The certificate is its signature followed by the public-key remainder; terminalCertificate has
// the same layout.
Bytes Terminal::caCertificate() {
  return cat({bytesOf(dovachain::kCaSignature), bytesOf(dovachain::kCaPkRemainder)});
}

Bytes Terminal::terminalCertificate() {
  return cat({bytesOf(dovachain::kTerminalSignature), bytesOf(dovachain::kTerminalPkRemainder)});
}

// The last two bytes form the status word, e.g. 90 00 becomes 0x9000; a reply shorter than that
// gives sw 0 and no data.
Answer Terminal::plain(const Bytes& command) {
  Bytes r = link_(command);
  if (r.size() < 2) return {{}, 0};
  return {Bytes(r.begin(), r.end() - 2), uint16_t(r[r.size() - 2] << 8 | r.back())};
}

// Selects the MF, reads EF 2F02 and keeps its last 8 bytes as SN.ICC, then reads records 1 and 2
// of EF 4570 as modulus and exponent; it only succeeds with a 128-byte modulus.
bool Terminal::readCardData() {
  if (plain({0x00, 0xA4, 0x00, 0x0C}).sw != 0x9000) return false;
  if (plain({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x02}).sw != 0x9000) return false;
  Answer number = plain({0x00, 0xB0, 0x00, 0x00, 0x00});
  if (number.sw != 0x9000 || number.data.size() < 8) return false;
  snIcc_.assign(number.data.end() - 8, number.data.end());
  if (plain({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x45, 0x70}).sw != 0x9000) return false;
  Answer n = plain({0x00, 0xB2, 0x01, 0x04, 0x00}), e = plain({0x00, 0xB2, 0x02, 0x04, 0x00});
  nIcc_ = n.data;
  eIcc_ = e.data;
  return n.sw == 0x9000 && e.sw == 0x9000 && nIcc_.size() == 128;
}

uint16_t Terminal::setAuthenticationEnvironment() {
  return plain({0x00, 0x22, 0xC1, 0xA4, 0x06, 0x83, 0x01, 0x73, 0x84, 0x01, 0x01}).sw;
}

// The MSE SET names the key that verifies the certificate and the PSO that follows sends it;
// authenticate checks the CA certificate with 71 and the terminal certificate with 72.
uint16_t Terminal::presentCertificate(uint8_t verifyingKey, const Bytes& certificate) {
  uint16_t sw = plain({0x00, 0x22, 0x81, 0xB6, 0x03, 0x83, 0x01, verifyingKey}).sw;
  if (sw != 0x9000) return sw;
  return plain(apdu({0x00, 0x2A, 0x00, 0xAE}, certificate)).sw;
}

Terminal::Result Terminal::internalAuthentication() {
  Result r;
  // Both values stay in members because the hash check below uses them and externalAuthentication
  // builds the counter from rndIfd_.
  rndIfd_ = random(8);
  snIfd_ = random(8);
  Answer a = plain(apdu({0x00, 0x88, 0x00, 0x00}, cat({rndIfd_, snIfd_}), 0x00));
  if (a.sw != 0x9000 || a.data.size() > 128) {
    r.failedStep = "INTERNAL AUTHENTICATE";
    r.sw = a.sw;
    return r;
  }
  const Bytes nIfd = bytesOf(dovachain::kTerminalModulus);
  // The answer is opened with the terminal's private key and then with the card's public key; if
  // that does not end in BC, the card sent the complement, so N.ICC − S is taken.
  Bytes t = modExp(a.data, bytesOf(dovachain::kTerminalPrivateExponent), nIfd);
  Bytes s = modExp(t, eIcc_, nIcc_);
  if (s.back() != 0xBC) {
    s = minus(nIcc_, s);
    r.cardUsedComplement = true;
  }
  r.sw = a.sw;
  if (s.back() != 0xBC || s.size() != 128) {
    r.failedStep = "card message without BC";
    return r;
  }
  // Layout of the 128 bytes: byte 0 is not checked, PRND2 takes bytes 1–74, K.ICC 75–106, the hash
  // 107–126, and BC is byte 127.
  Bytes prnd2(s.begin() + 1, s.begin() + 75), kIcc(s.begin() + 75, s.begin() + 107), h(s.begin() + 107, s.end() - 1);
  // The hash ties the card's random bytes and key half to this terminal's RND.IFD and SN.IFD.
  if (sha1(cat({prnd2, kIcc, rndIfd_, snIfd_})) != h) {
    r.failedStep = "card message hash";
    return r;
  }
  kIcc_ = kIcc;
  r.ok = true;
  return r;
}

Terminal::Result Terminal::externalAuthentication(bool spoilSignature) {
  Result r;
  Answer challenge = plain({0x00, 0x84, 0x00, 0x00, 0x08});
  if (challenge.sw != 0x9000 || challenge.data.size() != 8) {
    r.failedStep = "GET CHALLENGE";
    r.sw = challenge.sw;
    return r;
  }
  Bytes rndIcc = challenge.data;
  Bytes kIfd = random(32), prnd1 = random(74);
  // Same layout as the card's message: 1 + 74 + 32 + 20 + 1 = 128 bytes, with the hash over
  // RND.ICC and SN.ICC.
  Bytes m = cat({Bytes{0x6A}, prnd1, kIfd, sha1(cat({prnd1, kIfd, rndIcc, snIcc_})), Bytes{0xBC}});
  if (spoilSignature) m[1] ^= 0x01;  // the hash no longer matches
  const Bytes nIfd = bytesOf(dovachain::kTerminalModulus);
  Bytes sig = modExp(m, bytesOf(dovachain::kTerminalPrivateExponent), nIfd);
  // Sends whichever of SIG and N.IFD − SIG is smaller and records the choice.
  Bytes other = minus(nIfd, sig);
  if (greater(sig, other)) {
    sig = other;
    r.terminalUsedComplement = true;
  }
  // Built by hand: a one-byte Lc of 0x80 for the 128-byte cryptogram and no Le.
  Bytes cryptogram = modExp(sig, eIcc_, nIcc_);
  Bytes command{0x00, 0x82, 0x00, 0x00, uint8_t(cryptogram.size())};
  command.insert(command.end(), cryptogram.begin(), cryptogram.end());
  Answer a = plain(command);
  r.sw = a.sw;
  if (a.sw != 0x9000) {
    r.failedStep = "EXTERNAL AUTHENTICATE";
    return r;
  }
  Bytes k(32);
  // K = K.ICC XOR K.IFD; each key is the first 16 bytes of SHA-1 over K followed by the counter 1
  // (encryption) or 2 (MAC).
  for (size_t i = 0; i < 32; ++i) k[i] = kIcc_[i] ^ kIfd[i];
  kEnc_ = sha1(cat({k, Bytes{0, 0, 0, 1}}));
  kEnc_.resize(16);
  kMac_ = sha1(cat({k, Bytes{0, 0, 0, 2}}));
  kMac_.resize(16);
  // The counter is the last 4 bytes of RND.ICC followed by the last 4 of RND.IFD; these 8 bytes
  // are what hasSession tests for.
  ssc_ = cat({Bytes(rndIcc.begin() + 4, rndIcc.end()), Bytes(rndIfd_.begin() + 4, rndIfd_.end())});
  r.ok = true;
  return r;
}

Terminal::Result Terminal::authenticate() {
  Result r;
  // Cleared first, so hasSession stays false until the external step succeeds.
  ssc_.clear();
  if (!readCardData()) {
    r.failedStep = "reading the card key";
    return r;
  }
  if ((r.sw = setAuthenticationEnvironment()) != 0x9000) {
    r.failedStep = "MSE SET authentication";
    return r;
  }
  if ((r.sw = presentCertificate(0x71, caCertificate())) != 0x9000) {
    r.failedStep = "CA certificate";
    return r;
  }
  if ((r.sw = presentCertificate(0x72, terminalCertificate())) != 0x9000) {
    r.failedStep = "terminal certificate";
    return r;
  }
  Result internal = internalAuthentication();
  if (!internal.ok) return internal;
  Result external = externalAuthentication();
  // Carries the card-complement flag over, since only the external result is returned.
  external.cardUsedComplement = internal.cardUsedComplement;
  return external;
}

// Increments ssc_ as a big-endian counter with carry (…00 FF becomes …01 00), then derives the IV
// by enciphering it with single DES under the first MAC key half.
Bytes Terminal::mac(const Bytes& data) {
  for (size_t i = ssc_.size(); i-- > 0;)
    if (++ssc_[i] != 0) break;
  Bytes k1(kMac_.begin(), kMac_.begin() + 8);
  Bytes iv = crypto_->run(crypto_->desEcb, k1, {}, ssc_, true);
  Bytes input = pad(data);
  Bytes chain = iv;
  // All blocks except the last are chained with single DES; the last block goes through two-key
  // triple DES under the whole kMac_, which gives an 8-byte MAC.
  if (input.size() > 8) {
    Bytes head = crypto_->run(crypto_->desCbc, k1, iv, Bytes(input.begin(), input.end() - 8), true);
    chain.assign(head.end() - 8, head.end());
  }
  return crypto_->run(crypto_->desEdeCbc, kMac_, chain, Bytes(input.end() - 8, input.end()), true);
}

// The APDU cases: 5 bytes carry only Le; a nonzero byte 4 is a short Lc with an optional one-byte
// Le; a zero byte 4 starts an extended Lc in bytes 5–6 with a two-byte Le after the data.
Bytes Terminal::protect(const Bytes& a) {
  // Header, data and Le of the plain APDU, in its four cases.
  Bytes data, le;
  bool extended = false;
  size_t n = a.size();
  if (n == 5) {
    le = {a[4]};
  } else if (n > 5 && a[4] != 0) {
    data.assign(a.begin() + 5, a.begin() + 5 + a[4]);
    if (n >= size_t(a[4]) + 6) le = {a[5 + a[4]]};
  } else if (n > 5) {
    size_t lc = size_t(a[5]) << 8 | a[6];
    data.assign(a.begin() + 7, a.begin() + 7 + long(lc));
    if (n >= lc + 9) {
      le = {a[7 + lc], a[8 + lc]};
      extended = true;
    }
  }
  // Data of 201 bytes or more is sent in extended form even when the plain APDU was short.
  extended = extended || data.size() >= 201;
  Bytes objects;
  // DO 87 starts with the padding-indicator byte 01 in front of the enciphered padded data; DO 97
  // carries Le unchanged.
  if (!data.empty()) simcard::appendTlv(objects, 0x87, cat({Bytes{0x01}, encipher(pad(data))}));
  if (!le.empty()) simcard::appendTlv(objects, 0x97, le);
  return protectObjects(Bytes(a.begin(), a.begin() + 4), objects, extended);
}

Bytes Terminal::encipher(const Bytes& padded) const {
  return crypto_->run(crypto_->desEdeCbc, kEnc_, {}, padded, true);
}

Bytes Terminal::protectObjects(const Bytes& header, const Bytes& given, bool extended) {
  Bytes objects = given;
  // The MAC input starts with the header already padded to 8 bytes (CLA with bits 0C set, then 80
  // 00 00 00), followed by the objects; mac pads this whole input again.
  uint8_t cla = uint8_t(header[0] | 0x0C);
  Bytes m = mac(cat({Bytes{cla, header[1], header[2], header[3], 0x80, 0x00, 0x00, 0x00}, objects}));
  simcard::appendTlv(objects, 0x8E, m);
  Bytes out{cla, header[1], header[2], header[3]};
  if (extended) {
    out.push_back(0x00);
    simcard::appendU16(out, unsigned(objects.size()));
  } else {
    out.push_back(uint8_t(objects.size()));
  }
  out.insert(out.end(), objects.begin(), objects.end());
  // Le is 00, or 00 00 in extended form.
  out.push_back(0x00);
  if (extended) out.push_back(0x00);
  return out;
}

Opened Terminal::open(const Bytes& r) {
  Opened o;
  if (r.size() < 2) return o;
  o.transportSw = uint16_t(r[r.size() - 2] << 8 | r.back());
  Bytes body(r.begin(), r.end() - 2);
  // Only 9000 answers with at least 10 body bytes are checked; the last 10 must be 8E 08 and a MAC
  // over everything before them, and the counter advances whenever this check runs.
  if (o.transportSw != 0x9000 || body.size() < 10) return o;
  Bytes expected = mac(Bytes(body.begin(), body.end() - 10));
  o.macValid = body[body.size() - 10] == 0x8E && body[body.size() - 9] == 0x08 &&
               std::equal(expected.begin(), expected.end(), body.end() - 8);
  size_t i = 0;
  // Walks the objects before the MAC with one-byte tags and lengths in 81 or 82 form, and stops at
  // the first object that would run into the MAC.
  while (i + 2 <= body.size() - 10) {
    uint8_t tag = body[i++];
    size_t len = body[i++];
    if (len == 0x81) {
      len = body[i++];
    } else if (len == 0x82) {
      len = size_t(body[i]) << 8 | body[i + 1];
      i += 2;
    }
    if (i + len > body.size() - 10) break;
    Bytes value(body.begin() + long(i), body.begin() + long(i + len));
    i += len;
    if (tag == 0x99 && len == 2) {
      o.hasStatus = true;
      o.innerSw = uint16_t(value[0] << 8 | value[1]);
    } else if (tag == 0x87 && len > 1) {
      Bytes text = crypto_->run(crypto_->desEdeCbc, kEnc_, {}, Bytes(value.begin() + 1, value.end()), false);
      while (!text.empty() && text.back() == 0x00) text.pop_back();
      if (!text.empty() && text.back() == 0x80) text.pop_back();
      o.data = text;
    }
  }
  return o;
}

// Protecting advances the counter once and opening once more, so every round trip moves it by two.
Opened Terminal::send(const Bytes& plainApdu) { return open(link_(protect(plainApdu))); }

}  // namespace dovatest
