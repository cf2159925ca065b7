// Encryption and signature verification with the token's public keys, in software; the
// security card checks ECDSA signatures of its own keys itself.
#include <algorithm>
#include <cstring>
#include <memory>

#include "pkcs11_vl3x/scSlot.h"
#include "support/log.h"
#include "support/secureBytes.h"
#include "tokenmodel/CurveID.h"

namespace {

// Both raw RSA verification and encryption take their data limit from this: a 128-byte modulus
// allows at most 117 data bytes, a 256-byte modulus at most 245.
constexpr CK_ULONG kPkcs1Overhead = 11;  // 00 0x, at least eight padding bytes, 00
// Used only when the key's curve OID names no curve that CurveID knows.
constexpr unsigned char kDefaultCurve = 12;  // secp256r1, for a key without a known curve
// The sign-recover block: at most 100 bytes, the message, then a DigestInfo prefix (15), the
// hash (20) and BC.
constexpr CK_ULONG kRecoverBlockLen = 100;
constexpr CK_ULONG kRecoverPrefixLen = 15, kRecoverHashLen = 20;
// 15 + 20 + 1 = 36 bytes follow the message. A 100-byte block in the 4A form therefore holds a
// message of at most 100 - 1 - 36 = 63 bytes.
constexpr CK_ULONG kRecoverTrailerLen = kRecoverPrefixLen + kRecoverHashLen + 1;
// C_VerifyRecover compares these 15 bytes with the bytes just before the hash in the recovered
// block. Whichever of the two matches picks the hash it recomputes.
constexpr unsigned char kRipemd160Prefix[kRecoverPrefixLen] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                                                              0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
constexpr unsigned char kSha1Prefix[kRecoverPrefixLen] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

// Only the four hash-and-sign PSS mechanisms match. For plain CKM_RSA_PKCS_PSS no parameter record
// is read here.
bool isPssMechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA256_RSA_PKCS_PSS || m == CKM_SHA384_RSA_PKCS_PSS ||
         m == CKM_SHA512_RSA_PKCS_PSS;
}

// The PSS parameter record when it is one whole record that suits the mechanism.
bool readPssParams(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLen,
                   CK_RSA_PKCS_PSS_PARAMS& out) {
  // The length must equal the record size exactly, so a shorter or longer parameter is refused
  // before anything is copied.
  if (parameter == nullptr || parameterLen != sizeof out) return false;
  std::memcpy(&out, parameter, sizeof out);
  // The copied hash, MGF and salt length are judged against the mechanism itself, not only for
  // their form.
  return SmartCard_ISO::ValidatePSSParams(mechanism, out.hashAlg, out.mgf, out.sLen);
}

// Every check goes through this, so a false from any check becomes CKR_SIGNATURE_INVALID rather
// than a function failure.
CK_RV verdict(bool valid) { return valid ? CKR_OK : CKR_SIGNATURE_INVALID; }

CK_ULONG modulusLength(const std::vector<unsigned char>& modulus) {
  // This counts the integer's minimal bytes, not the stored vector. A 129-byte modulus starting
  // with a 00 byte gives 128.
  return CryptoPP::Integer(modulus.data(), modulus.size()).ByteCount();
}

// Resets all the operation state, so the next C_EncryptInit starts from nothing and a later update
// returns CKR_OPERATION_NOT_INITIALIZED.
void endEncrypt(pkcs11Session& s) {
  s.encryptActive = false;
  s.encryptKey = 0;
  s.encryptMechanism = pkcs11Session::kNoMechanism;
  pkcs11Session::dropParameter(s.encryptParam);
}

void endVerify(pkcs11Session& s) {
  s.verifyActive = false;
  s.verifyKey = 0;
  s.verifyMechanism = pkcs11Session::kNoMechanism;
  pkcs11Session::dropParameter(s.verifyParam);
}

// Verify-recover keeps no mechanism or parameter, only the flag and the key.
void endVerifyRecover(pkcs11Session& s) {
  s.verifyRecoverActive = false;
  s.verifyRecoverKey = 0;
}

