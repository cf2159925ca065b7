// No copy of a PIN, PUK or session key is handed back to the heap unwiped. This executable
// replaces the global allocation functions: while a watch is armed, every block freed is
// searched for the watched secrets before it goes back to malloc.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Smartcards/SmartCard_ISO.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"
#include "tests/card/token_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each block carries its size in front, so that a free knows how much to search.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kMaxWatched = 4;

struct Watch {
  bool armed = false;
  std::array<const Bytes*, kMaxWatched> secrets{};
  std::array<unsigned, kMaxWatched> found{};
};
Watch watch;

void* allocate(std::size_t n) {
  auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kHeader;
}

void inspect(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < kMaxWatched; ++i) {
    const Bytes* s = watch.secrets[i];
    if (s != nullptr && !s->empty() && std::search(p, p + n, s->begin(), s->end()) != p + n) ++watch.found[i];
  }
}

void release(void* p) {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n;
  std::memcpy(&n, block, sizeof n);
  if (watch.armed) inspect(static_cast<unsigned char*>(p), n);
  std::free(block);
}

// Arms the watch for the lifetime of the object; the secrets must outlive it.
class FreedSecrets {
 public:
  explicit FreedSecrets(std::initializer_list<const Bytes*> secrets) {
    std::size_t i = 0;
    for (const Bytes* s : secrets) watch.secrets.at(i++) = s;
    watch.found.fill(0);
    watch.armed = true;
  }
  ~FreedSecrets() { disarm(); }
  // How often each secret was seen in a freed block, in the order given.
  std::vector<unsigned> disarm() {
    watch.armed = false;
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < kMaxWatched && watch.secrets[i] != nullptr; ++i) out.push_back(watch.found[i]);
    watch.secrets.fill(nullptr);
    return out;
  }
};

Bytes ascii(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The card object needs no card: the command data are formed (and freed) before the send fails.
class SecretCopies : public ::testing::Test {
 protected:
  std::unique_ptr<SmartCard_ISO> card = std::make_unique<SmartCard_ISO>(nullptr);
};

TEST_F(SecretCopies, ChangingAPinFreesNoCopyOfEitherPin) {
  const Bytes oldPin = ascii("918273"), newPin = ascii("564738");
  for (int pinLength : {0, 8}) {
    SCOPED_TRACE(pinLength == 0 ? "PINs as given" : "PINs in fixed fields");
    card->pinLength = pinLength;
    FreedSecrets freed{&oldPin, &newPin};
    card->ChangeReferenceData(0x00, oldPin.data(), oldPin.size(), newPin.data(), newPin.size());
    EXPECT_EQ(freed.disarm(), (std::vector<unsigned>{0, 0}));
  }
}

TEST_F(SecretCopies, ResettingAPinFreesNoCopyOfThePukOrThePin) {
  const Bytes puk = ascii("13572468"), newPin = ascii("246813");
  FreedSecrets freed{&puk, &newPin};
  card->ResetReferenceData(0x00, puk.data(), puk.size(), newPin.data(), newPin.size());
  EXPECT_EQ(freed.disarm(), (std::vector<unsigned>{0, 0}));
}

TEST_F(SecretCopies, CardObjectLeavesNoSessionKeysBehind) {
  const Bytes enc = {0x10, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8},
              mac = {0x10, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8},
              counter = {0x5C, 0x5D, 0x5E, 0x5F, 0x50, 0x51, 0x52, 0x53};
  std::copy(enc.begin(), enc.end(), card->encKey.begin());
  std::copy(mac.begin(), mac.end(), card->macKey.begin());
  std::copy(counter.begin(), counter.end(), card->ssc.begin());
  FreedSecrets freed{&enc, &mac, &counter};
  card.reset();
  EXPECT_EQ(freed.disarm(), (std::vector<unsigned>{0, 0, 0}));
}

// The challenge-response key goes to the cipher in a key buffer (length byte, key); that copy is
// wiped before it is freed.
TEST(SecretCopiesOnACard, ChallengeResponseFreesNoCopyOfTheKey) {
  simpcsc::reset();
  ASSERT_TRUE(simpcsc::addReader("Secret Reader"));
  std::shared_ptr<simcard::Card> simulated(simcard::makeCard("morvel"));
  ASSERT_TRUE(simpcsc::insertCard("Secret Reader", simulated));
  {
    SmartCard_ISO card("Secret Reader");
    const Bytes key = simulated->mf().child(0x4352)->records.at(0);
    Bytes keyBuffer(1 + key.size(), static_cast<unsigned char>(key.size()));
    std::copy(key.begin(), key.end(), keyBuffer.begin() + 1);
    FreedSecrets freed{&keyBuffer};
    EXPECT_EQ(card.ChallengeResponse(key.data(), key.size(), 0x01), 0);
    EXPECT_EQ(freed.disarm(), (std::vector<unsigned>{0}));
  }
  simpcsc::reset();
}

// What a caller signs or digests in parts is collected in the session; no copy of it is freed
// unwiped, neither while it grows nor when the operation ends.
class SecretCopiesInOperations : public tokentest::TokenTest {};

TEST_F(SecretCopiesInOperations, SigningAndDigestingInPartsFreeNoCopyOfTheData) {
  ASSERT_NO_FATAL_FAILURE(start("morvel"));
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  std::string label = "Morvel Private Signature Key";
  std::vector<CK_OBJECT_HANDLE> keys = find(h, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, &label[0], label.size()}});
  ASSERT_EQ(keys.size(), 1u);
  Bytes message = ascii("a confidential statement, signed and digested in two parts");
  const Bytes firstPart(message.begin(), message.begin() + 30);  // in every buffer the data passes through
  CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0}, digest{CKM_SHA256, nullptr, 0};
  Bytes out(256);
  CK_ULONG len = out.size();
  FreedSecrets freed{&firstPart};
  ASSERT_EQ(C_SignInit(h, &sign, keys[0]), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h, message.data(), 30), CKR_OK);
  ASSERT_EQ(C_SignUpdate(h, message.data() + 30, message.size() - 30), CKR_OK);
  ASSERT_EQ(C_SignFinal(h, out.data(), &len), CKR_OK);
  ASSERT_EQ(C_DigestInit(h, &digest), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(h, message.data(), 30), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(h, message.data() + 30, message.size() - 30), CKR_OK);
  len = out.size();
  ASSERT_EQ(C_DigestFinal(h, out.data(), &len), CKR_OK);
  EXPECT_EQ(freed.disarm(), (std::vector<unsigned>{0}));
}

// The watch itself finds a secret in a freed block.
TEST(FreedSecretsWatch, SeesAnUnwipedCopy) {
  const Bytes secret = ascii("4711-0815");
  FreedSecrets freed{&secret};
  delete new Bytes(secret);
  std::vector<unsigned> found = freed.disarm();
  EXPECT_EQ(found, (std::vector<unsigned>{1}));
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
