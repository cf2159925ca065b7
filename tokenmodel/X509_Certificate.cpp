/*
 * Copies the DER bytes at construction and parses them once, in walk, which records the offset and
 * length of each tbsCertificate field in fields_. Later queries parse again, but only inside those
 * recorded ranges. walk stops at the first element that is missing or has the wrong tag, so the
 * fields after it stay empty while the ones before keep their ranges. The key-template helpers are
 * static and read the caller's buffer, not the held copy.
 */
#include "tokenmodel/X509_Certificate.h"

#include <algorithm>

#include "support/asn1.h"

namespace {

ByteRange whole(const BerElement& e) { return ByteRange{e.start, e.header.raw()}; }
ByteRange value(const BerElement& e) { return ByteRange{e.valueStart(), e.header.valueLen}; }

// The element at pos, ending by limit, whose first byte is tag.
bool expect(const std::vector<unsigned char>& der, std::size_t pos, std::size_t limit, unsigned char tag,
            BerElement& out) {
  // The tag byte at pos is read only after berElementAt has succeeded.
  return berElementAt(der.data(), pos, limit, out) && der[pos] == tag;
}

}  // namespace

X509_Certificate::X509_Certificate(const unsigned char* der, unsigned long length) {
  if (der != nullptr && length > 0) der_.assign(der, der + length);
  walk();
}

std::vector<unsigned char> X509_Certificate::copy(ByteRange r) const {
  if (r.empty()) return {};
  return std::vector<unsigned char>(der_.begin() + r.offset, der_.begin() + r.offset + r.length);
}

void X509_Certificate::walk() {
  const std::vector<unsigned char>& d = der_;
  BerElement cert, tbs, e;
  // An empty or non-SEQUENCE buffer leaves every field empty. The tbsCertificate SEQUENCE must be
  // the first element inside the certificate.
  if (!expect(d, 0, d.size(), 0x30, cert)) return;
  if (!expect(d, cert.valueStart(), cert.end(), 0x30, tbs)) return;
  // Every field is read inside tbs, so the outer signature algorithm and the signature are never
  // reached.
  const std::size_t limit = tbs.end();
  std::size_t pos = tbs.valueStart();

  // The version is DEFAULT v1: a certificate without [0] is read on.
  if (berElementAt(d.data(), pos, limit, e) && d[pos] == 0xA0) {
    BerElement v;
    // A [0] that is present must wrap a one-byte INTEGER; otherwise walk stops and records no
    // field at all.
    if (!expect(d, e.valueStart(), e.end(), 0x02, v) || v.header.valueLen != 1) return;
    fields_[X509_VERSION] = whole(v);
    pos = e.end();
  }
  if (!expect(d, pos, limit, 0x02, e)) return;
  fields_[X509_SERIALNUMBER] = whole(e);
  pos = e.end();

  BerElement alg;
  if (!expect(d, pos, limit, 0x30, alg)) return;
  if (!expect(d, alg.valueStart(), alg.end(), 0x06, e)) return;
  fields_[X509_SIGALG_OID] = whole(e);
  // The parameters are optional: whatever element follows the OID inside the AlgorithmIdentifier
  // is kept, whatever its tag.
  if (berElementAt(d.data(), e.end(), alg.end(), e)) fields_[X509_SIGALG_PARAMS] = whole(e);
  pos = alg.end();

  if (!expect(d, pos, limit, 0x30, e)) return;
  fields_[X509_ISSUER] = whole(e);
  pos = e.end();

  BerElement validity;
  if (!expect(d, pos, limit, 0x30, validity)) return;
  std::size_t t = validity.valueStart();
  // Both times must be present and typed. One bad time stops walk and leaves the subject, the key
  // info and the extensions empty.
  for (eAttr which : {X509_NOTBEFORE, X509_NOTAFTER}) {
    // UTCTime or GeneralizedTime.
    if (!berElementAt(d.data(), t, validity.end(), e) || (d[t] != 0x17 && d[t] != 0x18)) return;
    fields_[which] = whole(e);
    t = e.end();
  }
  pos = validity.end();

  if (!expect(d, pos, limit, 0x30, e)) return;
  fields_[X509_SUBJECT] = whole(e);
  pos = e.end();

  if (!expect(d, pos, limit, 0x30, e)) return;
  fields_[X509_PUBLICKEYINFO] = whole(e);
  pos = e.end();

  // Skips at most two optional unique identifiers, tagged A1 or A2, so that the A3 extensions
  // element after them can be found.
  for (int skipped = 0; skipped < 2; ++skipped) {
    if (!berElementAt(d.data(), pos, limit, e) || (d[pos] != 0xA1 && d[pos] != 0xA2)) break;
    pos = e.end();
  }
  if (expect(d, pos, limit, 0xA3, e)) fields_[X509_EXTENSIONS] = whole(e);
}

ByteRange X509_Certificate::locate(eAttr which) const {
  // Only the ten fields that walk fills are answered. The ATTR selectors, X509_UNUSED and
  // X509_KEYIDENTIFIER get an empty range here.
  switch (which) {
    case X509_VERSION:
    case X509_SERIALNUMBER:
    case X509_SIGALG_OID:
    case X509_SIGALG_PARAMS:
    case X509_ISSUER:
    case X509_NOTBEFORE:
    case X509_NOTAFTER:
    case X509_SUBJECT:
    case X509_PUBLICKEYINFO:
    case X509_EXTENSIONS:
      return fields_[which];
    default:
      return ByteRange{};
  }
}

