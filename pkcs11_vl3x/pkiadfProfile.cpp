// The security card's PKI application directory: its descriptor records name the keys,
// certificates and curves, and each key descriptor becomes one key and certificate bundle.
#include <algorithm>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "pkcs11_vl3x/slotManager.h"
#include "support/asn1.h"
#include "tokenmodel/applicationIDs.h"
#include "tokenmodel/pkiadf_desc.h"

namespace {

// Directory file ID under which refreshAID533033 registers the application with the slot.
constexpr unsigned short kPkiDirectoryFID = 0x7F92;
constexpr unsigned short kKeyDescriptors = 0x4F01, kCertificateDescriptors = 0x4F02, kCurveDescriptors = 0x4F03;
// Highest record number tried in each descriptor file; readRecords asks for records 1 to 32
// whether or not the card holds that many.
constexpr unsigned char kLastRecord = 32;
// Reference value meaning "none": a public reference of FF stops the public-key file from being
// read, and a private reference of FF means no private key object is made.
constexpr unsigned char kNoReference = 0xFF;
constexpr CK_MECHANISM_TYPE kRsaMechanisms[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS};
constexpr CK_MECHANISM_TYPE kEcMechanisms[] = {CKM_ECDSA, CKM_ECDSA_SHA1};

// Filled by readDescriptors, then used read-only: key descriptors drive the loop, certificate
// descriptors are matched by public-key reference, and curve descriptors are looked up by curve
// id.
struct Descriptors {
  pkiadf_desckey_List keys;
  pkiadf_desccert_List certificates;
  pkiadf_descdp_List curves;
};

// Reads records 1 to 32 of the selected record file; a record that cannot be read, is empty or
// starts with 00 is passed over.
template <typename Record, typename List>
void readRecords(SmartCard_ISO& card, List& list) {
  for (unsigned char n = 1; n <= kLastRecord; ++n) {
    if (card.ReadRecord(n) != 0 || card.responseLength == 0 || card.response[0] == 0x00) continue;
    list.Insert(std::make_unique<Record>(card.response, static_cast<int>(card.responseLength)));
  }
}

// The three record files are selected and read in a fixed order. If a select fails, false is
// returned at once, so later lists stay empty even when earlier ones were filled, and the caller
// then makes no objects.
bool readDescriptors(SmartCard_ISO& card, Descriptors& d) {
  if (card.Select(kKeyDescriptors) != 0) return false;
  readRecords<pkiadf_desckey>(card, d.keys);
  if (card.Select(kCertificateDescriptors) != 0) return false;
  readRecords<pkiadf_desccert>(card, d.certificates);
  if (card.Select(kCurveDescriptors) != 0) return false;
  readRecords<pkiadf_descdp>(card, d.curves);
  return true;
}

// The values of a public-key file: a 7F49 template with 81 (modulus) and 82 (exponent), or 86
// (an EC point).
struct KeyTemplate {
  std::vector<unsigned char> modulus, exponent, point;
};

// Any failure gives empty vectors: a failed select or read, an empty response, or a response that
// is not a 7F49 template. Each missing tag also leaves its own vector empty, so an RSA file fills
// modulus and exponent and leaves point empty.
KeyTemplate readKeyTemplate(SmartCard_ISO& card, unsigned short fid) {
  KeyTemplate t;
  if (card.Select(fid) != 0 || card.ReadBinary(0) != 0 || card.responseLength == 0) return t;
  asn1 element(card.response, static_cast<int>(card.responseLength));
  if (element.isEmpty() || !element.isTag(0x7F49)) return t;
  auto value = [&](unsigned char tag) {
    std::unique_ptr<asn1> sub = element.getSubElement(tag);
    if (!sub || sub->getLenData() <= 0) return std::vector<unsigned char>();
    // The value starts after the tag and length bytes, as getLenTag and getLenLen count them.
    const unsigned char* start = sub->bytes() + sub->getLenTag() + sub->getLenLen();
    return std::vector<unsigned char>(start, start + sub->getLenData());
  };
  t.modulus = value(0x81);
  t.exponent = value(0x82);
  t.point = value(0x86);
  return t;
}

// The named curve of an EC key: from its domain-parameter descriptor, else from the curve id the
// key descriptor gives, which is a value of the same table.
std::unique_ptr<CurveID> curveOf(const pkiadf_desckey& key, const Descriptors& d) {
  // A curve descriptor that is found but has no curve does not end the search; the key's own curve
  // id is then tried.
  const pkiadf_descdp* dp = d.curves.getByCurveID(key.curveID);
  if (dp != nullptr && dp->curve) return CurveID::getCurveIDByID(dp->curve->id);
  return CurveID::getCurveIDByID(key.curveID);
}

}  // namespace

