// The Dova flavour of the module in-process over the PC/SC stand-in: what a Dova slot shows of
// the "dova", "dova-m" and "dova-signature" cards, and logins under device authentication and
// secure messaging, with signing by the card's key checked here with OpenSSL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "pkcs11_vl3x/moduleGlobals.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/slotManager.h"
#include "simcard/core/card.h"
#include "simcard/core/dova.h"
#include "simcard/core/keys.h"
#include "tests/card/token_fixture.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/common/dova_reference.h"

namespace {

using namespace tokentest;
using dovatest::concat;

// The exact CKA_EC_PARAMS value the eSign signature key must report.
const Bytes kBrainpoolP256r1 = {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};

// Turns attribute bytes such as CKA_APPLICATION into a string for comparison.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class DovaSlot : public TokenTest {
 protected:
  // The base teardown runs first. The configuration file is removed only when a private /etc is in
  // use, the only case in which a test here writes readConfig::kConfigPath.
  void TearDown() override {
    TokenTest::TearDown();
    if (getenv("VELA_PRIVATE_ETC") != nullptr) unlink(readConfig::kConfigPath);
  }

  // Reaches into the module's own slot object through the global slot manager, for state the PKCS
  // #11 calls do not show.
  scSlot& slot() { return *globalSlotManager.load()->getSlotBySlotID(kSlot); }
  std::string model() {
    CK_TOKEN_INFO info = tokenInfo();
    return tokentest::text(info.model, sizeof info.model);
  }
  // Label -> object, for the objects a session sees.
  std::map<std::string, ObjectView> byLabel(CK_SESSION_HANDLE h) {
    // A later object with the same label replaces an earlier one, so size() counts distinct
    // labels, not objects.
    std::map<std::string, ObjectView> out;
    for (const ObjectView& v : viewAll(h)) out[v.label] = v;
    return out;
  }
  // Only the commands the card took since the last clearTrace().
  std::vector<Bytes> commandsSent() const {
    std::vector<Bytes> out;
    for (const auto& e : card->trace()) out.push_back(e.command);
    return out;
  }
  // Byte 1 of a command is its instruction byte; commands shorter than two bytes are skipped.
  bool sentIns(unsigned char ins) const {
    for (const Bytes& c : commandsSent())
      if (c.size() > 1 && c[1] == ins) return true;
    return false;
  }
  // Both secure-messaging bits (0x0C) of the class byte set marks a protected command; an empty
  // command counts as unprotected.
  bool protectedCommand(const Bytes& c) const { return !c.empty() && (c[0] & 0x0C) == 0x0C; }
};

// The Dova key wants the PIN for every use: a user already logged in may log in again, and the
// card verifies the PIN once more.
TEST_F(DovaSlot, AKeyThatWantsThePinForEveryUseAllowsASecondLogin) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  // Clearing the trace here means the VERIFY check below sees only the second login.
  card->clearTrace();
  EXPECT_EQ(login(h, CKU_USER), CKR_OK);
  EXPECT_TRUE(sentIns(0x20)) << "the PIN went to the card again";
  EXPECT_EQ(state(h), CKS_RO_USER_FUNCTIONS);
}

