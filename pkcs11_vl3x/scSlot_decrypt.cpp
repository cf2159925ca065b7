// The card's private-key work other than signing: RSA decryption (PSO DECIPHER, the PKCS #1
// v1.5 padding removed here) and ECDH, whose shared secret becomes a session secret key,
// optionally through the ANSI X9.63 key derivation.
#include <cstdio>
#include <cstring>
#include <memory>

#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/scSlot.h"
#include "support/log.h"
#include "support/secureBytes.h"
#include "tokenmodel/CurveID.h"

namespace {

constexpr unsigned char kMsePrivateKey = 0x41, kMseConfidentiality = 0xB8;
// The longest answer to PSO DECIPHER taken: the card's keys give at most a 2048-bit block.
constexpr unsigned long kMaxDecipherAnswer = 260;
constexpr unsigned char kUncompressedPoint = 0x04;
// The X9.63 derivation makes at most 254 hash blocks; a longer value is refused up front.
constexpr std::size_t kMaxKdfBlocks = 254;

void endDecrypt(pkcs11Session& s) {
  s.forgetContextLogin(pkcs11Session::KeyedUse::Decrypt);
  s.decryptActive = false;
  s.decryptKey = 0;
  s.decryptMechanism = pkcs11Session::kNoMechanism;
  pkcs11Session::dropParameter(s.decryptParam);
}

// PKCS #1 v1.5 encryption block: 00 02, padding without zeros (also none), 00, the plaintext.
bool unpadEncryptionBlock(const SecureBytes& block, SecureBytes& plaintext) {
  if (block.size() < 3 || block[0] != 0x00 || block[1] != 0x02) return false;
  std::size_t separator = 2;
  while (separator < block.size() && block[separator] != 0x00) ++separator;
  if (separator == block.size()) return false;
  plaintext.assign(block.begin() + static_cast<std::ptrdiff_t>(separator) + 1, block.end());
  return true;
}

// The key derivation functions of CKM_ECDH1_DERIVE: CKD_NULL hands the shared secret over as it is.
struct KdfRule {
  ck_ec_kdf_t kdf;
  SmartCard_ISO::DigestFunction hash;
  unsigned int hashLen;
};

constexpr KdfRule kKdfs[] = {
    {CKD_NULL, nullptr, 0},
    {CKD_SHA1_KDF, &SmartCard_ISO::DoSHA1, 20},
    {CKD_SHA256_KDF, &SmartCard_ISO::DoSHA256, 32},
    {CKD_SHA384_KDF, &SmartCard_ISO::DoSHA384, 48},
    {CKD_SHA512_KDF, &SmartCard_ISO::DoSHA512, 64},
};

const KdfRule* kdfRule(ck_ec_kdf_t kdf) {
  for (const KdfRule& rule : kKdfs)
    if (rule.kdf == kdf) return &rule;
  return nullptr;
}

// What the derivation template asks for. The value length applies to the derivation functions;
// CKD_NULL keeps the whole secret.
struct DerivedKeyTemplate {
  CK_ULONG valueLen = 0;  // 0: the function's own output length
  CK_BBOOL sensitive = CK_FALSE;
  CK_BBOOL extractable = CK_TRUE;
};

CK_RV readBool(const CK_ATTRIBUTE& a, CK_BBOOL& out) {
  if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  out = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE ? CK_TRUE : CK_FALSE;
  return CKR_OK;
}

CK_RV readDerivedKeyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, DerivedKeyTemplate& out) {
  for (CK_ULONG i = 0; pTemplate != nullptr && i < count; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    CK_RV rv = CKR_OK;
    if (a.type == CKA_VALUE_LEN && a.pValue != nullptr && a.ulValueLen == sizeof(CK_ULONG))
      std::memcpy(&out.valueLen, a.pValue, sizeof out.valueLen);
    else if (a.type == CKA_SENSITIVE)
      rv = readBool(a, out.sensitive);
    else if (a.type == CKA_EXTRACTABLE)
      rv = readBool(a, out.extractable);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

}  // namespace

// ---- decryption ----

CK_RV scSlot::C_DecryptInit(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, true, rv);
  if (session == nullptr) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!DecryptAllowed(hKey) || !isPrivateKey(hKey)) return CKR_KEY_HANDLE_INVALID;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  if (!getDecrypt(mechanism) || !hasMechanism(mechanism, getKeyLen(hKey))) return CKR_MECHANISM_INVALID;
  session->decryptActive = true;
  session->decryptKey = hKey;
  session->decryptMechanism = mechanism;
  pkcs11Session::keepParameter(session->decryptParam, *pMechanism);
  session->awaitContextLogin(pkcs11Session::KeyedUse::Decrypt, alwaysAuthenticates(hKey));
  return CKR_OK;
}

