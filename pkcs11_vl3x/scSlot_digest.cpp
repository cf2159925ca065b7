// Random numbers from the card's GET CHALLENGE, and message digests computed on the host.
#include <algorithm>
#include <cstring>

#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/scSlot.h"
#include "pkcs11_vl3x/softwareDigest.h"
#include "support/log.h"

namespace {

constexpr unsigned char kRandomChunk = 128;

void endDigest(pkcs11Session& session) {
  session.digestActive = false;
  session.clearDigestData();
}

}  // namespace

CK_RV scSlot::generateRandom(CK_SESSION_HANDLE h, CK_BYTE* pData, CK_ULONG ulLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pData == nullptr || ulLen == 0) return CKR_ARGUMENTS_BAD;
  if (mySmartCard == nullptr) return CKR_DEVICE_ERROR;
  SmartCard_ISO& card = *mySmartCard;
  for (CK_ULONG done = 0; done < ulLen;) {
    const CK_ULONG n = std::min<CK_ULONG>(ulLen - done, kRandomChunk);
    card.clearResponse();
    long rc = card.GetRandomNumber(kRandomChunk);
    // Only fresh bytes of an answer with 90 00 are random; anything else the card object holds is not.
    if (rc != 0 || card.sw != 0x9000 || card.responseLength < n) {
      LOG("GET CHALLENGE failed: 0x%08lX, status word %04X", static_cast<unsigned long>(rc), card.sw);
      card.clearResponse();
      return cardFailure(card, rc, CKR_DEVICE_ERROR);
    }
    std::memcpy(pData + done, card.response, n);
    done += n;
  }
  card.clearResponse();  // the caller's random bytes may become keys
  return CKR_OK;
}

CK_RV scSlot::SeedRandom(CK_SESSION_HANDLE h, const CK_BYTE*, CK_ULONG) {
  CK_RV rv;
  // The card makes its own random numbers; a seed has nowhere to go.
  return loggedInSession(h, true, rv) != nullptr ? CKR_OK : rv;
}

CK_RV scSlot::C_DigestInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  if (!hasMechanism(mechanism, 0) || !getDigest(mechanism)) return CKR_MECHANISM_INVALID;
  // A new digest starts empty, also after one that was left unfinished.
  session->clearDigestData();
  session->digestActive = true;
  session->digestMechanism = mechanism;
  return CKR_OK;
}

CK_RV scSlot::C_DigestUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->digestActive) return CKR_OPERATION_NOT_INITIALIZED;
  session->addDigestData(pPart, ulPartLen);
  return CKR_OK;
}

CK_RV scSlot::C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* pDigest, CK_ULONG* pulDigestLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->digestActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG length = softwareDigestLength(session->digestMechanism);
  // Length answers keep the operation and its data.
  if (pDigest == nullptr) {
    *pulDigestLen = length;
    return CKR_OK;
  }
  if (length != 0 && *pulDigestLen < length) {
    *pulDigestLen = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  const SecureBytes& data = session->getDigestData();
  std::vector<CK_BYTE> digest;
  const bool hashed = softwareDigest(session->digestMechanism, data.data(), data.size(), digest);
  endDigest(*session);
  if (!hashed) return CKR_FUNCTION_FAILED;
  std::memcpy(pDigest, digest.data(), digest.size());
  *pulDigestLen = digest.size();
  return CKR_OK;
}

CK_RV scSlot::C_Digest(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pDigest,
                       CK_ULONG* pulDigestLen) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  // A multi-part digest under way cannot be finished in one call.
  if (!session->digestActive || session->getDigestDataLen() != 0) return CKR_OPERATION_NOT_INITIALIZED;
  rv = C_DigestUpdate(h, pData, ulDataLen);
  if (rv != CKR_OK) return rv;
  rv = C_DigestFinal(h, pDigest, pulDigestLen);
  // A length answer keeps the operation but not the data: the caller's next C_Digest brings it again.
  if (session->digestActive) session->clearDigestData();
  return rv;
}
