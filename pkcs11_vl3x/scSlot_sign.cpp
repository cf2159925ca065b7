// Signing with a card key: C_SignInit, C_SignUpdate, C_SignFinal, C_Sign, sign-recover, and
// DigestSign, which hashes and encodes on the host (DigestInfo, PSS) what the card then signs.
#include <algorithm>
#include <cstring>

#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/scSlot.h"
#include "pkcs11_vl3x/softwareDigest.h"
#include "support/log.h"
#include "support/secureBytes.h"
#include "support/secureMemory.h"

namespace {

constexpr unsigned short kSwOk = 0x9000;
constexpr unsigned short kSwSecurityStatusNotSatisfied = 0x6982;
constexpr CK_ULONG kRsa1024Bytes = 128;

// PKCS #1 DigestInfo: SEQUENCE { AlgorithmIdentifier with NULL parameters, OCTET STRING hash },
// everything before the hash.
struct DigestInfoRule {
  CK_MECHANISM_TYPE signMechanism;
  CK_MECHANISM_TYPE hash;
  unsigned char prefix[19];
  std::size_t prefixLen;
};

constexpr DigestInfoRule kDigestInfo[] = {
    {CKM_SHA1_RSA_PKCS,
     CKM_SHA_1,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
     15},
    {CKM_RIPEMD160_RSA_PKCS,
     CKM_RIPEMD160,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14},
     15},
    {CKM_SHA256_RSA_PKCS,
     CKM_SHA256,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
     19},
    {CKM_SHA384_RSA_PKCS,
     CKM_SHA384,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
     19},
    {CKM_SHA512_RSA_PKCS,
     CKM_SHA512,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
     19},
};

const DigestInfoRule* digestInfoRule(CK_MECHANISM_TYPE signMechanism) {
  for (const DigestInfoRule& rule : kDigestInfo)
    if (rule.signMechanism == signMechanism) return &rule;
  return nullptr;
}

// The DigestInfo of the data's hash; false when the data cannot be hashed.
bool appendDigestInfo(const DigestInfoRule& rule, const CK_BYTE* data, CK_ULONG len, SecureBytes& block) {
  std::vector<CK_BYTE> digest;
  if (!softwareDigest(rule.hash, data, len, digest)) return false;
  block.insert(block.end(), rule.prefix, rule.prefix + rule.prefixLen);
  block.insert(block.end(), digest.begin(), digest.end());
  return true;
}

bool isPssMechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA256_RSA_PKCS_PSS || m == CKM_SHA384_RSA_PKCS_PSS ||
         m == CKM_SHA512_RSA_PKCS_PSS;
}

bool isEcdsaMechanism(CK_MECHANISM_TYPE m) { return m == CKM_ECDSA || m == CKM_ECDSA_SHA1; }

// The PSS parameter record in the form the caller passed it; false unless it is one whole record
// that suits the mechanism.
bool readPssParams(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLen,
                   CK_RSA_PKCS_PSS_PARAMS& out) {
  if (parameter == nullptr || parameterLen != sizeof out) return false;
  std::memcpy(&out, parameter, sizeof out);
  return SmartCard_ISO::ValidatePSSParams(mechanism, out.hashAlg, out.mgf, out.sLen);
}

// The block the card signs for the mechanism; false when the data cannot be encoded for it.
// limit is the signature length: the key length, twice that for ECDSA.
bool encodeForSigning(const CK_MECHANISM& mechanism, const CK_BYTE* data, CK_ULONG len, CK_ULONG limit,
                      SecureBytes& block) {
  const CK_MECHANISM_TYPE type = mechanism.mechanism;
  if (const DigestInfoRule* rule = digestInfoRule(type)) return appendDigestInfo(*rule, data, len, block);
  if (type == CKM_RSA_PKCS || type == CKM_ECDSA) {
    if (len >= limit) return false;
    block.assign(data, data + len);
    return true;
  }
  if (type == CKM_ECDSA_SHA1) {
    std::vector<CK_BYTE> digest;
    if (!softwareDigest(CKM_SHA_1, data, len, digest)) return false;
    block.assign(digest.begin(), digest.end());
    return true;
  }
  if (isPssMechanism(type)) {
    CK_RSA_PKCS_PSS_PARAMS pss;
    if (!readPssParams(type, mechanism.pParameter, mechanism.ulParameterLen, pss)) return false;
    block.assign(limit, 0);
    return SmartCard_ISO::DoRSAPSS(data, len, pss.sLen, static_cast<int>(pss.hashAlg), static_cast<int>(pss.mgf),
                                   block.data(), limit) == 0;
  }
  return false;  // CKM_RSA_PKCS_PSS included: it would need a ready hash
}

