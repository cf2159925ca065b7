// PIN commands against the simulated card's PINs and retry counters.
#include <cstring>

#include "tests/card/card_fixture.h"

using namespace cardtest;

namespace {

// Passes string literals as the unsigned PIN bytes the card object takes. Each call gives the
// length, so the terminating zero is never sent.
const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

class PinCommands : public CardTest {};

TEST_F(PinCommands, VerifyBytesAndFieldFormat) {
  // With default settings, the PIN field is unpadded: Lc 06 followed by the six digits.
  ASSERT_EQ(smartCard->Verify(0x00, u("123456"), 6), 0);
  EXPECT_EQ(lastSent(), (Bytes{0x00, 0x20, 0x00, 0x00, 0x06, '1', '2', '3', '4', '5', '6'}));
  // With an 8-byte field and pad 0xFF, the 6-digit PIN is followed by two 0xFF bytes, and Lc
  // becomes 08.
  smartCard->pinLength = 8;
  smartCard->pinPad = 0xFF;
  smartCard->Verify(0x00, u("123456"), 6);
  EXPECT_EQ(lastSent(), (Bytes{0x00, 0x20, 0x00, 0x00, 0x08, '1', '2', '3', '4', '5', '6', 0xFF, 0xFF}));
  // A PIN longer than the field (6 digits into 4) is refused locally. Clearing the trace first
  // shows that no command reaches the card.
  smartCard->pinLength = 4;
  card->clearTrace();
  EXPECT_EQ(smartCard->Verify(0x00, u("123456"), 6), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(card->commandCount(), 0u);
}

TEST_F(PinCommands, WrongPinCountsDownToBlocked) {
  // While tries remain, a wrong PIN answers SCARD_W_CARD_NOT_AUTHENTICATED. Once the counter is at
  // zero, every VERIFY answers SCARD_E_NO_ACCESS.
  const long wrong = SCARD_W_CARD_NOT_AUTHENTICATED, blocked = SCARD_E_NO_ACCESS;
  EXPECT_EQ(smartCard->Verify(0x00, u("000000"), 6), wrong);
  // sw keeps the last status word, and its low nibble counts the tries left. The card starts at
  // three (63 C3, see StatusQuerySendsNoData), so the first wrong PIN gives 63 C2.
  EXPECT_EQ(smartCard->sw, 0x63C2);
  unsigned long flags = 0;
  ASSERT_EQ(smartCard->getPasswordStatusFlags(0x3FFF, 0x00, &flags), 0);
  // With two tries left, the low-count flag is already set beside the initialized flags.
  EXPECT_EQ(flags, static_cast<unsigned long>(CKF_USER_PIN_COUNT_LOW | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED));
  EXPECT_EQ(smartCard->Verify(0x00, u("000000"), 6), wrong);
  EXPECT_EQ(smartCard->Verify(0x00, u("000000"), 6), wrong);
  EXPECT_EQ(smartCard->sw, 0x63C0);
  // After the third wrong PIN (63 C0), the counter is used up.
  EXPECT_EQ(smartCard->Verify(0x00, u("123456"), 6), blocked);  // the right PIN no longer helps
  ASSERT_EQ(smartCard->getPasswordStatusFlags(0x3FFF, 0x00, &flags), 0);
  EXPECT_TRUE(flags & CKF_USER_PIN_LOCKED);
}

TEST_F(PinCommands, UnexpectedStatusIsNeverALogin) {
  // Each of these statuses is forced on the next VERIFY, and none may count as a login, including
  // 90 01, which is not exactly 90 00.
  for (unsigned short status : {0x6700, 0x6A83, 0x6F00, 0x9001}) {
    card->injectFault(simcard::Fault::forceStatus(status).onIns(0x20));
    EXPECT_NE(smartCard->Verify(0x00, u("123456"), 6), 0) << std::hex << status;
  }
  // With no status forced, the right PIN logs in, so the forced answers spent none of the PIN's
  // tries.
  EXPECT_EQ(smartCard->Verify(0x00, u("123456"), 6), 0);
}

TEST_F(PinCommands, StatusQuerySendsNoData) {
  ASSERT_EQ(smartCard->getPasswordStatus(0x00), 0);
  // A VERIFY without data only asks for the PIN's state. 63 C3 reports three tries left, and no
  // try is spent.
  EXPECT_EQ(lastSent(), (Bytes{0x00, 0x20, 0x00, 0x00}));
  EXPECT_EQ(smartCard->sw, 0x63C3);
}

TEST_F(PinCommands, ArgumentChecks) {
  // Null or empty PIN arguments are refused, and so is a 10-digit PIN for the ISO 9564 form. The
  // zero command count shows every refusal happens before anything is sent.
  EXPECT_EQ(smartCard->Verify(0x00, nullptr, 6), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(smartCard->Verify(0x00, u("1"), 0), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(smartCard->VerifyISO9564(0x00, u("1234567890"), 10), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(smartCard->ResetReferenceData(0x00, nullptr, 8, u("123456"), 6), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(smartCard->ChangeReferenceData(0x00, u("123456"), 6, nullptr, 0), static_cast<long>(SCARD_F_INTERNAL_ERROR));
  EXPECT_EQ(card->commandCount(), 0u);
}

}  // namespace

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "pkcs11_vl3x/readConfig.h"

namespace {

TEST_F(PinCommands, PinsNeverReachTheLog) {
  // The test overwrites the module's configuration file, so it runs only where that path is
  // private to the test run.
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  // The process id keeps the log names of parallel runs apart.
  std::string log = "/tmp/vela-pin-log-" + std::to_string(getpid()) + ".log";
  std::ofstream(readConfig::kConfigPath) << "Log=" << log << "\n";
  // cleanUp followed by init makes the module read the configuration just written, which turns its
  // log on.
  readConfig::cleanUp();
  readConfig::init();
  smartCard->Verify(0x00, u("654321"), 6);
  smartCard->ChangeReferenceData(0x00, u("123456"), 6, u("777888"), 6);
  smartCard->ResetReferenceData(0x00, u("12345678"), 8, u("999000"), 6);
  // A SELECT carries nothing secret and is the control case that must stay readable.
  smartCard->Select(0x2F02);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The files are removed and the configuration is reset before any check, so a failing
  // expectation leaves nothing behind.
  unlink(log.c_str());
  unlink(readConfig::kConfigPath);
  readConfig::cleanUp();
  std::string s = text.str();
  // None of these hex strings may appear anywhere in the log.
  for (const char* secret : {"363534333231", "373737383838", "3132333435363738", "393939303030"})
    EXPECT_EQ(s.find(secret), std::string::npos) << secret;
  // The VERIFY and CHANGE REFERENCE DATA headers stay in the log, but their data are replaced by a
  // length: 6 bytes for the PIN, and 12 for the old and new PIN together.
  EXPECT_NE(s.find("APDU: 0020000006[secret, 6 bytes]"), std::string::npos) << s;
  EXPECT_NE(s.find("APDU: 002400000C[secret, 12 bytes]"), std::string::npos) << s;
  EXPECT_NE(s.find("APDU: 00A4020C022F02"), std::string::npos) << s;  // other commands stay readable
}

}  // namespace

namespace {

TEST_F(PinCommands, TransportPinIsChangedBeforeUse) {
  // This profile's PIN is still a transport PIN, and the flags report nothing but that it must be
  // changed.
  insert("morvel-transport");
  unsigned long flags = 0;
  ASSERT_EQ(smartCard->getPasswordStatusFlags(0x3FFF, 0x00, &flags), 0);
  EXPECT_EQ(flags, static_cast<unsigned long>(CKF_USER_PIN_TO_BE_CHANGED));
  const unsigned char transport[6] = {0, 0, 0, 0, 0, 0};
  // VERIFY does not accept the transport PIN; it serves only as the old value for InitPin.
  EXPECT_NE(smartCard->Verify(0x00, transport, 6), 0);
  ASSERT_EQ(smartCard->InitPin(0x00, u("246810"), 6, transport, 6), 0);
  // CHANGE REFERENCE DATA carries the transport PIN, then the new one: 6 + 6 = 12 bytes, Lc 0C.
  EXPECT_EQ(lastSent(), (Bytes{0x00, 0x24, 0x00, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, '2', '4', '6', '8', '1', '0'}));
  EXPECT_EQ(smartCard->Verify(0x00, u("246810"), 6), 0);
}

TEST_F(PinCommands, ResetWithPuk) {
  // Three wrong PINs block the PIN, as in WrongPinCountsDownToBlocked.
  for (int i = 0; i < 3; ++i) smartCard->Verify(0x00, u("000000"), 6);
  ASSERT_EQ(smartCard->Verify(0x00, u("123456"), 6), static_cast<long>(SCARD_E_NO_ACCESS));
  // A wrong PUK gives the same result code as a wrong PIN, and the PIN stays blocked.
  EXPECT_EQ(smartCard->ResetReferenceData(0x00, u("00000000"), 8, u("654321"), 6),
            static_cast<long>(SCARD_W_CARD_NOT_AUTHENTICATED));  // wrong PUK
  ASSERT_EQ(smartCard->ResetReferenceData(0x00, u("12345678"), 8, u("654321"), 6), 0);
  EXPECT_EQ(lastSent()[2], 0x00);  // P1 00: PUK and new PIN
  EXPECT_EQ(smartCard->Verify(0x00, u("654321"), 6), 0);
  // The PIN set by the reset works as the old value for a change.
  ASSERT_EQ(smartCard->ChangeReferenceData(0x00, u("654321"), 6, u("111222"), 6), 0);
  EXPECT_EQ(smartCard->Verify(0x00, u("111222"), 6), 0);
}

TEST_F(PinCommands, SecurityCardPadsPinFields) {
  insert("security");
  smartCard->pinLength = 8;
  smartCard->pinPad = 0xFF;
  // The PIN reference 0x01 goes into P2, and the padding settings still apply.
  EXPECT_EQ(smartCard->Verify(0x01, u("123456"), 6), 0);
  EXPECT_EQ(lastSent(), (Bytes{0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', '5', '6', 0xFF, 0xFF}));
}


// The first PIN of an ISO 9564 card replaces the transport PIN that the card object was given.
TEST_F(PinCommands, FirstPinReplacesTheGivenTransportPin) {
  insert("signature-iso9564");
  CardOptions options;
  options.setTransportPin("13579");
  // The transport PIN is taken when the card object is built, so the old object is dropped and a
  // new one is made with these options.
  smartCard.reset();
  smartCard = std::make_unique<SmartCard_ISO>(kReader, options);
  // Clearing the trace keeps the new object's connection commands out of lastSent().
  card->clearTrace();
  smartCard->InitPinISO9564(0x03, u("246810"), 6);
  // Lc 0x10 holds two 8-byte format-2 blocks, the transport PIN's first. Each block starts with 2
  // and the digit count (0x25 for five digits, 0x26 for six), packs two digits per byte, and pads
  // with F.
  EXPECT_EQ(lastSent(), (Bytes{0x00, 0x24, 0x00, 0x03, 0x10, 0x25, 0x13, 0x57, 0x9F, 0xFF, 0xFF, 0xFF, 0xFF, 0x26, 0x24,
                               0x68, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
