// The card layer's host-side cryptography against OpenSSL: one-shot digests, the ANSI X9.63 key
// derivation, the RSA-PSS parameter check and EMSA-PSS encoding.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <string>

#include "Smartcards/SmartCard_ISO.h"
#include "tests/common/case_name.h"
#include "tests/unit/openssl_reference.h"

namespace {

using reference::Bytes;

// seed + 7 * i cut to a byte; with seed 3, i = 40 gives 283, stored as 27.
Bytes pattern(std::size_t n, unsigned char seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
  return b;
}

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- digests ----

int rmd160(const unsigned char* data, unsigned int len, unsigned char* out) {
  // Forwards to DoRMD160 so that RIPEMD-160 can sit in the DigestCase table next to the other
  // digest functions.
  return SmartCard_ISO::DoRMD160(data, len, out);
}

// module is the function under test; opensslName is looked up with EVP_get_digestbyname to get the
// reference digest.
struct DigestCase {
  std::string what;
  SmartCard_ISO::DigestFunction module;
  const char* opensslName;
};
void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.what; }

class OneShotDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(OneShotDigest, EqualsOpenSsl) {
  const DigestCase& c = GetParam();
  const EVP_MD* md = EVP_get_digestbyname(c.opensslName);
  ASSERT_NE(md, nullptr);
  // The empty message, a short one and 1000 bytes; each digest function must return 0 and match
  // OpenSSL on all three.
  for (const Bytes& message : {Bytes{}, ascii("abc"), pattern(1000, 3)}) {
    Bytes want = reference::digest(md, message);
    Bytes got(want.size() + 1, 0xEE);  // one byte more: nothing is written past the digest
    EXPECT_EQ(c.module(message.data(), static_cast<unsigned int>(message.size()), got.data()), 0);
    EXPECT_EQ(got.back(), 0xEE);
    got.pop_back();
    EXPECT_EQ(got, want) << message.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Digests, OneShotDigest,
                         ::testing::Values(DigestCase{"SHA-1", SmartCard_ISO::DoSHA1, "SHA1"},
                                           DigestCase{"SHA-256", SmartCard_ISO::DoSHA256, "SHA256"},
                                           DigestCase{"SHA-384", SmartCard_ISO::DoSHA384, "SHA384"},
                                           DigestCase{"SHA-512", SmartCard_ISO::DoSHA512, "SHA512"},
                                           DigestCase{"RIPEMD-160", rmd160, "RIPEMD160"}),
                         casename::FromWhat());

// ---- ANSI X9.63 key derivation ----

// OpenSSL's own X9.63 KDF.
Bytes opensslX963(const char* digestName, const Bytes& z, const Bytes& sharedInfo, std::size_t outLen) {
  // EVP_KDF_CTX_new takes its own reference to the fetched KDF, so freeing kdf right away leaves
  // ctx usable. A failed fetch leaves ctx null, and the derive step below is then skipped.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_X963KDF, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  // A length of 0 for the digest name means OpenSSL measures the string; an empty sharedInfo gives
  // a zero-length info.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(z.data()), z.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(sharedInfo.data()),
                                        sharedInfo.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(outLen);
  // Returns an empty vector on any failure, which the size assertion in the test catches.
  bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok ? out : Bytes{};
}

// hashLen is the digest's output size in bytes, which compute_ANSI_X9_63_kdf gets as its last
// argument.
struct KdfCase {
  std::string what;
  SmartCard_ISO::DigestFunction hash;
  unsigned int hashLen;
  const char* opensslName;
  std::size_t sharedInfoLen;
  bool nullSharedInfo;  // a null pointer with sharedInfoLen given: nothing follows the counter
  unsigned int outLen;
};
void PrintTo(const KdfCase& c, std::ostream* os) { *os << c.what; }

class X963Kdf : public ::testing::TestWithParam<KdfCase> {};

TEST_P(X963Kdf, EqualsOpenSsl) {
  const KdfCase& c = GetParam();
  // Z is always 32 bytes; the shared info is built even for the null case, so the length passed
  // below stays nonzero.
  const Bytes z = pattern(32, 0x11), sharedInfo = pattern(c.sharedInfoLen, 0x5A);
  // For a null shared info the reference gets no info at all, so a null pointer with a nonzero
  // length must give the same bytes as no shared info.
  Bytes want = opensslX963(c.opensslName, z, c.nullSharedInfo ? Bytes{} : sharedInfo, c.outLen);
  ASSERT_EQ(want.size(), c.outLen);
  // One byte past the requested length holds the guard value, which must survive the derivation.
  Bytes got(c.outLen + 1, 0xEE);
  EXPECT_EQ(SmartCard_ISO::compute_ANSI_X9_63_kdf(got.data(), c.outLen, z.data(), static_cast<unsigned int>(z.size()),
                                                  c.nullSharedInfo ? nullptr : sharedInfo.data(),
                                                  static_cast<unsigned int>(c.sharedInfoLen), c.hash, c.hashLen),
            0);
  EXPECT_EQ(got.back(), 0xEE);
  got.pop_back();
  EXPECT_EQ(got, want);
}

// The output runs in whole hash blocks plus a cut last block: 30 bytes with SHA-1 take two hashes,
// 20 bytes and then 10 of the next. The largest case asks for 254 * 64 = 16256 bytes.
INSTANTIATE_TEST_SUITE_P(
    Derivations, X963Kdf,
    ::testing::Values(
        KdfCase{"SHA-1, one block and part of the next", SmartCard_ISO::DoSHA1, 20, "SHA1", 0, false, 30},
        KdfCase{"SHA-256, two whole blocks", SmartCard_ISO::DoSHA256, 32, "SHA256", 0, false, 64},
        KdfCase{"SHA-256 with shared info", SmartCard_ISO::DoSHA256, 32, "SHA256", 17, false, 32},
        KdfCase{"SHA-384 with shared info, less than a block", SmartCard_ISO::DoSHA384, 48, "SHA384", 40, false, 24},
        KdfCase{"SHA-512, 254 blocks, the most there are", SmartCard_ISO::DoSHA512, 64, "SHA512", 8, false, 254 * 64},
        KdfCase{"a null shared info hashes Z and the counter only", SmartCard_ISO::DoSHA256, 32, "SHA256", 12, true,
                48}),
    casename::FromWhat());

// 254 * 20 + 1 = 5081 bytes would need a 255th SHA-1 block; the call must return
// SCARD_E_INVALID_PARAMETER without touching the buffer. A hash length of 0 is refused the same
// way.
TEST(X963KdfLimits, TooLongAnOutputIsRefusedBeforeAnythingIsWritten) {
  const Bytes z = pattern(32, 1);
  Bytes out(254 * 20 + 1, 0xEE);
  EXPECT_EQ(SmartCard_ISO::compute_ANSI_X9_63_kdf(out.data(), 254 * 20 + 1, z.data(), 32, nullptr, 0,
                                                  SmartCard_ISO::DoSHA1, 20),
            long(SCARD_E_INVALID_PARAMETER));
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
  EXPECT_EQ(SmartCard_ISO::compute_ANSI_X9_63_kdf(out.data(), 20, z.data(), 32, nullptr, 0, SmartCard_ISO::DoSHA1, 0),
            long(SCARD_E_INVALID_PARAMETER))
      << "a zero hash length";
}

TEST(X963KdfLimits, NoOutputAsksForNoHash) {
  // The lambdas must not capture in order to convert to a plain function pointer, so the counter
  // is static and reset on every run.
  static int calls;
  calls = 0;
  auto counting = [](const unsigned char*, unsigned int, unsigned char*) {
    ++calls;
    return 0;
  };
  const Bytes z = pattern(32, 1);
  unsigned char out = 0xEE;
  // An output length of 0 must return 0 without a single hash call and without writing the one
  // byte given.
  EXPECT_EQ(SmartCard_ISO::compute_ANSI_X9_63_kdf(&out, 0, z.data(), 32, nullptr, 0, counting, 32), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out, 0xEE);
}

// 80 bytes need three SHA-256 blocks (96 bytes). The second hash returns 42, and that value must
// come back as the result with no third call. The untouched buffer shows that not even the first
// block was written.
TEST(X963KdfLimits, AFailingHashEndsItWithItsResultAndNothingWritten) {
  static int calls;
  calls = 0;
  auto failsSecond = [](const unsigned char* in, unsigned int len, unsigned char* out) {
    return ++calls == 2 ? 42 : SmartCard_ISO::DoSHA256(in, len, out);
  };
  const Bytes z = pattern(32, 1);
  Bytes out(80, 0xEE);
  EXPECT_EQ(SmartCard_ISO::compute_ANSI_X9_63_kdf(out.data(), 80, z.data(), 32, nullptr, 0, failsSecond, 32), 42);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out, Bytes(80, 0xEE));
}

