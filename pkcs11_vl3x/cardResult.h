// What a card-layer result (a PC/SC code) means to a PKCS#11 caller. A PC/SC code is never
// handed to the caller as it stands.
#pragma once

#include <p11-kit/pkcs11.h>

#include "Smartcards/SmartCard_ISO.h"
#include "Smartcards/pcscCodes.h"

// The card is gone: removed, reset, or the reader with it.
inline bool cardGone(long rc) {
  return rc == SCARD_W_REMOVED_CARD || rc == SCARD_E_NO_SMARTCARD || rc == SCARD_W_RESET_CARD ||
         rc == SCARD_E_READER_UNAVAILABLE || rc == SCARD_E_UNKNOWN_READER || rc == SCARD_E_NO_READERS_AVAILABLE;
}

// The card refused the command: it answered, with a status word other than success.
inline bool cardRefused(long rc) {
  return rc == SCARD_F_INTERNAL_ERROR || rc == SCARD_F_UNKNOWN_ERROR || rc == SCARD_E_NO_ACCESS ||
         rc == SCARD_W_CARD_NOT_AUTHENTICATED || rc == SCARD_E_FILE_NOT_FOUND || rc == SCARD_E_DIR_NOT_FOUND ||
         rc == SCARD_E_INVALID_VALUE || rc == SCARD_E_UNSUPPORTED_FEATURE;
}

// A failed exchange that the card never answered because it went: pulled (also pulled and back
// before the reconnect), reset or its reader gone (a reader reports a card pulled mid-command as
// a failed transaction). A refusal came from a card that is there.
inline bool cardWentDuring(SmartCard_ISO& card, long rc) {
  return rc != SCARD_S_SUCCESS && !cardRefused(rc) && (cardGone(rc) || card.cardReplaced() || !card.tokenInserted());
}

// The answer to a failed card step: CKR_DEVICE_REMOVED when the card went during it, so that the
// caller learns the token is gone; otherwise the step's own failure.
inline CK_RV cardFailure(SmartCard_ISO& card, long rc, CK_RV otherwise) {
  return cardWentDuring(card, rc) ? CKR_DEVICE_REMOVED : otherwise;
}

// 0 is CKR_OK; a gone card CKR_DEVICE_REMOVED; a refusal CKR_FUNCTION_FAILED; a failure of the
// reader, the channel or the PC/SC service CKR_DEVICE_ERROR.
inline CK_RV ckrFromCard(long rc) {
  if (rc == SCARD_S_SUCCESS) return CKR_OK;
  if (cardGone(rc)) return CKR_DEVICE_REMOVED;
  if (cardRefused(rc)) return CKR_FUNCTION_FAILED;
  return CKR_DEVICE_ERROR;
}
