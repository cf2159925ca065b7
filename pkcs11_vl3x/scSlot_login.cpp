// Login and PIN management: C_Login (PIN given or on the pin-pad), C_Logout, C_InitPIN, C_SetPIN,
// and the module's own reset of a PIN with the PUK or by challenge-response and change of the
// challenge-response key.
#include <string>

#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/scSlot.h"
#include "support/log.h"
#include "support/secureMemory.h"

namespace {

constexpr unsigned short kSwOk = 0x9000, kSwTriesLeft = 0x63C0, kSwPinBlocked = 0x6983;
constexpr unsigned char kChallengeResponseKeyRef = 0x01;
constexpr unsigned short kChallengeResponseKeyFile = 0x4352;

// An exchange the card never answered: a card that went with it is a removed device.
CK_RV exchangeFailure(SmartCard_ISO& card, long rc) {
  if (cardWentDuring(card, rc)) return CKR_DEVICE_REMOVED;
  return ckrFromCard(rc);
}

// The card's answer to a VERIFY that failed. The status word is read only when the card did
// answer: after a lost exchange it is still that of an earlier command.
CK_RV loginFailure(SmartCard_ISO& card, long rc) {
  if (!cardRefused(rc)) return exchangeFailure(card, rc);
  const unsigned short sw = card.sw;
  if ((sw & 0xFFF0) == kSwTriesLeft) return (sw & 0x0F) >= 1 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED;
  if (sw == kSwPinBlocked) return CKR_PIN_LOCKED;
  if (sw == 0x6985) return CKR_USER_PIN_NOT_INITIALIZED;
  return ckrFromCard(rc);
}

// The answer to a pin-pad entry that did not verify.
CK_RV pinPadFailure(long rc) {
  if (rc == SCARD_E_UNSUPPORTED_FEATURE) return CKR_DEVICE_ERROR;  // no pin-pad
  if (rc == SCARD_E_NO_ACCESS) return CKR_PIN_INCORRECT;
  if (rc == SCARD_E_CANCELLED) return CKR_FUNCTION_CANCELED;
  if (cardGone(rc)) return CKR_DEVICE_REMOVED;
  return CKR_FUNCTION_FAILED;
}

// The answer to CHANGE REFERENCE DATA or RESET RETRY COUNTER: success only with 90 00.
CK_RV pinChangeResult(SmartCard_ISO& card, long rc) {
  if (rc == SCARD_S_SUCCESS) return CKR_OK;
  if (!cardRefused(rc)) return exchangeFailure(card, rc);
  if (rc == SCARD_E_NO_ACCESS) return CKR_PIN_LOCKED;
  if (rc == SCARD_W_CARD_NOT_AUTHENTICATED) return CKR_PIN_INCORRECT;
  return ckrFromCard(rc);
}

}  // namespace

// A PIN outside the token's length range is refused before the card could count it as a wrong try.
CK_RV scSlot::checkPinLength(CK_ULONG len) const {
  if (len < tokenInfo.ulMinPinLen || len > tokenInfo.ulMaxPinLen) return CKR_PIN_LEN_RANGE;
  // A card with PIN fields of fixed length takes no longer PIN.
  const int field = mySmartCard ? mySmartCard->pinLength : 0;
  return field >= 1 && len > static_cast<CK_ULONG>(field) ? CKR_PIN_LEN_RANGE : CKR_OK;
}

