/*
 * Defines the benchmarked PKCS#11 operations and registers one Google Benchmark for each operation
 * and each offered profile of a front end. Each run builds an OperationMeter on the front end's
 * exchange source, switches the card to the profile, and calls the operation's body. The body does
 * its set-up untimed and passes only the calls under test through the meter. Afterwards the
 * meter's totals become counters, and the last iteration's commands are recorded under the
 * benchmark's name. A std::exception from the profile switch or the body finalises the module and
 * marks the benchmark skipped with the error text.
 */
#include "bench/operations.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "bench/commands.h"
#include "bench/meter.h"
#include "bench/token_client.h"
#include "simcard/core/profiles.h"
#include "tests/common/process_memory.h"

namespace bench {

namespace {

// The module initialised for the length of one benchmark run, with a session on the card's slot.
class OpenToken {
 public:
  // The module is initialised before the try. If finding the slot or opening the session throws,
  // no destructor will run, so C_Finalize is called here before rethrowing.
  explicit OpenToken(FrontEnd& frontEnd) : client(frontEnd.module()) {
    client.initialize();
    try {
      slot = client.firstSlotWithToken();
      session = client.openSession(slot);
    } catch (...) {
      client.p11().C_Finalize(nullptr);
      throw;
    }
  }
  ~OpenToken() { client.p11().C_Finalize(nullptr); }
  // A copy would finalise the module a second time, so copying is deleted.
  OpenToken(const OpenToken&) = delete;
  OpenToken& operator=(const OpenToken&) = delete;

  void loginUser() { client.login(session, CKU_USER, simcard::kUserPin); }
  CK_FUNCTION_LIST& p11() { return client.p11(); }