// ---- RSA-PSS parameters ----

struct PssParamCase {
  // mechanism, hashAlg and mgf take the PKCS #11 constants; sLen is the salt length in bytes;
  // accepted is the verdict ValidatePSSParams must return.
  std::string what;
  unsigned long mechanism, hashAlg, mgf, sLen;
  bool accepted;
};
void PrintTo(const PssParamCase& c, std::ostream* os) { *os << c.what; }

class PssParameters : public ::testing::TestWithParam<PssParamCase> {};

TEST_P(PssParameters, AreJudged) {
  const PssParamCase& c = GetParam();
  EXPECT_EQ(SmartCard_ISO::ValidatePSSParams(c.mechanism, c.hashAlg, c.mgf, c.sLen), c.accepted);
}

// The cases expect these rules: a mechanism with a fixed hash takes only that hash, while plain
// PSS takes any SHA hash. The MGF hash may differ from the message hash, but MGF numbers 0 and 5
// are refused. The salt must be nonzero and no longer than the hash (32 against SHA-1's 20 fails).
// RIPEMD-160 and mechanisms without PSS are refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, PssParameters,
    ::testing::Values(
        PssParamCase{"SHA-1 mechanism refuses SHA-256", CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA1, 32, false},
        PssParamCase{"plain PSS takes SHA-256", CKM_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA1, 32, true},
        PssParamCase{"an MGF number beyond MGF1 SHA-512", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, 5, 32, false},
        PssParamCase{"MGF number 0", CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, 0, 20, false},
        PssParamCase{"SHA-384 with MGF1 SHA-512", CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384, CKG_MGF1_SHA512, 48, true},
        PssParamCase{"SHA-512 with MGF1 SHA-1", CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512, CKG_MGF1_SHA1, 64, true},
        PssParamCase{"a salt longer than the hash", CKM_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 32, false},
        PssParamCase{"an empty salt", CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 0, false},
        PssParamCase{"RIPEMD-160 is no PSS hash", CKM_RSA_PKCS_PSS, CKM_RIPEMD160, CKG_MGF1_SHA1, 20, false},
        PssParamCase{"a mechanism without PSS", CKM_SHA256_RSA_PKCS, CKM_SHA256, CKG_MGF1_SHA256, 32, false}),
    casename::FromWhat());

