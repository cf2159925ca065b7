// The card in a Dova slot: on the signature-type card its eSign application; on others the Dova
// application with its one RSA signature key, up to three certificates and the public
// information on the root key of device authentication, and the data-object application.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "pkcs11_vl3x/slotManager.h"
#include "support/log.h"
#include "tokenmodel/applicationIDs.h"

namespace {

// The Dova application is registered under this file ID by addApplication, and its key certificate
// bundle and root-key data object are attached to the application returned there.
constexpr unsigned short kDovaDirectoryFID = 0xDF01;
// Record 1 of this file is checked by hasStandardKeyMarker. If the select fails, the read fails or
// the marker is absent, the token model becomes kModelM.
constexpr unsigned short kKeyDirectoryFID = 0x5349;
// Record 1 of this file supplies the modulus and record 2 the exponent. The same file ID is also
// handed to the public key object.
constexpr unsigned short kPublicKeyFID = 0x4531;
// Read whole with ReadBinary(0) and kept as a data object. If the read fails, only the token info
// is emptied, and the slot stays compatible.
constexpr unsigned short kRootKeyInfoFID = 0xB000;
// The user PIN reference 0x81 is set on both card kinds. The signature-type card gets 0x82 as SO
// PIN, and the Dova path sets 0x00 instead.
constexpr unsigned char kDovaUserPin = 0x81, kEsignSoPin = 0x82, kSignatureKeyRef = 0x81;
// Passed to the public key object in the key-reference position, next to kPublicKeyFID.
constexpr unsigned char kNoPublicKeyRef = 0xFF;
constexpr unsigned short kKeyNumber = 1;
constexpr CK_ULONG kDovaKeySize = 2048;
constexpr char kModelM[] = "VELA 3.0 Dova M";
constexpr char kRootKeyInfoLabel[] = "Dova PublicRootKeyInfo";
constexpr char kPrivateKeyLabel[] = "Dova Private Key";
constexpr char kPublicKeyLabel[] = "Dova Public Key";

struct CertificatePosition {
  unsigned short fid;
  const char* label;
};
// Index i here pairs with certificates[i] in refreshDovaSlotInternal, so the order decides which
// certificate can lend its key identifier first.
constexpr CertificatePosition kCertificates[] = {
    {0xC000, "Dova Signature Certificate 1"},
    {0xC008, "Dova Signature Certificate 2"},
    {0xC00E, "Dova Signature Certificate 3"},
};

// Given to both the private and the public key object; the count passed with it is taken from the
// array size.
constexpr CK_MECHANISM_TYPE kKeyMechanisms[] = {
    CKM_RSA_PKCS,        CKM_RSA_9796, CKM_SHA1_RSA_PKCS,      CKM_SHA_1,     CKM_SHA256_RSA_PKCS, CKM_SHA256,
    CKM_SHA384_RSA_PKCS, CKM_SHA384,   CKM_SHA512_RSA_PKCS,    CKM_SHA512,    CKM_RIPEMD160_RSA_PKCS,
    CKM_RIPEMD160,
};

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
};
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
// CKM_RSA_9796 is offered only for sign-recover and verify-recover, not for plain sign and verify.
constexpr MechanismRow kSlotMechanisms[] = {
    {CKM_SHA_1, CKF_DIGEST},
    {CKM_SHA256, CKF_DIGEST},
    {CKM_SHA384, CKF_DIGEST},
    {CKM_SHA512, CKF_DIGEST},
    {CKM_RIPEMD160, CKF_DIGEST},
    {CKM_RSA_PKCS, kSignVerify},
    {CKM_RSA_9796, CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER},
    {CKM_SHA1_RSA_PKCS, kSignVerify},
    {CKM_SHA256_RSA_PKCS, kSignVerify},
    {CKM_SHA384_RSA_PKCS, kSignVerify},
    {CKM_SHA512_RSA_PKCS, kSignVerify},
    {CKM_RIPEMD160_RSA_PKCS, kSignVerify},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
};

