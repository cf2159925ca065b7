/*
 * Wraps and unwraps secure-messaging APDUs with a set of session keys. open splits a command body
 * into data objects, checks its MAC over the header and the objects before the MAC, decrypts any
 * cryptogram and rebuilds the plain inner command. protect encrypts reply data and appends the
 * status and a MAC. Both go through mac, which advances the send sequence counter on every call,
 * so commands and replies must reach the session in the order the peer counts them. The destructor
 * wipes the keys and the counter.
 */
#include "simcard/core/secure_messaging.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "simcard/core/des.h"

namespace simcard {
namespace {

constexpr uint8_t kDoCryptogram = 0x87, kDoLe = 0x97, kDoMac = 0x8E, kDoStatus = 0x99;
constexpr uint8_t kPaddingIndicator = 0x01;

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Big-endian increment with carry: 00 FF becomes 01 00, and all FF wraps to all zero.
void increment(Bytes& counter) {
  for (size_t i = counter.size(); i-- > 0;)
    if (++counter[i] != 0) break;
}

// One data object of a command body: tag, value, and where it starts.
struct Object {
  uint8_t tag = 0;
  size_t start = 0;
  Bytes value;
};

// Single-byte tags with lengths up to 82 xx xx; nothing when the body does not split cleanly.
std::optional<std::vector<Object>> objects(const Bytes& body) {
  std::vector<Object> out;
  size_t i = 0;
  while (i < body.size()) {
    Object o;
    o.start = i;
    o.tag = body[i++];
    if ((o.tag & 0x1F) == 0x1F || i >= body.size()) return std::nullopt;
    size_t len = body[i++];
    if (len == 0x81 || len == 0x82) {
      size_t k = len - 0x80;
      if (body.size() - i < k) return std::nullopt;
      len = 0;
      for (size_t j = 0; j < k; ++j) len = len << 8 | body[i++];
    } else if (len > 0x80) {
      return std::nullopt;
    }
    if (body.size() - i < len) return std::nullopt;
    o.value.assign(body.begin() + long(i), body.begin() + long(i + len));
    i += len;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

SmSession::SmSession(SessionKeys keys) : keys_(std::move(keys)) {}

SmSession::~SmSession() {
  wipe(keys_.enc);
  wipe(keys_.mac);
  wipe(keys_.ssc);
}

// The counter is incremented before use. The IV is the counter encrypted under the first eight
// bytes of the MAC key, and the retail MAC then runs over the ISO-padded input.
std::optional<Bytes> SmSession::mac(const Bytes& input) {
  increment(keys_.ssc);
  Bytes k1(keys_.mac.begin(), keys_.mac.begin() + 8);
  auto iv = desCbc(k1, keys_.ssc, true);  // one block: CBC from zero is ECB
  wipe(k1);
  if (!iv) return std::nullopt;
  return retailMac(keys_.mac, isoPad(input), *iv);
}

std::optional<Command> SmSession::open(const Command& outer, uint16_t* error) {
  *error = sw::kSmObjectsIncorrect;
  auto objs = objects(outer.data);
  if (!objs) return std::nullopt;
  // In this order: the cryptogram, the expected length, the MAC; only the MAC is required.
  const Object *cryptogram = nullptr, *le = nullptr, *macObject = nullptr;
  for (const Object& o : *objs) {
    if (macObject) return std::nullopt;  // nothing may follow the MAC
    // The cryptogram is accepted only once and only before the Le object.
    if (o.tag == kDoCryptogram && !cryptogram && !le)
      cryptogram = &o;
    else if (o.tag == kDoLe && !le)
      le = &o;
    else if (o.tag == kDoMac)
      macObject = &o;
    else
      return std::nullopt;
  }
  if (!macObject) {
    *error = sw::kSmObjectsMissing;
    return std::nullopt;
  }
  if (macObject->value.size() != 8) return std::nullopt;
  if (le && (le->value.empty() || le->value.size() > 2)) return std::nullopt;
  // A valid cryptogram holds the padding indicator plus at least one whole 8-byte block, so its
  // size is 9, 17, 25 and so on.
  if (cryptogram && (cryptogram->value.size() < 9 || (cryptogram->value.size() - 1) % 8 ||
                     cryptogram->value[0] != kPaddingIndicator))
    return std::nullopt;

  // The header is padded to one block, as CLA INS P1 P2 80 00 00 00, and then followed by the
  // objects before the MAC. With the MAC starting at offset 11, the input is 19 bytes.
  Bytes input(8 + macObject->start, 0x00);
  input[0] = outer.cla;
  input[1] = outer.ins;
  input[2] = outer.p1;
  input[3] = outer.p2;
  input[4] = 0x80;
  std::copy(outer.data.begin(), outer.data.begin() + long(macObject->start), input.begin() + 8);
  auto expected = mac(input);
  if (!expected || CRYPTO_memcmp(expected->data(), macObject->value.data(), 8) != 0) return std::nullopt;

  Command inner;
  // Clears the class bits 0x0C that mark secure messaging.
  inner.cla = uint8_t(outer.cla & ~0x0C);
  inner.ins = outer.ins;
  inner.p1 = outer.p1;
  inner.p2 = outer.p2;
  inner.extended = outer.extended;
  if (cryptogram) {
    auto plain = desCbc(keys_.enc, Bytes(cryptogram->value.begin() + 1, cryptogram->value.end()), false);
    if (!plain || !isoUnpad(*plain)) {
      if (plain) wipe(*plain);
      return std::nullopt;
    }
    inner.data = std::move(*plain);
  }
  if (le) {
    unsigned n = 0;
    for (uint8_t b : le->value) n = n << 8 | b;
    inner.hasLe = true;
    inner.leWasZero = n == 0;
    inner.extended = inner.extended || le->value.size() == 2;
    // An Le value of 00 means 256 and 00 00 means 65536; a two-byte Le makes the inner command
    // extended.
    inner.ne = n ? n : (le->value.size() == 2 ? 65536 : 256);
  }
  *error = 0;
  return inner;
}

Bytes SmSession::protect(const Bytes& data, uint16_t statusWord) {
  Bytes body;
  if (!data.empty()) {
    Bytes padded = isoPad(data);
    auto crypt = desCbc(keys_.enc, padded, true);
    wipe(padded);
    Bytes value(1 + (crypt ? crypt->size() : 0), kPaddingIndicator);
    if (crypt) std::copy(crypt->begin(), crypt->end(), value.begin() + 1);
    appendTlv(body, kDoCryptogram, value);
  }
  // The status object is always present, and the MAC covers the cryptogram and the status.
  appendTlv(body, kDoStatus, statusBytes(statusWord));
  Bytes m = mac(body).value_or(Bytes(8, 0));
  appendTlv(body, kDoMac, m);
  return body;
}

}  // namespace simcard
