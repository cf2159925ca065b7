// The key the card computes with. The card uses what its security environment names, and keeps
// that from earlier commands until it is reset: every private-key operation names its own key
// first, so neither another key's earlier use nor a fresh environment changes its result. Each
// result is checked with OpenSSL against the public half of the card's key.
#include <vector>

#include "tests/card/signing_fixture.h"
#include "tests/common/case_name.h"
#include "tests/common/openssl_signer.h"

namespace tokentest {
namespace {

using simcard::toHex;

// The operation run() performs with a key; each kind of operation checks its result against the
// card's public key in its own way.
enum class Op { RsaSign, EcdsaSign, SignRecover, Decrypt };

// One private-key use. label finds the cryptoki object, and df with ref locates the public half on
// the card for the check. ref is also the key reference that the expected MSE SET carries.
struct KeyUse {
  const char* label;
  Op op;
  uint16_t df;  // where the card keeps the key
  uint8_t ref;
};

struct KeyChoiceCase {
  std::string what;
  const char* profile;
  // Each of these must succeed on its own before the final use is checked, so a failure points at
  // that final use.
  std::vector<KeyUse> before;  // other keys' uses since the login, in order
  KeyUse use;
  const char* mse;  // the MSE SET the operation sends
};
// Lets gtest print a case by its description instead of its raw fields.
void PrintTo(const KeyChoiceCase& c, std::ostream* os) { *os << c.what; }

constexpr uint16_t kDfMorvel = simcard::ids::kDfMorvel;
// These two entries name the same key (0x81) with different operations, so cases can show one key
// being used in two ways.
const KeyUse kEncryptionRecover{"Morvel Private Encryption Key", Op::SignRecover, kDfMorvel, 0x81};
const KeyUse kEncryptionDecrypt{"Morvel Private Encryption Key", Op::Decrypt, kDfMorvel, 0x81};
const KeyUse kAuthDecrypt{"Morvel Private Auth. Key", Op::Decrypt, kDfMorvel, 0x82};
const KeyUse kAuthSign{"Morvel Private Auth. Key", Op::RsaSign, kDfMorvel, 0x82};

class OperationKey : public SigningTest, public ::testing::WithParamInterface<KeyChoiceCase> {
 protected:
  // Runs the use and checks its result against the card's key.
  ::testing::AssertionResult run(const KeyUse& u) {
    // Both the cryptoki object and the card's public key must be found. Otherwise the use fails
    // before any card command is sent.
    CK_OBJECT_HANDLE key = privateKey(u.label);
    cardtest::Pkey pub = cardPublicKey(u.df, u.ref);
    if (key == 0 || !pub) return ::testing::AssertionFailure() << "no key " << u.label;
    const Bytes message = bytesOf("computed with the key asked for");
    // The 512 bytes give room for whatever C_SignRecover or C_Decrypt write, and len starts at
    // that size and receives the actual length. RsaSign and EcdsaSign replace out with sign()'s
    // own result instead.
    Bytes out(512);
    CK_ULONG len = out.size();
    CK_RV rv = CKR_OK;
    switch (u.op) {
      case Op::RsaSign:
        out = sign(key, CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0}, message, &rv);
        if (rv == CKR_OK && verifiesPkcs1(pub.get(), "SHA256", message, out)) return ::testing::AssertionSuccess();
        break;
      case Op::EcdsaSign: {
        // CKM_ECDSA signs a hash handed to it, so the SHA-256 of the message is made here, and the
        // same hash is given to the verifier.
        const Bytes hash = digestOf("SHA256", message);
        out = sign(key, CK_MECHANISM{CKM_ECDSA, nullptr, 0}, hash, &rv);
        if (rv == CKR_OK && cardtest::verifyEcdsaRs(pub.get(), hash, out)) return ::testing::AssertionSuccess();
        break;
      }
      case Op::SignRecover: {
        CK_MECHANISM m{CKM_RSA_9796, nullptr, 0};
        // If the init fails, C_SignRecover is skipped and rv carries the init error into the
        // failure message.
        rv = C_SignRecoverInit(session, &m, key);
        if (rv == CKR_OK)
          rv = C_SignRecover(session, const_cast<CK_BYTE*>(message.data()), message.size(), out.data(), &len);
        // The card's key gives back a PKCS #1 type-1 block that ends in the 9796-2 trailer.
        out.resize(rv == CKR_OK ? len : 0);
        // Applying the public key to the signature gives back the block the card built. A failed
        // call yields an empty block, so the test below fails.
        const Bytes block = rv == CKR_OK ? cardtest::rsaRecoverRaw(pub.get(), out) : Bytes{};
        // The size bound keeps block[1] in range and rules out a short recovery. For example, a
        // 1024-bit key recovers a 128-byte block, which passes.
        if (block.size() > 100 && block[0] == 0x00 && block[1] == 0x01 && block.back() == 0xBC)
          return ::testing::AssertionSuccess();
        break;
      }
      case Op::Decrypt: {
        const Bytes plaintext = bytesOf("deciphered with the key asked for");
        // The ciphertext is made off the card with the public key, so only the matching private
        // key can return the plaintext.
        Bytes cipher = openssltest::rsaEncrypt(pub.get(), plaintext);
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        rv = C_DecryptInit(session, &m, key);
        if (rv == CKR_OK) rv = C_Decrypt(session, cipher.data(), cipher.size(), out.data(), &len);
        // Only the first len bytes hold the plaintext; the rest of out is still the unused part of
        // the 512-byte buffer.
        if (rv == CKR_OK && Bytes(out.begin(), out.begin() + static_cast<long>(len)) == plaintext)
          return ::testing::AssertionSuccess();
        break;
      }
    }
    // rv is CKR_OK here when the card's call worked but its result failed the OpenSSL check.
    return ::testing::AssertionFailure() << u.label << ": result 0x" << std::hex << rv
                                         << " or a result the card's key does not confirm";
  }
};

TEST_P(OperationKey, TheCardComputesWithTheKeyAskedFor) {
  const KeyChoiceCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLoggedIn(c.profile));
  for (const KeyUse& earlier : c.before) ASSERT_TRUE(run(earlier));
  // Clearing the trace after the earlier uses leaves only the final use's commands for commands()
  // below.
  card->clearTrace();
  EXPECT_TRUE(run(c.use));
  std::vector<std::string> sent = commands();
  // There must be room for the MSE SET plus at least the operation command that follows it.
  ASSERT_GE(sent.size(), 2u);
  // The last command is the operation itself, and the one before it must name this use's key
  // whatever the earlier uses left set. In each expected string, the byte after 84 01 equals the
  // case's ref.
  EXPECT_EQ(sent[sent.size() - 2], c.mse) << "the key named just before the card's operation";
}