// Each call deciphers one block. A length query answers the modulus length, which holds any
// plaintext of the key, without asking the card; for a key whose modulus the token does not
// show, the cryptogram's length, which is the modulus length too.
CK_RV scSlot::C_DecryptUpdate(CK_SESSION_HANDLE h, const CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen, CK_BYTE* pData,
                              CK_ULONG* pulDataLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->decryptActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulDataLen == nullptr || (pEncrypted == nullptr && ulEncryptedLen != 0)) return CKR_ARGUMENTS_BAD;
  if (pData == nullptr) {
    const CK_ULONG keyLen = getKeyLen(session->decryptKey);
    *pulDataLen = keyLen != 0 ? keyLen : ulEncryptedLen;
    return CKR_OK;
  }
  // A key that wants the PIN for every use deciphers nothing before the context login after its
  // Init; the operation stays for that login.
  if (session->awaitsContextLogin(pkcs11Session::KeyedUse::Decrypt)) return CKR_USER_NOT_LOGGED_IN;
  SecureBytes plaintext;
  rv = decipherOnCard(session->decryptKey, pEncrypted, ulEncryptedLen, plaintext);
  if (rv != CKR_OK) return rv;
  const CK_ULONG room = *pulDataLen;
  *pulDataLen = plaintext.size();
  if (room < plaintext.size()) return CKR_BUFFER_TOO_SMALL;
  if (!plaintext.empty()) std::memcpy(pData, plaintext.data(), plaintext.size());
  return CKR_OK;
}

CK_RV scSlot::decipherOnCard(CK_OBJECT_HANDLE key, const CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen,
                             SecureBytes& plaintext) {
  const scApplication* app = getApplicationByObject(key);
  if (app == nullptr || !mySmartCard) return CKR_KEY_HANDLE_INVALID;
  const CK_RV rv = setKeyForPrivateUse(*app, key);
  if (rv != CKR_OK) return rv;
  SmartCard_ISO& card = *mySmartCard;
  const long rc = card.DecryptData(pEncrypted, ulEncryptedLen);
  if (rc != 0 || card.responseLength > kMaxDecipherAnswer) {
    LOG("DecryptData: 0x%08lX, %lu bytes", static_cast<unsigned long>(rc), card.responseLength);
    card.clearResponse();
    return cardFailure(card, rc, CKR_FUNCTION_FAILED);
  }
  const SecureBytes block(card.response, card.response + card.responseLength);
  card.clearResponse();
  return unpadEncryptionBlock(block, plaintext) ? CKR_OK : CKR_ENCRYPTED_DATA_INVALID;
}

CK_RV scSlot::C_Decrypt(CK_SESSION_HANDLE h, const CK_BYTE* pEncrypted, CK_ULONG ulEncryptedLen, CK_BYTE* pData,
                        CK_ULONG* pulDataLen) {
  CK_RV rv;
  pkcs11Session* session = openSession(h, rv);
  if (session == nullptr) return rv;
  if (!session->decryptActive) return CKR_OPERATION_NOT_INITIALIZED;
  rv = C_DecryptUpdate(h, pEncrypted, ulEncryptedLen, pData, pulDataLen);
  // A length answer or a failure leaves the operation for the next try.
  if (rv == CKR_OK && pData != nullptr) endDecrypt(*session);
  return rv;
}

CK_RV scSlot::C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG* pulLastLen) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!session->decryptActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (pulLastLen == nullptr) return CKR_ARGUMENTS_BAD;
  endDecrypt(*session);
  *pulLastLen = 0;
  return CKR_OK;
}

// ---- key derivation ----

unsigned char scSlot::curveOfKey(CK_OBJECT_HANDLE h) const {
  if (isPublicKey(h)) return getCurveOID(h);
  const CKO_KeyCert_Bundle* bundle = getBundleByObjectHandle(h);
  return bundle != nullptr && bundle->getPublicKey() != nullptr ? getCurveOID(bundle->getPublicKeyHandle()) : 0;
}

