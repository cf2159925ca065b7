// The token fixture with a user logged in, the card's keys by label, the commands the card
// received and OpenSSL to check what the module and the card made.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "simcard/core/keys.h"
#include "simcard/tests/openssl_checks.h"
#include "tests/card/token_fixture.h"

namespace tokentest {

class SigningTest : public TokenTest {
 protected:
  // A card of the profile, a read-only session and the user logged in.
  void startLoggedIn(const std::string& profile) {
    ASSERT_NO_FATAL_FAILURE(start(profile));
    session = open();
    ASSERT_EQ(login(session, CKU_USER), CKR_OK);
    card->clearTrace();
  }

  // The private key with this label (0 when there is none or more than one).
  CK_OBJECT_HANDLE privateKey(const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> found =
        find(session, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    card->clearTrace();
    return found.size() == 1 ? found[0] : 0;
  }

  // The public half of the card's key `ref` in the DF, as OpenSSL reads it.
  cardtest::Pkey cardPublicKey(uint16_t df, uint8_t ref) {
    simcard::File* dir = card->mf().child(df);
    if (dir == nullptr) return nullptr;
    std::optional<simcard::CardKey> key = simcard::findKey(*card, *dir, ref);
    return key ? cardtest::publicKey(key->key->publicKeyDer()) : nullptr;
  }

  // The commands the card received since the last clearTrace, in hex.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const simcard::TraceEntry& e : card->trace()) out.push_back(simcard::toHex(e.command));
    return out;
  }
  // The data field of the last command the card received.
  Bytes lastCommandData() const {
    std::vector<simcard::TraceEntry> trace = card->trace();
    if (trace.empty()) return {};
    simcard::ParseResult parsed = simcard::parseCommand(trace.back().command);
    return parsed.command ? parsed.command->data : Bytes{};
  }

  // C_SignInit and a one-part C_Sign into a buffer of ample size; the signature, or nothing
  // with the failing result recorded.
  Bytes sign(CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, const Bytes& message, CK_RV* failure = nullptr) {
    CK_RV rv = C_SignInit(session, &mechanism, key);
    Bytes signature(1024);
    CK_ULONG len = signature.size();
    if (rv == CKR_OK)
      rv = C_Sign(session, const_cast<CK_BYTE*>(message.data()), message.size(), signature.data(), &len);
    if (failure != nullptr) *failure = rv;
    if (rv != CKR_OK) return {};
    signature.resize(len);
    return signature;
  }

  CK_SESSION_HANDLE session = 0;
};

// Tests of what needs a login start without one.
using LoginRequired = SigningTest;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes digestOf(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr) != 1) return {};
  out.resize(n);
  return out;
}

// PKCS #1 v1.5 signature with the named hash, checked by OpenSSL (DigestInfo included).
inline bool verifiesPkcs1(EVP_PKEY* key, const char* hash, const Bytes& message, const Bytes& signature) {
  cardtest::Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes digest = digestOf(hash, message);
  return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(hash)) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

}  // namespace tokentest
