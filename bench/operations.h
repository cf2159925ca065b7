// The benchmarked operations, registered with Google Benchmark for each card profile of a
// front end that can run them.
#pragma once

#include "bench/front_end.h"

namespace bench {

namespace op {
constexpr const char* kSlotBuild = "slot build";  // C_Initialize up to the first C_GetTokenInfo
constexpr const char* kTokenInfo = "C_GetTokenInfo";
constexpr const char* kFindAll = "C_FindObjects, all";
constexpr const char* kAttributes = "C_GetAttributeValue";
constexpr const char* kLogin = "C_Login";
constexpr const char* kSignRsa = "C_Sign RSA-2048";
constexpr const char* kSignEcdsa = "C_Sign ECDSA P-256";
constexpr const char* kDecrypt = "C_Decrypt RSA-2048";
constexpr const char* kDerive = "C_DeriveKey ECDH";
constexpr const char* kRandom = "C_GenerateRandom 1024";
// C_OpenSession, C_GetSessionInfo and C_CloseSession once kSessionCyclesBefore sessions were
// opened and closed, with what those cycles added to the heap and the resident set.
constexpr const char* kSessionCycle = "open, info, close session";
}  // namespace op

constexpr long kSessionCyclesBefore = 100000;
// The cycles at the start whose time per cycle is set beside that after kSessionCyclesBefore.
constexpr long kFirstSessionCycles = 10000;

// Benchmark names are "front end/operation/profile".
void registerOperations(FrontEnd& frontEnd);

}  // namespace bench
