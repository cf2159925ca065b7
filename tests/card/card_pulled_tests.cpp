// A card pulled while a call talks to it: the call answers as PKCS#11 does for a removed token,
// never with a card failure or with PIN states read from a card that is not there, and the card
// works as before once it is back.
#include "pkcs11_vl3x/cardInfo.h"
#include "tests/card/signing_fixture.h"
#include "tests/common/case_name.h"

extern "C" CK_RV C_GetCardInfo(CK_SESSION_HANDLE hSession, CK_CARD_INFO* pInfo);

namespace tokentest {
namespace {

using simcard::Fault;

// The call during which the card goes.
enum class Call { Sign, TokenInfo, Decrypt, Derive, Random, CardInfo };

struct PulledCase {
  std::string what;
  const char* profile;
  uint8_t ins;     // the card goes during this command ...
  unsigned after;  // ... after letting this many of them through
  Call call;
  CK_RV expected;
};
void PrintTo(const PulledCase& c, std::ostream* os) { *os << c.what; }

// A session call that lost its card rebuilds the slot: the session is gone with the card.
// C_GetTokenInfo and the vendor C_GetCardInfo pass the removal through.
const PulledCase kPulledCases[] = {
    {"the application select before an RSA signature", "morvel", 0xA4, 0, Call::Sign, CKR_SESSION_HANDLE_INVALID},
    {"the MSE SET before an RSA signature", "morvel", 0x22, 0, Call::Sign, CKR_SESSION_HANDLE_INVALID},
    {"the RSA signature command", "morvel", 0x2A, 0, Call::Sign, CKR_SESSION_HANDLE_INVALID},
    {"the ECDSA signature command", "signature", 0x2A, 0, Call::Sign, CKR_SESSION_HANDLE_INVALID},
    {"the user PIN status of the token information", "morvel", 0x20, 0, Call::TokenInfo, CKR_DEVICE_REMOVED},
    {"the SO PIN status of the token information", "morvel", 0x20, 1, Call::TokenInfo, CKR_DEVICE_REMOVED},
    {"the PIN status of the signature card's token information", "signature", 0x20, 0, Call::TokenInfo,
     CKR_DEVICE_REMOVED},
    {"the MSE SET before a decryption", "morvel", 0x22, 0, Call::Decrypt, CKR_SESSION_HANDLE_INVALID},
    {"the decipher command", "morvel", 0x2A, 0, Call::Decrypt, CKR_SESSION_HANDLE_INVALID},
    {"the ECDH command of a derivation", "signature", 0x2A, 0, Call::Derive, CKR_SESSION_HANDLE_INVALID},
    {"a GET CHALLENGE for random bytes", "morvel", 0x84, 0, Call::Random, CKR_SESSION_HANDLE_INVALID},
    {"the PIN status of the card information", "morvel", 0x20, 0, Call::CardInfo, CKR_DEVICE_REMOVED},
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
  CK_RV decryptOnce() {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_DecryptInit(session, &m, privateKey("Morvel Private Encryption Key"));
    if (rv != CKR_OK) return rv;
    Bytes cipher(256, 0x11), plain(256);
    CK_ULONG len = plain.size();
    return C_Decrypt(session, cipher.data(), cipher.size(), plain.data(), &len);
  }
  // ECDH with the encryption key and the card's own signature key's point as the peer's.
  CK_RV deriveOnce() {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    std::vector<CK_OBJECT_HANDLE> pub = find(session, {{CKA_CLASS, &cls, sizeof cls}});
    std::optional<Bytes> der = pub.empty() ? std::nullopt : attribute(session, pub[0], CKA_EC_POINT);
    if (!der || der->size() < 3) return CKR_GENERAL_ERROR;
    Bytes point(der->begin() + 2, der->end());  // 04 41: the octet string around 04 X Y
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, point.size(), point.data()};
    CK_MECHANISM m{CKM_ECDH1_DERIVE, &params, sizeof params};
    CK_OBJECT_HANDLE derived = 0;
    card->clearTrace();
    return C_DeriveKey(session, &m, privateKey("Private Encryption Key ECC"), nullptr, 0, &derived);
  }
  CK_RV call(Call c) {
    switch (c) {
      case Call::Sign:
        return signOnce(privateKey(keyLabel()));
      case Call::TokenInfo: {
        CK_TOKEN_INFO info{};
        return C_GetTokenInfo(kSlot, &info);
      }
      case Call::Decrypt:
        return decryptOnce();
      case Call::Derive:
        return deriveOnce();
      case Call::Random: {
        Bytes random(16);
        return C_GenerateRandom(session, random.data(), random.size());
      }
      case Call::CardInfo: {
        CK_CARD_INFO info{};
        return C_GetCardInfo(session, &info);
      }
    }
    return CKR_GENERAL_ERROR;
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

  if (c.call == Call::Decrypt) privateKey("Morvel Private Encryption Key");  // found before the card goes
  card->injectFault(Fault::drop().onIns(c.ins).after(c.after));
  EXPECT_EQ(call(c.call), c.expected);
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
