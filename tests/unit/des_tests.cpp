// CalcDES, the card layer's one DES path, against OpenSSL's three-key triple DES: a 16-byte key
// K1 K2 is K1 K2 K1, an 8-byte key K is K K K.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "Smartcards/SmartCard_ISO.h"
#include "tests/common/case_name.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Three 8-byte parts; each case uses the first 8, 16 or all 24 bytes, and threeKeyForm rebuilds
// the 24-byte key OpenSSL gets from the same prefix.
const Bytes kKey24 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                      0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
// Used only by cases with withIv; the other CBC cases give OpenSSL an all-zero IV and CalcDES a
// null pointer, so a null IV is expected to act as a zero IV.
const Bytes kIv = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

// Fills a repeatable pattern, i * 13 + 5 cut to a byte (i = 20 gives 265, stored as 9); the tests
// ask for 32 bytes, four whole DES blocks.
Bytes plainText(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + 5);
  return b;
}

// The key buffer CalcDES takes: length byte, then the key.
Bytes keyBuffer(std::size_t keyLen) {
  // The length goes in as a single byte, and the key bytes come from kKey24, so keyLen must stay
  // at or below 24 here.
  Bytes b{static_cast<unsigned char>(keyLen)};
  b.insert(b.end(), kKey24.begin(), kKey24.begin() + keyLen);
  return b;
}

// Both ifs fire for an 8-byte key: K1 becomes K1 K1 K1; a 16-byte key K1 K2 gets only the second
// append and becomes K1 K2 K1; 24 bytes pass unchanged.
Bytes threeKeyForm(std::size_t keyLen) {
  const Bytes k1(kKey24.begin(), kKey24.begin() + 8);
  Bytes k(kKey24.begin(), kKey24.begin() + keyLen);
  if (keyLen == 8) k.insert(k.end(), k1.begin(), k1.end());
  if (keyLen <= 16) k.insert(k.end(), k1.begin(), k1.end());
  return k;
}

// Reference cipher with padding off, so the output is exactly as long as the input, which must
// then be a multiple of 8. With padding off and whole blocks, EVP_CipherUpdate writes every block,
// so no final call is made and n goes unchecked. Any failure returns an empty vector.
Bytes openssl(bool encrypt, bool cbc, const Bytes& key24, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr, key24.data(),
                              cbc ? iv.data() : nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : Bytes{};
}

// mode is passed to CalcDES unchanged; only a mode equal to kDesCbc picks CBC on the OpenSSL side,
// and every other mode picks ECB.
struct DesCase {
  std::string what;
  std::size_t keyLen;
  char mode;
  bool withIv;
};
// Lets gtest print a case by its description instead of its raw bytes.
void PrintTo(const DesCase& c, std::ostream* os) { *os << c.what; }

class CalcDes : public ::testing::TestWithParam<DesCase> {};

// CalcDES must match OpenSSL on encryption, undo itself on decryption, and give the same
// ciphertext when input and output are the same buffer.
TEST_P(CalcDes, EncryptsAndDecryptsAsOpenSsl) {
  const DesCase& c = GetParam();
  const bool cbc = c.mode == SmartCard_ISO::kDesCbc;
  const Bytes key = keyBuffer(c.keyLen), plain = plainText(32), zeroIv(8, 0);
  const Bytes& iv = c.withIv ? kIv : zeroIv;
  const Bytes want = openssl(true, cbc, threeKeyForm(c.keyLen), iv, plain);
  // An empty reference means OpenSSL failed; stopping here keeps the comparisons below from
  // passing against nothing.
  ASSERT_EQ(want.size(), plain.size());

  Bytes cipher(plain.size());
  SmartCard_ISO::CalcDES(SmartCard_ISO::kDesEncrypt, c.mode, key.data(), plain.data(), cipher.data(), 32,
                         c.withIv ? kIv.data() : nullptr);
  EXPECT_EQ(cipher, want);
  Bytes back(plain.size());
  SmartCard_ISO::CalcDES(SmartCard_ISO::kDesDecrypt, c.mode, key.data(), cipher.data(), back.data(), 32,
                         c.withIv ? kIv.data() : nullptr);
  EXPECT_EQ(back, plain);
  // Encrypts over its own input, so CalcDES must not overwrite a block before it has read it.
  Bytes inPlace = plain;
  SmartCard_ISO::CalcDES(SmartCard_ISO::kDesEncrypt, c.mode, key.data(), inPlace.data(), inPlace.data(), 32,
                         c.withIv ? kIv.data() : nullptr);
  EXPECT_EQ(inPlace, want) << "in place";
}

// Every key length runs in both modes; a given IV is tried only for 16- and 24-byte keys in CBC.
INSTANTIATE_TEST_SUITE_P(KeysAndModes, CalcDes,
                         ::testing::Values(DesCase{"single DES, ECB", 8, 'E', false},
                                           DesCase{"single DES, CBC", 8, 'C', false},
                                           DesCase{"two-key triple DES, ECB", 16, 'E', false},
                                           DesCase{"two-key triple DES, CBC", 16, 'C', false},
                                           DesCase{"two-key triple DES, CBC from a given IV", 16, 'C', true},
                                           DesCase{"three-key triple DES, ECB", 24, 'E', false},
                                           DesCase{"three-key triple DES, CBC", 24, 'C', false},
                                           DesCase{"three-key triple DES, CBC from a given IV", 24, 'C', true}),
                         casename::FromWhat());

// len is signed so that a negative length can be passed; every field but one matches a call that
// would otherwise be accepted.
struct RefusedCase {
  std::string what;
  int direction;
  char mode;
  std::size_t keyLen;
  int len;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class CalcDesRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CalcDesRefuses, LeavingTheOutputUntouched) {
  const RefusedCase& c = GetParam();
  // kKey24 has only 24 bytes, so the buffer never holds more than that. The length byte is then
  // set to the length under test, so for the 32-byte case the refusal has to come from that byte
  // alone.
  Bytes key = keyBuffer(std::min<std::size_t>(c.keyLen, 24));
  key[0] = static_cast<unsigned char>(c.keyLen);
  const Bytes plain = plainText(32);
  // Filled with a guard value; after any refused call all 32 bytes must still hold it.
  Bytes out(32, 0xEE);
  SmartCard_ISO::CalcDES(c.direction, c.mode, key.data(), plain.data(), out.data(), c.len, nullptr);
  EXPECT_EQ(out, Bytes(32, 0xEE));
}

// Each case changes a single argument: an unknown mode, an unknown direction, a length that is not
// whole blocks, a negative length, or a key length other than 8, 16 or 24.
INSTANTIATE_TEST_SUITE_P(Arguments, CalcDesRefuses,
                         ::testing::Values(RefusedCase{"mode X", 1, 'X', 16, 16},
                                           RefusedCase{"direction 2", 2, 'C', 16, 16},
                                           RefusedCase{"a length that is no multiple of 8", 1, 'C', 16, 12},
                                           RefusedCase{"a negative length", 1, 'E', 16, -8},
                                           RefusedCase{"a 15-byte key", 1, 'C', 15, 16},
                                           RefusedCase{"a 32-byte key", 1, 'E', 32, 16}),
                         casename::FromWhat());

}  // namespace