// Raw RSA: the whole payload of the type-1 block is the data.
CK_RV checkRawRsa(const SecureBytes& data, const CK_BYTE* sig, CK_ULONG sigLen, const std::vector<unsigned char>& n,
                  const std::vector<unsigned char>& e) {
  const CK_ULONG modLen = modulusLength(n);
  // The modLen test comes first so that modLen - kPkcs1Overhead cannot wrap below zero for a tiny
  // modulus.
  if (modLen < kPkcs1Overhead || data.size() > modLen - kPkcs1Overhead) return CKR_DATA_LEN_RANGE;
  // The payload can be no longer than the modulus, so this buffer always has room for it.
  SecureBytes payload(modLen);
  unsigned long payloadLen = 0;
  // A signature the public key cannot open into a payload is answered as invalid, not as a
  // failure.
  if (SmartCard_ISO::recoverSignaturePayload(sig, sigLen, n.data(), n.size(), e.data(), e.size(), payload.data(),
                                             &payloadLen) != 0)
    return CKR_SIGNATURE_INVALID;
  // The length test runs first, so std::equal only reads as many payload bytes as the recovered
  // payload holds.
  return verdict(payloadLen == data.size() && std::equal(data.begin(), data.end(), payload.begin()));
}

// Where the message of a sign-recover block starts: after 4A, or after 4B, a run of BB and
// BA; 0 when the block has neither form.
CK_ULONG recoveredMessageStart(const unsigned char* p, CK_ULONG n) {
  // Both valid forms start at index 1 or later, so 0 can double as "no form". Example: 4B BB BB BA
  // 'x' gives 4, and 4A 'x' gives 1.
  if (n == 0) return 0;
  if (p[0] == 0x4A) return 1;
  if (p[0] != 0x4B) return 0;
  CK_ULONG i = 1;
  while (i < n && p[i] == 0xBB) ++i;
  // A run of BB that reaches the end without a BA, or a run broken by another byte, gives 0.
  return i < n && p[i] == 0xBA ? i + 1 : 0;
}

}  // namespace

// ---- encryption ----

CK_RV scSlot::C_EncryptInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!EncryptAllowed(hKey) || !isPublicKey(hKey)) return CKR_KEY_HANDLE_INVALID;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  // The mechanism must be an encryption mechanism and also supported at this key's length.
  if (!getEncrypt(mechanism) || !hasMechanism(mechanism, getKeyLen(hKey))) return CKR_MECHANISM_INVALID;
  // An operation still active is replaced without a check.
  session->encryptActive = true;
  session->encryptKey = hKey;
  session->encryptMechanism = mechanism;
  // The mechanism parameter is kept with the operation and dropped again by endEncrypt.
  pkcs11Session::keepParameter(session->encryptParam, *pMechanism);
  return CKR_OK;
}

// Each call is one RSAES-PKCS1-v1_5 block of its own.
CK_RV scSlot::C_EncryptUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen, CK_BYTE* pEncrypted,
                              CK_ULONG* pulEncryptedLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->encryptActive) return CKR_OPERATION_NOT_INITIALIZED;
  // Empty data with a null pointer is allowed and encrypts a zero-length message.
  if (pulEncryptedLen == nullptr || (pPart == nullptr && ulPartLen != 0)) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> modulus, exponent;
  if (!getPublicKey(session->encryptKey, modulus, exponent)) return CKR_FUNCTION_FAILED;
  const CK_ULONG modLen = modulusLength(modulus);
  // The limit is checked against each call's own part: every update is a complete block, never a
  // continuation.
  if (modLen < kPkcs1Overhead || ulPartLen > modLen - kPkcs1Overhead) return CKR_DATA_LEN_RANGE;
  // The caller's room is saved before the needed length is written, so every path past this point
  // reports modLen.
  const CK_ULONG room = *pulEncryptedLen;
  *pulEncryptedLen = modLen;
  // A null buffer is a length query: nothing is encrypted and the operation stays.
  if (pEncrypted == nullptr) return CKR_OK;
  if (room < modLen) return CKR_BUFFER_TOO_SMALL;
  try {
    const CryptoPP::Integer cipher = SmartCard_ISO::rsaPKCSEncrypt(
        pPart, ulPartLen, CryptoPP::Integer(modulus.data(), modulus.size()),
        CryptoPP::Integer(exponent.data(), exponent.size()));
    // The ciphertext is written big-endian into exactly modLen bytes, with leading zeros when the
    // integer is shorter.
    cipher.Encode(pEncrypted, modLen);
  } catch (const CryptoPP::Exception& e) {
    LOG("rsaPKCSEncrypt: %s", e.what());
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV scSlot::C_Encrypt(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pEncrypted,
                        CK_ULONG* pulEncryptedLen) {
  CK_RV rv;
  // The login is checked by C_EncryptUpdate, which this call reaches only through its own session
  // lookup.
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->encryptActive) return CKR_OPERATION_NOT_INITIALIZED;
  rv = C_EncryptUpdate(h, pData, ulDataLen, pEncrypted, pulEncryptedLen);
  // A length answer or a failure leaves the operation for the next try.
  if (rv == CKR_OK && pEncrypted != nullptr) endEncrypt(*session);
  return rv;
}

