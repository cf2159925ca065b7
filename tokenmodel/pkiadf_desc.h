// Descriptor records of the security card's PKI application directory: one record each for a
// key, a certificate and a set of curve domain parameters, and the lists that hold them.
// Records come from the card and are parsed without trusting a single length in them.
#pragma once

#include <memory>
#include <vector>

#include "tokenmodel/CurveID.h"

class pkiadf_desckey {
 public:
  pkiadf_desckey(const unsigned char* record, int length);

  unsigned char pubKeyRef = 0xFF;
  unsigned char privKeyRef = 0xFF;
  unsigned char algorithmRef = 0x00;
  unsigned char curveID = 0xFF;
  unsigned char templateTag = 0xB8;
  bool isEC = false;
  unsigned short fileID = 0;
  char label[21] = {};
  unsigned char id[23] = {};
  unsigned int idLen = 0;
  bool valid = false;
  char publicLabel[256] = {};
  char privateLabel[256] = {};
  char plainLabel[256] = {};
};

class pkiadf_desccert {
 public:
  pkiadf_desccert(const unsigned char* record, int length);

  unsigned char keyRef = 0xFF;
  unsigned char templateTag = 0xB8;
  unsigned short fileID = 0;
  char label[21] = {};
  bool valid = false;
};

class pkiadf_descdp {
 public:
  pkiadf_descdp(const unsigned char* record, int length);

  // The DER object identifier of the curve table's entry (not the record's own 06), or null.
  const unsigned char* getCurveOIDBytes() const { return curve ? curve->oidDer : nullptr; }
  unsigned int getLenCurveOIDBytes() const { return curve ? curve->oidDerLen : 0; }

  unsigned char curveID = 0;
  char label[21] = {};
  unsigned char octets[20] = {};
  unsigned char curveOidDer[16] = {};
  unsigned int octetsLen = 0;
  unsigned int curveOidDerLen = 0;
  bool valid = false;
  std::unique_ptr<CurveID> curve;
};

// The records of one kind in file order; the list owns them.
template <typename Record>
class pkiadf_List {
 public:
  void Insert(std::unique_ptr<Record> record) {
    if (record) records_.push_back(std::move(record));
  }
  const std::vector<std::unique_ptr<Record>>& records() const { return records_; }

 protected:
  template <typename Test>
  Record* first(Test test) const {
    for (const auto& r : records_)
      if (test(*r)) return r.get();
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Record>> records_;
};

class pkiadf_desckey_List : public pkiadf_List<pkiadf_desckey> {
 public:
  pkiadf_desckey* getByPublicKeyRef(unsigned char ref) const {
    return first([ref](const pkiadf_desckey& k) { return k.pubKeyRef == ref; });
  }
  pkiadf_desckey* getByPrivateKeyRef(unsigned char ref) const {
    return first([ref](const pkiadf_desckey& k) { return k.privKeyRef == ref; });
  }
};

class pkiadf_desccert_List : public pkiadf_List<pkiadf_desccert> {
 public:
  pkiadf_desccert* getByPublicKeyRef(unsigned char ref) const {
    return first([ref](const pkiadf_desccert& c) { return c.keyRef == ref; });
  }
};

class pkiadf_descdp_List : public pkiadf_List<pkiadf_descdp> {
 public:
  pkiadf_descdp* getByCurveID(unsigned char id) const {
    return first([id](const pkiadf_descdp& d) { return d.curveID == id; });
  }
};