TEST_F(DovaSlot, ShowsTheDovaKeyItsCertificatesAndTheRootKeyInformation) {
  start("dova");
  // The model is read from the token information, before any session is open.
  EXPECT_EQ(model(), "VELA 3.0 Dova");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  auto objects = byLabel(h);
  for (const char* label : {"Dova Private Key", "Dova Public Key", "Dova Signature Certificate 1",
                            "Dova Signature Certificate 2", "Dova PublicRootKeyInfo", "p11vela3dova.dll"})
    EXPECT_EQ(objects.count(label), 1u) << label;
  EXPECT_EQ(objects.count("Dova Signature Certificate 3"), 0u) << "C00E is absent on this card";
  // Exactly six, so an unexpected extra object fails the test as well as a missing one.
  EXPECT_EQ(objects.size(), 6u);

  const ObjectView& key = objects["Dova Private Key"];
  EXPECT_EQ(key.objectClass, CKO_PRIVATE_KEY);
  // The key's CKA_ID comes from the certificate in C000, and the public key shares it.
  EXPECT_EQ(key.id, objects["Dova Signature Certificate 1"].id) << "C000 names the key";
  EXPECT_FALSE(key.id.empty());
  EXPECT_EQ(objects["Dova Public Key"].id, key.id);
  EXPECT_EQ(scalar<CK_BBOOL>(h, key.handle, CKA_SIGN), CK_TRUE);
  EXPECT_EQ(scalar<CK_BBOOL>(h, key.handle, CKA_SIGN_RECOVER), CK_TRUE);
  EXPECT_EQ(scalar<CK_BBOOL>(h, key.handle, CKA_DECRYPT), CK_FALSE);
  EXPECT_EQ(scalar<CK_BBOOL>(h, key.handle, CKA_ALWAYS_AUTHENTICATE), CK_TRUE);
  // The key's modulus is compared with the first key of the simulated standard Dova application.
  EXPECT_EQ(attribute(h, key.handle, CKA_MODULUS), simcard::dovaApplication(simcard::DovaModel::Standard).keys[0].key->modulus());

  const ObjectView& info = objects["Dova PublicRootKeyInfo"];
  EXPECT_EQ(info.objectClass, CKO_DATA);
  EXPECT_EQ(attribute(h, info.handle, CKA_VALUE), simcard::dovaRootKeyInfo());
  EXPECT_EQ(text(attribute(h, info.handle, CKA_APPLICATION).value_or(Bytes())), "Dova PublicRootKeyInfo");
  EXPECT_EQ(scalar<CK_BBOOL>(h, info.handle, CKA_PRIVATE), CK_FALSE);

  // The usual two calls: the first gets the count, the second fills the list.
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetMechanismList(kSlot, nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> mechanisms(count);
  ASSERT_EQ(C_GetMechanismList(kSlot, mechanisms.data(), &count), CKR_OK);
  // Vector equality, so both the set of mechanisms and their order are fixed.
  EXPECT_EQ(mechanisms, (std::vector<CK_MECHANISM_TYPE>{CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_RIPEMD160,
                                                        CKM_RSA_PKCS, CKM_RSA_9796, CKM_SHA1_RSA_PKCS,
                                                        CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
                                                        CKM_RIPEMD160_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN}));
  CK_MECHANISM_INFO rsa{};
  ASSERT_EQ(C_GetMechanismInfo(kSlot, CKM_RSA_PKCS, &rsa), CKR_OK);
  EXPECT_EQ(rsa.flags, CKF_HW | CKF_SIGN | CKF_VERIFY);
  EXPECT_EQ(rsa.ulMinKeySize, 2048u);
}

TEST_F(DovaSlot, ModelMTakesTheKeyIdFromC008AndKeepsC000Free) {
  start("dova-m");
  EXPECT_EQ(model(), "VELA 3.0 Dova M");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  auto objects = byLabel(h);
  EXPECT_EQ(objects.count("Dova Signature Certificate 1"), 0u);
  ASSERT_EQ(objects.count("Dova Signature Certificate 2"), 1u);
  ASSERT_EQ(objects.count("Dova Signature Certificate 3"), 1u);
  EXPECT_FALSE(objects["Dova Private Key"].id.empty());
  EXPECT_EQ(objects["Dova Private Key"].id, objects["Dova Signature Certificate 2"].id);

  // The module's first application on the slot, read straight from its bundle records.
  const scApplication& app = *slot().getApplications().applications().front();
  ASSERT_EQ(app.getBundles().size(), 1u);
  const CKO_KeyCert_Bundle& bundle = *app.getBundles().front();
  // The first extra entry of the bundle must keep C000 marked used under the certificate-1 label,
  // although this model shows no certificate 1 object.
  const CKO_KeyCert_Bundle::Additional* free = bundle.getAdditional();
  ASSERT_NE(free, nullptr);
  EXPECT_TRUE(free[0].used);
  EXPECT_EQ(free[0].fileID, 0xC000);
  EXPECT_EQ(std::string(free[0].label), "Dova Signature Certificate 1");
}

TEST_F(DovaSlot, AnUnreadableRootKeyInformationEmptiesTheTokenInformationButKeepsTheObjects) {
  // The callback runs on the simulated card before the module sees it and deletes the root key
  // information file from the Dova DF.
  start("dova", [](simcard::Card& c) {
    simcard::File& df = *c.mf().child(simcard::ids::kDfDova);
    df.remove(df.child(simcard::ids::kEfRootKeyInfo));
  });
  // Looked at before any call refreshes the slot.
  scSlot& s = slot();
  // No token counts as present and the stored model reads "Empty", yet one application with its
  // bundle and certificates was still built.
  EXPECT_FALSE(s.isTokenPresent());
  EXPECT_EQ(tokentest::text(s.storedTokenInfo().model, 16), "Empty");
  ASSERT_EQ(s.getApplications().applications().size(), 1u);
  const scApplication& app = *s.getApplications().applications().front();
  ASSERT_EQ(app.getBundles().size(), 1u);
  EXPECT_NE(app.getBundles().front()->getCertificateCount(), 0);
  EXPECT_TRUE(app.getPublicHandles().size() >= 3u) << "public key and certificates";
}

TEST_F(DovaSlot, EveryBuildLeavesOneVendorObject) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  // Three rebuilds of the slot for the same reader must still leave a single vendor object, both
  // in the slot and for a new session.
  for (int i = 0; i < 3; ++i) globalSlotManager.load()->refreshSlotsByReader(kReader);
  EXPECT_EQ(slot().getVendorObjects().size(), 1u);
  h = open();
  EXPECT_EQ(findClass(h, CKO_VENDOR_DEFINED).size(), 1u);
}