// The card's signature from its last answer into the caller's buffer. An RSA signature is handed
// out at exactly the key length: a shorter answer lost its leading zero bytes. An answer longer
// than the key's signature is none of it: the operation has ended, so a length answer would
// only send the caller back to an operation that is gone.
CK_RV takeSignature(const SmartCard_ISO& card, CK_ULONG limit, bool rsa, CK_BYTE* pSignature,
                    CK_ULONG* pulSignatureLen) {
  const CK_ULONG answered = card.responseLength;
  if (answered == 0 || answered > limit) return CKR_FUNCTION_FAILED;
  const CK_ULONG length = rsa ? std::max(answered, limit) : answered;
  if (pSignature == nullptr || *pulSignatureLen < length) {
    *pulSignatureLen = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memset(pSignature, 0, length - answered);
  std::memcpy(pSignature + (length - answered), card.response, answered);
  *pulSignatureLen = length;
  return CKR_OK;
}

void dropSignParam(pkcs11Session& session) {
  secureWipe(session.signParam);
  std::vector<unsigned char>().swap(session.signParam);
}

using KeyedUse = pkcs11Session::KeyedUse;

void endSign(pkcs11Session& session) {
  session.forgetContextLogin(KeyedUse::Sign);
  session.signActive = false;
  session.signRawEcdsa = false;
  session.signKey = 0;
  session.signMechanism = pkcs11Session::kNoMechanism;
  dropSignParam(session);
  session.clearSignData();
}

void endSignRecover(pkcs11Session& session) {
  session.forgetContextLogin(KeyedUse::SignRecover);
  session.signRecoverActive = false;
  session.signRecoverKey = 0;
}

// The 100-byte block of ISO/IEC 9796-2 signatures with RIPEMD-160 for a message of at most 63 bytes.
constexpr std::size_t kRecoverBlock = 100;
constexpr CK_ULONG kRecoverMessageLimit = 64;

bool formRecoverBlock(const CK_BYTE* data, CK_ULONG len, SecureBytes& block) {
  const DigestInfoRule* rule = digestInfoRule(CKM_RIPEMD160_RSA_PKCS);
  block.assign(64, 0xBB);
  if (len == 63) {
    block[0] = 0x4A;
  } else {
    block[0] = 0x4B;
    block[63 - len] = 0xBA;
  }
  if (len != 0) std::memcpy(block.data() + 64 - len, data, len);
  if (!appendDigestInfo(*rule, data, len, block)) return false;
  block.push_back(0xBC);
  return block.size() == kRecoverBlock;
}

}  // namespace

CK_RV scSlot::C_SignInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!SignAllowed(hKey) || !isPrivateKey(hKey)) return CKR_KEY_HANDLE_INVALID;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  if (!hasMech(hKey, mechanism) || !getSign(mechanism)) return CKR_MECHANISM_INVALID;
  if (!hasMechanism(mechanism, getKeyLen(hKey))) return CKR_MECHANISM_INVALID;
  CK_RSA_PKCS_PSS_PARAMS pss;
  if (isPssMechanism(mechanism) && !readPssParams(mechanism, pMechanism->pParameter, pMechanism->ulParameterLen, pss))
    return CKR_MECHANISM_PARAM_INVALID;
  // A new operation replaces one still active; a refused one leaves it as it was, so that its
  // final step never signs data other than what was fed in.
  session->clearSignData();
  session->signRawEcdsa = isEcdsaMechanism(mechanism);
  dropSignParam(*session);
  if (pMechanism->pParameter != nullptr) {
    const auto* parameter = static_cast<const unsigned char*>(pMechanism->pParameter);
    session->signParam.assign(parameter, parameter + pMechanism->ulParameterLen);
  }
  session->signKey = hKey;
  session->signMechanism = mechanism;
  session->signActive = true;
  session->awaitContextLogin(KeyedUse::Sign, alwaysAuthenticates(hKey));
  return CKR_OK;
}

// A key that wants the PIN for every use signs nothing without the context login after its Init:
// the operation ends and nothing reaches the card.
CK_RV scSlot::C_SignUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->signActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (session->awaitsContextLogin(KeyedUse::Sign)) {
    endSign(*session);
    return CKR_USER_NOT_LOGGED_IN;
  }
  session->addSignData(pPart, ulPartLen);
  return CKR_OK;
}

CK_RV scSlot::C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->signActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG expected = getKeyLen(session->signKey) * (session->signRawEcdsa ? 2 : 1);
  // Length answers keep the operation.
  if (pSignature == nullptr || *pulSignatureLen < expected) {
    *pulSignatureLen = expected;
    return pSignature == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  *pulSignatureLen = expected;
  // From here on the operation ends, whatever the card answers.
  if (session->awaitsContextLogin(KeyedUse::Sign)) {
    endSign(*session);
    return CKR_USER_NOT_LOGGED_IN;
  }
  SecureBytes data = session->getSignData();
  CK_MECHANISM mechanism{session->signMechanism, session->signParam.empty() ? nullptr : session->signParam.data(),
                         session->signParam.size()};
  rv = signOnCard(session->signKey, mechanism, data, pSignature, pulSignatureLen);
  endSign(*session);
  return rv;
}

CK_RV scSlot::signOnCard(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const SecureBytes& data,
                         CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
  const scApplication* app = getApplicationByObject(key);
  if (app == nullptr) return CKR_FUNCTION_FAILED;
  const CK_RV rv = setKeyForPrivateUse(*app, key);
  if (rv != CKR_OK) return rv;
  return DigestSign(mechanism, data.data(), data.size(), pSignature, pulSignatureLen, isDecryptionKey(key));
}

