/*
 * Describes one PKI application and installs it on a card. securityPkiDirectory fills a
 * PkiDirectory with ten key entries, their certificates and the curve entries. The
 * descriptor-record functions turn that description into records for three linear-variable EFs.
 * installPkiDirectory adds the DF and those EFs, then the public-key and certificate files, and
 * registers each key under both its private and public references. Keys and certificates come from
 * shared generators, so repeated builds reuse them.
 */
#include "simcard/core/pki_directory.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <stdexcept>

#include "simcard/core/card.h"
#include "simcard/core/certificates.h"
#include "simcard/core/contents.h"
#include "simcard/core/key_files.h"
#include "simcard/core/keys.h"
#include "simcard/core/profiles.h"

namespace simcard {
namespace {

// A linear search; an unknown id is a programming error, thrown as logic_error.
const char* curveName(uint8_t id) {
  for (const NamedCurve& c : namedCurves())
    if (c.id == id) return c.name;
  throw std::logic_error("no named curve with id " + std::to_string(id));
}

// The value of the curve's object identifier (without tag and length).
Bytes curveOidValue(uint8_t id) {
  // OBJ_get0_data gives only the identifier's content bytes; curveDescriptorRecords adds the 06
  // tag and length itself.
  const ASN1_OBJECT* oid = OBJ_nid2obj(OBJ_sn2nid(curveName(id)));
  if (!oid) throw std::logic_error("curve without object identifier");
  const unsigned char* data = OBJ_get0_data(oid);
  return Bytes(data, data + OBJ_length(oid));
}

// The first 20 bytes of the curve's prime.
Bytes primeHead(uint8_t id) {
  // The prime is as wide as the field in bytes, e.g. 48 bytes for a 384-bit prime, then cut to its
  // first 20.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(OBJ_sn2nid(curveName(id)));
  if (!group) throw std::logic_error("unknown curve");
  Bytes p(size_t(EC_GROUP_get_degree(group) + 7) / 8);
  BN_bn2binpad(EC_GROUP_get0_field(group), p.data(), int(p.size()));
  EC_GROUP_free(group);
  p.resize(20);
  return p;
}

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

PkiCertificate certificate(uint16_t fid, const std::string& subject, long serial, bool subjectKeyId,
                           const std::string& label, bool selfSigned = false) {
  return PkiCertificate{CertificateFile{fid, true, subject, serial, subjectKeyId, selfSigned}, label};
}

// The descriptor still names the file, but installPkiDirectory installs no file for it.
PkiCertificate missingCertificate(uint16_t fid, const std::string& label) {
  return PkiCertificate{CertificateFile{fid, false, {}, 0, false, false}, label};
}

// Number n gives private reference 80|n, public reference n and public key file 0F00|n, e.g. 2
// gives 82, 02 and 0F02. Signing templates (B6) get algorithm 02 and the rest get 1D. The cache
// name is built from the private reference in hex and the bit count.
PkiKey rsaKey(const std::string& label, uint8_t templateTag, uint8_t number, int bits,
              std::vector<PkiCertificate> certs) {
  PkiKey k;
  k.templateTag = templateTag;
  k.algorithm = templateTag == 0xB6 ? 0x02 : 0x1D;
  k.publicKeyRef = number;
  k.privateKeyRef = uint8_t(0x80 | number);
  k.publicKeyFid = uint16_t(0x0F00 | number);
  k.publicKeyPresent = true;
  k.label = label;
  k.key = sharedRsaKey("security-" + toHex(&*k.privateKeyRef, 1) + "-rsa" + std::to_string(bits), bits);
  k.certificates = std::move(certs);
  return k;
}

PkiKey ecKey(const std::string& label, uint8_t templateTag, uint8_t number, uint8_t curveId,
             std::vector<PkiCertificate> certs) {
  PkiKey k;
  k.templateTag = templateTag;
  k.algorithm = templateTag == 0xB6 ? 0x02 : 0x1D;
  k.publicKeyRef = number;
  k.privateKeyRef = uint8_t(0x80 | number);
  k.curveId = curveId;
  k.publicKeyFid = uint16_t(0x0F00 | number);
  k.publicKeyPresent = true;
  k.label = label;
  // The same keys the curve tests of the card use, made once per build.
  k.key = sharedEcKey(std::string("curve-") + curveName(curveId), curveName(curveId));
  k.certificates = std::move(certs);
  return k;
}

Bytes u16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }

// Layout: template B6 or B8 { 80 algorithm, 83 public ref, 84 private ref }, then 7F49 { 90 curve
// id } for EC, A3 { 81 fid }, then 04 id or, failing that, 0C label. Fields the entry lacks are
// left out.
Bytes keyDescriptor(const PkiKey& k) {
  Bytes tmpl;
  appendTlv(tmpl, 0x80, Bytes{k.algorithm});
  if (k.publicKeyRef) appendTlv(tmpl, 0x83, Bytes{*k.publicKeyRef});
  if (k.privateKeyRef) appendTlv(tmpl, 0x84, Bytes{*k.privateKeyRef});
  Bytes record;
  appendTlv(record, k.templateTag, tmpl);
  if (k.curveId) {
    Bytes curve;
    appendTlv(curve, 0x90, Bytes{*k.curveId});
    appendTlv(record, 0x7F49, curve);
  }
  if (k.publicKeyFid) {
    Bytes file;
    appendTlv(file, 0x81, u16(*k.publicKeyFid));
    appendTlv(record, 0xA3, file);
  }
  if (!k.id.empty())
    appendTlv(record, 0x04, k.id);
  else
    appendTlv(record, 0x0C, ascii(k.label));
  return record;
}

// Either PIN may update or erase a certificate; reading is not set here.
AccessRules certificateRules(uint8_t userPin, uint8_t soPin) {
  AccessRules rules;
  rules.update = rules.erase = Condition::anyPin({userPin, soPin});
  return rules;
}

}  // namespace