TEST_F(DovaSlot, TheSignatureCardShowsItsESignKeyOnBrainpoolP256r1) {
  start("dova-signature");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  auto objects = byLabel(h);
  ASSERT_EQ(objects.count("Private eSign Signature Key ECC"), 1u);
  ASSERT_EQ(objects.count("ECC eSign Signature Certificate"), 1u);
  EXPECT_EQ(attribute(h, objects["Private eSign Signature Key ECC"].handle, CKA_EC_PARAMS), kBrainpoolP256r1);
  // On the signature card the vendor-object count is zero, and no INS 0x88 was sent.
  EXPECT_EQ(findClass(h, CKO_VENDOR_DEFINED).size(), 0u) << "the eSign branch adds no vendor object";
  EXPECT_FALSE(sentIns(0x88)) << "no device authentication on the signature card";
}

// ---- logins ----

TEST_F(DovaSlot, LoginAuthenticatesTheCardFirstAndSendsThePinProtected) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  card->clearTrace();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  const std::vector<Bytes> sent = commandsSent();
  // The first command with INS 0x82 splits the login. Every command before it goes plain, and
  // every one after it, at least one, goes protected.
  auto external = std::find_if(sent.begin(), sent.end(), [](const Bytes& c) { return c[1] == 0x82; });
  ASSERT_NE(external, sent.end());
  for (auto it = sent.begin(); it != external; ++it) EXPECT_FALSE(protectedCommand(*it)) << simcard::toHex(*it);
  ASSERT_NE(external + 1, sent.end());
  for (auto it = external + 1; it != sent.end(); ++it) EXPECT_TRUE(protectedCommand(*it)) << simcard::toHex(*it);
  // The six PIN bytes, as hex, must appear in no command at all, protected or not.
  const std::string pin = simcard::toHex(Bytes(simcard::kUserPin, simcard::kUserPin + 6));
  for (const Bytes& c : sent) EXPECT_EQ(simcard::toHex(c).find(pin), std::string::npos) << "no PIN in the clear";
  EXPECT_TRUE(card->secureMessagingActive());
  EXPECT_EQ(state(h), CKS_RO_USER_FUNCTIONS);
}

// A PIN change without a login before it authenticates the card first too.
TEST_F(DovaSlot, SetPinWithoutALoginSendsThePinsProtected) {
  start("dova");
  CK_SESSION_HANDLE h = open(kReadWrite);
  card->clearTrace();
  // The change must go through without a prior login; the C_Login with newPin at the end proves
  // the card took it.
  std::string oldPin = simcard::kUserPin, newPin = "246810";
  ASSERT_EQ(C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR*>(&oldPin[0]), oldPin.size(),
                     reinterpret_cast<CK_UTF8CHAR*>(&newPin[0]), newPin.size()),
            CKR_OK);
  const std::vector<Bytes> sent = commandsSent();
  auto external = std::find_if(sent.begin(), sent.end(), [](const Bytes& c) { return c[1] == 0x82; });
  ASSERT_NE(external, sent.end()) << "device authentication";
  for (auto it = external + 1; it != sent.end(); ++it) EXPECT_TRUE(protectedCommand(*it)) << simcard::toHex(*it);
  for (const std::string& pin : {oldPin, newPin}) {
    const std::string hex = simcard::toHex(Bytes(pin.begin(), pin.end()));
    for (const Bytes& c : sent) EXPECT_EQ(simcard::toHex(c).find(hex), std::string::npos) << "no PIN in the clear";
  }
  EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&newPin[0]), newPin.size()), CKR_OK);
}