// Record 1 of the key directory describes the standard key when it holds 7A xx 93 02 00 01.
bool hasStandardKeyMarker(const unsigned char* record, unsigned long len) {
  // Compared against bytes 2 to 5 of the window; byte 1 after 0x7A is skipped, so any length value
  // is accepted.
  static const unsigned char kTail[] = {0x93, 0x02, 0x00, 0x01};
  if (record == nullptr || len <= 6) return false;
  // Slides a 6-byte window over the record. For a 9-byte record, `at` runs from 0 to 3, so 7A 05
  // 93 02 00 01 at offset 3 still matches.
  for (unsigned long at = 0; at + 6 <= len; ++at)
    if (record[at] == 0x7A && std::memcmp(record + at + 2, kTail, sizeof kTail) == 0) return true;
  return false;
}

// Copies the card's last response into a vector the caller owns.
std::vector<unsigned char> responseBytes(const SmartCard_ISO& card) {
  return std::vector<unsigned char>(card.response, card.response + card.responseLength);
}

}  // namespace

// Chooses one of two profiles from the ATR. The signature-type card gets the eSign setup, and only
// refreshAID49474E adds its objects. Any other card gets the Dova setup with one key bundle, the
// slot mechanisms, the root-key object and the data objects.
void objectManager::refreshDovaSlotInternal(scSlot& slot) {
  SmartCard_ISO& card = *slot.card();
  if (card.isSignatureCardATR()) {
    slot.signatureCard = true;
    slot.setSecured(false);
    slot.setUserPWD(kDovaUserPin);
    slot.setSOPWD(kEsignSoPin);
    slot.setApplicationID(iccAppESIGN, dLen_iccAppESIGN);
    slot.tokenInfoFailed = !setTokenInfo(slot);
    // The eSign objects are read only when the token is present, the slot is compatible and
    // setTokenInfo succeeded. Otherwise the slot keeps its PINs and AID but has no objects.
    if (slot.isTokenPresent() && slot.isCompatible() && !slot.tokenInfoFailed) refreshAID49474E(slot);
    return;
  }
  slot.signatureCard = false;
  slot.setSecured(true);
  slot.setApplicationID(iccAppDova, dLen_iccAppDova);
  slot.setUserPWD(kDovaUserPin);
  slot.setSOPWD(0x00);
  // Without a connection, or when hasApplication reports anything but 0, the slot keeps its Dova
  // settings and gets no token info or objects.
  if (!card.bConnected() || card.hasApplication(iccAppDova, dLen_iccAppDova) != 0) return;

  addVendorData(slot);
  slot.tokenInfoFailed = !setTokenInfo(slot);
  if (!slot.isCompatible() || slot.tokenInfoFailed) return;
  // The MF is selected before the AID. If either step fails, the token info is emptied and the
  // slot is marked incompatible before any object is added.
  if (card.SelectMF(NONE) != 0 || card.SelectApplicationAID(iccAppDova, dLen_iccAppDova, NONE) != 0) {
    setTokenInfoEmpty(slot);
    slot.setCompatible(false);
    return;
  }
  scApplication* app = slot.addApplication(iccAppDova, dLen_iccAppDova, kDovaDirectoryFID);

  // The || chain stops at the first failure, so ReadRecord runs only after a successful Select,
  // and the marker is checked only after a successful read.
  if (card.Select(kKeyDirectoryFID) != 0 || card.ReadRecord(1) != 0 ||
      !hasStandardKeyMarker(card.response, card.responseLength))
    slot.setTokenModel(kModelM);

  // The first certificate with a key identifier names the key (CKA_ID) and gives its subject.
  std::unique_ptr<CKO_Certificate> certificates[3];
  // Both stay empty when no certificate has a key identifier. The keys are then built with an
  // empty CKA_ID and subject.
  std::vector<unsigned char> id, subject;
  for (std::size_t i = 0; i < 3; ++i) {
    const CertificatePosition& position = kCertificates[i];
    // A null result means the certificate is absent. It is checked here and again when the bundle
    // is filled.
    certificates[i] = genCertificate(slot, position.fid, iccAppDova, dLen_iccAppDova, position.label,
                                     std::strlen(position.label));
    // Example: certificate 1 is absent and certificate 2 has an ID. Then the ID and subject come
    // from certificate 2, and certificate 3 cannot replace them.
    if (certificates[i] && id.empty() && !certificates[i]->id.empty()) {
      id = certificates[i]->id;
      subject = certificates[i]->subject;
    }
  }

  std::vector<unsigned char> modulus, exponent;
  // The exponent is read only after a non-empty modulus, so record 2 is never read from a file
  // that was not selected.
  if (card.Select(kPublicKeyFID) == 0 && card.ReadRecord(1) == 0) modulus = responseBytes(card);
  if (!modulus.empty() && card.ReadRecord(2) == 0) exponent = responseBytes(card);
  // Without both values no key objects are built and the slot becomes incompatible. The
  // mechanisms, the root-key object and the data objects are still processed below.
  if (modulus.empty() || exponent.empty()) {
    slot.setCompatible(false);
  } else {
    // The subject is not NUL-terminated; its length travels with it as subject.size().
    const char* subjectText = reinterpret_cast<const char*>(subject.data());
    const CK_ULONG mechanismCount = sizeof kKeyMechanisms / sizeof kKeyMechanisms[0];
    PrivateKeyUsage privateUsage{true, true, false, true, true, false, false, true, false, true};
    auto privateKey = std::make_unique<CKO_RSAPrivateKey>(
        modulus.size(), kPrivateKeyLabel, std::strlen(kPrivateKeyLabel), iccAppDova, dLen_iccAppDova, kSignatureKeyRef, CKK_RSA, id.data(),
        id.size(), kKeyMechanisms, mechanismCount, subjectText, subject.size(), 0, privateUsage, modulus.data(),
        modulus.size(), exponent.data(), exponent.size(), CK_FALSE);
    PublicKeyUsage publicUsage{false, true, true, false, false};
    auto publicKey = std::make_unique<CKO_RSAPublicKey>(
        modulus.size(), kPublicKeyLabel, std::strlen(kPublicKeyLabel), iccAppDova, dLen_iccAppDova, kPublicKeyFID, kNoPublicKeyRef, CKK_RSA,
        id.data(), id.size(), kKeyMechanisms, mechanismCount, subjectText, subject.size(), publicUsage,
        modulus.data(), modulus.size(), exponent.data(), exponent.size(), CK_FALSE);
    // The bundle owns both keys from here on. The 3 matches the three certificate positions filled
    // in below.
    CKO_KeyCert_Bundle* bundle = app->addCKO_KeyCert_Bundle(std::move(privateKey), std::move(publicKey), 3, id.data(),
                                                             id.size(), kKeyNumber);
    for (std::size_t i = 0; i < 3; ++i) {
      // An absent certificate is recorded by file ID and label through addAdditional. A
      // certificate without its own ID is given the key's ID, and one with an ID is added
      // unchanged.
      if (!certificates[i])
        bundle->addAdditional(kCertificates[i].fid, kCertificates[i].label);
      else if (certificates[i]->id.empty())
        bundle->addCertificate(certificates[i].get(), id.data(), id.size());
      else
        bundle->addCertificate(certificates[i].get());
    }
  }

  // Runs even when the key objects were skipped above.
  for (const MechanismRow& row : kSlotMechanisms)
    slot.addMechanism(row.type, nullptr, 0, kDovaKeySize, kDovaKeySize, row.flags);

  if (card.Select(kRootKeyInfoFID) == 0 && card.ReadBinary(0) == 0) {
    app->addCKO_Data_Object(kRootKeyInfoLabel, std::strlen(kRootKeyInfoLabel), iccAppDova, dLen_iccAppDova,
                            kRootKeyInfoFID, kRootKeyInfoLabel, std::strlen(kRootKeyInfoLabel), nullptr, 0,
                            card.response, card.responseLength, CK_FALSE);
  } else {
    LOG("Dova: the root-key information cannot be read");
    setTokenInfoEmpty(slot);
  }
  // Data objects that applications wrote to the card (public ones: the Dova PIN guards nothing
  // outside the Dova application).
  readDataObjects(slot);
}