// Every block was already written by an update, so nothing remains: the output buffer is ignored,
// zero bytes are reported and the operation ends.
CK_RV scSlot::C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG* pulLastLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->encryptActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulLastLen == nullptr) return CKR_ARGUMENTS_BAD;
  endEncrypt(*session);
  *pulLastLen = 0;
  return CKR_OK;
}

// ---- verification ----

CK_RV scSlot::C_VerifyInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!VerifyAllowed(hKey) || !isPublicKey(hKey)) return CKR_KEY_HANDLE_INVALID;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  if (!hasMech(hKey, mechanism) || !getVerify(mechanism)) return CKR_MECHANISM_INVALID;
  CK_RSA_PKCS_PSS_PARAMS pss;
  // PSS parameters are refused with their own return code before the key length is considered.
  if (isPssMechanism(mechanism) && !readPssParams(mechanism, pMechanism->pParameter, pMechanism->ulParameterLen, pss))
    return CKR_MECHANISM_PARAM_INVALID;
  if (!hasMechanism(mechanism, getKeyLen(hKey))) return CKR_MECHANISM_INVALID;
  // Only an accepted operation replaces the one still active.
  session->clearVerifyData();
  session->verifyActive = true;
  session->verifyKey = hKey;
  session->verifyMechanism = mechanism;
  // The kept parameter is where checkSignature reads the PSS record back at the final step.
  pkcs11Session::keepParameter(session->verifyParam, *pMechanism);
  return CKR_OK;
}

CK_RV scSlot::C_VerifyUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pPart, CK_ULONG ulPartLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->verifyActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pPart == nullptr && ulPartLen != 0) return CKR_ARGUMENTS_BAD;
  // Nothing is checked until C_VerifyFinal; the parts only accumulate.
  session->addVerifyData(pPart, ulPartLen);
  return CKR_OK;
}

CK_RV scSlot::C_VerifyFinal(CK_SESSION_HANDLE h, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->verifyActive) return CKR_OPERATION_NOT_INITIALIZED;
  const SecureBytes data = session->getVerifyData();
  // The data is cleared before the key is fetched. If the key cannot be read, the operation stays
  // active with no data.
  session->clearVerifyData();
  // For RSA these are modulus and exponent, for EC keys the point's x and y.
  std::vector<unsigned char> first, second;
  if (!getPublicKey(session->verifyKey, first, second)) return CKR_FUNCTION_FAILED;
  rv = checkSignature(*session, data, pSignature, ulSignatureLen, first, second);
  // Ends the operation whatever the verdict; verification has no length query to keep it for.
  endVerify(*session);
  return rv;
}