TEST_F(DovaSlot, AWrongPinUnderSecureMessagingIsIncorrect) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  std::string wrong = "654321";
  // The wrong PIN is reported as incorrect, the session stays public, and the right PIN still logs
  // in afterwards.
  EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&wrong[0]), wrong.size()), CKR_PIN_INCORRECT);
  EXPECT_EQ(state(h), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(login(h, CKU_USER), CKR_OK);
}

TEST_F(DovaSlot, AFailedDeviceAuthenticationNeverSendsThePin) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  card->clearTrace();
  // Every command with INS 0x88 gets status 6982. The login must fail as a device error before any
  // VERIFY, and the module's card object must not have secure messaging active.
  card->injectFault(simcard::Fault::forceStatus(0x6982).onIns(0x88));
  EXPECT_EQ(login(h, CKU_USER), CKR_DEVICE_ERROR);
  EXPECT_FALSE(sentIns(0x20)) << "no VERIFY";
  EXPECT_EQ(state(h), CKS_RO_PUBLIC_SESSION);
  EXPECT_FALSE(slot().card()->smActive);
}

TEST_F(DovaSlot, ALoginTheSessionsRefuseReachesNoCard) {
  start("dova");
  CK_SESSION_HANDLE h = open(kReadOnly);
  card->clearTrace();
  // The SO login is refused because a read-only session exists, and the two-character PIN by its
  // length. With no command counted since clearTrace, the module decides both on its own.
  EXPECT_EQ(login(h, CKU_SO), CKR_SESSION_READ_ONLY_EXISTS);
  std::string shortPin = "12";
  EXPECT_EQ(C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(&shortPin[0]), shortPin.size()), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(card->commandCount(), 0u);
}

TEST_F(DovaSlot, SignsWithTheDovaKeyUnderSecureMessaging) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  const ObjectView key = byLabel(h)["Dova Private Key"];
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes data(100, 0x42);
  card->clearTrace();
  ASSERT_EQ(C_SignInit(h, &mechanism, key.handle), CKR_OK);
  // The key asks for the PIN for each use.
  std::string pin = simcard::kUserPin;
  ASSERT_EQ(C_Login(h, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size()), CKR_OK);
  CK_ULONG len = 0;
  // The first C_Sign with a null buffer only returns the length; the second produces the
  // signature.
  ASSERT_EQ(C_Sign(h, data.data(), data.size(), nullptr, &len), CKR_OK);
  Bytes signature(len);
  ASSERT_EQ(C_Sign(h, data.data(), data.size(), signature.data(), &len), CKR_OK);
  signature.resize(len);

  const simcard::Key& cardKey = *simcard::dovaApplication(simcard::DovaModel::Standard).keys[0].key;
  // The expected signature input: a fixed prefix followed by the SHA-256 hash of the data, 19 + 32
  // = 51 bytes.
  const Bytes digestInfo = concat({{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                    0x01, 0x05, 0x00, 0x04, 0x20},
                                   [&] {
                                     Bytes out(32);
                                     unsigned int n = 0;
                                     EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
                                     return out;
                                   }()});
  // A PKCS #1 v1.5 type-1 block for a 256-byte modulus: 205 bytes of 00 01, 202 bytes of FF and
  // 00, then the 51 bytes. Raising the signature to the public exponent must give back exactly
  // this.
  Bytes block(256 - digestInfo.size(), 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block.back() = 0x00;
  block.insert(block.end(), digestInfo.begin(), digestInfo.end());
  EXPECT_EQ(dovatest::modExp(signature, cardKey.publicExponent(), cardKey.modulus()), block);
  int signatures = 0;
  // Exactly one COMPUTE DIGITAL SIGNATURE (INS 2A, P1 9E) must go to the card, and it must be
  // protected.
  for (const Bytes& c : commandsSent()) {
    if (c[1] == 0x2A && c[2] == 0x9E) {
      ++signatures;
      EXPECT_TRUE(protectedCommand(c)) << "COMPUTE DIGITAL SIGNATURE under secure messaging";
    }
  }
  EXPECT_EQ(signatures, 1);
  for (const Bytes& c : commandsSent())
    EXPECT_FALSE(c[1] == 0x22 && c[2] == 0x41) << "the Dova key is its DF's default: no MSE SET of a private key";
}

