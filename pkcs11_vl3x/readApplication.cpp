// Reading a card application described by an _AppEntry into key and certificate bundles.
#include <memory>
#include <string>
#include <vector>

#include "pkcs11_vl3x/slotManager.h"
#include "support/log.h"
#include "tokenmodel/CurveID.h"
#include "tokenmodel/X509_Certificate.h"
#include "tokenmodel/applicationIDs.h"

namespace {

// Only the first four certificate positions are read. Any later positions stay null and are
// recorded through addAdditional.
constexpr std::size_t kMaxCertificatePositions = 4;
constexpr unsigned short kRecoveryKeyFile = 0x5283;
constexpr unsigned char kExternalEcdhKeyRef = 0x85;
// Every EC key object gets this length, whatever the size of the point.
constexpr CK_ULONG kEcKeyLength = 32;

// Which files the application holds: from its listing when the card gives one, else by
// selecting each file.
class FileExistence {
 public:
  // A successful ListFiles keeps the listing, and every later query answers from it. Without a
  // listing, listedOrUnknown answers true and exists selects the file.
  FileExistence(SmartCard_ISO& card) : card_(card) {
    if (card_.ListFiles() == 0) {
      listed_ = true;
      listing_.assign(card_.response, card_.response + card_.responseLength);
    }
  }
  bool listed() const { return listed_; }
  bool listedOrUnknown(unsigned short fid) const {
    return !listed_ || objectManager::containsFile(listing_.data(), listing_.size(), fid);
  }
  bool exists(unsigned short fid) const {
    if (listed_) return objectManager::containsFile(listing_.data(), listing_.size(), fid);
    return card_.selectableFID(fid) == 0;
  }

 private:
  SmartCard_ISO& card_;
  bool listed_ = false;
  std::vector<unsigned char> listing_;
};

struct PublicKeyValues {
  std::vector<unsigned char> modulus, exponent, point;
};

std::vector<unsigned char> responseBytes(const SmartCard_ISO& card) {
  return std::vector<unsigned char>(card.response, card.response + card.responseLength);
}

// A failed select leaves all values empty. An EC file is read whole and turned into a point by
// getPublicKeyFromKeyAttributes. An RSA file gives the modulus from record 1 and the exponent from
// record 2, and each may fail on its own.
PublicKeyValues readPublicKeyFile(SmartCard_ISO& card, unsigned short fid, bool ecc) {
  PublicKeyValues values;
  if (card.Select(fid) != 0) return values;
  if (ecc) {
    if (card.ReadBinary(0) == 0 && card.responseLength > 0)
      values.point = X509_Certificate::getPublicKeyFromKeyAttributes(card.response, card.responseLength);
    return values;
  }
  if (card.ReadRecord(1) == 0 && card.responseLength > 0) values.modulus = responseBytes(card);
  if (card.ReadRecord(2) == 0 && card.responseLength > 0) values.exponent = responseBytes(card);
  return values;
}

// The DER object identifier of the key's named curve.
std::vector<unsigned char> curveParameters(unsigned char curveID) {
  // An unknown curve id gives empty parameters.
  std::unique_ptr<CurveID> curve = CurveID::getCurveIDByID(curveID);
  if (!curve) return {};
  return std::vector<unsigned char>(curve->oidDer, curve->oidDer + curve->oidDerLen);
}

}  // namespace