CK_RV scSlot::selectApplicationForPin() {
  if (mySmartCard->SelectApplicationAID(applicationID.data(), static_cast<int>(applicationID.size()), NONE) != 0) {
    LOG("this->mySmartCard->SelectApplicationAID");
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV scSlot::checkLogin(CK_SESSION_HANDLE h, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen,
                         unsigned char* reference) const {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);  // a closed session logs nobody in
  if (session == nullptr) return rv;
  switch (userType) {
    case CKU_SO:
      if (!session->isRWSession()) return CKR_SESSION_READ_ONLY_EXISTS;
      if (existsUserSession(session->getApplication())) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (existsSOSession(session->getApplication())) return CKR_USER_ALREADY_LOGGED_IN;
      *reference = soPWD;
      break;
    case CKU_USER:
      if (existsSOSession(session->getApplication())) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      // A key that wants the PIN for every use is served by logging in again.
      if (existsUserSession(session->getApplication()) && !hasAlwaysAuthenticate()) return CKR_USER_ALREADY_LOGGED_IN;
      *reference = userPWD;
      break;
    case CKU_CONTEXT_SPECIFIC:
      // Authenticates the user once more for one operation; never the SO PIN.
      if (!existsUserSession(session->getApplication())) return CKR_USER_NOT_LOGGED_IN;
      *reference = userPWD;
      break;
    default:
      return CKR_USER_TYPE_INVALID;
  }
  return pPin != nullptr ? checkPinLength(ulPinLen) : CKR_OK;
}

CK_RV scSlot::C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE userType, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  unsigned char reference = 0;
  CK_RV rv = checkLogin(h, userType, pPin, ulPinLen, &reference);
  if (rv != CKR_OK) return rv;
  pkcs11Session* session = getSessionByHandle(h);
  if (!userGlobal) {
    rv = selectApplicationForPin();
    if (rv != CKR_OK) return rv;
  }
  SmartCard_ISO& card = *mySmartCard;
  if (pPin != nullptr) {
    LOG("(pPin) && (ulPinLen > 0)");
    long rc = iso9564PIN ? card.VerifyISO9564(reference, pPin, ulPinLen) : card.Verify(reference, pPin, ulPinLen);
    LOG("SmartCard->Verify dwRet: %d", static_cast<int>(rc));
    if (rc != SCARD_S_SUCCESS) return loginFailure(card, rc);
  } else {
    LOG("!pPin");
    long rc;
    if (iso9564PIN) {
      rc = card.VerifyPinPadISO9564(reference);
    } else if (securityCard) {
      rc = SCARD_E_UNSUPPORTED_FEATURE;
    } else {
      LOG("this->mySmartCard->VerifyPinPad");
      rc = card.VerifyPinPad(reference);
    }
    if (rc != SCARD_S_SUCCESS) {
      LOG("dwRet != SCARD_S_SUCCESS 0x%08X", static_cast<unsigned>(rc));
      return pinPadFailure(rc);
    }
  }
  if (userType == CKU_CONTEXT_SPECIFIC)
    session->serveContextLogin();
  else
    loginSessions(session->getApplication(), userType);
  return CKR_OK;
}

CK_RV scSlot::C_Logout(CK_SESSION_HANDLE h) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->bUserLoggedIn() && !session->bSOLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  logoutSessions(session->getApplication());
  mySmartCard->ResetCard();  // the card forgets the verified PIN
  return CKR_OK;
}

CK_RV scSlot::InitPin(CK_SESSION_HANDLE h, const CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->isRWSession()) return CKR_SESSION_READ_ONLY;
  if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
  rv = checkPinLength(ulPinLen);
  if (rv != CKR_OK) return rv;
  if (!secured && !userGlobal) {
    rv = selectApplicationForPin();
    if (rv != CKR_OK) return rv;
  }
  SmartCard_ISO& card = *mySmartCard;
  // Only a PIN in its transport state takes a first value: a PIN already set would compare the
  // transport PIN with the user's and count a wrong try.
  if (card.getPasswordStatus(userPWD) == 0) {
    if (card.sw == kSwPinBlocked) return CKR_PIN_LOCKED;
    if (card.sw == kSwOk || (card.sw & 0xFFF0) == kSwTriesLeft) {
      LOG("C_InitPIN: the user PIN is set already");
      return CKR_FUNCTION_FAILED;
    }
  }
  long rc;
  if (iso9564PIN) {
    rc = card.InitPinISO9564(userPWD, pPin, ulPinLen);
  } else {
    // The issuer's transport PIN: five ASCII digits on the signature card, six bytes on the others.
    std::string transport = signatureCard ? readConfig::getTransportPin() : readConfig::getTransportPinBytes();
    rc = card.InitPin(userPWD, pPin, ulPinLen, reinterpret_cast<const unsigned char*>(transport.data()),
                      transport.size());
    secureWipe(&transport[0], transport.size());
  }
  return pinChangeResult(card, rc);
}