// ---- EMSA-PSS encoding ----

struct PssCase {
  // hashName and mgfName are OpenSSL digest names for the same hashes as hashAlg and mgf; outLen
  // is the encoded block length in bytes.
  std::string what;
  unsigned long hashAlg;
  const char* hashName;
  unsigned long mgf;
  const char* mgfName;
  unsigned long sLen;
  unsigned long outLen;
};
void PrintTo(const PssCase& c, std::ostream* os) { *os << c.what; }

class PssEncoding : public ::testing::TestWithParam<PssCase> {};

TEST_P(PssEncoding, VerifiesWithTheSameParameters) {
  const PssCase& c = GetParam();
  const Bytes message = pattern(300, 0x42);
  Bytes block(c.outLen + 1, 0xEE);
  // DoRSAPSS returns 0 on success; the spare byte after outLen must keep its guard value.
  ASSERT_EQ(SmartCard_ISO::DoRSAPSS(message.data(), message.size(), c.sLen, int(c.hashAlg), int(c.mgf), block.data(),
                                    c.outLen),
            0);
  EXPECT_EQ(block.back(), 0xEE);
  block.pop_back();
  // OpenSSL must accept the block for this message with the same hash, MGF hash and salt length,
  // and must reject it once one bit of the message changes.
  EXPECT_TRUE(reference::pssVerifies(block, message, EVP_get_digestbyname(c.hashName), EVP_get_digestbyname(c.mgfName),
                                     c.sLen));
  Bytes other = message;
  other[0] ^= 1;
  EXPECT_FALSE(
      reference::pssVerifies(block, other, EVP_get_digestbyname(c.hashName), EVP_get_digestbyname(c.mgfName), c.sLen));
}

