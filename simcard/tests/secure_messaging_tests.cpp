// Secure messaging on the Dova card after device authentication: protected commands are
// opened and answered protected, the counter moves in step, and everything malformed or
// tampered with ends the session with 6987 or 6988. The terminal is the tests' own.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>

#include "simcard/core/contents.h"
#include "simcard/core/dova.h"
#include "simcard/core/profiles.h"
#include "simcard/tests/dova_terminal.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/common/case_name.h"

using namespace simcard;
using dovatest::Opened;
using dovatest::Terminal;

namespace {

// Commands the tests send wrapped by the terminal; kVerifyPin carries the PIN bytes 31 32 33 34 35
// 36 that the trace check in WrongPinAnswersItsTriesInside searches for.
const char* kSelectDova = "00 A4 04 0C 06 D2 76 00 00 66 01";
const char* kSelectMf = "00 A4 00 0C";
const char* kVerifyPin = "00 20 00 81 06 31 32 33 34 35 36";

// A fixed 19-byte DER prefix followed by the 32-byte SHA-256 hash of message, 51 bytes in all,
// used as the data of signCommand.
Bytes digestInfoSha256(const Bytes& message) {
  Bytes di = fromHex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  Bytes h = cardtest::sha256(message);
  di.insert(di.end(), h.begin(), h.end());
  return di;
}

// PSO COMPUTE DIGITAL SIGNATURE in the extended form, Le 00 00.
Bytes signCommand(const Bytes& data) {
  // The 00 after the header opens the extended form, appendU16 adds Lc as two bytes and the final
  // 00 00 is the two-byte Le, so a 51-byte DigestInfo gives a 60-byte command.
  Bytes a = fromHex("00 2A 9E 9A 00");
  appendU16(a, unsigned(data.size()));
  a.insert(a.end(), data.begin(), data.end());
  a.insert(a.end(), {0x00, 0x00});
  return a;
}

// Builds an RSA public key from big-endian modulus and exponent bytes through the OpenSSL
// parameter builder; the builder, the parameter array and both BIGNUMs are freed here, and the
// EVP_PKEY goes to cardtest::Pkey.
cardtest::Pkey rsaPublic(const Bytes& modulus, const Bytes& exponent) {
  BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  cardtest::Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return cardtest::Pkey(key);
}

// Reads the bytes big-endian: {0x01, 0x02} gives 0x0102, that is 258; only the last eight bytes
// survive the shifts.
uint64_t number(const Bytes& counter) {
  uint64_t v = 0;
  for (uint8_t b : counter) v = v << 8 | b;
  return v;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Each test starts with a fresh dova card and a terminal that has already run device
// authentication against it, so every send goes out protected.
class DovaSession : public ::testing::Test {
 protected:
  void SetUp() override {
    card = makeCard("dova");
    // The terminal reaches the card only through this lambda, which passes on just the response
    // bytes of each transmit.
    terminal = std::make_unique<Terminal>([this](const Bytes& a) { return card->transmit(a).response; });
    Terminal::Result r = terminal->authenticate();
    // A fatal failure in SetUp skips the test body; the message names the failed step and its
    // status word in hex.
    ASSERT_TRUE(r.ok) << r.failedStep << " " << std::hex << r.sw;
    // First index into card->trace() past the authentication exchanges, for checks that look only
    // at later traffic.
    authenticatedAt = card->commandCount();
  }

  Opened send(const std::string& hex) { return terminal->send(fromHex(hex)); }
  Opened send(const Bytes& apdu) { return terminal->send(apdu); }

  // A well-formed protected exchange: MAC checked both ways, transport 9000.
  ::testing::AssertionResult answered(const Opened& o, uint16_t innerSw) {
    if (o.transportSw != 0x9000) return ::testing::AssertionFailure() << "transport " << std::hex << o.transportSw;
    if (!o.macValid) return ::testing::AssertionFailure() << "MAC of the answer";
    if (!o.hasStatus || o.innerSw != innerSw)
      return ::testing::AssertionFailure() << "inner status " << std::hex << o.innerSw;
    return ::testing::AssertionSuccess();
  }

  // The public key in EF 4531, read protected.
  cardtest::Pkey signatureKey() {
    // Leaves EF 4531 selected and the counter four exchanges further on; EXPECT rather than ASSERT
    // lets a failed read still reach rsaPublic with whatever data came back.
    EXPECT_TRUE(answered(send(kSelectDova), 0x9000));
    EXPECT_TRUE(answered(send("00 A4 02 0C 02 45 31"), 0x9000));
    // Record 1 is taken as the modulus and record 2 as the exponent.
    Opened n = send("00 B2 01 04 00"), e = send("00 B2 02 04 00");
    EXPECT_TRUE(answered(n, 0x9000));
    EXPECT_TRUE(answered(e, 0x9000));
    return rsaPublic(n.data, e.data);
  }

  std::unique_ptr<Card> card;
  std::unique_ptr<Terminal> terminal;
  size_t authenticatedAt = 0;
};

TEST_F(DovaSession, SelectsAndReadsACertificateInProtectedChunks) {
  ASSERT_TRUE(answered(send(kSelectDova), 0x9000));
  ASSERT_TRUE(answered(send("00 A4 02 0C 02 C0 00"), 0x9000));
  Bytes whole;
  for (;;) {
    // P1 and P2 carry the offset high byte first, and Le 00 asks for up to 256 bytes: at offset
    // 300 the read is 00 B0 01 2C 00.
    Bytes read{0x00, 0xB0, uint8_t(whole.size() >> 8), uint8_t(whole.size()), 0x00};
    Opened o = send(read);
    ASSERT_EQ(o.transportSw, 0x9000);
    ASSERT_TRUE(o.macValid);
    whole.insert(whole.end(), o.data.begin(), o.data.end());
    // A short chunk or a non-9000 inner status ends the read, so a 600-byte certificate comes as
    // 256, 256 and 88 bytes.
    if (o.innerSw != 0x9000 || o.data.size() < 256) break;
  }
  const Application app = dovaApplication(DovaModel::Standard);
  EXPECT_EQ(whole, certificateDer(app.keys[0], app.keys[0].certificates[0]));
}

TEST_F(DovaSession, WrongPinAnswersItsTriesInside) {
  ASSERT_TRUE(answered(send(kSelectDova), 0x9000));
  // The reversed PIN is wrong; the count of remaining tries comes back inside the protected
  // answer, and VERIFY with no data repeats it without using a try.
  EXPECT_TRUE(answered(send("00 20 00 81 06 36 35 34 33 32 31"), 0x63C2));
  EXPECT_TRUE(answered(send("00 20 00 81"), 0x63C2)) << "status query";
  EXPECT_TRUE(answered(send(kVerifyPin), 0x9000));
  EXPECT_TRUE(answered(send("00 20 00 81"), 0x9000));
  // Nothing sent or answered after the authentication shows a PIN in the clear.
  std::vector<TraceEntry> t = card->trace();
  // Starting at authenticatedAt skips authentication; neither PIN may appear in any later command
  // or answer, which holds only while the VERIFY data travels enciphered.
  for (size_t i = authenticatedAt; i < t.size(); ++i) {
    for (const char* pin : {"31 32 33 34 35 36", "36 35 34 33 32 31"}) {
      EXPECT_FALSE(contains(t[i].command, fromHex(pin))) << toHex(t[i].command);
      EXPECT_FALSE(contains(t[i].response, fromHex(pin))) << toHex(t[i].response);
    }
  }
}

TEST_F(DovaSession, SignsWithTheDefaultKeyAfterThePin) {
  cardtest::Pkey pub = signatureKey();
  Bytes message{'d', 'o', 'v', 'a'};
  EXPECT_TRUE(answered(send(signCommand(digestInfoSha256(message))), 0x6982)) << "not before the PIN";
  ASSERT_TRUE(answered(send(kVerifyPin), 0x9000));
  Opened sig = send(signCommand(digestInfoSha256(message)));
  ASSERT_TRUE(answered(sig, 0x9000));
  // verifyRsaSha256 gets the hash of the message, not the DigestInfo, and checks the card's
  // signature under the key read from EF 4531.
  EXPECT_TRUE(cardtest::verifyRsaSha256(pub.get(), cardtest::sha256(message), sig.data));
}

TEST_F(DovaSession, SignsAWholeBlockInAnExtendedProtectedCommand) {
  cardtest::Pkey pub = signatureKey();
  ASSERT_TRUE(answered(send(kVerifyPin), 0x9000));
  Bytes di = digestInfoSha256({'x'});
  // 205 bytes of FF with 00 01 in front and 00 at the end, then the 51-byte DigestInfo: a 256-byte
  // block in the PKCS #1 v1.5 signature layout.
  Bytes block(256 - di.size(), 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block.back() = 0x00;
  block.insert(block.end(), di.begin(), di.end());
  Bytes command = signCommand(block);
  // protect is called directly so the wrapped bytes can be inspected; the data alone is 256 bytes,
  // so a 00 after the header is expected.
  Bytes wrapped = terminal->protect(command);
  EXPECT_EQ(wrapped[4], 0x00) << "extended length";
  Opened sig = terminal->open(card->transmit(wrapped).response);
  ASSERT_TRUE(answered(sig, 0x9000));
  // rsaRecoverRaw undoes the signature with the public key; getting the block back whole shows the
  // card signed exactly what it was sent.
  EXPECT_EQ(cardtest::rsaRecoverRaw(pub.get(), sig.data), block);
}

TEST_F(DovaSession, CounterAdvancesByTwoPerExchangeOnBothSides) {
  uint64_t before = number(terminal->counter());
  ASSERT_EQ(card->secureMessagingCounter(), terminal->counter());
  for (const char* c : {kSelectMf, kSelectDova, "00 20 00 81"}) {
    // The answer is ignored: only the counters are compared, whatever the inner status.
    send(c);
    before += 2;
    EXPECT_EQ(number(terminal->counter()), before) << c;
    EXPECT_EQ(card->secureMessagingCounter(), terminal->counter()) << c;
  }
}

TEST_F(DovaSession, SignatureKeyRefusesAPlainCommand) {
  ASSERT_TRUE(answered(send(kSelectDova), 0x9000));
  ASSERT_TRUE(answered(send(kVerifyPin), 0x9000));
  // card->transmit bypasses the terminal, so the sign command reaches the card unprotected.
  Bytes r = card->transmit(signCommand(digestInfoSha256({'p'}))).response;
  EXPECT_EQ(toHex(r), "69 87");
  EXPECT_FALSE(card->secureMessagingActive()) << "a plain command ends the session";
}

TEST_F(DovaSession, PlainCommandEndsTheSessionAndWhatWasVerified) {
  ASSERT_TRUE(answered(send(kSelectDova), 0x9000));
  ASSERT_TRUE(answered(send(kVerifyPin), 0x9000));
  EXPECT_EQ(toHex(card->transmit(fromHex(kSelectDova)).response), "90 00") << "the plain command itself runs";
  EXPECT_FALSE(card->secureMessagingActive());
  // The terminal still protects, and the card, now without a session, refuses on the transport
  // level.
  EXPECT_EQ(send(kSelectMf).transportSw, 0x6988) << "no session any more";
  ASSERT_TRUE(terminal->authenticate().ok);
  ASSERT_TRUE(answered(send(kSelectDova), 0x9000));
  EXPECT_TRUE(answered(send("00 20 00 81"), 0x63C3)) << "the PIN must be given again";
}

TEST_F(DovaSession, ResetAndPowerOffEndTheSession) {
  // The terminal authenticates again between the two checks, so the power cycle is tested against
  // a live session.
  card->reset();
  EXPECT_FALSE(card->secureMessagingActive());
  EXPECT_EQ(send(kSelectMf).transportSw, 0x6988);
  ASSERT_TRUE(terminal->authenticate().ok);
  card->powerOff();
  card->reset();
  EXPECT_EQ(send(kSelectMf).transportSw, 0x6988);
}

// ---- malformed and tampered protected commands ----

Bytes encoded(unsigned tag, const Bytes& value) {
  Bytes out;
  appendTlv(out, tag, value);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Appends 80 and then 00 up to a multiple of 8: the 6-byte AID becomes 8 bytes, an 8-byte input
// becomes 16.
Bytes padded(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0x00);
  return b;
}

// One malformed command: build makes the raw bytes from the session's terminal, so valid MACs and
// counters are at hand, and sw is the bare status word the card must answer.
struct Tampered {
  std::string what;
  std::function<Bytes(Terminal&)> build;
  uint16_t sw;
};

void PrintTo(const Tampered& t, std::ostream* os) { *os << t.what; }

class TamperedCommand : public DovaSession, public ::testing::WithParamInterface<Tampered> {};

TEST_P(TamperedCommand, IsRefusedAndEndsTheSession) {
  // The built command goes straight to the card, bypassing the terminal's wrapping and opening.
  Bytes r = card->transmit(GetParam().build(*terminal)).response;
  EXPECT_EQ(toHex(r), toHex(statusBytes(GetParam().sw))) << "answered without protection";
  EXPECT_FALSE(card->secureMessagingActive());
  EXPECT_EQ(send(kSelectMf).transportSw, 0x6988);
}

// Header and data of kSelectDova, for cases that build their own data objects.
const Bytes kSelectHeader = fromHex("00 A4 04 0C");
const Bytes kAid = fromHex("D2 76 00 00 66 01");

INSTANTIATE_TEST_SUITE_P(
    Dova, TamperedCommand,
    ::testing::Values(
        Tampered{"MAC byte changed",
                 [](Terminal& t) {
                   Bytes a = t.protect(fromHex(kSelectMf));
                   a[a.size() - 2] ^= 0x01;
                   return a;
                 },
                 0x6988},
        Tampered{"cryptogram byte changed",
                 [](Terminal& t) {
                   Bytes a = t.protect(fromHex(kVerifyPin));
                   // Offset 10 falls inside the enciphered PIN data.
                   a[10] ^= 0x01;
                   return a;
                 },
                 0x6988},
        Tampered{"P2 changed after the MAC",
                 [](Terminal& t) {
                   Bytes a = t.protect(fromHex(kSelectDova));
                   // P2 0C becomes 00 after the MAC was computed over the original header.
                   a[3] = 0x00;
                   return a;
                 },
                 0x6988},
        Tampered{"no MAC object", [](Terminal&) { return fromHex("0C B0 00 00 03 97 01 00 00"); }, 0x6987},
        Tampered{"no objects at all", [](Terminal&) { return fromHex("0C A4 00 0C"); }, 0x6987},
        Tampered{"MAC of four bytes", [](Terminal&) { return fromHex("0C A4 00 0C 06 8E 04 01 02 03 04 00"); },
                 0x6988},
        Tampered{"object after the MAC",
                 [](Terminal& t) {
                   Bytes a = t.protect(fromHex(kSelectMf));
                   // With the wrapped command in short form, drops the trailing Le, appends a 97
                   // 01 00 object and a new Le 00, and rewrites Lc as the size minus header, Lc
                   // and Le: N data bytes become N + 3.
                   a.pop_back();
                   a.insert(a.end(), {0x97, 0x01, 0x00, 0x00});
                   a[4] = uint8_t(a.size() - 6);
                   return a;
                 },
                 0x6988},
        Tampered{"plain value object 81 with a valid MAC",
                 [](Terminal& t) { return t.protectObjects(kSelectHeader, encoded(0x81, kAid)); }, 0x6988},
        Tampered{"padding indicator 02 with a valid MAC",
                 [](Terminal& t) {
                   // Padding indicator 02 in place of 01; protectObjects still computes a valid
                   // MAC over these objects.
                   return t.protectObjects(kSelectHeader,
                                           encoded(0x87, join({Bytes{0x02}, t.encipher(padded(kAid))})));
                 },
                 0x6988},
        Tampered{"cryptogram without padding with a valid MAC",
                 [](Terminal& t) {
                   // Eight bytes enciphered as they are, so no 80 padding appears after
                   // deciphering.
                   return t.protectObjects(kSelectHeader,
                                           encoded(0x87, join({Bytes{0x01}, t.encipher(fromHex("D2 76 00 00 66 01 01 02"))})));
                 },
                 0x6988},
        Tampered{"Le object of three bytes with a valid MAC",
                 [](Terminal& t) { return t.protectObjects(fromHex("00 B0 00 00"), fromHex("97 03 00 00 00")); },
                 0x6988},
        Tampered{"Le object before the cryptogram with a valid MAC",
                 [](Terminal& t) {
                   return t.protectObjects(
                       kSelectHeader,
                       join({fromHex("97 01 00"), encoded(0x87, join({Bytes{0x01}, t.encipher(padded(kAid))}))}));
                 },
                 0x6988},
        Tampered{"secure messaging without the header in the MAC",
                 [](Terminal& t) {
                   Bytes a = t.protect(fromHex(kSelectMf));
                   // CLA 0C becomes 08; this case expects 6882 rather than 6987 or 6988.
                   a[0] = 0x08;
                   return a;
                 },
                 0x6882}),
    casename::FromWhat());

// ---- faults for the module's tests ----

TEST_F(DovaSession, InnerStatusFaultAnswersProtectedWithoutExecuting) {
  // Bound to INS A4, the fault is taken by the first protected SELECT, which is answered 6A82
  // without running and leaves the application unselected.
  card->injectFault(Fault::innerStatus(0x6A82).onIns(0xA4));
  EXPECT_TRUE(answered(send(kSelectDova), 0x6A82));
  EXPECT_TRUE(answered(send("00 A4 02 0C 02 53 49"), 0x6A82)) << "the application was not selected";
  EXPECT_TRUE(answered(send(kSelectDova), 0x9000)) << "one command only, and the counter in step";
}

TEST_F(DovaSession, InnerStatusFaultCanFakeAWrongPin) {
  ASSERT_TRUE(answered(send(kSelectDova), 0x9000));
  // A fault with no INS filter is taken by the next protected command.
  card->injectFault(Fault::innerStatus(0x63C2));
  EXPECT_TRUE(answered(send(kVerifyPin), 0x63C2));
  EXPECT_TRUE(answered(send(kVerifyPin), 0x9000));
}

TEST_F(DovaSession, BadResponseMacFaultSpoilsOneAnswer) {
  card->injectFault(Fault::badResponseMac());
  Opened o = send(kSelectDova);
  EXPECT_EQ(o.transportSw, 0x9000);
  EXPECT_FALSE(o.macValid);
  EXPECT_TRUE(card->secureMessagingActive()) << "the card did nothing wrong in its own view";
  EXPECT_TRUE(answered(send("00 A4 02 0C 02 53 49"), 0x9000)) << "executed, and the counters still agree";
}

TEST_F(DovaSession, ProtectedFaultsLetPlainCommandsPass) {
  card->injectFault(Fault::innerStatus(0x6A82));
  // Protected faults pass over plain commands, so the SELECT runs normally and the fault stays
  // pending.
  EXPECT_EQ(toHex(card->transmit(fromHex(kSelectMf)).response), "90 00");
  EXPECT_EQ(card->pendingFaults(), 1u);
}

}  // namespace
