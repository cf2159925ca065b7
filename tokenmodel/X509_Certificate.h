// Positional reading of the fields of a DER X.509 certificate that the token needs.
// Every step is checked against the bytes held; a field that is missing, misplaced
// or runs past them is absent.
#pragma once

#include <cstddef>
#include <vector>

// A part of a byte buffer, by offset and length; length 0 means absent.
struct ByteRange {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool empty() const { return length == 0; }
};

class X509_Certificate {
 public:
  enum eAttr {
    X509_VERSION = 0,
    X509_SERIALNUMBER = 1,
    X509_SIGALG_OID = 2,
    X509_SIGALG_PARAMS = 3,
    X509_ISSUER = 4,
    X509_ISSUER_ATTR1 = 5,
    X509_ISSUER_ATTR2 = 6,
    X509_ISSUER_ATTR3 = 7,
    X509_ISSUER_ATTR4 = 8,
    X509_NOTBEFORE = 9,
    X509_NOTAFTER = 10,
    X509_SUBJECT = 11,
    X509_SUBJECT_ATTR1 = 12,
    X509_SUBJECT_ATTR2 = 13,
    X509_SUBJECT_ATTR3 = 14,
    X509_SUBJECT_ATTR4 = 15,
    X509_SUBJECT_ATTR5 = 16,
    X509_PUBLICKEYINFO = 17,
    X509_UNUSED = 18,
    X509_EXTENSIONS = 19,
    X509_KEYIDENTIFIER = 20,
  };
  static constexpr int kSelectorCount = 21;

  X509_Certificate(const unsigned char* der, unsigned long length);

  const unsigned char* bytes() const { return der_.data(); }
  std::size_t size() const { return der_.size(); }

  // Where each result lies in the held bytes (empty when absent).
  ByteRange locate(eAttr which) const;
  ByteRange locateKeyIdentifier() const;
  ByteRange locateModulus() const;
  ByteRange locateExponent() const;
  ByteRange locateECPublic() const;

  // Copies of the results; empty when absent.
  std::vector<unsigned char> getAttribute(eAttr which) const { return copy(locate(which)); }
  std::vector<unsigned char> getSerialnumber() const { return getAttribute(X509_SERIALNUMBER); }
  std::vector<unsigned char> getIssuer() const { return getAttribute(X509_ISSUER); }
  std::vector<unsigned char> getSubject() const { return getAttribute(X509_SUBJECT); }
  std::vector<unsigned char> getKeyIdentifier() const { return copy(locateKeyIdentifier()); }
  std::vector<unsigned char> getModulus() const { return copy(locateModulus()); }
  std::vector<unsigned char> getExponent() const { return copy(locateExponent()); }
  std::vector<unsigned char> getECPublic() const { return copy(locateECPublic()); }

  // The public point (value of 86) of a card's 7F49 key template, read within
  // templateLength bytes.
  static ByteRange locatePublicKeyFromKeyAttributes(const unsigned char* tmpl, unsigned long templateLength);
  static std::vector<unsigned char> getPublicKeyFromKeyAttributes(const unsigned char* tmpl,
                                                                   unsigned long templateLength);

 private:
  void walk();
  std::vector<unsigned char> copy(ByteRange r) const;
  // The RSA key sequence inside the public key's bit string (30 { 02 n, 02 e }).
  bool rsaKeyElements(ByteRange& modulus, ByteRange& exponent) const;
  // Offset of the first content byte after the bit string's unused-bits byte, and its end.
  bool bitStringContent(std::size_t& begin, std::size_t& end) const;

  std::vector<unsigned char> der_;
  ByteRange fields_[kSelectorCount];
};
