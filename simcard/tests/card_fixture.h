// The module's card object over the in-process PC/SC stand-in, with a simulated card that
// holds keys, and OpenSSL checks that trust nothing the card or the module computed.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"

namespace cardtest {

using simcard::Bytes;
using simcard::fromHex;
using simcard::toHex;

inline const char* kReader = "Card Test Reader 00 00";
inline const Bytes kUserPin = {'1', '2', '3', '4', '5', '6'};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline Pkey publicKey(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
}

inline Bytes sha256(const Bytes& m) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// PKCS #1 v1.5 signature of a SHA-256 hash.
inline bool verifyRsaSha256(EVP_PKEY* pub, const Bytes& hash, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

// sig^e mod n, the block the signer started from.
inline Bytes rsaRecoverRaw(EVP_PKEY* pub, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  Bytes out(size_t(EVP_PKEY_get_size(pub)));
  size_t n = out.size();
  if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, sig.data(), sig.size()) != 1)
    return {};
  out.resize(n);
  return out;
}

inline Bytes rsaEncryptPkcs1(EVP_PKEY* pub, const Bytes& msg) {
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  size_t n = 0;
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size());
  Bytes out(n);
  EVP_PKEY_encrypt(ctx.get(), out.data(), &n, msg.data(), msg.size());
  out.resize(n);
  return out;
}

// r || s turned into DER and checked by OpenSSL.
inline bool verifyEcdsaRs(EVP_PKEY* pub, const Bytes& hash, const Bytes& rs) {
  if (rs.empty() || rs.size() % 2) return false;
  int half = int(rs.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), half, nullptr), BN_bin2bn(rs.data() + half, half, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Ctx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, size_t(derLen), hash.data(), hash.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// A card with the Morvel DF (user PIN 00) and the given ATR kind, in the test reader.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override { simpcsc::reset(); }
  void TearDown() override {
    sc.reset();
    simpcsc::reset();
  }

  // Builds the card; `extra` adds content before the card goes into the reader.
  void insert(simcard::Vela3AtrBytes kind = {}, const std::function<void(simcard::Card&)>& extra = {}) {
    card = std::make_shared<simcard::Card>("test", simcard::makeVela3Atr(kind));
    card->mf().addDf(simcard::ids::kDfMorvel, simcard::ids::kAidMorvel);
    card->mf().addPin(0x00, kUserPin);
    if (extra) extra(*card);
    ASSERT_TRUE(simpcsc::addReader(kReader));
    ASSERT_TRUE(simpcsc::insertCard(kReader, card));
    sc = std::make_unique<SmartCard_ISO>(kReader);
    ASSERT_TRUE(sc->bConnected());
  }

  long send(const std::string& hex) {
    Bytes apdu = fromHex(hex);
    return sc->Command(apdu.data(), int(apdu.size()));
  }
  void selectMorvel() {
    ASSERT_EQ(sc->SelectApplicationAID(simcard::ids::kAidMorvel.data(), int(simcard::ids::kAidMorvel.size()), NONE), 0);
  }
  void login() { ASSERT_EQ(sc->Verify(0x00, kUserPin.data(), kUserPin.size()), 0); }
  Bytes answer() const { return Bytes(sc->response, sc->response + sc->responseLength); }
  // The command APDUs the card received since the last clearTrace.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& e : card->trace()) out.push_back(toHex(e.command));
    return out;
  }

  std::shared_ptr<simcard::Card> card;
  std::unique_ptr<SmartCard_ISO> sc;
};

}  // namespace cardtest
