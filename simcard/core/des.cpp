/*
 * Triple-DES CBC through OpenSSL's EVP interface, with shorter keys widened to three-key form,
 * plus the ISO padding pair and a retail MAC built from two desCbc calls: single DES over all but
 * the last block, then the full key over the last block.
 */
#include "simcard/core/des.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace simcard {
namespace {

// OpenSSL's default provider has no single DES; a key repeated three times is the same cipher.
Bytes threeKeyForm(const Bytes& key) {
  // Any size other than 8, 16 or 24 leaves this empty, and desCbc turns an empty key into nothing.
  Bytes k;
  if (key.size() == 8) {
    for (int i = 0; i < 3; ++i) k.insert(k.end(), key.begin(), key.end());
  } else if (key.size() == 16) {
    k = key;
    // Sixteen bytes K1 K2 become K1 K2 K1 by appending the first half.
    k.insert(k.end(), key.begin(), key.begin() + 8);
  } else if (key.size() == 24) {
    k = key;
  }
  return k;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::optional<Bytes> desCbc(const Bytes& key, const Bytes& in, bool encrypt, const Bytes& iv) {
  Bytes k = threeKeyForm(key);
  if (k.empty() || in.size() % 8 || (!iv.empty() && iv.size() != 8)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size());
  int n = 0;
  // Padding is switched off, so the output is exactly as long as the input. An empty input skips
  // the update and yields an empty result.
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, k.data(), iv.empty() ? nullptr : iv.data(),
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            (in.empty() || EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size())) == 1);
  // The widened key copy is wiped whether or not the cipher succeeded.
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) return std::nullopt;
  return out;
}

Bytes isoPad(Bytes data) {
  // Example: 5 bytes gain 80 00 00 to reach 8, and 8 bytes gain a whole block of 80 and seven
  // zeros.
  data.push_back(0x80);
  while (data.size() % 8) data.push_back(0x00);
  return data;
}

bool isoUnpad(Bytes& data) {
  size_t n = data.size();
  while (n > 0 && data[n - 1] == 0x00 && data.size() - n < 7) --n;
  if (n == 0 || data[n - 1] != 0x80) return false;
  data.resize(n - 1);
  return true;
}

std::optional<Bytes> retailMac(const Bytes& key, const Bytes& paddedData, const Bytes& iv) {
  if (key.size() != 16 || paddedData.empty() || paddedData.size() % 8 || iv.size() != 8) return std::nullopt;
  Bytes k1(key.begin(), key.begin() + 8);
  Bytes chain = iv;
  // With only one block, the chaining value stays `iv` and only the final step runs. Example: with
  // 24 bytes, the first 16 go through single DES CBC under K1, and the last 8 bytes of that output
  // chain into the third block under K1 K2 K1.
  if (paddedData.size() > 8) {
    auto head = desCbc(k1, Bytes(paddedData.begin(), paddedData.end() - 8), true, iv);
    if (!head) return std::nullopt;
    chain.assign(head->end() - 8, head->end());
  }
  OPENSSL_cleanse(k1.data(), k1.size());
  auto last = desCbc(key, Bytes(paddedData.end() - 8, paddedData.end()), true, chain);
  if (!last) return std::nullopt;
  return last;
}

}  // namespace simcard