CK_RV scSlot::C_DeriveKey(CK_SESSION_HANDLE h, const CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hBaseKey,
                          const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey) {
  CK_RV rv;
  pkcs11Session* session = loggedInSession(h, false, rv);
  if (session == nullptr) return rv;
  if (!isPrivateKey(hBaseKey) || !DeriveAllowed(hBaseKey)) return CKR_KEY_HANDLE_INVALID;
  if (pMechanism == nullptr || pMechanism->mechanism != CKM_ECDH1_DERIVE) return CKR_MECHANISM_INVALID;
  CK_ECDH1_DERIVE_PARAMS params;
  if (pMechanism->pParameter == nullptr || pMechanism->ulParameterLen != sizeof params)
    return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(&params, pMechanism->pParameter, sizeof params);
  if (params.kdf == CKD_NULL && (params.ulSharedDataLen != 0 || params.pSharedData != nullptr))
    return CKR_MECHANISM_PARAM_INVALID;
  const KdfRule* kdf = kdfRule(params.kdf);
  if (kdf == nullptr) return CKR_MECHANISM_INVALID;
  const CK_ULONG keyLen = getKeyLen(hBaseKey);
  if (!hasMechanism(pMechanism->mechanism, keyLen)) return CKR_MECHANISM_INVALID;

  DerivedKeyTemplate wanted;
  rv = readDerivedKeyTemplate(pTemplate, ulCount, wanted);
  if (rv != CKR_OK) return rv;
  if (kdf->hash != nullptr && wanted.valueLen > kMaxKdfBlocks * kdf->hashLen) return CKR_ATTRIBUTE_VALUE_INVALID;
  const scApplication* app = getApplicationByObject(hBaseKey);
  if (app == nullptr) return CKR_KEY_HANDLE_INVALID;

  // The peer's point: uncompressed, as long as the key's, and on the key's curve.
  const CK_BYTE* point = params.pPublicData;
  if (point == nullptr || params.ulPublicDataLen != 2 * keyLen + 1 || point[0] != kUncompressedPoint)
    return CKR_ARGUMENTS_BAD;
  const std::unique_ptr<CurveID> curve = CurveID::getCurveIDByID(curveOfKey(hBaseKey));
  if (!curve) return CKR_KEY_HANDLE_INVALID;
  if (!curve->holdsPoint(point, params.ulPublicDataLen)) return CKR_ARGUMENTS_BAD;

  SecureBytes secret;
  rv = sharedSecretOnCard(*app, hBaseKey, point, params.ulPublicDataLen, secret);
  if (rv != CKR_OK) return rv;
  SecureBytes value;
  if (kdf->hash == nullptr) {
    value = secret;
  } else {
    value.resize(wanted.valueLen != 0 ? wanted.valueLen : kdf->hashLen);
    if (SmartCard_ISO::compute_ANSI_X9_63_kdf(value.data(), static_cast<unsigned int>(value.size()), secret.data(),
                                              static_cast<unsigned int>(secret.size()), params.pSharedData,
                                              static_cast<unsigned int>(params.ulSharedDataLen), kdf->hash,
                                              kdf->hashLen) != 0)
      return CKR_FUNCTION_FAILED;
  }

  const CK_ULONG number = nextDerivedKeyNumber();
  char label[256];
  const int labelLen = std::snprintf(label, sizeof label, "Derived Secret key %lu", number);
  const auto* labelBytes = reinterpret_cast<const unsigned char*>(label);
  auto key = std::make_unique<CKO_SecretKey>(
      value.size(), label, labelLen, labelBytes, labelLen, static_cast<unsigned short>(number), 0xFF,
      CKK_GENERIC_SECRET, labelBytes, labelLen, nullptr, 0, label, labelLen,
      PublicKeyUsage{false, false, false, false, false}, value.data(), value.size(), CK_TRUE);
  key->sensitive = wanted.sensitive;
  key->extractable = wanted.extractable;
  key->makeSessionObject(nextSessionObjectHandle());
  const CK_OBJECT_HANDLE handle = key->handle;
  addDerivedKey(h, std::move(key));
  if (phKey != nullptr) *phKey = handle;
  return CKR_OK;
}

// PSO DECIPHER of 00 || point with the base key; the card answers the shared secret.
CK_RV scSlot::sharedSecretOnCard(const scApplication& app, CK_OBJECT_HANDLE key, const CK_BYTE* point,
                                 CK_ULONG pointLen, SecureBytes& secret) {
  if (!mySmartCard) return CKR_FUNCTION_FAILED;
  SmartCard_ISO& card = *mySmartCard;
  const unsigned char environment[] = {0x84, 0x01, static_cast<unsigned char>(key & 0xFF)};
  long rc = card.SelectApplicationAID(app.aid.data(), static_cast<int>(app.aid.size()), NONE);
  if (rc == 0) rc = card.mseSet(kMsePrivateKey, kMseConfidentiality, environment, sizeof environment);
  if (rc != 0) return cardFailure(card, rc, CKR_FUNCTION_FAILED);
  std::vector<unsigned char> block(1, 0x00);
  block.insert(block.end(), point, point + pointLen);
  rc = card.DecryptData(block.data(), block.size(), false);
  if (rc != 0 || card.responseLength == 0 || card.responseLength > kMaxDecipherAnswer) {
    card.clearResponse();
    return cardFailure(card, rc, CKR_FUNCTION_FAILED);
  }
  secret.assign(card.response, card.response + card.responseLength);
  card.clearResponse();
  return CKR_OK;
}
