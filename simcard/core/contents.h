// What the cards of the Morvel family, the signature-type card and the security card carry in
// their applications, as data: the profiles build their cards from it, and tests take from it what
// a reader of the card should find (which files exist, which keys and certificates).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simcard/core/bytes.h"
#include "simcard/core/certificate_file.h"
#include "simcard/core/data_objects.h"
#include "simcard/core/pki_directory.h"

namespace simcard {

class Card;
class File;
class Key;

// One key of an application: a key of the card's own (always there, in the key store) or an
// import position (the key exists when its key EF does).
struct KeyPosition {
  uint8_t ref = 0;
  std::shared_ptr<Key> key;        // null: nothing of this position is on the card
  bool sign = true;                // what the card lets the key do after the user PIN
  bool decipher = true;
  uint16_t publicKeyFid = 0;       // 0: the application keeps no public key file for it
  bool publicKeyPresent = false;   // RSA: records modulus, exponent; EC: a 7F49 template
  uint16_t privateKeyFid = 0;      // import positions: the key EF; 0: a key of the card's own
  bool privateKeyPresent = false;  // keys of the card's own: always
  std::vector<CertificateFile> certificates;
  bool imported() const { return privateKeyFid != 0; }
};

struct Application {
  std::string label;               // as EF.DIR lists it
  Bytes aid;
  uint16_t dfFid = 0;
  uint16_t keyDirectoryFid = 0;    // 0: none
  size_t keyDirectoryRecords = 0;
  std::vector<KeyPosition> keys;   // key number k is keys[k - 1]
};

struct CardContents {
  uint8_t userPin = 0x00;
  uint8_t soPin = 0x01;
  bool listFiles = true;           // the card answers LIST FILES
  std::vector<Application> applications;  // also their order in EF.DIR
  // Listed in EF.DIR after the applications, when the card has them.
  std::optional<DataObjectApplication> dataObjects;
  std::optional<PkiDirectory> pkiDirectory;
};

// Null for a profile not described here (foreign).
std::optional<CardContents> cardContents(const std::string& profile);
const Application* findApplication(const CardContents& contents, const Bytes& aid);

// The DER bytes of a present certificate file of `key`.
Bytes certificateDer(const KeyPosition& key, const CertificateFile& cert);
// The test CA of a key kind, as issuer of the certificates that are not self-signed.
std::shared_ptr<Key> testCaKey(bool ec);
std::string testCaName(bool ec);

// Builds the applications into the card: their DFs under the MF with keys, key files,
// public key files and certificate files, then the data-object application and the PKI
// directory. EF.DIR is the caller's (dirRecords).
void installApplications(Card& card, const CardContents& contents);
// The EF.DIR records listing the applications.
std::vector<Bytes> dirRecords(const CardContents& contents);
// One key of an application into its DF (without certificates when `withCertificates` is false).
void installKey(Card& card, File& df, const Application& app, const KeyPosition& k, const CardContents& contents,
                bool withCertificates = true);

// The applications one by one, as the profiles combine them.
Application morvelApplication();          // RSA keys 80..83
Application morvelEcApplication();        // the signature-type card's P-256 keys 80, 81, 82, 85
Application keyRecoveryApplication();
Application encryptionKeyApplication();
Application externalKeyApplication();
Application esignApplication();

}  // namespace simcard