// All 16 pairings of message hash and MGF1 hash in a 256-byte block, with the salt as long as the
// message hash, plus two shorter blocks: 18 cases.
std::vector<PssCase> pssCases() {
  struct Hash {
    unsigned long alg, mgf;
    const char* name;
    unsigned long len;
  };
  const Hash hashes[] = {{CKM_SHA_1, CKG_MGF1_SHA1, "SHA1", 20},
                         {CKM_SHA256, CKG_MGF1_SHA256, "SHA256", 32},
                         {CKM_SHA384, CKG_MGF1_SHA384, "SHA384", 48},
                         {CKM_SHA512, CKG_MGF1_SHA512, "SHA512", 64}};
  std::vector<PssCase> cases;
  for (const Hash& h : hashes)
    for (const Hash& m : hashes)
      cases.push_back({std::string(h.name) + " with MGF1 " + m.name + ", 2048-bit block", h.alg, h.name, m.mgf, m.name,
                       h.len, 256});
  cases.push_back({"SHA256 in a 1024-bit block", CKM_SHA256, "SHA256", CKG_MGF1_SHA256, "SHA256", 32, 128});
  // EMSA-PSS needs hash + salt + 2 bytes at least, here 66, so the data block is just the 0x01
  // separator and the 32-byte salt, with no zero bytes in front.
  cases.push_back(
      {"SHA256 in the shortest block, no zero padding", CKM_SHA256, "SHA256", CKG_MGF1_SHA1, "SHA1", 32, 32 + 32 + 2});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(HashesAndMasks, PssEncoding, ::testing::ValuesIn(pssCases()), casename::FromWhat());

// Two encodings of one message must differ because each draws a new salt; the fixed parts are the
// final byte and a clear top bit in the first byte.
TEST(PssEncodingShape, EndsInBCWithTheTopBitClearAndAFreshSalt) {
  const Bytes message = ascii("the same message");
  Bytes first(256), second(256);
  ASSERT_EQ(SmartCard_ISO::DoRSAPSS(message.data(), message.size(), 32, CKM_SHA256, CKG_MGF1_SHA256, first.data(), 256),
            0);
  ASSERT_EQ(
      SmartCard_ISO::DoRSAPSS(message.data(), message.size(), 32, CKM_SHA256, CKG_MGF1_SHA256, second.data(), 256), 0);
  EXPECT_EQ(first.back(), 0xBC);
  EXPECT_LT(first[0], 0x80);
  EXPECT_NE(first, second);
}

// 65 bytes is one less than SHA-256 with a 32-byte salt needs. ~0UL makes the salt length plus the
// hash length wrap around. All four calls must fail with -1 and leave every byte of the block as
// it was.
TEST(PssEncodingShape, RefusesWhatCannotBeEncoded) {
  const Bytes message = ascii("m");
  Bytes block(256, 0xEE);
  EXPECT_EQ(SmartCard_ISO::DoRSAPSS(message.data(), 1, 32, CKM_SHA256, CKG_MGF1_SHA256, block.data(), 32 + 32 + 1), -1)
      << "a block one byte too short";
  EXPECT_EQ(SmartCard_ISO::DoRSAPSS(message.data(), 1, 20, CKM_RIPEMD160, CKG_MGF1_SHA1, block.data(), 256), -1)
      << "a hash PSS does not use";
  EXPECT_EQ(SmartCard_ISO::DoRSAPSS(message.data(), 1, 32, CKM_SHA256, 5, block.data(), 256), -1) << "an unknown MGF";
  EXPECT_EQ(SmartCard_ISO::DoRSAPSS(message.data(), 1, ~0UL, CKM_SHA256, CKG_MGF1_SHA256, block.data(), 256), -1)
      << "a salt length that wraps";
  EXPECT_EQ(block, Bytes(256, 0xEE));
}

}  // namespace