// Order of preference: the explicit reference, then the file identifier's low byte (0F09 gives
// 09), then FF.
uint8_t PkiKey::publicReference() const {
  if (publicKeyRef) return *publicKeyRef;
  if (publicKeyFid) return uint8_t(*publicKeyFid);
  return 0xFF;
}

PkiDirectory securityPkiDirectory() {
  PkiDirectory dir;
  dir.aid = ids::kAidPkiDir;
  dir.dfFid = ids::kDfPkiDir;
  PkiKey retired;  // freed: the template keeps its algorithm, nothing else is left
  retired.label = "Retired Key";
  PkiKey bp512 = ecKey("", 0xB6, 9, 17, {certificate(0xC009, "Security BP512 Key", 0x6009, true, "BP512 Cert")});
  bp512.publicKeyRef.reset();  // the reader takes 09 from the file identifier 0F09
  bp512.id = fromHex("09 01");
  dir.keys = {
      rsaKey("RSA Signature 2048", 0xB6, 1, 2048,
             {certificate(0xC001, "Security RSA Signature", 0x6001, true, "Signature Cert"),
              certificate(0xC002, "Security RSA Signature", 0x6002, false, "", true)}),
      rsaKey("RSA Decipher 1024", 0xB8, 2, 1024,
             {certificate(0xC003, "Security RSA Decipher", 0x6003, false, "Decipher Cert")}),
      rsaKey("RSA Spare 2048", 0xB8, 3, 2048, {}),
      ecKey("ECC P-256", 0xB6, 4, 12, {certificate(0xC004, "Security P-256 Key", 0x6004, true, "P-256 Cert")}),
      ecKey("ECC BP256", 0xB6, 5, 13,
            {certificate(0xC005, "Security BP256 Key", 0x6005, false, "BP256 Cert"),
             missingCertificate(0xC00F, "BP256 Cert 2")}),
      retired,
      ecKey("ECC BP384 Agreement", 0xB8, 7, 16, {}),
      ecKey("ECC P-384", 0xB6, 8, 15, {certificate(0xC008, "Security P-384 Key", 0x6008, true, "P-384 Cert")}),
      bp512,
      ecKey("ECC BP224", 0xB6, 10, 11, {}),
  };
  // Index 2 is RSA Spare 2048; the installer skips its public key file.
  dir.keys[2].publicKeyPresent = false;  // its public key file is gone
  // The blank goes in just before the key that would be record 7: after the retired entry (record
  // 6), so BP384 becomes record 8.
  dir.erasedKeyRecord = 7;
  using Form = PkiCurve::Form;
  dir.curves = {
      {11, Form::ObjectIdentifier, curveOidValue(11)},
      {12, Form::ObjectIdentifier, curveOidValue(12)},
      {13, Form::Label, ascii("brainpoolP256r1")},
      {14, Form::ObjectIdentifier, curveOidValue(14)},
      {16, Form::Octets, primeHead(16)},
      {17, Form::ObjectIdentifier, curveOidValue(17)},
      {0x20, Form::Label, ascii("Unknown Curve")},
      // none for 15 (secp384r1), the curve of key 8
  };
  return dir;
}

