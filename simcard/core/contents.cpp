/*
 * Describes, per card profile, which applications, keys, public key files and certificate files a
 * card carries, and turns that description into files on a Card. The application builders fill
 * KeyPosition lists through the ownKey and importPosition helpers, and cardContents combines them
 * by profile name. installApplications creates each application's DF and key directory, then hands
 * every key to installKey, and afterwards adds the data-object application and the PKI directory.
 * dirRecords lists EF.DIR records in that same order: applications, then data objects, then the
 * PKI directory.
 */
#include "simcard/core/contents.h"

#include "simcard/core/card.h"
#include "simcard/core/certificates.h"
#include "simcard/core/dova.h"
#include "simcard/core/key_files.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"

namespace simcard {
namespace {

// Certificates built here are issued by the test CA in certificateDer unless selfSigned is set, in
// which case the key signs itself and the issuer name is the subject.
CertificateFile present(uint16_t fid, const std::string& subject, long serial, bool subjectKeyId,
                        bool selfSigned = false) {
  return CertificateFile{fid, true, subject, serial, subjectKeyId, selfSigned};
}

// An absent file has no subject and serial 0; installKey writes no file for it, so the fid only
// records where a certificate could go.
CertificateFile absent(uint16_t fid) { return CertificateFile{fid, false, {}, 0, false, false}; }

// The key name joins the owner, the reference in hex and the bit size, so each position and size
// gets its own name.
std::shared_ptr<Key> rsaKey(const std::string& owner, uint8_t ref, int bits) {
  return sharedRsaKey(owner + "-" + toHex(&ref, 1) + "-rsa" + std::to_string(bits), bits);
}

// privateKeyFid stays 0, so imported() is false and installKey puts the key into the card's key
// store. The public key file exists only for a nonzero fid; esign passes 0 and gets none.
KeyPosition ownKey(uint8_t ref, std::shared_ptr<Key> key, bool sign, bool decipher, uint16_t publicKeyFid,
                   std::vector<CertificateFile> certificates) {
  KeyPosition k;
  k.ref = ref;
  k.key = std::move(key);
  k.sign = sign;
  k.decipher = decipher;
  k.publicKeyFid = publicKeyFid;
  k.publicKeyPresent = publicKeyFid != 0;
  k.privateKeyPresent = true;
  k.certificates = std::move(certificates);
  return k;
}

// An import position; `key` null leaves it empty.
KeyPosition importPosition(uint8_t ref, uint16_t privateKeyFid, uint16_t publicKeyFid, uint16_t certificateFid,
                           std::shared_ptr<Key> key = nullptr, bool withPrivate = false,
                           std::optional<CertificateFile> cert = std::nullopt) {
  // The public key file counts as present whenever a key is given, but the private key only with
  // withPrivate. The position always has exactly one certificate entry, either the given one or an
  // absent file at certificateFid.
  KeyPosition k;
  k.ref = ref;
  k.key = std::move(key);
  k.publicKeyFid = publicKeyFid;
  k.publicKeyPresent = k.key != nullptr;
  k.privateKeyFid = privateKeyFid;
  k.privateKeyPresent = k.key && withPrivate;
  k.certificates = {cert ? *cert : absent(certificateFid)};
  return k;
}

// Either the user PIN or the SO PIN allows updating or erasing a certificate file.
AccessRules certificateRules(const CardContents& c) {
  AccessRules rules;
  rules.update = rules.erase = Condition::anyPin({c.userPin, c.soPin});
  return rules;
}

}  // namespace

std::shared_ptr<Key> testCaKey(bool ec) {
  return ec ? sharedEcKey("test-ca-p256", "prime256v1") : sharedRsaKey("test-ca-rsa2048", 2048);
}

std::string testCaName(bool ec) { return ec ? "Simcard Test CA EC" : "Simcard Test CA RSA"; }

// Four own RSA keys: 0x80 may only sign, and 0x83 is 1024 bits with a single, absent certificate
// slot. The second certificate of 0x80 is self-signed.
Application morvelApplication() {
  Application a{"Morvel", ids::kAidMorvel, ids::kDfMorvel, 0, 0, {}};
  a.keys = {
      ownKey(0x80, rsaKey("morvel", 0x80, 2048), true, false, 0x4531,
             {present(0xC000, "Morvel Signature Key", 0x1001, true),
              present(0x4331, "Morvel Signature Key", 0x1002, false, true), absent(0x4332)}),
      ownKey(0x81, rsaKey("morvel", 0x81, 2048), true, true, 0x45B1,
             {present(0xC200, "Morvel Encryption Key", 0x1003, false), absent(0x43B1), absent(0x43B2)}),
      ownKey(0x82, rsaKey("morvel", 0x82, 2048), true, true, 0x4571,
             {absent(0xC500), present(0x4371, "Morvel Authentication Key", 0x1004, true), absent(0x4372)}),
      ownKey(0x83, rsaKey("morvel", 0x83, 1024), true, true, 0x45B2, {absent(0xC201)}),
  };
  return a;
}

Application morvelEcApplication() {
  // Each key is named after its reference, so the four positions get distinct P-256 keys.
  auto p256 = [](uint8_t ref) { return sharedEcKey("signature-" + toHex(&ref, 1) + "-p256", "prime256v1"); };
  Application a{"Morvel", ids::kAidMorvel, ids::kDfMorvel, 0, 0, {}};
  a.keys = {
      ownKey(0x80, p256(0x80), true, false, 0x4531,
             {present(0xC000, "Signature Key ECC", 0x3001, true),
              present(0x4331, "Signature Key ECC", 0x3002, false, true)}),
      ownKey(0x81, p256(0x81), false, true, 0x45B1, {present(0xC200, "Encryption Key ECC", 0x3003, false), absent(0x43B1)}),
      ownKey(0x82, p256(0x82), true, false, 0x4571, {absent(0xC500), present(0x4371, "Authentication Key ECC", 0x3004, true)}),
      ownKey(0x85, p256(0x85), false, true, 0x45B2, {absent(0xC201)}),
  };
  return a;
}

Application keyRecoveryApplication() {
  // The key directory is EF 0x5183 with three records, one per import position.
  Application a{"Key Recovery", ids::kAidKeyRecovery, ids::kDfKeyRecovery, 0x5183, 3, {}};
  for (int k = 1; k <= 3; ++k) {
    uint8_t ref = uint8_t(0x82 + k);
    // For k = 1 this gives reference 0x83, key EF 0x5103, public key EF 0x4E03 and certificate EF
    // 0x4352. For k = 3 it gives 0x85, 0x5105, 0x4E05 and 0x4354.
    uint16_t priv = uint16_t(0x5102 + k), pub = uint16_t(0x4E02 + k), cert = uint16_t(0x4351 + k);
    if (k == 1)  // a complete import
      a.keys.push_back(importPosition(ref, priv, pub, cert, rsaKey("keyrecovery", ref, 2048), true,
                                      present(cert, "Morvel Recovery Key 1", 0x2001, true)));
    else if (k == 2)  // the private key was deleted, its public key file stayed
      a.keys.push_back(importPosition(ref, priv, pub, cert, rsaKey("keyrecovery", ref, 1024)));
    else
      a.keys.push_back(importPosition(ref, priv, pub, cert));
  }
  return a;
}

Application encryptionKeyApplication() {
  Application a{"Encryption Keys", ids::kAidEncryptionKeys, ids::kDfEncryptionKeys, 0, 0, {}};
  // Six own 1024-bit keys, references 0x84 to 0x89, with public key EFs 0x4E03 to 0x4E08 and no
  // key directory.
  for (int k = 1; k <= 6; ++k) {
    uint8_t ref = uint8_t(0x83 + k);
    uint16_t cert = uint16_t(0x4330 + k);
    std::string subject = "Encryption Key " + std::to_string(k);
    // Certificates exist for k = 1, 2 and 4, with serials 0x3101, 0x3102 and 0x3104; only the one
    // for k = 2 lacks the subject key identifier.
    CertificateFile c = k == 1 || k == 4 ? present(cert, subject, 0x3100 + k, true)
                        : k == 2         ? present(cert, subject, 0x3100 + k, false)
                                         : absent(cert);
    a.keys.push_back(ownKey(ref, rsaKey("enckey", ref, 1024), true, true, uint16_t(0x4E02 + k), {c}));
  }
  return a;
}

Application externalKeyApplication() {
  // Ten import positions, references 0x81 to 0x8A, with a ten-record key directory at 0x5349.
  Application a{"External Keys", ids::kAidExternalKeys, ids::kDfExternalKeys, 0x5349, 10, {}};
  for (int k = 1; k <= 10; ++k) {
    uint8_t ref = uint8_t(0x80 + k);
    // The key directory sits between the key EFs of positions 9 and 10.
    uint16_t priv = k == 10 ? 0x534A : uint16_t(0x533F + k), pub = uint16_t(0x4E00 + k), cert = uint16_t(0x4330 + k);
    if (k == 1)
      a.keys.push_back(importPosition(ref, priv, pub, cert, rsaKey("extkey", ref, 1024), true,
                                      present(cert, "External Key 1", 0x4001, false)));
    else if (k == 3)  // imported without a certificate
      a.keys.push_back(importPosition(ref, priv, pub, cert, rsaKey("extkey", ref, 1024), true));
    else
      a.keys.push_back(importPosition(ref, priv, pub, cert));
  }
  return a;
}

Application esignApplication() {
  Application a{"eSign", ids::kAidEsign, ids::kDfEsign, 0, 0, {}};
  // Public key fid 0 means the eSign key has no public key file, only its certificate.
  a.keys = {ownKey(0x84, sharedEcKey("esign-84-brainpoolP256r1", "brainpoolP256r1"), true, false, 0,
                   {present(0xC001, "eSign Signature Key", 0x5001, true)})};
  return a;
}

// Unknown names give nullopt. Several names share one contents value, and profiles that set no
// PINs keep the defaults: user PIN 0x00, SO PIN 0x01.
std::optional<CardContents> cardContents(const std::string& profile) {
  CardContents c;
  if (profile == "morvel" || profile == "morvel-transport" || profile == "contactless") {
    c.applications = {morvelApplication(), keyRecoveryApplication()};
  } else if (profile == "morvel-full") {
    c.listFiles = false;
    c.applications = {morvelApplication(), keyRecoveryApplication(), encryptionKeyApplication(),
                      externalKeyApplication()};
  } else if (profile == "morvel-data") {
    c.applications = {morvelApplication(), keyRecoveryApplication()};
    c.dataObjects = dataObjectApplication();
  } else if (profile == "security") {
    c.userPin = 0x01;
    c.soPin = 0x02;
    // This profile has no applications, only the PKI directory, so installApplications creates no
    // application DFs for it.
    c.pkiDirectory = securityPkiDirectory();
  } else if (profile == "dova" || profile == "dova-m") {
    c.userPin = kDovaUserPin;
    c.soPin = 0x00;  // the Dova application has no SO PIN
    c.applications = {dovaApplication(profile == "dova" ? DovaModel::Standard : DovaModel::M)};
  } else if (profile == "signature" || profile == "signature13" || profile == "signature-iso9564" ||
             profile == "dova-signature") {
    c.userPin = 0x03;
    c.soPin = 0x04;
    c.applications = {morvelEcApplication(), esignApplication()};
  } else {
    return std::nullopt;
  }
  return c;
}

// Returns the first application with that AID, as a pointer into contents.applications; it stays
// valid only while that vector is neither changed nor destroyed.
const Application* findApplication(const CardContents& contents, const Bytes& aid) {
  for (const Application& a : contents.applications)
    if (a.aid == aid) return &a;
  return nullptr;
}

Bytes certificateDer(const KeyPosition& key, const CertificateFile& cert) {
  // key.key must not be null. The issuing test CA is chosen by the key kind, so EC keys are
  // certified by the P-256 CA and RSA keys by the RSA CA.
  bool ec = key.key->kind() == KeyKind::Ec;
  CertificateRequest r{cert.subject, cert.serial, cert.subjectKeyId, key.sign, key.decipher};
  if (cert.selfSigned) return sharedCertificate(r, *key.key, *key.key, cert.subject);
  return sharedCertificate(r, *key.key, *testCaKey(ec), testCaName(ec));
}

// Records follow the same order installApplications uses.
std::vector<Bytes> dirRecords(const CardContents& contents) {
  std::vector<Bytes> records;
  for (const Application& a : contents.applications) records.push_back(dirRecord(a.aid, a.label));
  if (contents.dataObjects) records.push_back(dirRecord(contents.dataObjects->aid, contents.dataObjects->label));
  if (contents.pkiDirectory) records.push_back(dirRecord(contents.pkiDirectory->aid, contents.pkiDirectory->label));
  return records;
}

void installKey(Card& card, File& df, const Application& app, const KeyPosition& k, const CardContents& contents,
                bool withCertificates) {
  // A null key means the position is empty, so no files and no certificates are written.
  if (!k.key) return;
  // The public key file is written in one of three forms: EC keys always get the EC form, imported
  // RSA keys get the imported layout and own RSA keys get the plain one.
  if (k.publicKeyPresent) {
    if (k.key->kind() == KeyKind::Ec)
      addEcPublicKeyFile(df, k.publicKeyFid, *k.key);
    else if (k.imported())
      addImportedRsaPublicKeyFile(df, k.publicKeyFid, *k.key);
    else
      addRsaPublicKeyFile(df, k.publicKeyFid, *k.key);
  }
  // An own key goes into the card's key store, usable after the user PIN. An imported key with its
  // private part gets a key EF at privateKeyFid, registered in the application's key directory.
  // This branch needs that directory to exist already, which installApplications creates before
  // any key.
  if (!k.imported()) {
    card.keys().add(df, k.ref, CardKey{k.key, Condition::pin(contents.userPin), k.sign, k.decipher});
  } else if (k.privateKeyPresent) {
    addImportedRsaKey(df, app.keyDirectoryFid, k.privateKeyFid, k.ref, *k.key, contents.userPin);
  } else if (k.publicKeyPresent) {
    // Deleting an imported key frees its descriptor and leaves the public key file.
    df.child(app.keyDirectoryFid)->records.push_back(kFreeKeyDescriptor);
  }
  if (!withCertificates) return;
  // Only present certificate files are written, each as a transparent EF under certificateRules.
  for (const CertificateFile& c : k.certificates)
    if (c.present) df.addTransparent(c.fid, certificateDer(k, c), certificateRules(contents));
}

void installApplications(Card& card, const CardContents& contents) {
  for (const Application& app : contents.applications) {
    File& df = card.mf().addDf(app.dfFid, app.aid);
    // The key directory is created before the keys, because installKey adds records to it.
    if (app.keyDirectoryFid) addKeyDirectory(df, app.keyDirectoryFid, app.keyDirectoryRecords, contents.userPin);
    for (const KeyPosition& k : app.keys) installKey(card, df, app, k, contents);
  }
  if (contents.dataObjects) installDataObjects(card, *contents.dataObjects, contents.userPin);
  if (contents.pkiDirectory) installPkiDirectory(card, *contents.pkiDirectory, contents.userPin, contents.soPin);
}

}  // namespace simcard