// The cases cover sign-recover, decryption, RSA and ECDSA signing, each after another key's use or
// as the first use after login.
INSTANTIATE_TEST_SUITE_P(
    EarlierUses, OperationKey,
    ::testing::Values(
        KeyChoiceCase{"sign recover with the Encryption key after the Auth key decrypted",
                      "morvel",
                      {kAuthDecrypt},
                      kEncryptionRecover,
                      "00 22 41 B8 06 84 01 81 80 01 0A"},
        KeyChoiceCase{"sign recover with the 1024 bit key first after the login",
                      "morvel",
                      {},
                      {"Morvel Private Enc. Key 1024", Op::SignRecover, kDfMorvel, 0x83},
                      "00 22 41 B8 06 84 01 83 80 01 0A"},
        KeyChoiceCase{"sign recover with the signature key after the Auth key signed",
                      "morvel",
                      {kAuthSign},
                      {"Morvel Private Signature Key", Op::SignRecover, kDfMorvel, 0x80},
                      "00 22 41 B6 03 84 01 80"},
        KeyChoiceCase{"decryption with the Encryption key after the Auth key signed and decrypted",
                      "morvel",
                      {kAuthSign, kAuthDecrypt},
                      kEncryptionDecrypt,
                      "00 22 41 B8 06 84 01 81 80 01 0A"},
        KeyChoiceCase{"signature with the Auth key after the Encryption key decrypted",
                      "morvel",
                      {kEncryptionDecrypt},
                      kAuthSign,
                      "00 22 41 B8 06 84 01 82 80 01 0A"},
        KeyChoiceCase{"decryption in the encryption key application after another of its keys decrypted",
                      "morvel-full",
                      {{"MSCP Private Encryption Key 2", Op::Decrypt, simcard::ids::kDfEncryptionKeys, 0x85}},
                      {"MSCP Private Encryption Key 1", Op::Decrypt, simcard::ids::kDfEncryptionKeys, 0x84},
                      "00 22 41 B8 03 84 01 84"},
        KeyChoiceCase{"ECDSA with the authentication key after the signature key signed",
                      "signature",
                      {{"Private Signature Key ECC", Op::EcdsaSign, kDfMorvel, 0x80}},
                      {"Private Authentication Key ECC", Op::EcdsaSign, kDfMorvel, 0x82},
                      "00 22 41 B6 03 84 01 82"}),
    casename::FromWhat());

}  // namespace
}  // namespace tokentest