// The eSign key is no default of its DF: each signature names it in the signature template
// first, whatever the card's environment held before.
TEST_F(DovaSlot, TheESignKeyIsNamedOnTheCardBeforeEachSignature) {
  start("dova-signature");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  const CK_OBJECT_HANDLE key = byLabel(h)["Private eSign Signature Key ECC"].handle;
  simcard::File* df = card->mf().findDfByName(simcard::ids::kAidEsign);
  ASSERT_NE(df, nullptr);
  // The card's key 0x84 in the eSign DF. Its public key verifies each signature independently of
  // the module.
  std::optional<simcard::CardKey> cardKey = simcard::findKey(*card, *df, 0x84);
  ASSERT_TRUE(cardKey);
  cardtest::Pkey pub = cardtest::publicKey(cardKey->key->publicKeyDer());
  ASSERT_TRUE(pub);
  const Bytes message(40, 0x5E);
  // CKM_ECDSA gets the hash as its input. CKM_ECDSA_SHA1 gets the message, and its signature is
  // checked against the SHA-1 of that message.
  struct {
    CK_MECHANISM_TYPE mechanism;
    Bytes input, hash;
  } cases[] = {{CKM_ECDSA, cardtest::sha256(message), cardtest::sha256(message)},
               {CKM_ECDSA_SHA1, message, dovatest::sha1(message)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism == CKM_ECDSA ? "CKM_ECDSA" : "CKM_ECDSA_SHA1");
    card->clearTrace();
    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
    std::string pin = simcard::kUserPin;
    ASSERT_EQ(C_Login(h, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size()), CKR_OK);
    // 64 bytes hold r and s of 32 bytes each for a 256-bit curve.
    Bytes signature(64);
    CK_ULONG len = signature.size();
    ASSERT_EQ(C_Sign(h, const_cast<CK_BYTE*>(c.input.data()), c.input.size(), signature.data(), &len), CKR_OK);
    signature.resize(len);
    EXPECT_TRUE(cardtest::verifyEcdsaRs(pub.get(), c.hash, signature));
    std::vector<Bytes> sent = commandsSent();
    ASSERT_GE(sent.size(), 3u);
    // The two commands before the last are compared in full. Both cases must show the same pair,
    // so the second signature names the key again rather than relying on what the first left
    // behind.
    EXPECT_EQ(simcard::toHex(sent[sent.size() - 3]), "00 A4 04 0C 0A A0 00 00 01 67 45 53 49 47 4E");
    EXPECT_EQ(simcard::toHex(sent[sent.size() - 2]), "00 22 41 B6 03 84 01 84");
  }
}

// The Dova key wants the PIN for every use: each operation begun with it needs a context login
// after its Init. Without one nothing reaches the card; a wrong one harms no login or session.
class DovaContextLogin : public DovaSlot {
 protected:
  // Two sessions, with the user logged in through h. The trace is cleared so that each test sees
  // only its own commands.
  void SetUp() override {
    DovaSlot::SetUp();
    start("dova");
    h = open();
    other = open();
    ASSERT_EQ(login(h, CKU_USER), CKR_OK);
    key = byLabel(h)["Dova Private Key"].handle;
    ASSERT_NE(key, 0u);
    card->clearTrace();
  }
  // The PIN is taken by value so that &pin[0] is a writable buffer for the call.
  CK_RV contextLogin(std::string pin) {
    return C_Login(h, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(&pin[0]), pin.size());
  }
  // With a null len, only the length is asked for, with no buffer, and the answer lands in needed;
  // otherwise the call signs into signature.
  CK_RV sign(CK_ULONG* len) {
    return C_Sign(h, data.data(), data.size(), len != nullptr ? signature.data() : nullptr,
                  len != nullptr ? len : &needed);
  }
  // A new operation with its context login, signed in full.
  void signsAfterAContextLogin() {
    ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
    ASSERT_EQ(contextLogin(simcard::kUserPin), CKR_OK);
    CK_ULONG len = signature.size();
    EXPECT_EQ(sign(&len), CKR_OK);
    // 256 bytes, the width of the Dova key's modulus.
    EXPECT_EQ(len, 256u);
  }
  int cardSignatures() const {
    int n = 0;
    // Counts the COMPUTE DIGITAL SIGNATURE commands in the trace; commands of three bytes or fewer
    // are skipped.
    for (const Bytes& c : commandsSent()) n += c.size() > 2 && c[1] == 0x2A && c[2] == 0x9E;
    return n;
  }
  CK_SESSION_HANDLE h = 0, other = 0;
  CK_OBJECT_HANDLE key = 0;
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  Bytes data = Bytes(20, 0x42), signature = Bytes(256);
  CK_ULONG needed = 0;
};