// Returns false only when the AID cannot be selected; otherwise it returns true even if no key
// produced objects.
bool objectManager::readApplication(scSlot& slot, const _AppEntry& app, bool alreadySelected) {
  SmartCard_ISO& card = *slot.card();
  const unsigned char* aid = app.aid.data();
  const CK_ULONG aidLen = app.aid.size();
  if (!alreadySelected && card.SelectApplicationAID(aid, static_cast<int>(aidLen), NONE) != 0) return false;
  slot.addApplication(aid, aidLen, app.applicationFID);
  FileExistence files(card);
  // The slot's signatureCard flag picks EC or RSA for reading values and building public keys.
  // Private keys follow key.keyType instead.
  const bool ecc = slot.signatureCard;

  unsigned short keyNumber = 0;
  for (const _KeyEntry& key : app.keys) {
    ++keyNumber;
    PublicKeyValues values;
    if (files.listedOrUnknown(key.publicKeyFID)) values = readPublicKeyFile(card, key.publicKeyFID, ecc);

    // Certificates, and the keys' CKA_ID and subject from the first that has an ID.
    std::vector<std::unique_ptr<CKO_Certificate>> certificates(key.certificates.size());
    std::vector<unsigned char> id, subject;
    // Set for every position tried, even when genCertificate returned null. The fallback below
    // therefore uses the last certificate tried, not the last one that was read successfully.
    const CKO_Certificate* lastRead = nullptr;
    for (std::size_t i = 0; i < key.certificates.size() && i < kMaxCertificatePositions; ++i) {
      const _CertEntry& position = key.certificates[i];
      if (!files.listedOrUnknown(position.fileID)) continue;
      certificates[i] = genCertificate(slot, position.fileID, aid, aidLen, position.label.c_str(),
                                       position.label.size());
      lastRead = certificates[i].get();
      if (certificates[i] && id.empty() && !certificates[i]->id.empty()) {
        id = certificates[i]->id;
        subject = certificates[i]->subject;
      }
    }
    // Fallback CKA_ID: the application FID, then the public-key FID, both big-endian. Example:
    // 5000 and 5201 give 50 00 52 01.
    if (id.empty())
      id = {static_cast<unsigned char>(app.applicationFID >> 8), static_cast<unsigned char>(app.applicationFID),
            static_cast<unsigned char>(key.publicKeyFID >> 8), static_cast<unsigned char>(key.publicKeyFID)};
    if (lastRead != nullptr) {
      if (ecc && values.point.empty()) values.point = lastRead->GetCertificateECPublic();
      // If either RSA value is missing, both are taken from the certificate.
      if (!ecc && (values.modulus.empty() || values.exponent.empty())) {
        values.modulus = lastRead->GetCertificateModulus();
        values.exponent = lastRead->GetCertificateExponent();
      }
    }

    const CK_BBOOL modifiable = key.fixed ? CK_FALSE : CK_TRUE;
    // The subject is passed as a pointer with a length, not as a terminated string.
    const char* subjectText = reinterpret_cast<const char*>(subject.data());
    const std::vector<unsigned char> ecParams = ecc ? curveParameters(key.curveID) : std::vector<unsigned char>();
    PublicKeyUsage publicUsage{key.decrypt, key.sign, key.signRecover, false, false};
    std::unique_ptr<CKO_PublicKey> publicKey;
    if (!ecc && !values.modulus.empty() && !values.exponent.empty()) {
      publicKey = std::make_unique<CKO_RSAPublicKey>(
          values.modulus.size(), key.publicLabel.c_str(), key.publicLabel.size(), aid, aidLen, key.publicKeyFID, 0xFF,
          CKK_RSA, id.data(), id.size(), key.mechanisms.data(), key.mechanisms.size(), subjectText, subject.size(),
          publicUsage, values.modulus.data(), values.modulus.size(), values.exponent.data(), values.exponent.size(),
          modifiable);
    } else if (ecc && !values.point.empty()) {
      publicKey = std::make_unique<CKO_ECPublicKey>(
          kEcKeyLength, key.publicLabel.c_str(), key.publicLabel.size(), aid, aidLen, key.publicKeyFID, 0xFF, CKK_EC,
          id.data(), id.size(), key.mechanisms.data(), key.mechanisms.size(), subjectText, subject.size(), publicUsage,
          ecParams.data(), ecParams.size(), values.point.data(), values.point.size(), modifiable, key.curveID);
    }

    unsigned short privateKeyFID = key.privateKeyFID;
    // A fixed key is taken as present without looking for its file.
    bool privateExists = key.fixed || files.exists(key.privateKeyFID);
    // In the Morvel KR application, a missing private key file is replaced by the recovery key
    // file, which becomes the key's FID.
    if (!privateExists && isApplication(aid, aidLen, iccAppMorvelKR, dLen_iccAppMorvelKR) &&
        files.exists(kRecoveryKeyFile)) {
      privateExists = true;
      privateKeyFID = kRecoveryKeyFile;
    }
    // In the Morvel application, a private key also counts as present when it is an external ECDH
    // key: a public key was built, the first mechanism is ECDH derive, and the key reference is
    // 85. Its FID stays the configured one.
    if (!privateExists && isApplication(aid, aidLen, iccAppMorvel, dLen_iccAppMorvel) && publicKey &&
        !key.mechanisms.empty() && key.mechanisms.front() == CKM_ECDH1_DERIVE && key.keyRef == kExternalEcdhKeyRef)
      privateExists = true;

    std::unique_ptr<CKO_PrivateKey> privateKey;
    if (privateExists) {
      PrivateKeyUsage usage{true,  true,  key.decrypt, key.sign, key.signRecover,
                            false, false, true,        false,    key.alwaysAuthenticate};
      if (key.keyType == CKK_EC)
        privateKey = std::make_unique<CKO_ECPrivateKey>(
            kEcKeyLength, key.privateLabel.c_str(), key.privateLabel.size(), aid, aidLen, key.keyRef, CKK_EC,
            id.data(), id.size(), key.mechanisms.data(), key.mechanisms.size(), subjectText, subject.size(),
            privateKeyFID, usage, ecParams.data(), ecParams.size(), values.point.data(), values.point.size(),
            modifiable);
      else
        privateKey = std::make_unique<CKO_RSAPrivateKey>(
            values.modulus.size(), key.privateLabel.c_str(), key.privateLabel.size(), aid, aidLen, key.keyRef,
            CKK_RSA, id.data(), id.size(), key.mechanisms.data(), key.mechanisms.size(), subjectText, subject.size(),
            privateKeyFID, usage, values.modulus.data(), values.modulus.size(), values.exponent.data(),
            values.exponent.size(), modifiable);
    }
    if (!privateKey && !publicKey) continue;

    // The application is looked up again by AID to get the entry that addApplication registered.
    scApplication* application = slot.getApplicationbyID(aid, aidLen);
    CKO_KeyCert_Bundle* bundle = application->addCKO_KeyCert_Bundle(
        std::move(privateKey), std::move(publicKey), static_cast<int>(key.certificates.size()), id.data(), id.size(),
        keyNumber);
    // A certificate that has its own ID keeps it, and one without takes the key's ID. A position
    // with no certificate object is recorded by file ID and label.
    for (std::size_t i = 0; i < certificates.size(); ++i) {
      if (certificates[i]) {
        if (certificates[i]->id.empty())
          bundle->addCertificate(certificates[i].get(), id.data(), id.size());
        else
          bundle->addCertificate(certificates[i].get());
      } else {
        bundle->addAdditional(key.certificates[i].fileID, key.certificates[i].label.c_str());
      }
    }
  }
  return true;
}
