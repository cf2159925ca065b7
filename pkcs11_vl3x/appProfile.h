// The fixed description of a card application with keys: where each key's files, key
// reference and certificates are, and what the keys may do. readApplication reads any
// application so described into key and certificate bundles.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

struct _CertEntry {
  std::string label;
  unsigned short fileID;
};

struct _KeyEntry {
  std::string privateLabel;
  std::string publicLabel;
  bool decrypt = false;
  bool sign = false;
  bool signRecover = false;
  bool alwaysAuthenticate = false;
  // The key always exists on the card and its objects are not modifiable; otherwise it is an
  // import position whose private key exists only when its file does.
  bool fixed = true;
  std::vector<CK_MECHANISM_TYPE> mechanisms;
  unsigned short privateKeyFID = 0;
  unsigned short publicKeyFID = 0;
  unsigned short keyDirectoryFID = 0;
  std::vector<_CertEntry> certificates;  // at most four are read
  unsigned char keyRef = 0;
  CK_KEY_TYPE keyType = CKK_RSA;
  unsigned char curveID = 0;  // for EC keys
};

struct _AppEntry {
  unsigned short applicationFID = 0;  // first half of the default CKA_ID
  std::vector<unsigned char> aid;
  std::vector<_KeyEntry> keys;
};
