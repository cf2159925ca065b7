// The card applications of the Morvel family with keys, each a fixed profile read by
// readApplication, then the mechanisms they offer.
#include <cstdio>
#include <string>
#include <vector>

#include "pkcs11_vl3x/slotManager.h"
#include "tokenmodel/applicationIDs.h"

namespace {

// Mechanism sets, constant data: loading the library runs no code.
using MechanismSet = std::vector<CK_MECHANISM_TYPE>;
// The 16 RSA mechanisms in the Morvel application's order; R12 is the first 12.
constexpr CK_MECHANISM_TYPE kR16Morvel[] = {
    CKM_RSA_PKCS,        CKM_RSA_9796,          CKM_SHA1_RSA_PKCS,       CKM_SHA_1,
    CKM_SHA256_RSA_PKCS, CKM_SHA256,            CKM_SHA384_RSA_PKCS,     CKM_SHA384,
    CKM_SHA512_RSA_PKCS, CKM_SHA512,            CKM_RIPEMD160_RSA_PKCS,  CKM_RIPEMD160,
    CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};
// The same 16 in the order of the other RSA applications.
constexpr CK_MECHANISM_TYPE kR16[] = {
    CKM_RSA_PKCS,       CKM_RSA_9796,  CKM_SHA1_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS,       CKM_SHA_1, CKM_SHA256_RSA_PKCS_PSS,
    CKM_SHA256_RSA_PKCS, CKM_SHA256,   CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS,   CKM_SHA384, CKM_SHA512_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS, CKM_SHA512,   CKM_RIPEMD160_RSA_PKCS, CKM_RIPEMD160};
// ECDSA sets go to signing EC keys and the ECDH set to deciphering EC keys, as passed to ecKey
// below.
constexpr CK_MECHANISM_TYPE kEcdsa[] = {CKM_ECDSA, CKM_ECDSA_SHA1};
constexpr CK_MECHANISM_TYPE kEcdh[] = {CKM_ECDH1_DERIVE};

// The count defaults to the whole array. set(kR16Morvel, 12) stops before the four PSS mechanisms
// at the end of that list.
template <std::size_t N>
MechanismSet set(const CK_MECHANISM_TYPE (&types)[N], std::size_t count = N) {
  return MechanismSet(types, types + count);
}

// Formats one int into an 80-character buffer, and longer text is truncated. Example: "Ext.
// Certificate %d" with 10 gives "Ext. Certificate 10".
std::string numbered(const char* format, int k) {
  char text[80];
  std::snprintf(text, sizeof text, format, k);
  return text;
}

std::vector<unsigned char> aidOf(const unsigned char* aid, unsigned long len) {
  return std::vector<unsigned char>(aid, aid + len);
}

// Sets decrypt, sign and signRecover to true on every RSA key; callers clear any use a key lacks
// afterwards. The public key file, key reference and certificate list are stored as given.
_KeyEntry rsaKey(std::string privateLabel, std::string publicLabel, bool fixed,
                 const MechanismSet& mechanisms, unsigned short publicKeyFID, unsigned char keyRef,
                 std::vector<_CertEntry> certificates) {
  _KeyEntry key;
  key.privateLabel = std::move(privateLabel);
  key.publicLabel = std::move(publicLabel);
  key.decrypt = key.sign = key.signRecover = true;
  key.fixed = fixed;
  key.mechanisms = mechanisms;
  key.publicKeyFID = publicKeyFID;
  key.keyRef = keyRef;
  key.certificates = std::move(certificates);
  return key;
}

// Sets keyType to CKK_EC and stores the curve ID. signRecover is left at its default, and decrypt
// and sign come from the caller.
_KeyEntry ecKey(std::string privateLabel, std::string publicLabel, bool decrypt, bool sign,
                const MechanismSet& mechanisms, unsigned short publicKeyFID, unsigned char keyRef,
                bool fixed, unsigned char curveID, std::vector<_CertEntry> certificates) {
  _KeyEntry key;
  key.privateLabel = std::move(privateLabel);
  key.publicLabel = std::move(publicLabel);
  key.decrypt = decrypt;
  key.sign = sign;
  key.fixed = fixed;
  key.mechanisms = mechanisms;
  key.publicKeyFID = publicKeyFID;
  key.keyRef = keyRef;
  key.keyType = CKK_EC;
  key.curveID = curveID;
  key.certificates = std::move(certificates);
  return key;
}

}  // namespace