CK_RV scSlot::SetPin(CK_SESSION_HANDLE h, const CK_UTF8CHAR* pOld, CK_ULONG ulOldLen, const CK_UTF8CHAR* pNew,
                     CK_ULONG ulNewLen) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->isRWSession()) return CKR_SESSION_READ_ONLY;
  if (pOld == nullptr || pNew == nullptr) return CKR_ARGUMENTS_BAD;
  // The new PIN's length was checked before the call; an old PIN that cannot be right costs no try.
  rv = checkPinLength(ulOldLen);
  if (rv != CKR_OK) return rv;
  unsigned char reference = session->bSOLoggedIn() ? soPWD : userPWD;
  if (!secured && !userGlobal) {
    rv = selectApplicationForPin();
    if (rv != CKR_OK) return rv;
  }
  SmartCard_ISO& card = *mySmartCard;
  long rc = iso9564PIN ? card.ChangeReferenceDataISO9564(reference, pOld, ulOldLen, pNew, ulNewLen)
                       : card.ChangeReferenceData(reference, pOld, ulOldLen, pNew, ulNewLen);
  rv = pinChangeResult(card, rc);
  // The sessions log out only once the card took the new PIN.
  if (rv == CKR_OK) logoutSessions(session->getApplication());
  return rv;
}

CK_RV scSlot::ResetPin(CK_SESSION_HANDLE h, CK_ULONG mode, const CK_BYTE* pSecret, CK_ULONG ulSecretLen,
                       const CK_BYTE* pNew, CK_ULONG ulNewLen) {
  CK_RV rv;
  if (openSession(h, rv) == nullptr) return rv;
  unsigned char reference;
  switch (mode) {
    case 0:
      reference = soPWD;
      break;
    case 1:
    case kResetByChallenge:
      reference = userPWD;
      break;
    default:
      return CKR_DATA_INVALID;
  }
  // The lengths were checked before the call.
  if (pNew == nullptr || (pSecret == nullptr && ulSecretLen != 0)) return CKR_ARGUMENTS_BAD;
  if (!secured && !userGlobal) {
    rv = selectApplicationForPin();
    if (rv != CKR_OK) return rv;
  }
  if (iso9564PIN) return CKR_GENERAL_ERROR;  // no reset in that format
  SmartCard_ISO& card = *mySmartCard;
  long rc;
  if (mode == kResetByChallenge) {
    if (card.ChallengeResponse(pSecret, ulSecretLen, kChallengeResponseKeyRef) != SCARD_S_SUCCESS)
      return CKR_DEVICE_ERROR;
    rc = card.ResetReferenceData(reference, nullptr, 0, pNew, ulNewLen);
  } else {
    rc = card.ResetReferenceData(reference, pSecret, ulSecretLen, pNew, ulNewLen);
  }
  return pinChangeResult(card, rc);
}

CK_RV scSlot::ChangeCRKey(CK_SESSION_HANDLE h, const CK_BYTE* pOld, CK_ULONG ulOldLen, const CK_BYTE* pNew,
                          CK_ULONG ulNewLen) {
  CK_RV rv;
  if (openSession(h, rv) == nullptr) return rv;
  // The key lengths were checked before the call.
  if (pOld == nullptr || pNew == nullptr) return CKR_ARGUMENTS_BAD;
  SmartCard_ISO& card = *mySmartCard;
  if (card.ChallengeResponse(pOld, ulOldLen, kChallengeResponseKeyRef) != SCARD_S_SUCCESS) return CKR_DEVICE_ERROR;
  if (card.SelectMF() != 0 || card.Select(kChallengeResponseKeyFile) != 0) return CKR_DEVICE_ERROR;
  if (card.UpdateRecord(1, pNew, static_cast<int>(ulNewLen), ApduSecrecy::CommandData) != 0) return CKR_DEVICE_ERROR;
  return CKR_OK;
}
