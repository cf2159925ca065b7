// Signatures with message recovery (ISO/IEC 9796-2 with RIPEMD-160): the 100-byte block the card
// signs for each message length, the key named before, and the length conventions.
#include "tests/card/signing_fixture.h"
#include "tests/common/case_name.h"

namespace tokentest {
namespace {

using simcard::fromHex;
using simcard::toHex;

const char* const kSignatureKey = "Morvel Private Signature Key";  // 80, 2048 bits, signs only
const CK_MECHANISM kRecoverMechanism{CKM_RSA_9796, nullptr, 0};

// Bytes 0x30, 0x31 and so on, so a message is readable in the hex traces and its length shows in
// its last byte.
Bytes messageOf(std::size_t n) {
  Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(0x30 + i);
  return m;
}

class SignRecoverTest : public SigningTest {
 protected:
  void startWithKey(const char* label = kSignatureKey) {
    ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
    key = privateKey(label);
    ASSERT_NE(key, 0u);
    CK_MECHANISM mechanism = kRecoverMechanism;
    // Each test that uses this leaves an operation started on the key; C_SignRecover ends it.
    ASSERT_EQ(C_SignRecoverInit(session, &mechanism, key), CKR_OK);
  }
  CK_RV signRecover(const Bytes& message, CK_BYTE* out, CK_ULONG* len) {
    // The const_cast is needed because the API takes a non-const pointer.
    return C_SignRecover(session, const_cast<CK_BYTE*>(message.data()), message.size(), out, len);
  }
  CK_OBJECT_HANDLE key = 0;
};

// ---- the block for each message length ----

struct LayoutCase {
  std::string what;
  std::size_t messageLength;
  // A hex string, so that fill() can build the long runs of BB.
  std::string head;  // what precedes the message
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }

class RecoverBlock : public SignRecoverTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RecoverBlock, CarriesTheMessageAndItsRipemdDigestInfo) {
  const LayoutCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWithKey());
  const Bytes message = messageOf(c.messageLength);
  Bytes signature(256);
  CK_ULONG len = signature.size();
  ASSERT_EQ(signRecover(message, signature.data(), &len), CKR_OK);
  ASSERT_EQ(len, 256u);

  // For every case the head, the message, the 15 DigestInfo bytes, the 20 digest bytes and the BC
  // trailer add up to 100. For example, 1 + 63 + 15 + 20 + 1 = 100, and 1 + 52 + 1 + 10 + 36 =
  // 100.
  Bytes block = fromHex(c.head);
  block.insert(block.end(), message.begin(), message.end());
  Bytes digestInfo = fromHex("30 21 30 09 06 05 2B 24 03 02 01 05 00 04 14");
  Bytes digest = digestOf("RIPEMD160", message);
  block.insert(block.end(), digestInfo.begin(), digestInfo.end());
  block.insert(block.end(), digest.begin(), digest.end());
  block.push_back(0xBC);
  ASSERT_EQ(block.size(), 100u);

  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "00 A4 04 0C 07 D2 76 00 00 03 01 02");
  // The MSE command names key 80 from the label's comment.
  EXPECT_EQ(sent[1], "00 22 41 B6 03 84 01 80");
  // Eleven characters cover the four header bytes in the hex form "xx xx xx xx".
  EXPECT_EQ(sent[2].substr(0, 11), "00 2A 9E 9A");
  EXPECT_EQ(toHex(lastCommandData()), toHex(block));

  // The card padded the block (PKCS #1 type 1) and signed it.
  cardtest::Pkey pub = cardPublicKey(simcard::ids::kDfMorvel, 0x80);
  ASSERT_TRUE(pub);
  // Raw RSA with the card's public key undoes the signature; the block is the last 100 of the 256
  // bytes, and the card's padding comes before it.
  Bytes recovered = cardtest::rsaRecoverRaw(pub.get(), signature);
  ASSERT_EQ(recovered.size(), 256u);
  EXPECT_EQ(toHex(Bytes(recovered.end() - 100, recovered.end())), toHex(block));
}

std::string fill(std::size_t n) {
  std::string s;
  // Each BB comes with its leading space, so the result joins "4B" and " BA" into valid hex.
  for (std::size_t i = 0; i < n; ++i) s += " BB";
  return s;
}

INSTANTIATE_TEST_SUITE_P(MessageLengths, RecoverBlock,
                         ::testing::Values(LayoutCase{"63 bytes fill the block", 63, "4A"},
                                           LayoutCase{"62 bytes leave no BB", 62, "4B BA"},
                                           LayoutCase{"10 bytes after 52 BB", 10, "4B" + fill(52) + " BA"},
                                           LayoutCase{"an empty message after 62 BB", 0, "4B" + fill(62) + " BA"}),
                         casename::FromWhat());

// ---- lengths and the operation's life ----