std::vector<Bytes> keyDescriptorRecords(const PkiDirectory& dir) {
  std::vector<Bytes> records;
  for (const PkiKey& k : dir.keys) {
    // An erased descriptor is 32 zero bytes.
    if (records.size() + 1 == dir.erasedKeyRecord) records.push_back(Bytes(0x20, 0x00));
    records.push_back(keyDescriptor(k));
  }
  // Covers an erased record that comes after every key.
  if (records.size() + 1 == dir.erasedKeyRecord) records.push_back(Bytes(0x20, 0x00));
  return records;
}

// One record per certificate, including ones with no file, tied to its key by publicReference;
// bp512's get 83 09.
std::vector<Bytes> certificateDescriptorRecords(const PkiDirectory& dir) {
  std::vector<Bytes> records;
  for (const PkiKey& k : dir.keys)
    for (const PkiCertificate& c : k.certificates) {
      Bytes tmpl, file, record;
      appendTlv(tmpl, 0x83, Bytes{k.publicReference()});
      appendTlv(record, k.templateTag, tmpl);
      appendTlv(file, 0x81, u16(c.file.fid));
      appendTlv(record, 0xA3, file);
      if (!c.label.empty()) appendTlv(record, 0x0C, ascii(c.label));
      records.push_back(record);
    }
  return records;
}

std::vector<Bytes> curveDescriptorRecords(const PkiDirectory& dir) {
  std::vector<Bytes> records;
  for (const PkiCurve& c : dir.curves) {
    Bytes record;
    appendTlv(record, 0x90, Bytes{c.id});
    // 06 for an object identifier, 0C for a label, 04 for other octets.
    unsigned tag = c.form == PkiCurve::Form::ObjectIdentifier ? 0x06 : c.form == PkiCurve::Form::Label ? 0x0C : 0x04;
    appendTlv(record, tag, c.value);
    records.push_back(record);
  }
  return records;
}

// Keys without a signing template get the decipher use. A self-signed certificate is signed by its
// own key with the subject as issuer.
Bytes pkiCertificateDer(const PkiKey& key, const PkiCertificate& cert) {
  const CertificateFile& f = cert.file;
  CertificateRequest r{f.subject, f.serial, f.subjectKeyId, key.signature(), !key.signature()};
  if (f.selfSigned) return sharedCertificate(r, *key.key, *key.key, f.subject);
  // One issuer whose signatures have a fixed length, so the card's free space is the same in
  // every build.
  return sharedCertificate(r, *key.key, *testCaKey(false), testCaName(false));
}

// The DF is created before its EFs. Entries without a key, like the retired one, get only their
// descriptor records.
void installPkiDirectory(Card& card, const PkiDirectory& dir, uint8_t userPin, uint8_t soPin) {
  File& df = card.mf().addDf(dir.dfFid, dir.aid);
  df.addRecords(dir.keyDescriptorFid, FileKind::LinearVariable, keyDescriptorRecords(dir));
  df.addRecords(dir.certificateDescriptorFid, FileKind::LinearVariable, certificateDescriptorRecords(dir));
  df.addRecords(dir.curveDescriptorFid, FileKind::LinearVariable, curveDescriptorRecords(dir));
  for (const PkiKey& k : dir.keys) {
    if (!k.key) continue;
    // RSA Spare has publicKeyPresent cleared, so it gets no file here.
    if (k.publicKeyPresent && k.publicKeyFid) {
      Bytes tmpl = k.curveId ? ecPublicKeyTemplate(*k.key) : rsaPublicKeyTemplate(*k.key);
      df.addTransparent(*k.publicKeyFid, tmpl);
    }
    if (k.privateKeyRef)
      card.keys().add(df, *k.privateKeyRef, CardKey{k.key, Condition::pin(userPin), k.signature(), !k.signature()});
    // The public half under its own reference: verification only, no PIN.
    card.keys().add(df, k.publicReference(), CardKey{k.key, Condition::always(), false, false});
    // Certificates marked absent get no file, though their descriptor records remain.
    for (const PkiCertificate& c : k.certificates)
      if (c.file.present) df.addTransparent(c.file.fid, pkiCertificateDer(k, c), certificateRules(userPin, soPin));
  }
}

}  // namespace simcard