CK_RV scSlot::C_Verify(CK_SESSION_HANDLE h, const CK_BYTE* pData, CK_ULONG ulDataLen, const CK_BYTE* pSignature,
                       CK_ULONG ulSignatureLen) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  // Not in the middle of a multi-part verification.
  if (!session->verifyActive || session->getVerifyDataLen() != 0) return CKR_OPERATION_NOT_INITIALIZED;
  // If the update is refused, the operation stays active and still holds no data.
  rv = C_VerifyUpdate(h, pData, ulDataLen);
  if (rv != CKR_OK) return rv;
  return C_VerifyFinal(h, pSignature, ulSignatureLen);
}

CK_RV scSlot::checkSignature(const pkcs11Session& session, const SecureBytes& data, const CK_BYTE* sig,
                             CK_ULONG sigLen, const std::vector<unsigned char>& first,
                             const std::vector<unsigned char>& second) {
  // The mechanism comes from the session as C_VerifyInit stored it.
  const CK_MECHANISM_TYPE mechanism = session.verifyMechanism;
  switch (mechanism) {
    case CKM_RSA_PKCS:
      return checkRawRsa(data, sig, sigLen, first, second);
    case CKM_SHA1_RSA_PKCS:
    case CKM_RIPEMD160_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      // verifyRSASS is handed the whole data and the mechanism, not a digest computed here.
      return verdict(SmartCard_ISO::verifyRSASS(data.data(), data.size(), sig, sigLen, first.data(), first.size(),
                                                second.data(), second.size(), mechanism));
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: {
      CK_RSA_PKCS_PSS_PARAMS pss;
      // C_VerifyInit already checked this record, so a failure here is reported as a bad
      // signature.
      if (!readPssParams(mechanism, session.verifyParam.data(), session.verifyParam.size(), pss))
        return CKR_SIGNATURE_INVALID;
      return verdict(SmartCard_ISO::verifyPSS(data.data(), data.size(), sig, sigLen, first.data(), first.size(),
                                              second.data(), second.size(), pss.hashAlg, pss.mgf, pss.sLen));
    }
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
      return checkEcdsaSignature(session, data, sig, sigLen, first, second);
    default:
      // A mechanism the init accepted but with no case here ends as a function failure, not a
      // verdict.
      return CKR_FUNCTION_FAILED;
  }
}

// The security card checks signatures of the keys it holds; any other key is checked here, on
// its own curve.
CK_RV scSlot::checkEcdsaSignature(const pkcs11Session& session, const SecureBytes& data, const CK_BYTE* sig,
                                  CK_ULONG sigLen, const std::vector<unsigned char>& x,
                                  const std::vector<unsigned char>& y) {
  const CK_MECHANISM_TYPE mechanism = session.verifyMechanism;
  const scApplication* app = getApplicationByObject(session.verifyKey);
  // The card checks the signature only when this is a security card, the key belongs to one of its
  // applications and a card is connected.
  if (securityCard && app != nullptr && mySmartCard) {
    // For CKM_ECDSA the data is taken as the hash itself.
    std::vector<unsigned char> hash(data.begin(), data.end());
    if (mechanism == CKM_ECDSA_SHA1) {
      // Sized to the 20-byte SHA-1 output that DoSHA1 writes over the copied data.
      hash.resize(20);
      if (SmartCard_ISO::DoSHA1(data.data(), static_cast<unsigned int>(data.size()), hash.data()) != 0)
        return CKR_SIGNATURE_INVALID;
    }
    // The card is told which application and which of its public keys to verify with.
    return verdict(mySmartCard->verifyOnCard(sig, sigLen, hash.data(), hash.size(), app->aid.data(), app->aid.size(),
                                             getPublicKeyID(session.verifyKey)));
  }
  std::unique_ptr<CurveID> curve = CurveID::getCurveIDByID(getCurveOID(session.verifyKey));
  // A curve OID that CurveID does not know falls back to the default curve.
  if (!curve) curve = CurveID::getCurveIDByID(kDefaultCurve);
  return verdict(SmartCard_ISO::verifyECDSA(data.data(), data.size(), sig, sigLen, x.data(), x.size(), y.data(),
                                            y.size(), mechanism, curve->oid));
}

// ---- verification with recovery ----