// Builds four RSA keys with key references 0x80 to 0x83, each with its own public key file and
// certificates. The signature key gets the 12 non-PSS mechanisms. readApplication is called with
// alreadySelected false, then RSA mechanisms for 1024 to 2048 are added.
void objectManager::refreshAID030201(scSlot& slot) {
  _AppEntry app;
  app.applicationFID = 0xDF02;
  app.aid = aidOf(iccAppMorvel, dLen_iccAppMorvel);
  app.keys = {
      rsaKey("Morvel Private Signature Key", "Morvel Public Signature Key", true, set(kR16Morvel, 12), 0x4531, 0x80,
             {{"Morvel Signature Certificate 1", 0xC000},
              {"Morvel Signature Certificate 2", 0x4331},
              {"Morvel Signature Certificate 3", 0x4332}}),
      rsaKey("Morvel Private Encryption Key", "Morvel Public Encryption Key", true, set(kR16Morvel), 0x45B1, 0x81,
             {{"Morvel Encryption Certificate 1", 0xC200},
              {"Morvel Encryption Certificate 2", 0x43B1},
              {"Morvel Encryption Certificate 3", 0x43B2}}),
      rsaKey("Morvel Private Auth. Key", "Morvel Public Auth. Key", true, set(kR16Morvel), 0x4571, 0x82,
             {{"Morvel Authentication Cert. 1", 0xC500},
              {"Morvel Authentication Cert. 2", 0x4371},
              {"Morvel Authentication Cert. 3", 0x4372}}),
      rsaKey("Morvel Private Enc. Key 1024", "Morvel Public Enc. Key 1024", true, set(kR16Morvel), 0x45B2, 0x83,
             {{"Morvel Enc. Certificate 1024", 0xC201}}),
  };
  // The signature key neither deciphers.
  app.keys[0].decrypt = false;
  // readApplication reads the described files into slot objects, and addDefaultMecs afterwards
  // adds the slot-level mechanism list.
  readApplication(slot, app, false);
  addDefaultMecs(slot, 1024, 2048, true);
}

// Uses the same application file and AID as the RSA profile, with four EC keys on curve 12.
// Signature and authentication keys get ECDSA, and encryption and external keys get ECDH. Only the
// external key, with reference 0x85, is built with fixed set to false.
void objectManager::refreshAID030201ECC(scSlot& slot) {
  _AppEntry app;
  app.applicationFID = 0xDF02;
  app.aid = aidOf(iccAppMorvel, dLen_iccAppMorvel);
  app.keys = {
      ecKey("Private Signature Key ECC", "Public Signature Key ECC", false, true, set(kEcdsa), 0x4531, 0x80, true, 12,
            {{"ECC Signature Certificate", 0xC000}, {"ECC Reserve Signature Certificate", 0x4331}}),
      ecKey("Private Encryption Key ECC", "Public Encryption Key ECC", true, false, set(kEcdh), 0x45B1, 0x81, true, 12,
            {{"ECC Encryption Certificate", 0xC200}, {"ECC Reserve Encryption Certificate", 0x43B1}}),
      ecKey("Private Authentication Key ECC", "Public Authentication Key ECC", false, true, set(kEcdsa), 0x4571, 0x82,
            true, 12,
            {{"ECC Authentication Certificate", 0xC500}, {"ECC Reserve Authentication Certificate", 0x4371}}),
      ecKey("Private External Key ECC", "Public External Key ECC", true, false, set(kEcdh), 0x45B2, 0x85, false, 12,
            {{"ECC External Certificate", 0xC201}}),
  };
  readApplication(slot, app, false);
  addDefaultMecsECC(slot, 201, 201, false);
}

