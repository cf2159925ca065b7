// Bundles and card applications: lookups, key search, enumeration and matching.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/tokenmodel_helpers.h"
#include "tokenmodel/scApplication.h"

namespace {

using namespace tmh;

TEST(Bundle, CertificatesIdsAndKeyFiles) {
  // The literals passed with the ICC data are file identifiers that the bundle's keys and
  // certificates are tied to.
  scApplication app(iccAppMorvelKR, dLen_iccAppMorvelKR, 0x4101);
  const Bytes id = {0x01};
  CKO_KeyCert_Bundle* b = app.addCKO_KeyCert_Bundle(rsaPrivate(iccAppMorvelKR, dLen_iccAppMorvelKR, 0x83),
                                                    rsaPublic(iccAppMorvelKR, dLen_iccAppMorvelKR, 0x0F01), 3,
                                                    id.data(), id.size(), 1);
  // Four certificates, files 0x4331 to 0x4334, are offered to a bundle created with 3 as its third
  // argument; the test expects only 3 to be kept.
  for (unsigned short file = 0x4331; file < 0x4335; ++file) {
    const CKO_Certificate c = certificate(iccAppMorvelKR, dLen_iccAppMorvelKR, file);
    b->addCertificate(&c);
  }
  EXPECT_EQ(b->getCertificateCount(), 3);
  EXPECT_EQ(b->getKeyDFile(), 0x5183);
  const Bytes newId = {0x0A, 0x0B};
  // The new ID is expected on both keys, while the certificate keeps its own ID.
  b->setCKA_ID(newId.data(), newId.size());
  EXPECT_EQ(b->getPublicKey()->id, newId);
  EXPECT_EQ(b->getPrivateKey()->id, newId);
  EXPECT_NE(b->getCertificates()[0]->id, newId);
  // An attribute type the bundle does not handle, with no buffer, is expected to give
  // CKR_OBJECT_HANDLE_INVALID.
  EXPECT_EQ(b->getAttribute(0x12345, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);

  scApplication data(iccAppData, dLen_iccAppData, 0xDF44);
  CKO_KeyCert_Bundle* empty = data.addCKO_KeyCert_Bundle(nullptr, rsaPublic(iccAppData, dLen_iccAppData, 1), 1,
                                                         nullptr, 0, 1);
  // With no private key the bundle reports key file 0.
  EXPECT_EQ(empty->getKeyDFile(), 0);
  empty->removePublicKey();
  // Once the public key is removed too, no key decides the type and CKK_VENDOR_DEFINED is
  // expected.
  EXPECT_EQ(empty->getKeyType(), static_cast<CK_KEY_TYPE>(CKK_VENDOR_DEFINED));
}

TEST(Bundle, AdditionalSlots) {
  CKO_KeyCert_Bundle b(nullptr, nullptr, 1, nullptr, 0, 1);
  // A new bundle reports false before any additional entry has been added.
  EXPECT_FALSE(b.FreeAdditional());
  const std::string longLabel(300, 'x');
  // Eleven entries with 300-character labels are added; entry 9 is expected to keep its file ID
  // with the label cut to 127 characters.
  for (int i = 0; i < 11; ++i) b.addAdditional(static_cast<unsigned short>(0xC000 + i), longLabel.c_str());
  EXPECT_TRUE(b.FreeAdditional());
  EXPECT_EQ(std::string(b.getAdditional()[9].label).size(), 127u);
  EXPECT_EQ(b.getAdditional()[9].fileID, 0xC009);
}

TEST(Application, EcPointSplit) {
  struct Case {
    const char* name;
    Bytes point;
    bool ok;
    size_t half;
  };
  // p65 has the 65-byte length of an uncompressed P-256 point, compressed begins with 02, and even
  // has an even length, so it cannot split into a format byte plus two equal halves.
  Bytes p65(65, 0x11), compressed(33, 0x22), even(64, 0x11);
  p65[0] = 0x04;
  compressed[0] = 0x02;
  even[0] = 0x04;
  const Case cases[] = {
      {"uncompressed P-256", p65, true, 32},
      {"smallest point", {0x04, 0x01, 0x02}, true, 1},
      {"compressed point", compressed, false, 0},
      {"even length", even, false, 0},
      {"only the format byte", {0x04}, false, 0},
      {"empty", {}, false, 0},
  };
  // Each case uses a new application so one failed split cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scApplication app(iccAppMorvel, dLen_iccAppMorvel, 0xDF02);
    CKO_KeyCert_Bundle* b = app.addCKO_KeyCert_Bundle(nullptr, ecPublic(iccAppMorvel, dLen_iccAppMorvel, 2, c.point),
                                                      1, nullptr, 0, 1);
    // x and y start with one byte, so a failed split is seen to clear them (half 0), not merely to
    // leave them as they were.
    Bytes x{9}, y{9};
    EXPECT_EQ(app.getPublicKey(b->getPublicKeyHandle(), x, y), c.ok);
    EXPECT_EQ(x.size(), c.half);
    EXPECT_EQ(y.size(), c.half);
    if (c.ok) {
      // X must start right after the format byte.
      EXPECT_EQ(x[0], c.point[1]);
    }
  }
}

TEST(Application, BundleByPublicKey) {
  scApplication app(iccAppMorvel, dLen_iccAppMorvel, 0xDF02);
  // The modulus bytes are 00, 01 up to FF, so it already begins with a zero byte.
  Bytes modulus(256);
  for (size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<unsigned char>(i);
  // A bundle whose public key has an empty modulus is added first, so the search must pass over it
  // to reach the real one.
  CKO_KeyCert_Bundle* emptyKey =
      app.addCKO_KeyCert_Bundle(nullptr, rsaPublic(iccAppMorvel, dLen_iccAppMorvel, 1, {}), 1, nullptr, 0, 1);
  CKO_KeyCert_Bundle* real =
      app.addCKO_KeyCert_Bundle(nullptr, rsaPublic(iccAppMorvel, dLen_iccAppMorvel, 2, modulus), 1, nullptr, 0, 2);
  // A leading 00 sign byte is added, as in a DER integer, and the match is still expected.
  Bytes withSign = modulus;
  withSign.insert(withSign.begin(), 0x00);
  EXPECT_EQ(app.getBundleByPublicKey(withSign.data(), withSign.size(), false), real);
  // Dropping the last byte cuts the modulus, so no bundle may match.
  EXPECT_EQ(app.getBundleByPublicKey(withSign.data(), withSign.size() - 1, false), nullptr);
  Bytes late(25, 0xEE);
  late.insert(late.end(), modulus.begin(), modulus.end());
  EXPECT_EQ(app.getBundleByPublicKey(late.data(), late.size(), false), nullptr);  // offset 25 is too far
  // With the flag set, the bundle is found only after it has an additional entry.
  EXPECT_EQ(app.getBundleByPublicKey(withSign.data(), withSign.size(), true), nullptr);
  real->addAdditional(0xC001, "free");
  EXPECT_EQ(app.getBundleByPublicKey(withSign.data(), withSign.size(), true), real);
  (void)emptyKey;
}

TEST(Application, EnumerationGrowsPast128) {
  scApplication app(iccAppData, dLen_iccAppData, 0xDF44);
  // Files 0x4400 to 0x44C7 are added; odd f passes CK_TRUE as the last argument, which makes half
  // of the objects, 100, private.
  for (unsigned short f = 0; f < 200; ++f) {
    ASSERT_NE(app.addCKO_Data_Object("d", 1, iccAppData, dLen_iccAppData, static_cast<unsigned short>(0x4400 + f),
                                     nullptr, 0, nullptr, 0, nullptr, 0, f % 2 ? CK_TRUE : CK_FALSE),
              nullptr);
  }
  EXPECT_EQ(app.getAllHandles().size(), 200u);
  EXPECT_EQ(app.getPublicHandles().size(), 100u);
  // Handles come back in insertion order, and the last one equals the handle computed from the
  // same ICC data and file 0x4400 + 199.
  EXPECT_EQ(app.getAllHandles().back(), CKO_Object::generateHandle(iccAppData, dLen_iccAppData, 0x4400 + 199));
}

TEST(Application, MatchingByClass) {
  scApplication app(iccAppMorvel, dLen_iccAppMorvel, 0xDF02);
  CKO_KeyCert_Bundle* b = app.addCKO_KeyCert_Bundle(rsaPrivate(iccAppMorvel, dLen_iccAppMorvel, 0x81),
                                                    rsaPublic(iccAppMorvel, dLen_iccAppMorvel, 0x0E01), 2, nullptr,
                                                    0, 1);
  const CKO_Certificate cert = certificate(iccAppMorvel, dLen_iccAppMorvel, 0x4331);
  // A certificate with no value, to check which lookups list it and which still find it.
  const CKO_Certificate valueless("c", 1, iccAppMorvel, dLen_iccAppMorvel, 0x4332, CKC_X_509, 0, nullptr, 0,
                                  CK_FALSE, CK_FALSE);
  b->addCertificate(&cert);
  b->addCertificate(&valueless);
  CKO_Data* pub = app.addCKO_Data_Object("d", 1, iccAppMorvel, dLen_iccAppMorvel, 0x5001, nullptr, 0, nullptr, 0,
                                         nullptr, 0, CK_FALSE);
  CKO_Data* priv = app.addCKO_Data_Object("d", 1, iccAppMorvel, dLen_iccAppMorvel, 0x5002, nullptr, 0, nullptr, 0,
                                          nullptr, 0, CK_TRUE);
  using H = std::vector<CK_OBJECT_HANDLE>;
  const CK_OBJECT_HANDLE pk = b->getPublicKeyHandle(), sk = b->getPrivateKeyHandle(), ch = cert.handle;
  // The attribute points at the lambda's own copy of cls, which lives for the whole
  // getAllMatchingHandles call.
  auto byClass = [&](CK_OBJECT_CLASS cls, bool allowPrivate) {
    CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
    return app.getAllMatchingHandles(&a, 1, allowPrivate);
  };
  // With no template every listed object matches, ordered as public key, private key, certificate
  // and data objects; the valueless certificate is not among them, and private objects drop out
  // when allowPrivate is false.
  EXPECT_EQ(app.getAllMatchingHandles(nullptr, 0, true), H({pk, sk, ch, pub->handle, priv->handle}));
  EXPECT_EQ(app.getAllMatchingHandles(nullptr, 0, false), H({pk, ch, pub->handle}));
  EXPECT_EQ(byClass(CKO_DATA, true), H({pub->handle, priv->handle}));
  EXPECT_EQ(byClass(CKO_DATA, false), H({pub->handle}));
  EXPECT_EQ(byClass(CKO_CERTIFICATE, true), H({ch}));
  EXPECT_EQ(byClass(CKO_PRIVATE_KEY, true), H({sk}));
  EXPECT_EQ(byClass(CKO_PRIVATE_KEY, false), H{});
  EXPECT_EQ(byClass(CKO_SECRET_KEY, true), H{});
  const char label[] = "Private Key";
  // The private key's label matches only when private objects may be returned.
  CK_ATTRIBUTE byLabel = {CKA_LABEL, (void*)label, sizeof label - 1};
  EXPECT_EQ(app.getAllMatchingHandles(&byLabel, 1, false), H{});
  EXPECT_EQ(app.getAllMatchingHandles(&byLabel, 1, true), H({sk}));
  // A template attribute with no value matches nothing, not everything.
  CK_ATTRIBUTE noValue = {CKA_CLASS, nullptr, 0};
  EXPECT_EQ(app.getAllMatchingHandles(&noValue, 1, true), H{});

  // The valueless certificate is not an object of the application, yet it can still be looked up
  // by its handle.
  EXPECT_FALSE(app.hasObject(valueless.handle));
  EXPECT_NE(app.getCertificatebyHandle(valueless.handle), nullptr);
  EXPECT_EQ(app.getObjectSize(sk), 0u);
  EXPECT_EQ(app.getObjectSize(ch), cert.value.size());
  // The private key reports size 0, and the unknown handle 0x1234 is expected to report 0x170.
  EXPECT_EQ(app.getObjectSize(0x1234), 0x170u);
  EXPECT_TRUE(app.isPrivateObject(priv->handle));
  EXPECT_FALSE(app.isPrivateObject(pub->handle));
  EXPECT_TRUE(app.SignAllowed(sk));
  EXPECT_FALSE(app.SignAllowed(pk));
  EXPECT_TRUE(app.VerifyAllowed(pk));
  // After priv is deleted, a lookup of the literal handle is expected to find neither a data
  // object nor its attributes.
  app.deleteDataObject(priv->handle);
  EXPECT_EQ(app.getDataObject(0xFFFFFFFFDF025002u), nullptr);
  EXPECT_EQ(app.getAttribute(0xFFFFFFFFDF025002u, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