TEST_F(SignRecoverTest, LengthAnswersKeepTheOperation) {
  ASSERT_NO_FATAL_FAILURE(startWithKey());
  const Bytes message = messageOf(20);
  CK_ULONG len = 0;
  // A null buffer asks only for the length; the operation stays open.
  ASSERT_EQ(signRecover(message, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  Bytes signature(256);
  len = 255;
  ASSERT_EQ(signRecover(message, signature.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 256u);
  // Neither length answer sent anything to the card.
  EXPECT_TRUE(commands().empty());
  ASSERT_EQ(signRecover(message, signature.data(), &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  // A successful signature ends the operation, so a second call has nothing to continue.
  EXPECT_EQ(signRecover(message, signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED) << "the signature ended it";
}

TEST_F(SignRecoverTest, SixtyFourBytesAreTooLongAndEndTheOperation) {
  ASSERT_NO_FATAL_FAILURE(startWithKey());
  Bytes signature(256);
  CK_ULONG len = signature.size();
  // 63 bytes fill the block, so 64 cannot fit. The call is refused before any command is sent and
  // the operation ends.
  EXPECT_EQ(signRecover(messageOf(64), signature.data(), &len), CKR_DATA_LEN_RANGE);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(signRecover(messageOf(1), signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SignRecoverTest, NullDataWithALengthIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startWithKey());
  Bytes signature(256);
  CK_ULONG len = signature.size();
  EXPECT_EQ(C_SignRecover(session, nullptr, 5, signature.data(), &len), CKR_ARGUMENTS_BAD);
  // A null pointer with length 0 is taken as the empty message.
  EXPECT_EQ(C_SignRecover(session, nullptr, 0, signature.data(), &len), CKR_OK) << "an empty message";
}

// A decryption key signs as it deciphers: the module pads, the card deciphers with the key the
// confidentiality template names.
TEST_F(SignRecoverTest, MorvelDecryptionKeySignsThroughTheConfidentialityTemplate) {
  ASSERT_NO_FATAL_FAILURE(startWithKey("Morvel Private Enc. Key 1024"));
  // A 1024-bit key gives a 128-byte signature.
  Bytes signature(128);
  CK_ULONG len = signature.size();
  ASSERT_EQ(signRecover(messageOf(5), signature.data(), &len), CKR_OK);
  std::vector<std::string> sent = commands();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "00 A4 04 0C 07 D2 76 00 00 03 01 02");
  // The MSE command names key 83 in the B8 template instead of the B6 template.
  EXPECT_EQ(sent[1], "00 22 41 B8 06 84 01 83 80 01 0A");
  EXPECT_EQ(sent[2].substr(0, 11), "00 2A 80 86") << "PSO DECIPHER";
  Bytes data = lastCommandData();
  // The data is one padding-indicator byte followed by 128 bytes already padded by the module.
  ASSERT_EQ(data.size(), 129u) << "padding indicator and a block of the key length";
  // The indicator 00 comes first, then 00 01 opens the type 1 padding.
  EXPECT_EQ(toHex(Bytes(data.begin(), data.begin() + 3)), "00 00 01");
}

TEST_F(SignRecoverTest, AnAnswerLongerThanTheKeyIsNotCopied) {
  ASSERT_NO_FATAL_FAILURE(startWithKey());
  card->setHandler(0x2A, simcard::ClassKind::Interindustry,
                   [](simcard::Card&, simcard::Channel&, const simcard::Command&) {
                     // The card answers with 300 bytes, more than the 256-byte key length.
                     return simcard::Reply::ok(Bytes(300, 0x11));
                   });
  Bytes signature(256, 0xEE);
  CK_ULONG len = signature.size();
  // No length answer: the operation is over, a caller with a longer buffer would find none.
  EXPECT_EQ(signRecover(messageOf(5), signature.data(), &len), CKR_FUNCTION_FAILED);
  // No byte of the answer reaches the caller's buffer.
  EXPECT_EQ(signature, Bytes(256, 0xEE));
  EXPECT_EQ(signRecover(messageOf(5), signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SignRecoverTest, OnlyTheRecoverMechanismAndARecoverKey) {
  ASSERT_NO_FATAL_FAILURE(startLoggedIn("morvel"));
  CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // Only the recover mechanism is accepted here.
  EXPECT_EQ(C_SignRecoverInit(session, &sha256, privateKey(kSignatureKey)), CKR_MECHANISM_INVALID);
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  std::vector<CK_OBJECT_HANDLE> publicKeys = find(session, {{CKA_CLASS, &cls, sizeof cls}});
  ASSERT_FALSE(publicKeys.empty());
  CK_MECHANISM mechanism = kRecoverMechanism;
  // A public key cannot start a signature with recovery.
  EXPECT_EQ(C_SignRecoverInit(session, &mechanism, publicKeys[0]), CKR_KEY_HANDLE_INVALID);
  Bytes signature(256);
  CK_ULONG len = signature.size();
  // Both inits failed, so no operation is open and the data and buffer arguments are never used.
  EXPECT_EQ(C_SignRecover(session, signature.data(), 1, signature.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
}  // namespace tokentest