CK_RV scSlot::DigestSign(CK_MECHANISM mechanism, const CK_BYTE* data, CK_ULONG len, CK_BYTE* pSignature,
                         CK_ULONG* pulSignatureLen, bool decryptionKey) {
  if (pulSignatureLen == nullptr || (data == nullptr && len != 0) || mySmartCard == nullptr) return CKR_FUNCTION_FAILED;
  const CK_ULONG limit = *pulSignatureLen;
  SecureBytes block;
  if (!encodeForSigning(mechanism, data, len, limit, block)) return CKR_FUNCTION_FAILED;
  SmartCard_ISO& card = *mySmartCard;
  card.clearResponse();  // the status word read below is the signature command's own
  const unsigned long renewals = card.sessionRenewals();
  const bool ecdsa = isEcdsaMechanism(mechanism.mechanism);
  long rc;
  if (ecdsa)
    rc = card.SignDataECC(block.data(), block.size());
  else if (limit == kRsa1024Bytes)
    rc = card.SignData1024(block.data(), block.size(), decryptionKey);
  else
    rc = card.SignData2048(block.data(), block.size(), decryptionKey, limit);
  if (rc != 0 || card.sw != kSwOk) {
    LOG("Card signature failed: 0x%08lX, status word %04X", static_cast<unsigned long>(rc), card.sw);
    // The card lost the login: the slot is read again. A PIN forgotten with the secure-messaging
    // session that another application replaced is asked for again instead.
    if (card.sw == kSwSecurityStatusNotSatisfied)
      return card.sessionRenewals() != renewals ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_REMOVED;
    return cardFailure(card, rc, CKR_FUNCTION_FAILED);
  }
  return takeSignature(card, limit, !ecdsa, pSignature, pulSignatureLen);
}

CK_RV scSlot::C_Sign(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                     CK_ULONG* pulSignatureLen) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  // A multi-part operation under way cannot be finished in one call.
  if (!session->signActive || session->getSignDataLen() != 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (!session->bUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  // The data is taken as C_SignUpdate takes it; a missing context login is C_SignFinal's to
  // refuse, after a length answer.
  session->addSignData(pData, ulDataLen);
  rv = C_SignFinal(h, pSignature, pulSignatureLen);
  // A length answer keeps the operation but not the data: the caller's next C_Sign brings it again.
  if (session->signActive) session->clearSignData();
  return rv;
}

CK_RV scSlot::C_SignRecoverInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!SignRecoverAllowed(hKey) || !isPrivateKey(hKey)) return CKR_KEY_HANDLE_INVALID;
  if (!hasMechanism(pMechanism->mechanism, getKeyLen(hKey)) || pMechanism->mechanism != CKM_RSA_9796)
    return CKR_MECHANISM_INVALID;
  session->signRecoverActive = true;
  session->signRecoverKey = hKey;
  session->awaitContextLogin(KeyedUse::SignRecover, alwaysAuthenticates(hKey));
  return CKR_OK;
}

CK_RV scSlot::C_SignRecover(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                            CK_ULONG* pulSignatureLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->signRecoverActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pData == nullptr && ulDataLen != 0) return CKR_ARGUMENTS_BAD;
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_OBJECT_HANDLE key = session->signRecoverKey;
  const CK_ULONG keyLen = getKeyLen(key);
  // Length answers keep the operation.
  if (pSignature == nullptr || *pulSignatureLen < keyLen) {
    *pulSignatureLen = keyLen;
    return pSignature == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  // From here on the operation ends, whatever the card answers.
  const bool awaitingLogin = session->awaitsContextLogin(KeyedUse::SignRecover);
  endSignRecover(*session);
  if (awaitingLogin) return CKR_USER_NOT_LOGGED_IN;
  if (ulDataLen >= kRecoverMessageLimit) return CKR_DATA_LEN_RANGE;
  SecureBytes block;
  if (!formRecoverBlock(pData, ulDataLen, block)) return CKR_FUNCTION_FAILED;
  const scApplication* app = getApplicationByObject(key);
  if (app == nullptr || mySmartCard == nullptr) return CKR_FUNCTION_FAILED;
  rv = setKeyForPrivateUse(*app, key);
  if (rv != CKR_OK) return rv;
  const bool decryptionKey = isDecryptionKey(key);
  SmartCard_ISO& card = *mySmartCard;
  card.clearResponse();
  long rc = keyLen == kRsa1024Bytes ? card.SignData1024(block.data(), block.size(), decryptionKey)
                                    : card.SignData2048(block.data(), block.size(), decryptionKey, keyLen);
  if (rc != 0 || card.sw != kSwOk) {
    LOG("Card signature with recovery failed: 0x%08lX, status word %04X", static_cast<unsigned long>(rc), card.sw);
    return cardFailure(card, rc, CKR_FUNCTION_FAILED);
  }
  return takeSignature(card, keyLen, true, pSignature, pulSignatureLen);
}
