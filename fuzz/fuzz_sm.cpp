// Secure messaging: one plain command sent through SmartCard_ISO::CommandSM under fixed session
// keys, and the card's protected answer opened (DecryptSmData). The first input byte picks the
// command form (low three bits) and how the rest becomes the answer (bits 4 and 5):
//   0  sw1 sw2 data: protected by the simulator's own card side, a well-formed answer
//   1  the data objects before the MAC, followed by their right MAC
//   2  sw1 sw2 plain: enciphered without padding in DO 87, DO 99, the right MAC
//   3  the whole answer as it stands, transport status word included
// A well-formed answer must come back as it was protected; any failure leaves no response and
// no status word behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Smartcards/SmartCard_ISO.h"
#include "fuzz/scriptedCard.h"
#include "simcard/core/profiles.h"
#include "simcard/core/secure_messaging.h"
#include "simcard/pcsc/simpcsc.h"
#include "tests/common/dova_reference.h"

namespace {

using fuzzcard::Bytes;

const Bytes kEncKey = {0x3A, 0x52, 0x11, 0x9C, 0x07, 0xE4, 0x68, 0xD5, 0x2F, 0x90, 0xB3, 0x4C, 0x61, 0x0E, 0xA7, 0x38};
const Bytes kMacKey = {0xC1, 0x04, 0x7B, 0x5E, 0x92, 0x2D, 0xF6, 0x13, 0x88, 0x4A, 0x3F, 0xD0, 0x6C, 0x25, 0xB9, 0x77};
// The counter before the command; the card's MAC of the answer uses it plus two.
const Bytes kCounter = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFE};
constexpr std::size_t kLongestCardAnswer = 1024;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + 5);
  return b;
}

// Cases 1 to 4 in short and extended form.
Bytes plainCommand(unsigned form) {
  switch (form) {
    case 0:
      return {0x00, 0x44, 0x00, 0x00};
    case 1:
      return {0x00, 0xB0, 0x00, 0x00, 0x00};
    case 2:
      return {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x3F, 0x00};
    case 3:
      return dovatest::concat({{0x00, 0x88, 0x00, 0x00, 0x08}, pattern(8), {0x00}});
    case 4:
      return {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00};
    case 5:
      return dovatest::concat({{0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x00}, pattern(256)});
    case 6:
      return dovatest::concat({{0x00, 0x2A, 0x80, 0x86, 0x00, 0x00, 0x10}, pattern(16), {0x00, 0x00}});
    default:
      return {0x00, 0xCA, 0x01, 0x00, 0x00};
  }
}

Bytes counterPlus(unsigned n) {
  Bytes c = kCounter;
  while (n-- > 0) dovatest::increment(c);
  return c;
}

Bytes berObject(unsigned char tag, const Bytes& value) {
  Bytes out = {tag};
  const std::size_t n = value.size();
  if (n >= 0x100)
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8)});
  else if (n >= 0x80)
    out.push_back(0x81);
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes withMac(const Bytes& body) {
  const Bytes mac = dovatest::retailMac(kMacKey, counterPlus(2), dovatest::isoPad(body));
  return dovatest::concat({body, {0x8E, 0x08}, mac, {0x90, 0x00}});
}

struct Answer {
  Bytes bytes;
  bool wellFormed = false;  // made as a card makes it: data and status word must come back
  Bytes data;
  std::uint16_t sw = 0;
};

Answer makeAnswer(unsigned mode, const std::uint8_t* rest, std::size_t n) {
  Answer a;
  const Bytes input(rest, rest + n);
  if (mode == 3) {
    a.bytes = input;
    return a;
  }
  if (mode == 1) {
    a.bytes = withMac(input);
    return a;
  }
  if (n < 2) return a;
  const std::uint16_t sw = static_cast<std::uint16_t>(rest[0] << 8 | rest[1]);
  Bytes data(rest + 2, rest + n);
  if (mode == 0) {
    simcard::SmSession card(simcard::SessionKeys{kEncKey, kMacKey, counterPlus(1)});
    a.bytes = dovatest::concat({card.protect(data, sw), {0x90, 0x00}});
    a.wellFormed = true;
    a.data = data;
    a.sw = sw;
    return a;
  }
  data.resize((data.size() + 7) / 8 * 8 + (data.empty() ? 8 : 0), 0x00);
  const Bytes cryptogram = dovatest::concat({{0x01}, dovatest::des(kEncKey, data, true)});
  a.bytes = withMac(dovatest::concat({berObject(0x87, cryptogram), {0x99, 0x02, rest[0], rest[1]}}));
  return a;
}

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "secure messaging: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Answer answer = makeAnswer((data[0] >> 4) & 3, data + 1, size - 1);
  const Bytes command = plainCommand(data[0] & 7);

  const char* const reader = "SM Reader";
  simpcsc::reset();
  simpcsc::addReader(reader);
  fuzzcard::CardScript script;
  script.atr = simcard::makeVela3Atr();
  script.answers.push_back(answer.bytes);
  simpcsc::insertCard(reader, std::make_shared<fuzzcard::ScriptedCard>(std::move(script)));
  {
    SmartCard_ISO card(reader);
    card.encKey[0] = card.macKey[0] = 16;
    std::memcpy(card.encKey.data() + 1, kEncKey.data(), 16);
    std::memcpy(card.macKey.data() + 1, kMacKey.data(), 16);
    std::memcpy(card.ssc.data(), kCounter.data(), kCounter.size());
    card.smKeysSet = card.smActive = true;

    const long rv = card.CommandSM(command.data(), command.size());
    if (rv != 0) {
      require(card.responseLength == 0 && card.sw == 0, "a failed command left a response behind");
    } else {
      require(card.responseLength <= SmartCard_ISO::kMaxReplyData, "a response longer than any reply");
    }
    // Any card's answer up to this size fits every reader's buffer.
    if (answer.wellFormed && answer.data.size() <= kLongestCardAnswer) {
      require(rv == 0, "a well-formed answer refused");
      require(card.sw == answer.sw, "the inner status word changed");
      require(Bytes(card.response, card.response + card.responseLength) == answer.data, "the answer's data changed");
    }
  }
  simpcsc::reset();
  return 0;
}