// The application is added to the slot as soon as the AID selects, even when the descriptor files
// then fail; in that case the function returns before addDefaultMecsPKIADF.
void objectManager::refreshAID533033(scSlot& slot) {
  SmartCard_ISO& card = *slot.card();
  const unsigned char* aid = iccAppPKIADF;
  const CK_ULONG aidLen = dLen_iccAppPKIADF;
  if (card.SelectApplicationAID(aid, static_cast<int>(aidLen), NONE) != 0) return;
  scApplication* app = slot.addApplication(aid, aidLen, kPkiDirectoryFID);
  Descriptors d;
  if (!readDescriptors(card, d)) return;

  // k counts every key descriptor, including skipped ones, so the number follows the descriptor's
  // position; keyNumber keeps only its low byte.
  unsigned short k = 0;
  for (const auto& descriptor : d.keys.records()) {
    const pkiadf_desckey& key = *descriptor;
    ++k;
    const unsigned char keyNumber = static_cast<unsigned char>(k);
    // CKA_ID: the key number, then the key identifier of the key's certificate; else 00 00 00 k.
    // That certificate is the key's first below: it is labelled there, not read again.
    std::vector<unsigned char> id = {0x00, 0x00, 0x00, keyNumber};
    // Read under a fixed placeholder label; if it is reused as the bundle's first certificate, it
    // is relabelled there. Example: key 2 whose certificate ID is AB CD gets CKA_ID 02 AB CD, and
    // without one it gets 00 00 00 02.
    std::unique_ptr<CKO_Certificate> firstCertificate;
    if (const pkiadf_desccert* cert = d.certificates.getByPublicKeyRef(key.pubKeyRef)) {
      firstCertificate = genCertificate(slot, cert->fileID, aid, aidLen, "Testlabel", 9);
      if (firstCertificate && !firstCertificate->id.empty()) {
        id = {keyNumber};
        id.insert(id.end(), firstCertificate->id.begin(), firstCertificate->id.end());
      }
    }

    KeyTemplate values;
    // Without a public reference or file, the values stay empty, so no public key object is made
    // below.
    if (key.pubKeyRef != kNoReference && key.fileID != 0) values = readKeyTemplate(card, key.fileID);
    std::unique_ptr<CurveID> curve = key.isEC ? curveOf(key, d) : nullptr;
    // An EC key whose curve the module cannot name cannot be used: no objects for it.
    if (key.isEC && !curve) continue;
    std::vector<unsigned char> ecParams;
    if (curve) ecParams.assign(curve->oidDer, curve->oidDer + curve->oidDerLen);

    // Template tag B6 marks a signing key and B8 a decryption key; any other tag gives neither.
    const bool sign = key.templateTag == 0xB6, decrypt = key.templateTag == 0xB8;
    const CK_MECHANISM_TYPE* mechanisms = key.isEC ? kEcMechanisms : kRsaMechanisms;
    const CK_ULONG mechanismCount = key.isEC ? 2 : 3;
    // An EC length is half the point size, so a 65-byte point gives 32. An RSA length is the
    // modulus byte count, for example 256.
    const CK_ULONG keyLength = key.isEC ? values.point.size() / 2 : values.modulus.size();

    std::unique_ptr<CKO_PublicKey> publicKey;
    PublicKeyUsage publicUsage{decrypt, sign, sign, false, false};
    if (key.isEC && !values.point.empty()) {
      publicKey = std::make_unique<CKO_ECPublicKey>(
          keyLength, key.publicLabel, std::strlen(key.publicLabel), aid, aidLen, key.fileID, key.pubKeyRef, CKK_EC,
          id.data(), id.size(), mechanisms, mechanismCount, nullptr, 0, publicUsage, ecParams.data(), ecParams.size(),
          values.point.data(), values.point.size(), CK_FALSE, curve->id);
    } else if (!key.isEC && !values.modulus.empty() && !values.exponent.empty()) {
      publicKey = std::make_unique<CKO_RSAPublicKey>(
          keyLength, key.publicLabel, std::strlen(key.publicLabel), aid, aidLen, key.fileID, key.pubKeyRef, CKK_RSA,
          id.data(), id.size(), mechanisms, mechanismCount, nullptr, 0, publicUsage, values.modulus.data(),
          values.modulus.size(), values.exponent.data(), values.exponent.size(), CK_FALSE);
    }

    std::unique_ptr<CKO_PrivateKey> privateKey;
    // A private key is made even when the public values are empty; its length is then 0.
    if (key.privKeyRef != kNoReference) {
      PrivateKeyUsage usage{true, true, decrypt, sign, sign, false, false, true, false, false};
      if (key.isEC)
        privateKey = std::make_unique<CKO_ECPrivateKey>(
            keyLength, key.privateLabel, std::strlen(key.privateLabel), aid, aidLen, key.privKeyRef, CKK_EC,
            id.data(), id.size(), mechanisms, mechanismCount, nullptr, 0, 0, usage, ecParams.data(), ecParams.size(),
            values.point.data(), values.point.size(), CK_FALSE);
      else
        privateKey = std::make_unique<CKO_RSAPrivateKey>(
            keyLength, key.privateLabel, std::strlen(key.privateLabel), aid, aidLen, key.privKeyRef, CKK_RSA,
            id.data(), id.size(), mechanisms, mechanismCount, nullptr, 0, 0, usage, values.modulus.data(),
            values.modulus.size(), values.exponent.data(), values.exponent.size(), CK_FALSE);
    }
    if (!privateKey && !publicKey) continue;

    // All certificate descriptors whose key reference equals this key's public reference, in list
    // order. Their count is handed to the bundle before any of them is read.
    std::vector<const pkiadf_desccert*> certificates;
    for (const auto& cert : d.certificates.records())
      if (cert->keyRef == key.pubKeyRef) certificates.push_back(cert.get());
    CKO_KeyCert_Bundle* bundle = app->addCKO_KeyCert_Bundle(std::move(privateKey), std::move(publicKey),
                                                            static_cast<int>(certificates.size()), id.data(),
                                                            id.size(), k);
    int j = 0;
    for (const pkiadf_desccert* cert : certificates) {
      std::string label = std::string(key.plainLabel) + " Certificate " + std::to_string(++j);
      // Labels are capped at 255 characters.
      label.resize(std::min<std::size_t>(label.size(), 255));
      std::unique_ptr<CKO_Certificate> c;
      // The certificate read earlier is reused only as the first match, and only if it is the same
      // file. Otherwise it is read again under its numbered label.
      if (j == 1 && firstCertificate && firstCertificate->fileID == cert->fileID) {
        c = std::move(firstCertificate);
        c->setLabel(label.c_str(), label.size());
      } else {
        c = genCertificate(slot, cert->fileID, aid, aidLen, label.c_str(), label.size());
      }
      if (c) bundle->addCertificate(c.get(), id.data(), id.size());
    }
  }
  // Default mechanisms are added once, after all keys.
  addDefaultMecsPKIADF(slot);
}
