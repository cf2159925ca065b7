// X.509 field extraction against what OpenSSL reads from the same certificates,
// the hand-made corner cases, and truncated or corrupted certificates.
#include <gtest/gtest.h>

#include "tests/unit/x509_fixtures.h"
#include "tokenmodel/X509_Certificate.h"

namespace {

using fixtures::Bytes;
using X = X509_Certificate;

// Reads two characters at a time as one hex byte and skips a single space between pairs. The loop
// stops once fewer than two characters remain, so "02 01 07" gives {0x02, 0x01, 0x07}.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; p[0] && p[1];) {
    if (*p == ' ') { ++p; continue; }
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// The integer's value without the sign byte DER adds before a high bit.
Bytes unsignedValue(Bytes v) {
  while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
  // At least one byte is kept, so {0x00, 0x00, 0x80} becomes {0x80} while {0x00} stays {0x00}
  // rather than turning empty.
  return v;
}

// For each fixture, every accessor is compared with the value OpenSSL reads from the same DER, so
// a parser change is checked against an independent decoder.
TEST(X509, FieldsMatchOpenSsl) {
  for (const auto& cert : fixtures::all()) {
    SCOPED_TRACE(cert.name);
    const auto want = fixtures::OpenSsl::get().read(cert.der);
    const X x(cert.der.data(), cert.der.size());
    // A version of 0 means the certificate has no explicit [0] version element, so the attribute
    // must be empty. Otherwise the attribute is the inner INTEGER element, e.g. version 2 gives 02
    // 01 02.
    if (want.version == 0) {
      EXPECT_TRUE(x.getAttribute(X::X509_VERSION).empty());
    } else {
      EXPECT_EQ(x.getAttribute(X::X509_VERSION), Bytes({0x02, 0x01, static_cast<unsigned char>(want.version)}));
    }
    EXPECT_EQ(x.getSerialnumber(), want.serial);
    EXPECT_EQ(x.getAttribute(X::X509_SIGALG_OID), want.sigAlgOid);
    EXPECT_EQ(x.getIssuer(), want.issuer);
    EXPECT_EQ(x.getAttribute(X::X509_NOTBEFORE), want.notBefore);
    EXPECT_EQ(x.getAttribute(X::X509_NOTAFTER), want.notAfter);
    EXPECT_EQ(x.getSubject(), want.subject);
    EXPECT_EQ(x.getAttribute(X::X509_PUBLICKEYINFO), want.publicKeyInfo);
    // The [3] element wraps the extension list that OpenSSL encodes.
    const Bytes ext = x.getAttribute(X::X509_EXTENSIONS);
    if (want.extensions.empty()) {
      EXPECT_TRUE(ext.empty());
    } else {
      // Only the tail is compared, because the [3] tag and its length bytes come before the list
      // that OpenSSL returns.
      ASSERT_GE(ext.size(), want.extensions.size());
      EXPECT_EQ(ext[0], 0xA3);
      EXPECT_EQ(Bytes(ext.end() - want.extensions.size(), ext.end()), want.extensions);
    }
    // With no key identifier in the certificate, getKeyIdentifier falls back to the serial number,
    // in the same encoding that getSerialnumber returns.
    EXPECT_EQ(x.getKeyIdentifier(), want.ski.empty() ? want.serial : want.ski);
    // OpenSSL's modulus carries no DER sign byte, so any leading zero is stripped from the
    // parser's value before comparing.
    EXPECT_EQ(unsignedValue(x.getModulus()), want.modulus);
    EXPECT_EQ(x.getExponent(), want.exponent);
    EXPECT_EQ(x.getECPublic(), want.ecPoint);
    // These selectors must give nothing through getAttribute; the key identifier is reached only
    // through its own accessor.
    for (X::eAttr unanswered : {X::X509_ISSUER_ATTR1, X::X509_SUBJECT_ATTR1, X::X509_UNUSED, X::X509_KEYIDENTIFIER})
      EXPECT_TRUE(x.getAttribute(unanswered).empty());
  }
}

TEST(X509, FixturesCoverTheirCases) {
  // Guards against a fixture that silently lost what it is there for.
  for (const auto& cert : fixtures::all()) {
    const auto f = fixtures::OpenSsl::get().read(cert.der);
    if (cert.name == "rsa2048-generalizedtime" || cert.name == "p256-version1") {
      // 0x18 is the GeneralizedTime tag, as opposed to 0x17 for UTCTime, so both fixtures must
      // keep a notAfter in that form.
      EXPECT_EQ(f.notAfter[0], 0x18);
    }
    if (cert.name == "p256-version1") {
      EXPECT_EQ(f.version, 0);
    }
    if (cert.name.find("noski") != std::string::npos) {
      EXPECT_TRUE(f.ski.empty()) << cert.name;
    }
    if (cert.name == "rsa2048-longsubject") {
      // 0x82 after the tag means two length bytes follow, so the subject stays long enough to need
      // the long-form length.
      EXPECT_EQ(f.subject[1], 0x82);
    }
    // rfind with position 0 tests for a prefix; a 2048-bit modulus is 256 bytes once OpenSSL drops
    // the sign byte.
    if (cert.name.rfind("rsa2048", 0) == 0) {
      EXPECT_EQ(f.modulus.size(), 256u);
    }
  }
}

// Certificate skeleton with explicit version, serial 02 01 07, sigalg, names,
// UTCTime validity, an RSA-shaped key and the given extensions.
Bytes skeleton(const Bytes& modulusElement, const Bytes& extensions) {
  // Short-form length below 128, otherwise 0x82 and two length bytes, which covers values up to
  // 65535 bytes; e.g. 260 bytes gives 82 01 04.
  auto tlv = [](unsigned char tag, const Bytes& v) {
    Bytes out{tag};
    if (v.size() < 128) {
      out.push_back(static_cast<unsigned char>(v.size()));
    } else {
      out.insert(out.end(), {0x82, static_cast<unsigned char>(v.size() >> 8), static_cast<unsigned char>(v.size())});
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The RSA key SEQUENCE is the caller's complete modulus INTEGER element followed by the exponent
  // 01 00 01.
  const Bytes rsaKey = tlv(0x30, cat({modulusElement, hex("02 03 01 00 01")}));
  // The BIT STRING content starts with the zero unused-bits byte, followed by the key SEQUENCE.
  const Bytes spki = tlv(0x30, cat({hex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), tlv(0x03, cat({{0x00}, rsaKey}))}));
  // The extensions are appended raw, so callers pass a complete [3] element or nothing at all.
  const Bytes tbs = tlv(0x30, cat({hex("A0 03 02 01 02"), hex("02 01 07"), hex("30 03 06 01 2A"), hex("30 00"),
                                   hex("30 1E 17 0D 32 35 30 31 30 31 30 30 30 30 30 30 5A"
                                       "17 0D 32 36 30 31 30 31 30 30 30 30 30 30 5A"),
                                   hex("30 00"), spki, extensions}));
  // The outer SEQUENCE holds the TBS, a signature algorithm and a BIT STRING that contains only
  // its unused-bits byte.
  return tlv(0x30, cat({tbs, hex("30 03 06 01 2A"), hex("03 01 00")}));
}

TEST(X509, ModulusSignByteAndKeyIdentifierCases) {
  const Bytes ski20 = hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
  // Headers whose lengths count the 20-byte identifier that is appended later: 0x14 = 20, 0x16 =
  // 22 for the outer OCTET STRING, 0x1D = 29 for the extension, 0x1F = 31 for the list and 0x21 =
  // 33 for [3].
  const Bytes skiExt = hex("A3 21 30 1F 30 1D 06 03 55 1D 0E 04 16 04 14");
  // The same headers with the BOOLEAN TRUE element 01 01 FF inserted, so each enclosing length
  // grows by 3. The expected identifier is then the serial, which means an extension in this form
  // is not read as an identifier.
  const Bytes critical = hex("A3 24 30 22 30 20 06 03 55 1D 0E 01 01 FF 04 16 04 14");
  // The length is 0x0101 = 257: a 00 sign byte followed by 256 bytes of 0xC5, whose set top bit
  // makes the sign byte necessary. The expected modulus size is 256.
  Bytes modulus257 = hex("02 82 01 01 00");
  modulus257.resize(modulus257.size() + 256, 0xC5);
  // A four-byte value 00 80 00 01. Its expected modulus size is 4, so here the leading zero is
  // kept.
  Bytes modulusEven = hex("02 04 00 80 00 01");

  struct Case {
    const char* name;
    Bytes modulusElement, extensions;
    // The size getModulus must return.
    size_t modulusLen;
    Bytes keyId;
  };
  Bytes withSki = skiExt, withCritical = critical;
  withSki.insert(withSki.end(), ski20.begin(), ski20.end());
  withCritical.insert(withCritical.end(), ski20.begin(), ski20.end());
  const Case cases[] = {
      {"257-byte value loses its sign byte", modulus257, withSki, 256, ski20},
      {"even length keeps a leading zero", modulusEven, withSki, 4, ski20},
      {"critical flag before the value", modulusEven, withCritical, 4, hex("02 01 07")},
      {"no extensions", modulusEven, {}, 4, hex("02 01 07")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = skeleton(c.modulusElement, c.extensions);
    const X x(der.data(), der.size());
    EXPECT_EQ(x.getModulus().size(), c.modulusLen);
    EXPECT_EQ(x.getExponent(), hex("01 00 01"));
    EXPECT_EQ(x.getKeyIdentifier(), c.keyId);
    // An RSA-shaped key never yields an EC point.
    EXPECT_TRUE(x.getECPublic().empty());
  }
}

// Every prefix and every single corrupted length byte stays inside the input, and a
// truncated certificate never yields its outer fields.
TEST(X509, TruncationAndCorruptedLengths) {
  for (const auto& cert : fixtures::all()) {
    SCOPED_TRACE(cert.name);
    const X whole(cert.der.data(), cert.der.size());
    // Every strict prefix is tried, from the empty input up to one byte short of the whole
    // certificate.
    for (size_t n = 0; n < cert.der.size(); ++n) {
      const X cut(cert.der.data(), n);
      // The outer element no longer fits, so nothing is found.
      EXPECT_TRUE(cut.getSerialnumber().empty()) << n;
      EXPECT_TRUE(cut.getKeyIdentifier().empty()) << n;
    }
    for (size_t i = 0; i < cert.der.size(); ++i) {
      // Each byte in turn is overwritten with zero, the largest short-form length, a long form
      // with one or two length bytes, and 0xFF.
      for (unsigned char v : {0x00, 0x7F, 0x81, 0x82, 0xFF}) {
        Bytes bad = cert.der;
        bad[i] = v;
        const X x(bad.data(), bad.size());
        // Every selector from 0 to kSelectorCount - 1 is checked. ASSERT_LE ends the test at the
        // first range that reaches past the buffer.
        for (int s = 0; s < X::kSelectorCount; ++s) {
          const ByteRange r = x.locate(static_cast<X::eAttr>(s));
          ASSERT_LE(r.offset + r.length, bad.size());
        }
        // The four key locators are checked the same way as the selectors.
        for (ByteRange r : {x.locateKeyIdentifier(), x.locateModulus(), x.locateExponent(), x.locateECPublic()})
          ASSERT_LE(r.offset + r.length, bad.size());
      }
    }
  }
}

TEST(X509, KeyTemplate7F49) {
  // The outer 7F 49 has length 0x17 = 23: six three-byte elements (06 and 81 to 85) plus the
  // five-byte 86 element 86 03 04 AA BB. The whole template is 26 bytes.
  const Bytes full = hex("7F 49 17 06 01 2A 81 01 11 82 01 22 83 01 33 84 01 44 85 01 55 86 03 04 AA BB");
  struct Case {
    const char* name;
    Bytes tmpl;
    size_t length;  // the length argument
    Bytes point;
  };
  // Dropping the three-byte 85 element lowers the outer length to 0x14 = 20.
  Bytes no85 = hex("7F 49 14 06 01 2A 81 01 11 82 01 22 83 01 33 84 01 44 86 03 04 AA BB");
  Bytes swapped = hex("7F 49 17 06 01 2A 81 01 11 82 01 22 83 01 33 84 01 44 86 03 04 AA BB 85 01 55");
  Bytes overlong = full;
  // A declared length of 0x30 = 48 is more than the 23 bytes that follow.
  overlong[2] = 0x30;
  // Only the complete template yields the 86 value. A missing 85, an 85 placed after 86, a length
  // argument one short, an overlong declared length or the outer tag 7F 4A all give an empty
  // result.
  const Case cases[] = {
      {"complete", full, full.size(), hex("04 AA BB")},
      {"without 85", no85, no85.size(), {}},
      {"85 after 86", swapped, swapped.size(), {}},
      {"length argument one short", full, full.size() - 1, {}},
      {"declared length past the bytes", overlong, overlong.size(), {}},
      {"wrong outer tag", hex("7F 4A 03 86 01 04"), 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(X::getPublicKeyFromKeyAttributes(c.tmpl.data(), c.length), c.point);
  }
  // A null template gives an empty result even when the length is non-zero.
  EXPECT_TRUE(X::getPublicKeyFromKeyAttributes(nullptr, 10).empty());
}

}  // namespace
