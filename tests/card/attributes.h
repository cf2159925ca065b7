// A PKCS #11 template built attribute by attribute, which keeps its values: what the tests
// hand to C_CreateObject and the searches.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "simcard/core/bytes.h"

namespace tokentest {

// A template that keeps its values; copies point at their own values.
class Attributes {
 public:
  Attributes& bytes(CK_ATTRIBUTE_TYPE type, const simcard::Bytes& value) {
    types_.push_back(type);
    values_.push_back(value);
    return *this;
  }
  Attributes& number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    simcard::Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return bytes(type, b);
  }
  Attributes& flag(CK_ATTRIBUTE_TYPE type, bool value) {
    return bytes(type, simcard::Bytes{CK_BBOOL(value ? CK_TRUE : CK_FALSE)});
  }
  Attributes& text(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    return bytes(type, simcard::Bytes(value.begin(), value.end()));
  }
  CK_ATTRIBUTE* data() {
    entries_.clear();
    for (std::size_t i = 0; i < types_.size(); ++i)
      entries_.push_back({types_[i], values_[i].data(), values_[i].size()});
    return entries_.empty() ? nullptr : entries_.data();
  }
  CK_ULONG size() const { return types_.size(); }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::deque<simcard::Bytes> values_;
  std::vector<CK_ATTRIBUTE> entries_;
};

// An X.509 certificate for C_CreateObject: class, type and the DER value.
inline Attributes certificateTemplate(const simcard::Bytes& der) {
  Attributes a;
  a.number(CKA_CLASS, CKO_CERTIFICATE).number(CKA_CERTIFICATE_TYPE, CKC_X_509).bytes(CKA_VALUE, der);
  return a;
}

}  // namespace tokentest
