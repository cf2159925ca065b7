// How the card keeps keys in files: RSA public keys as records, EC public keys as a 7F49
// template, and imported RSA keys as a key EF of CRT parts named by a descriptor record in the
// application's key directory (the form findKey reads).
#pragma once

#include "simcard/core/filesystem.h"

namespace simcard {

class Key;

// A record EF: record 1 the modulus, record 2 the public exponent.
File& addRsaPublicKeyFile(File& df, uint16_t fid, const Key& key, AccessRules rules = {});

// 7F49 { 81 modulus, 82 public exponent }, as the PKI directory keeps RSA public keys.
Bytes rsaPublicKeyTemplate(const Key& key);

// 7F49 { 06 curve OID, 81 p, 82 a, 83 b, 84 G, 85 order, 86 public point, 87 cofactor }; the
// field elements and the order as wide as the field, points uncompressed.
Bytes ecPublicKeyTemplate(const Key& key);
File& addEcPublicKeyFile(File& df, uint16_t fid, const Key& key);

// The descriptor record of a deleted key: the record stays and is taken by the next import.
extern const Bytes kFreeKeyDescriptor;

// An RSA key stored as an import stores it: key EF `keyFid` with the records prime2, prime1,
// coefficient, exponent2, exponent1 and public exponent (readable by nobody), and its
// descriptor (key reference `ref` | 80, signing and deciphering after PIN `userPin`) appended
// to the key directory `keyDirFid`, which must exist.
void addImportedRsaKey(File& df, uint16_t keyDirFid, uint16_t keyFid, uint8_t ref, const Key& key,
                       uint8_t userPin);
// An empty key directory for `records` descriptors: readable and searchable by anyone,
// changed after PIN `userPin`.
File& addKeyDirectory(File& df, uint16_t fid, size_t records, uint8_t userPin);
// The public key EF of an import position: anyone may read or delete it.
File& addImportedRsaPublicKeyFile(File& df, uint16_t fid, const Key& key);

}  // namespace simcard
