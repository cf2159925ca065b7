// The challenge-response of the card object: the challenge enciphered with triple DES under the
// challenge-response key, checked against OpenSSL, and keys that cannot answer refused before
// the card is asked.
#include <openssl/evp.h>

#include "tests/card/card_fixture.h"
#include "tests/common/case_name.h"

namespace {

using namespace cardtest;

// Identifier of the file whose first record holds the card's key, and the key reference passed
// with each call.
constexpr uint16_t kKeyFile = 0x4352;
constexpr unsigned char kKeyRef = 0x01;

// Three-key triple DES in CBC mode from a zero IV, one block.
Bytes tripleDesCbc(const Bytes& key24, const Bytes& block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(block.size());
  int n = 0;
  // Padding is off, so one 8-byte block gives exactly 8 bytes from the update alone and no final
  // call is needed.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key24.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // An empty result on any failure makes the later comparison fail instead of using stale bytes.
  return ok ? out : Bytes{};
}

class ChallengeResponse : public CardTest {
 protected:
  // Returned by reference so a test can rewrite the key the card holds.
  Bytes& cardKey() { return card->mf().child(kKeyFile)->records.at(0); }
};

TEST_F(ChallengeResponse, AnswersWithTheChallengeEncipheredUnderTheKey) {
  const Bytes key = cardKey();
  ASSERT_EQ(key.size(), 24u);
  ASSERT_EQ(smartCard->ChallengeResponse(key.data(), key.size(), kKeyRef), 0);
  std::vector<Bytes> commands = sent();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(toHex(commands[0]), "00 84 00 00 08");
  // The card's first answer is 8 challenge bytes and 2 status bytes; the status is dropped to get
  // the challenge.
  const Bytes answer = card->trace().at(0).response;
  ASSERT_EQ(answer.size(), 10u);
  const Bytes challenge(answer.begin(), answer.end() - 2);
  Bytes expected = fromHex("00 82 00 01 10");
  Bytes cryptogram = tripleDesCbc(key, challenge);
  expected.insert(expected.end(), cryptogram.begin(), cryptogram.end());
  // The expected second command is its fixed header, the 8-byte cryptogram and then the 8-byte
  // challenge.
  expected.insert(expected.end(), challenge.begin(), challenge.end());
  EXPECT_EQ(toHex(commands[1]), toHex(expected));
}

TEST_F(ChallengeResponse, SixteenByteKeyIsTakenAsK1K2K1) {
  Bytes& stored = cardKey();
  // Copies K1 over the third 8 bytes so the card's key becomes K1K2K1; only 16 bytes are passed,
  // and success shows the module expands them the same way.
  std::copy(stored.begin(), stored.begin() + 8, stored.begin() + 16);
  const Bytes key(stored.begin(), stored.begin() + 16);
  EXPECT_EQ(smartCard->ChallengeResponse(key.data(), key.size(), kKeyRef), 0);
}

struct KeyLengthCase {
  std::string what;
  std::size_t length;
};
void PrintTo(const KeyLengthCase& c, std::ostream* os) { *os << c.what; }

class ChallengeResponseKeyLength : public ChallengeResponse, public ::testing::WithParamInterface<KeyLengthCase> {};

TEST_P(ChallengeResponseKeyLength, IsRefusedBeforeAnyCommand) {
  const Bytes key(GetParam().length, 0x5A);
  // Lengths other than 16 and 24 are refused with the PC/SC invalid-parameter code, cast to long
  // to match the return type, and nothing reaches the card.
  EXPECT_EQ(smartCard->ChallengeResponse(key.data(), key.size(), kKeyRef), long(SCARD_E_INVALID_PARAMETER));
  EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChallengeResponseKeyLength,
                         ::testing::Values(KeyLengthCase{"no key", 0}, KeyLengthCase{"a single DES key", 8},
                                           KeyLengthCase{"15 bytes", 15}, KeyLengthCase{"23 bytes", 23},
                                           KeyLengthCase{"32 bytes", 32}),
                         casename::FromWhat());

}  // namespace