namespace {

// One RSA key per position k = 1 .. count, each with one certificate; labels carry the number.
struct NumberedKeys {
  int count;
  const char* privateLabel;
  const char* publicLabel;
  const char* certificateLabel;
  bool fixed;
  unsigned short publicKeyBase;    // public key file of position k: base + k
  unsigned char keyRefBase;        // key reference: base + k
  unsigned short certificateBase;  // certificate file: base + k
  unsigned short keyDirectoryFID;
};

// Positions start at 1, so every base field is one below the first value used. A null
// privateKeyFile leaves privateKeyFID at its default, and every key shares the plan's key
// directory.
std::vector<_KeyEntry> numberedKeys(const NumberedKeys& plan, unsigned short (*privateKeyFile)(int k)) {
  std::vector<_KeyEntry> keys;
  for (int k = 1; k <= plan.count; ++k) {
    _KeyEntry key = rsaKey(numbered(plan.privateLabel, k), numbered(plan.publicLabel, k), plan.fixed, set(kR16),
                           static_cast<unsigned short>(plan.publicKeyBase + k),
                           static_cast<unsigned char>(plan.keyRefBase + k),
                           {{numbered(plan.certificateLabel, k), static_cast<unsigned short>(plan.certificateBase + k)}});
    if (privateKeyFile != nullptr) key.privateKeyFID = privateKeyFile(k);
    key.keyDirectoryFID = plan.keyDirectoryFID;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

// Example for k = 1: public key 0x4E03, reference 0x83, certificate 0x4352, private key file
// 0x5103. For k = 3 these are 0x4E05, 0x85, 0x4354 and 0x5105. alreadySelected is passed straight
// to readApplication.
void objectManager::refreshAID050002(scSlot& slot, bool alreadySelected) {
  _AppEntry app;
  app.applicationFID = 0x4101;
  app.aid = aidOf(iccAppMorvelKR, dLen_iccAppMorvelKR);
  app.keys = numberedKeys({3, "Morvel Private Recovery Key %d", "Morvel Public Recovery Key %d",
                           "Morvel KeyRecovery Certificate %d", false, 0x4E02, 0x82, 0x4351, 0x5183},
                          [](int k) { return static_cast<unsigned short>(0x5102 + k); });
  readApplication(slot, app, alreadySelected);
  addDefaultMecs(slot, 1024, 2048, true);
}

// For ten keys, the references run 0x81 to 0x8A, the public key files 0x4E01 to 0x4E0A and the
// certificates 0x4331 to 0x433A. The private files are 0x5340 to 0x5348 for k = 1 to 9 and 0x534A
// for k = 10, which steps over 0x5349, the key directory given in the plan.
void objectManager::refreshAID030D01(scSlot& slot) {
  _AppEntry app;
  app.applicationFID = 0xDF02;
  app.aid = aidOf(iccAppEXTKey, dLen_iccAppEXTKey);
  app.keys = numberedKeys({10, "Ext. Private Encryption Key %d", "Ext. Public Encryption Key %d", "Ext. Certificate %d",
                           false, 0x4E00, 0x80, 0x4330, 0x5349},
                          [](int k) { return static_cast<unsigned short>(k == 10 ? 0x534A : 0x533F + k); });
  readApplication(slot, app, false);
  addDefaultMecs(slot, 1024, 2048, true);
}

// For six fixed keys, the references run 0x84 to 0x89, the public key files 0x4E03 to 0x4E08 and
// the certificates 0x4331 to 0x4336. No private key file is set.
void objectManager::refreshAID030C01(scSlot& slot) {
  _AppEntry app;
  app.applicationFID = 0xDF01;
  app.aid = aidOf(iccAppVLKey, dLen_iccAppVLKey);
  app.keys = numberedKeys({6, "MSCP Private Encryption Key %d", "MSCP Public Encryption Key %d",
                           "MSCP Encryption Certificate %d", true, 0x4E02, 0x83, 0x4330, 0x5349},
                          nullptr);
  readApplication(slot, app, false);
  addDefaultMecs(slot, 1024, 2048, true);
}

// Builds one EC signing key on curve 13 with reference 0x84 and a public key file ID of 0.
// alwaysAuthenticate is set on it before the key is stored in the application.
void objectManager::refreshAID49474E(scSlot& slot) {
  _AppEntry app;
  app.applicationFID = 0xDF01;
  app.aid = aidOf(iccAppESIGN, dLen_iccAppESIGN);
  _KeyEntry key = ecKey("Private eSign Signature Key ECC", "Public eSign Signature Key ECC", false, true, set(kEcdsa), 0,
                        0x84, true, 13, {{"ECC eSign Signature Certificate", 0xC001}});
  key.alwaysAuthenticate = true;
  app.keys = {key};
  readApplication(slot, app, false);
  addDefaultMecsECC(slot, 201, 201, false);
}
