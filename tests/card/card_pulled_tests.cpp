// A card pulled while a call talks to it: the call answers as PKCS#11 does for a removed token,
// never with a card failure or with PIN states read from a card that is not there, and the card
// works as before once it is back.
#include "tests/card/signing_fixture.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

using simcard::Fault;

struct PulledCase {
  std::string what;
  const char* profile;
  uint8_t ins;     // the card goes during this command ...
  unsigned after;  // ... after letting this many of them through
  bool tokenInfo;  // the call is C_GetTokenInfo, else C_Sign
  CK_RV expected;
};
void PrintTo(const PulledCase& c, std::ostream* os) { *os << c.what; }

// A signing call that lost its card rebuilds the slot: the session is gone with the card.
// C_GetTokenInfo passes the removal through.
const PulledCase kPulledCases[] = {
    {"the application select before an RSA signature", "morvel", 0xA4, 0, false, CKR_SESSION_HANDLE_INVALID},
    {"the MSE SET before an RSA signature", "morvel", 0x22, 0, false, CKR_SESSION_HANDLE_INVALID},
    {"the RSA signature command", "morvel", 0x2A, 0, false, CKR_SESSION_HANDLE_INVALID},
    {"the ECDSA signature command", "signature", 0x2A, 0, false, CKR_SESSION_HANDLE_INVALID},
    {"the user PIN status of the token information", "morvel", 0x20, 0, true, CKR_DEVICE_REMOVED},
    {"the SO PIN status of the token information", "morvel", 0x20, 1, true, CKR_DEVICE_REMOVED},
    {"the PIN status of the signature card's token information", "signature", 0x20, 0, true, CKR_DEVICE_REMOVED},
};

class CardPulledMidCall : public SigningTest, public ::testing::WithParamInterface<PulledCase> {
 protected:
  const char* keyLabel() const {
    return std::string(GetParam().profile) == "signature" ? "Private Signature Key ECC"
                                                          : "Morvel Private Signature Key";
  }
  CK_MECHANISM mechanism() const {
    return CK_MECHANISM{std::string(GetParam().profile) == "signature" ? CKM_ECDSA : CKM_SHA256_RSA_PKCS, nullptr, 0};
  }
  CK_RV signOnce(CK_OBJECT_HANDLE key) {
    CK_MECHANISM m = mechanism();
    CK_RV rv = C_SignInit(session, &m, key);
    if (rv != CKR_OK) return rv;
    Bytes input(32, 0x5A);
    Bytes signature(512);
    CK_ULONG len = signature.size();
    return C_Sign(session, input.data(), input.size(), signature.data(), &len);
  }
};

TEST_P(CardPulledMidCall, AnswersAsForARemovedToken) {
  const PulledCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(c.profile));
  CK_OBJECT_HANDLE key = privateKey(keyLabel());
  ASSERT_NE(key, 0u);
  const CK_TOKEN_INFO before = tokenInfo();

  card->injectFault(Fault::drop().onIns(c.ins).after(c.after));
  if (c.tokenInfo) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(kSlot, &info), c.expected);
  } else {
    EXPECT_EQ(signOnce(key), c.expected);
  }
  ASSERT_EQ(card->pendingFaults(), 0u) << "the card went during the call";
  EXPECT_TRUE(presentSlots().empty());

  // Back in its reader the card has lost nothing: the same token, no PIN try spent, a signature.
  ASSERT_TRUE(simpcsc::insertCard(kReader, card));
  EXPECT_EQ(tokenInfo().flags, before.flags);
  session = open();
  ASSERT_EQ(login(session, CKU_USER), CKR_OK);
  EXPECT_EQ(signOnce(privateKey(keyLabel())), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Moments, CardPulledMidCall, ::testing::ValuesIn(kPulledCases), casename::FromWhat());

}  // namespace
}  // namespace tokentest