// Unwraps the stored A3, then looks for an extension whose OID bytes equal kSubjectKeyIdentifier.
// The element right after that OID must be an OCTET STRING holding another OCTET STRING, and the
// inner one's value is returned.
ByteRange X509_Certificate::locateKeyIdentifier() const {
  static const unsigned char kSubjectKeyIdentifier[] = {0x55, 0x1D, 0x0E};
  const std::vector<unsigned char>& d = der_;
  const ByteRange ext = fields_[X509_EXTENSIONS];
  BerElement list, extension, e;
  if (!ext.empty() && berElementAt(d.data(), ext.offset, ext.offset + ext.length, e) &&
      expect(d, e.valueStart(), e.end(), 0x30, list)) {
    std::size_t pos = list.valueStart();
    while (expect(d, pos, list.end(), 0x30, extension)) {
      BerElement oid;
      if (!expect(d, extension.valueStart(), extension.end(), 0x06, oid)) break;
      const bool isSki = oid.header.valueLen == sizeof kSubjectKeyIdentifier &&
                         std::equal(kSubjectKeyIdentifier, kSubjectKeyIdentifier + 3, d.begin() + oid.valueStart());
      if (isSki) {
        BerElement octets, keyId;
        if (expect(d, oid.end(), extension.end(), 0x04, octets) &&
            expect(d, octets.valueStart(), octets.end(), 0x04, keyId) && keyId.header.valueLen > 0) {
          return value(keyId);
        }
        break;
      }
      pos = extension.end();
    }
  }
  // When no key identifier is usable, the fallback is the serial number's range as walk recorded
  // it, starting at its tag. It is empty if walk never reached the serial number.
  return fields_[X509_SERIALNUMBER];
}

bool X509_Certificate::bitStringContent(std::size_t& begin, std::size_t& end) const {
  const std::vector<unsigned char>& d = der_;
  const ByteRange spki = fields_[X509_PUBLICKEYINFO];
  BerElement info, alg, bits;
  if (spki.empty() || !berElementAt(d.data(), spki.offset, spki.offset + spki.length, info)) return false;
  if (!expect(d, info.valueStart(), info.end(), 0x30, alg)) return false;
  if (!expect(d, alg.end(), info.end(), 0x03, bits)) return false;
  begin = bits.valueStart();
  end = bits.end();
  // Only a zero unused-bits byte is skipped, and the result is false when nothing remains after
  // it.
  if (begin < end && d[begin] == 0x00) ++begin;  // unused-bits count
  return begin < end;
}

bool X509_Certificate::rsaKeyElements(ByteRange& modulus, ByteRange& exponent) const {
  std::size_t begin = 0, end = 0;
  BerElement key, n, e;
  if (!bitStringContent(begin, end)) return false;
  if (!expect(der_, begin, end, 0x30, key)) return false;
  if (!expect(der_, key.valueStart(), key.end(), 0x02, n)) return false;
  modulus = value(n);
  // An odd-length value with a leading zero carries a sign byte, not part of the modulus.
  if (modulus.length % 2 == 1 && der_[modulus.offset] == 0x00) {
    ++modulus.offset;
    --modulus.length;
  }
  // The exponent is optional here: without it the method still returns true and leaves exponent
  // empty, so locateExponent can be empty while locateModulus is not.
  if (expect(der_, n.end(), key.end(), 0x02, e)) exponent = value(e);
  return true;
}

ByteRange X509_Certificate::locateModulus() const {
  ByteRange n, e;
  return rsaKeyElements(n, e) ? n : ByteRange{};
}

ByteRange X509_Certificate::locateExponent() const {
  ByteRange n, e;
  return rsaKeyElements(n, e) ? e : ByteRange{};
}

ByteRange X509_Certificate::locateECPublic() const {
  std::size_t begin = 0, end = 0;
  // Only a point in uncompressed form, first byte 04, is returned, and its range runs to the end
  // of the bit string.
  if (!bitStringContent(begin, end) || der_[begin] != 0x04) return ByteRange{};
  return ByteRange{begin, end - begin};
}

ByteRange X509_Certificate::locatePublicKeyFromKeyAttributes(const unsigned char* tmpl,
                                                            unsigned long templateLength) {
  static const unsigned char kOrder[] = {0x06, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86};
  BerElement outer, e;
  if (tmpl == nullptr || !berElementAt(tmpl, 0, templateLength, outer)) return ByteRange{};
  if (outer.header.tagLen != 2 || tmpl[0] != 0x7F || tmpl[1] != 0x49) return ByteRange{};
  std::size_t pos = outer.valueStart();
  // Sub-elements 06 and then 81 to 86 must appear in exactly this order with nothing between them.
  // The loop leaves e on the 86, whose value is returned.
  for (unsigned char tag : kOrder) {
    if (!berElementAt(tmpl, pos, outer.end(), e) || tmpl[pos] != tag) return ByteRange{};
    pos = e.end();
  }
  return value(e);
}

std::vector<unsigned char> X509_Certificate::getPublicKeyFromKeyAttributes(const unsigned char* tmpl,
                                                                           unsigned long templateLength) {
  const ByteRange r = locatePublicKeyFromKeyAttributes(tmpl, templateLength);
  // An absent or empty point gives an empty vector. The range is relative to tmpl, not to any held
  // certificate.
  if (r.empty()) return {};
  return std::vector<unsigned char>(tmpl + r.offset, tmpl + r.offset + r.length);
}
