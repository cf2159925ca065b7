// The result codes of the card layer. Every operation returns a PC/SC code (a `long`, 0 for
// success) under PC/SC Lite's one name for it; the card layer gives none of them a second
// name. What the card layer means by the codes it makes itself:
//
//   SCARD_E_INVALID_PARAMETER       an argument refused before anything is sent
//   SCARD_F_INTERNAL_ERROR          the card refused (a status word without a finer code), or a
//                                   PIN command's argument is missing
//   SCARD_F_UNKNOWN_ERROR           a step of a composite operation (file creation, key import,
//                                   card number) failed
//   SCARD_E_UNSUPPORTED_FEATURE     the card or the reader lacks the function
//   SCARD_E_NO_ACCESS               the security state does not allow the command; a PIN blocked
//   SCARD_W_CARD_NOT_AUTHENTICATED  a wrong PIN (63Cx)
//   SCARD_E_FILE_NOT_FOUND          no such file, or no current file
//   SCARD_E_DIR_NOT_FOUND           the end of a file or of the records (6281/6282, 6A83)
//   SCARD_E_INSUFFICIENT_BUFFER     a reply or file larger than the card object can take
//   SCARD_F_COMM_ERROR              a reply too short to carry a status word
//   SCARD_E_INVALID_VALUE           an application that EF.DIR does not list
//   SCARD_E_CANCELLED               a pin-pad entry that did not end in a verification
//
// Two operations answer a refusal with a PKCS #11 value instead (CKR_PIN_INCORRECT,
// CKR_SIGNATURE_INVALID), as their callers expect.
#pragma once

#include <PCSC/winscard.h>

static_assert(sizeof(SCARD_S_SUCCESS) == sizeof(long), "PC/SC codes are compared as long");

// The exported reader functions answer this (not a PC/SC code) and do nothing else.
constexpr long kReaderFunctionNotSupported = 0x80000002L;