CK_RV scSlot::C_VerifyRecoverInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!VerifyRecoverAllowed(hKey) || !isPublicKey(hKey)) return CKR_KEY_HANDLE_INVALID;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  // Only CKM_RSA_9796 gets through, and only when the other two checks also accept it.
  if (!getVerifyRecover(mechanism) || !hasMechanism(mechanism, getKeyLen(hKey)) || mechanism != CKM_RSA_9796)
    return CKR_MECHANISM_INVALID;
  session->verifyRecoverActive = true;
  session->verifyRecoverKey = hKey;
  return CKR_OK;
}

// The block C_SignRecover has the card sign: the message in front of a RIPEMD-160 (or SHA-1)
// DigestInfo of it and BC.
CK_RV scSlot::C_VerifyRecover(CK_SESSION_HANDLE h, const CK_BYTE* pSignature, CK_ULONG ulSignatureLen, CK_BYTE* pData,
                              CK_ULONG* pulDataLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->verifyRecoverActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> modulus, exponent;
  // A key that cannot be read reports zero bytes and leaves the operation active.
  if (!getPublicKey(session->verifyRecoverKey, modulus, exponent)) {
    *pulDataLen = 0;
    return CKR_FUNCTION_FAILED;
  }
  SecureBytes payload(modulus.size());
  unsigned long n = 0, kind = 0;
  // n receives the payload length; kind tells what block form was found.
  if (SmartCard_ISO::SignatureEncryption(pSignature, ulSignatureLen, modulus.data(), modulus.size(), exponent.data(),
                                         exponent.size(), payload.data(), &n, &kind) != 0)
    return CKR_FUNCTION_FAILED;
  // A length query answers the full block size before the block is parsed. The signature is still
  // opened for it, and the operation stays.
  if (pData == nullptr) {
    *pulDataLen = kRecoverBlockLen;
    return CKR_OK;
  }
  const unsigned char* p = payload.data();
  // Only a block reported as the CKM_RSA_PKCS kind is parsed; any other kind leaves start at 0 and
  // is rejected below.
  const CK_ULONG start = kind == CKM_RSA_PKCS ? recoveredMessageStart(p, n) : 0;
  // A block too short to hold its own layout is no sign-recover block.
  if (start == 0 || n < start + kRecoverTrailerLen || p[n - 1] != 0xBC) {
    endVerifyRecover(*session);
    *pulDataLen = 0;
    return CKR_SIGNATURE_INVALID;
  }
  const CK_ULONG end = n - kRecoverTrailerLen, messageLen = end - start;
  // A small buffer gets the exact message length and keeps the operation, so the caller can retry
  // with the same signature.
  if (*pulDataLen < messageLen) {
    *pulDataLen = messageLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  const unsigned char* prefix = p + end;
  // The prefix decides which hash is recomputed; a block matching neither prefix is rejected.
  const bool ripemd160 = std::memcmp(prefix, kRipemd160Prefix, kRecoverPrefixLen) == 0;
  if (!ripemd160 && std::memcmp(prefix, kSha1Prefix, kRecoverPrefixLen) != 0) {
    endVerifyRecover(*session);
    *pulDataLen = 0;
    return CKR_SIGNATURE_INVALID;
  }
  unsigned char hash[kRecoverHashLen];
  const int hashed = ripemd160 ? SmartCard_ISO::DoRMD160(p + start, messageLen, hash)
                               : SmartCard_ISO::DoSHA1(p + start, static_cast<unsigned int>(messageLen), hash);
  // A hashing failure returns before the operation is ended.
  if (hashed != 0) return CKR_FUNCTION_FAILED;
  // From here the operation ends whatever the comparison finds.
  endVerifyRecover(*session);
  // The recomputed hash must equal the 20 bytes after the prefix; the BC after them was checked
  // above.
  if (std::memcmp(hash, prefix + kRecoverPrefixLen, kRecoverHashLen) != 0) {
    *pulDataLen = 0;
    return CKR_SIGNATURE_INVALID;
  }
  if (messageLen != 0) std::memcpy(pData, p + start, messageLen);
  *pulDataLen = messageLen;
  return CKR_OK;
}