  TokenClient client;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};

using Body = std::function<void(benchmark::State&, FrontEnd&, const std::string& profile, OperationMeter&)>;

// An operation's name from op, the profiles that offer it, and the body that does the set-up and
// the measured loop.
struct Operation {
  const char* name;
  std::vector<std::string> profiles;  // empty: every profile
  Body body;
  // A fixed number of iterations in one run, for a set-up too long to repeat (0: Google
  // Benchmark's choice and the command line's repetitions).
  benchmark::IterationCount iterations = 0;
};

// The private key an operation uses on each card that has one.
using KeyLabels = std::map<std::string, std::string>;

// Registration offers these operations only for the profiles of their key map, so this throw is
// reached only when a body runs on another profile.
const std::string& labelFor(const KeyLabels& labels, const std::string& profile) {
  auto it = labels.find(profile);
  if (it == labels.end()) throw std::runtime_error("no key for this card");
  return it->second;
}

// Map keys, so the profiles come out sorted by name.
std::vector<std::string> profilesOf(const KeyLabels& labels) {
  std::vector<std::string> out;
  for (const auto& [profile, label] : labels) out.push_back(profile);
  return out;
}

// ---- the operations ----

void slotBuild(benchmark::State& state, FrontEnd& frontEnd, const std::string&, OperationMeter& meter) {
  // One untimed initialise-and-finalise cycle finds the slot. Each iteration then times
  // C_Initialize through the first C_GetTokenInfo, reusing that slot id.
  TokenClient client(frontEnd.module());
  client.initialize();
  CK_SLOT_ID slot = 0;
  try {
    slot = client.firstSlotWithToken();
  } catch (...) {
    client.p11().C_Finalize(nullptr);
    throw;
  }
  client.finalize();
  CK_TOKEN_INFO info{};
  for (auto _ : state) {
    meter.measure([&] {
      client.initialize();
      check("C_GetTokenInfo", client.p11().C_GetTokenInfo(slot, &info));
    });
    // Finalising outside the measurement means each timed C_Initialize starts from an
    // uninitialised module.
    client.finalize();
  }
}

void tokenInfo(benchmark::State& state, FrontEnd& frontEnd, const std::string&, OperationMeter& meter) {
  OpenToken token(frontEnd);
  CK_TOKEN_INFO info{};
  // The module stays initialised with a session open, so only C_GetTokenInfo itself is timed.
  for (auto _ : state) meter.measure([&] { check("C_GetTokenInfo", token.p11().C_GetTokenInfo(token.slot, &info)); });
}

void findAll(benchmark::State& state, FrontEnd& frontEnd, const std::string&, OperationMeter& meter) {
  OpenToken token(frontEnd);
  // A login makes private objects part of the search as well as public ones.
  token.loginUser();
  size_t found = 0;
  for (auto _ : state) meter.measure([&] { found = token.client.find(token.session).size(); });
  // The count from the last iteration, reported beside the timings.
  state.counters["objects"] = double(found);
}

// One call for four attributes of the first certificate, into buffers of the right size.
void attributes(benchmark::State& state, FrontEnd& frontEnd, const std::string&, OperationMeter& meter) {
  OpenToken token(frontEnd);
  token.loginUser();
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  std::vector<CK_OBJECT_HANDLE> found = token.client.find(token.session, {{CKA_CLASS, &certificate, sizeof certificate}});
  // Falls back to any object when the token shows no certificate.
  if (found.empty()) found = token.client.find(token.session);
  if (found.empty()) throw std::runtime_error("the token shows no object");
  const CK_OBJECT_HANDLE object = found[0];
  const CK_ATTRIBUTE_TYPE types[] = {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE};
  std::vector<Bytes> values;
  std::vector<CK_ATTRIBUTE> tmpl;
  // Each value is read once, untimed, to learn its size. tmpl points into values, so values must
  // not be resized after this.
  for (CK_ATTRIBUTE_TYPE type : types) values.push_back(token.client.attribute(token.session, object, type));
  for (size_t i = 0; i < values.size(); ++i) tmpl.push_back({types[i], values[i].data(), values[i].size()});
  for (auto _ : state)
    meter.measure([&] {
      check("C_GetAttributeValue", token.p11().C_GetAttributeValue(token.session, object, tmpl.data(), tmpl.size()));
    });
}

void login(benchmark::State& state, FrontEnd& frontEnd, const std::string&, OperationMeter& meter) {
  OpenToken token(frontEnd);
  for (auto _ : state) {
    // The logout stays outside the measurement, so every timed login starts from a logged-out
    // session.
    meter.measure([&] { token.loginUser(); });
    check("C_Logout", token.p11().C_Logout(token.session));
  }
}

bool alwaysAuthenticate(OpenToken& token, CK_OBJECT_HANDLE key) {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &value, sizeof value};
  // An error reading the attribute counts as false.
  return token.p11().C_GetAttributeValue(token.session, key, &a, 1) == CKR_OK && value == CK_TRUE;
}

// C_SignInit and a one-part C_Sign into a buffer of ample size. A key that asks for the PIN on
// each use gets it between the two, outside the measurement.
void signWith(benchmark::State& state, FrontEnd& frontEnd, const std::string& profile, OperationMeter& meter,
              const KeyLabels& keys, CK_MECHANISM_TYPE mechanismType, const Bytes& message) {
  OpenToken token(frontEnd);
  token.loginUser();
  const CK_OBJECT_HANDLE key = token.client.findLabelled(token.session, CKO_PRIVATE_KEY, labelFor(keys, profile));
  // Checked once, before the loop.
  const bool perUse = alwaysAuthenticate(token, key);
  CK_MECHANISM mechanism{mechanismType, nullptr, 0};
  // 1024 bytes are more than either signature needs. length is reset before each C_Sign because
  // the call writes the actual length back into it.
  Bytes data = message, signature(1024);
  for (auto _ : state) {
    meter.start();
    check("C_SignInit", token.p11().C_SignInit(token.session, &mechanism, key));
    if (perUse) {
      // The context-specific login falls between two stretches, so its time is not counted. Its
      // commands are dropped by the next start, which takes the source's pending exchanges.
      meter.stop();
      token.client.login(token.session, CKU_CONTEXT_SPECIFIC, simcard::kUserPin);
      meter.start();
    }
    CK_ULONG length = signature.size();
    check("C_Sign", token.p11().C_Sign(token.session, data.data(), data.size(), signature.data(), &length));
    meter.stop();
    // Called after both stretches, so lastIteration holds the commands of C_SignInit and C_Sign
    // together.
    meter.finishIteration();
  }
}

const KeyLabels kRsaSigningKeys = {{"morvel", "Morvel Private Signature Key"}, {"dova", "Dova Private Key"}};
const KeyLabels kEcdsaSigningKeys = {{"signature", "Private Signature Key ECC"}};
const KeyLabels kDecryptionKeys = {{"morvel", "Morvel Private Encryption Key"}};
const KeyLabels kEncryptionKeys = {{"morvel", "Morvel Public Encryption Key"}};
const KeyLabels kEcdhKeys = {{"signature", "Private Encryption Key ECC"}};

void signRsa(benchmark::State& state, FrontEnd& frontEnd, const std::string& profile, OperationMeter& meter) {
  // With CKM_SHA256_RSA_PKCS the module hashes the 100-byte message itself.
  signWith(state, frontEnd, profile, meter, kRsaSigningKeys, CKM_SHA256_RSA_PKCS, Bytes(100, 0x42));
}

// CKM_ECDSA signs a hash the caller made: 32 bytes for P-256.
void signEcdsa(benchmark::State& state, FrontEnd& frontEnd, const std::string& profile, OperationMeter& meter) {
  signWith(state, frontEnd, profile, meter, kEcdsaSigningKeys, CKM_ECDSA, Bytes(32, 0x5A));
}

// The ciphertext comes from the module's own encryption with the key's public half.
void decrypt(benchmark::State& state, FrontEnd& frontEnd, const std::string& profile, OperationMeter& meter) {
  OpenToken token(frontEnd);
  token.loginUser();
  const CK_OBJECT_HANDLE key = token.client.findLabelled(token.session, CKO_PRIVATE_KEY, labelFor(kDecryptionKeys, profile));
  const CK_OBJECT_HANDLE publicKey =
      token.client.findLabelled(token.session, CKO_PUBLIC_KEY, labelFor(kEncryptionKeys, profile));
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  // 512-byte buffers exceed the 256-byte block of an RSA-2048 key.
  Bytes plaintext(32, 0x33), cipher(512), out(512);
  CK_ULONG cipherLength = cipher.size();
  // Encryption runs once, untimed, before the loop, and every iteration decrypts the same
  // ciphertext.
  check("C_EncryptInit", token.p11().C_EncryptInit(token.session, &mechanism, publicKey));
  check("C_Encrypt",
        token.p11().C_Encrypt(token.session, plaintext.data(), plaintext.size(), cipher.data(), &cipherLength));
  for (auto _ : state)
    meter.measure([&] {
      check("C_DecryptInit", token.p11().C_DecryptInit(token.session, &mechanism, key));
      CK_ULONG length = out.size();
      check("C_Decrypt", token.p11().C_Decrypt(token.session, cipher.data(), cipherLength, out.data(), &length));
    });
}

// The peer's public value is the generator of P-256, a point every P-256 key can use.
const Bytes kP256Generator = {
    0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
    0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96,
    0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
    0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

// Each derived key is a session object; it is destroyed outside the measurement.
void derive(benchmark::State& state, FrontEnd& frontEnd, const std::string& profile, OperationMeter& meter) {
  OpenToken token(frontEnd);
  token.loginUser();
  const CK_OBJECT_HANDLE base = token.client.findLabelled(token.session, CKO_PRIVATE_KEY, labelFor(kEcdhKeys, profile));
  // A copy, because pPublicData is a pointer to non-const bytes.
  Bytes peer = kP256Generator;
  CK_ECDH1_DERIVE_PARAMS params{};
  // With CKD_NULL the shared secret is used as it stands, without a key derivation function.
  params.kdf = CKD_NULL;
  params.pPublicData = peer.data();
  params.ulPublicDataLen = peer.size();
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
  for (auto _ : state) {
    CK_OBJECT_HANDLE derived = 0;
    // No template is passed, so the derived key takes whatever attributes the module gives it by
    // default.
    meter.measure(
        [&] { check("C_DeriveKey", token.p11().C_DeriveKey(token.session, &mechanism, base, nullptr, 0, &derived)); });
    // Destroying each key keeps session objects from piling up over the iterations.
    check("C_DestroyObject", token.p11().C_DestroyObject(token.session, derived));
  }
}

// The card hands out random numbers to a logged-in user only.
void random1024(benchmark::State& state, FrontEnd& frontEnd, const std::string&, OperationMeter& meter) {
  OpenToken token(frontEnd);
  token.loginUser();
  Bytes random(1024);
  for (auto _ : state)
    meter.measure([&] {
      check("C_GenerateRandom", token.p11().C_GenerateRandom(token.session, random.data(), random.size()));
    });
}

// A service that opens a session per request: what each cycle costs, and keeps, once many
// sessions came and went. The session the token keeps open stays throughout.
void sessionCycle(benchmark::State& state, FrontEnd& frontEnd, const std::string&, OperationMeter& meter) {
  OpenToken token(frontEnd);
  CK_FUNCTION_LIST& p11 = token.p11();
  auto cycle = [&] {
    CK_SESSION_HANDLE h = 0;
    check("C_OpenSession", p11.C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
    CK_SESSION_INFO info{};
    check("C_GetSessionInfo", p11.C_GetSessionInfo(h, &info));
    check("C_CloseSession", p11.C_CloseSession(h));
  };
  // Run before the memory readings, so the first session's one-time set-up is not counted as
  // growth.
  cycle();  // what the first session sets up once
  // The readings bracket all kSessionCyclesBefore warm-up cycles, and the first
  // kFirstSessionCycles of them are also timed. With 100000 and 10000, first_wall_us is the mean
  // of the first 10000 cycles, and the other 90000 run untimed.
  const int64_t heapBefore = processmemory::heapInUseBytes(), residentBefore = processmemory::residentBytes();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < kFirstSessionCycles; ++i) cycle();
  const std::chrono::duration<double, std::micro> first = std::chrono::steady_clock::now() - start;
  for (long i = kFirstSessionCycles; i < kSessionCyclesBefore; ++i) cycle();
  const double heapGrowth = double(processmemory::heapInUseBytes() - heapBefore);
  const double residentGrowth = double(processmemory::residentBytes() - residentBefore);
  // The measured cycles start only after all the warm-up cycles.
  for (auto _ : state) meter.measure(cycle);
  // The growth counters are totals for the warm-up, not values per iteration, and a shrink shows
  // as a negative value.
  state.counters["first_wall_us"] = first.count() / double(kFirstSessionCycles);
  state.counters["heap_growth_kib"] = heapGrowth / 1024;
  state.counters["rss_growth_kib"] = residentGrowth / 1024;
}

// Profiles in a's order that b also lists.
std::vector<std::string> profilesWithBoth(const KeyLabels& a, const KeyLabels& b) {
  std::vector<std::string> out;
  for (const std::string& p : profilesOf(a))
    if (b.count(p)) out.push_back(p);
  return out;
}

// The session cycle runs on one profile only, with 1000 iterations in a single repetition, because
// its warm-up is too long to repeat.
std::vector<Operation> operations() {
  return {
      {op::kSlotBuild, {}, slotBuild},
      {op::kTokenInfo, {}, tokenInfo},
      {op::kFindAll, {}, findAll},
      {op::kAttributes, {}, attributes},
      {op::kLogin, {}, login},
      {op::kSignRsa, profilesOf(kRsaSigningKeys), signRsa},
      {op::kSignEcdsa, profilesOf(kEcdsaSigningKeys), signEcdsa},
      {op::kDecrypt, profilesWithBoth(kDecryptionKeys, kEncryptionKeys), decrypt},
      {op::kDerive, profilesOf(kEcdhKeys), derive},
      {op::kRandom, {}, random1024},
      {op::kSessionCycle, {"morvel"}, sessionCycle, 1000},
  };
}

// An empty list offers the operation on every profile.
bool offers(const Operation& operation, const std::string& profile) {
  if (operation.profiles.empty()) return true;
  for (const std::string& p : operation.profiles)
    if (p == profile) return true;
  return false;
}

}  // namespace

void registerOperations(FrontEnd& frontEnd) {
  for (const Operation& operation : operations()) {
    for (const std::string& profile : frontEnd.profiles()) {
      if (!offers(operation, profile)) continue;
      // Front end "pcscd", operation "C_Login" and profile P give "pcscd/C_Login/P".
      const std::string name = frontEnd.name() + "/" + operation.name + "/" + profile;
      Body body = operation.body;
      // profile, name and body are copied because the loop's values are gone by the time Google
      // Benchmark calls the lambda. frontEnd is held by reference and must outlive every run.
      auto run = [&frontEnd, profile, name, body](benchmark::State& state) {
        // A fresh meter for each run, including each repetition, so totals never mix between runs.
        OperationMeter meter(frontEnd.exchanges());
        try {
          frontEnd.useProfile(profile);
          body(state, frontEnd, profile, meter);
        } catch (const std::exception& e) {
          frontEnd.module()->C_Finalize(nullptr);  // whatever the failure left open
          state.SkipWithError(e.what());
          return;
        }
        // Reached only when the body returned. A skipped run leaves any earlier record of its name
        // in place.
        meter.publish(state);
        recordIteration(name, {meter.lastIteration(), meter.lastIterationCalls()});
      };
      benchmark::internal::Benchmark* registered = benchmark::RegisterBenchmark(name.c_str(), run);
      // Repetitions(1) overrides the command line's repetition count for operations with a fixed
      // number of iterations.
      if (operation.iterations > 0) registered->Iterations(operation.iterations)->Repetitions(1);
    }
  }
}

}  // namespace bench