TEST_F(DovaContextLogin, WithoutItTheOperationEndsAndNothingReachesTheCard) {
  ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
  // The length query succeeds even before the context login.
  EXPECT_EQ(sign(nullptr), CKR_OK) << "a length answer needs no card";
  EXPECT_EQ(needed, 256u);
  CK_ULONG len = signature.size();
  // The real signature is refused, and the refusal ends the operation, so a second try reports no
  // operation at all.
  EXPECT_EQ(sign(&len), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sign(&len), CKR_OPERATION_NOT_INITIALIZED) << "the refusal ended the operation";
  ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
  // C_SignUpdate and C_SignRecover are refused in the same way. The card never receives a single
  // command, and the user login on h still stands.
  EXPECT_EQ(C_SignUpdate(h, data.data(), data.size()), CKR_USER_NOT_LOGGED_IN);
  CK_MECHANISM recover{CKM_RSA_9796, nullptr, 0};
  ASSERT_EQ(C_SignRecoverInit(h, &recover, key), CKR_OK);
  len = signature.size();
  EXPECT_EQ(C_SignRecover(h, data.data(), data.size(), signature.data(), &len), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(card->commandCount(), 0u);
  EXPECT_EQ(state(h), CKS_RO_USER_FUNCTIONS);
}

TEST_F(DovaContextLogin, AWrongPinHarmsNoSessionAndTheRightOneSignsOnce) {
  ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
  // The wrong PIN leaves the operation waiting for a login; no signature reaches the card, and
  // neither session loses its user state.
  EXPECT_EQ(contextLogin("999999"), CKR_PIN_INCORRECT);
  CK_ULONG len = signature.size();
  EXPECT_EQ(sign(&len), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(cardSignatures(), 0);
  EXPECT_EQ(state(h), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(other), CKS_RO_USER_FUNCTIONS);

  signsAfterAContextLogin();
  EXPECT_EQ(cardSignatures(), 1);

  // One context login serves one operation.
  ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
  EXPECT_EQ(sign(&len), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(cardSignatures(), 1);
  EXPECT_EQ(state(other), CKS_RO_USER_FUNCTIONS);
}

// The login serves the operation begun last; the one before still waits for its own.
TEST_F(DovaContextLogin, ServesTheOperationBegunLast) {
  // A sign and a sign-recover operation are both open at once. The context login after the second
  // one lets C_SignRecover through, while C_Sign is still refused.
  CK_MECHANISM recover{CKM_RSA_9796, nullptr, 0};
  ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
  ASSERT_EQ(C_SignRecoverInit(h, &recover, key), CKR_OK);
  ASSERT_EQ(contextLogin(simcard::kUserPin), CKR_OK);
  CK_ULONG len = signature.size();
  EXPECT_EQ(C_SignRecover(h, data.data(), data.size(), signature.data(), &len), CKR_OK);
  len = signature.size();
  EXPECT_EQ(sign(&len), CKR_USER_NOT_LOGGED_IN);
}

// The card forgets the PIN with the session that another application's device authentication
// replaces: a signature that needed a new session asks for the PIN again, and no session ends.
TEST_F(DovaContextLogin, AnotherApplicationsAuthenticationBeforeTheSignatureAsksForThePinAgain) {
  ASSERT_EQ(C_SignInit(h, &mechanism, key), CKR_OK);
  ASSERT_EQ(contextLogin(simcard::kUserPin), CKR_OK);
  {
    // A second connection to the same reader runs its own device authentication with secure
    // messaging, replacing the module's secure channel; it closes at the end of this block.
    SmartCard_ISO otherApplication(kReader);
    ASSERT_EQ(otherApplication.GetSmInfo(), 0);
    ASSERT_EQ(otherApplication.ConnectSmartcardSm(), 0);
  }
  CK_ULONG len = signature.size();
  // The signature is refused because the card no longer holds the PIN. Both sessions keep their
  // user state, and a new context login then signs normally.
  EXPECT_EQ(sign(&len), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(state(h), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(other), CKS_RO_USER_FUNCTIONS);
  signsAfterAContextLogin();
}

TEST_F(DovaSlot, LogoutEndsSecureMessaging) {
  start("dova");
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  ASSERT_TRUE(slot().card()->smActive);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_FALSE(slot().card()->smActive);
  // Logging out ends secure messaging and wipes the session keys. A later token query must go
  // entirely plain, and a new login must set up secure messaging again.
  EXPECT_FALSE(slot().card()->gotSMInfo()) << "the session keys are wiped";
  card->clearTrace();
  tokenInfo();
  ASSERT_GT(card->commandCount(), 0u);
  for (const Bytes& c : commandsSent()) EXPECT_FALSE(protectedCommand(c)) << simcard::toHex(c);
  EXPECT_EQ(login(h, CKU_USER), CKR_OK) << "and a new login sets it up again";
}

// The terminal key from the file the configuration names.
TEST_F(DovaSlot, TheTerminalKeyFileTheConfigurationNamesIsUsed) {
  if (getenv("VELA_PRIVATE_ETC") == nullptr) GTEST_SKIP() << "needs a private /etc";
  // mkstemp creates a unique empty file. It is closed at once because the lambda below rewrites it
  // by its path.
  char keyPath[] = "/tmp/vela-terminal-key.XXXXXX";
  int fd = mkstemp(keyPath);
  ASSERT_GE(fd, 0);
  close(fd);
  // The configuration names the terminal key file; the C_Initialize calls below read it again.
  std::ofstream(readConfig::kConfigPath) << "TerminalKeyFile=" << keyPath << "\n";
  // Writes the terminal key and both certificates as hex fields. With spoiled set, one bit at byte
  // 50 of the CA certificate is flipped, so the card rejects the chain.
  auto keyFile = [&](bool spoiled) {
    Bytes ca = concat({dovatest::bytesOf(dovachain::kCaSignature), dovatest::bytesOf(dovachain::kCaPkRemainder)});
    if (spoiled) ca[50] ^= 0x01;
    std::ofstream(keyPath) << "modulus = " << simcard::toHex(dovatest::terminalModulus()) << "\n"
                           << "publicExponent = " << simcard::toHex(dovatest::terminalPublicExponent()) << "\n"
                           << "privateExponent = " << simcard::toHex(dovatest::terminalPrivateExponent()) << "\n"
                           << "caCertificate = " << simcard::toHex(ca) << "\n"
                           << "terminalCertificate = "
                           << simcard::toHex(concat({dovatest::bytesOf(dovachain::kTerminalSignature),
                                                     dovatest::bytesOf(dovachain::kTerminalPkRemainder)}))
                           << "\n";
  };
  keyFile(false);
  start("dova");
  CK_SESSION_HANDLE h = open();
  EXPECT_EQ(login(h, CKU_USER), CKR_OK);
  // C_Finalize lets the next C_Initialize read the key file again.
  C_Finalize(nullptr);

  keyFile(true);  // a chain the card refuses
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  h = open();
  // With the spoiled chain the login fails as a device error.
  EXPECT_EQ(login(h, CKU_USER), CKR_DEVICE_ERROR);
  C_Finalize(nullptr);

  unlink(keyPath);  // a file that is not there: no key at all, not the built-in one
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  h = open();
  card->clearTrace();
  EXPECT_EQ(login(h, CKU_USER), CKR_DEVICE_ERROR);
  // No device authentication is attempted when there is no key.
  EXPECT_FALSE(sentIns(0x88));
  C_Finalize(nullptr);

  // A FIFO in the file's place is not waited for: the slot build reads the file.
  ASSERT_EQ(mkfifo(keyPath, 0600), 0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  h = open();
  EXPECT_EQ(login(h, CKU_USER), CKR_DEVICE_ERROR);
  unlink(keyPath);
}

}  // namespace
