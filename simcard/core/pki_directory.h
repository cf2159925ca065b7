// The security card's PKI application directory as data. Three record EFs describe what the
// directory holds, one BER-encoded descriptor per record:
//   4F01 keys:         B6|B8 { 80 algorithm, [83 public ref], [84 private ref] },
//                      [7F49 { 90 curve id }], A3 { 81 public key file }, 0C label | 04 id
//   4F02 certificates: B6|B8 { 83 public ref of the key }, A3 { 81 certificate file }, [0C label]
//   4F03 curves:       90 curve id, then 06 object identifier | 0C label | 04 octets
// Public keys lie in transparent EFs as 7F49 templates (RSA: 81 modulus, 82 exponent; EC: the
// curve's parameters with the point in 86), certificates as DER in transparent EFs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simcard/core/bytes.h"
#include "simcard/core/certificate_file.h"

namespace simcard {

class Card;
class Key;

struct PkiCertificate {
  CertificateFile file;  // not present: the descriptor names a file the card lacks
  std::string label;     // 0C of the descriptor; empty: the descriptor has none
};

struct PkiKey {
  uint8_t templateTag = 0xB6;            // B6: signature key; B8: deciphering (RSA) or key agreement (EC)
  uint8_t algorithm = 0x02;              // 80
  std::optional<uint8_t> publicKeyRef;   // 83; none: readers take the low byte of the public key file
  std::optional<uint8_t> privateKeyRef;  // 84: the reference MSE SET names the private key by
  std::optional<uint8_t> curveId;        // 7F49 { 90 }: an EC key on this curve of the named-curve table
  std::optional<uint16_t> publicKeyFid;  // A3 { 81 }
  bool publicKeyPresent = false;         // the file publicKeyFid exists
  std::string label;                     // 0C, at most 20 characters
  Bytes id;                              // 04 in place of the label when not empty
  std::shared_ptr<Key> key;              // null: a freed descriptor without references or files
  std::vector<PkiCertificate> certificates;

  // The reference the card knows the public key by (on-card verification, certificate
  // descriptors): 83, else the low byte of the public key file, else FF.
  uint8_t publicReference() const;
  bool signature() const { return templateTag == 0xB6; }
};

struct PkiCurve {
  enum class Form { ObjectIdentifier, Label, Octets };  // the second element: 06, 0C or 04
  uint8_t id = 0;
  Form form = Form::ObjectIdentifier;
  Bytes value;  // of that element
};

struct PkiDirectory {
  std::string label = "PKI";  // as EF.DIR lists it
  Bytes aid;
  uint16_t dfFid = 0;
  uint16_t keyDescriptorFid = 0x4F01;
  uint16_t certificateDescriptorFid = 0x4F02;
  uint16_t curveDescriptorFid = 0x4F03;
  // Key number k (counted over the records that are not erased) is keys[k - 1].
  std::vector<PkiKey> keys;
  // A record of zero bytes (an erased descriptor) stands at this record number of 4F01; 0: none.
  size_t erasedKeyRecord = 0;
  std::vector<PkiCurve> curves;  // in record order
};

// The security card's directory: RSA and EC keys, certificates with and without subject key
// identifier, keys without certificate, a freed descriptor, and an EC key whose curve has no
// domain-parameter descriptor.
PkiDirectory securityPkiDirectory();

// The records of the three descriptor EFs, in record order. Certificate descriptors follow the
// keys, and for one key its certificates in order.
std::vector<Bytes> keyDescriptorRecords(const PkiDirectory& dir);
std::vector<Bytes> certificateDescriptorRecords(const PkiDirectory& dir);
std::vector<Bytes> curveDescriptorRecords(const PkiDirectory& dir);

// The DER bytes of a present certificate of `key`. Every certificate is issued by the RSA test
// CA except the self-signed ones.
Bytes pkiCertificateDer(const PkiKey& key, const PkiCertificate& cert);

// The DF with its descriptor EFs, public key files and certificates; every private key is used
// after PIN `userPin`, every public key reference verifies without it. Certificates may be
// rewritten after either PIN.
void installPkiDirectory(Card& card, const PkiDirectory& dir, uint8_t userPin, uint8_t soPin);

}  // namespace simcard
