// Object handle layout per application, slot-wide uniqueness and session handles.
#include <gtest/gtest.h>

#include "tests/unit/tokenmodel_helpers.h"
#include "tokenmodel/scApplication.h"

namespace {

using namespace tmh;

// The low 16 bits hold the id, and bits 16 to 31 a prefix chosen by the whole AID: DF00 for none
// or unknown, DF01, DF02, DF03, DF44, 4101 and 7F92. A prefix with its top bit set fills the upper
// 32 bits with ones, as 0xDF020083 becomes 0xFFFFFFFFDF020083, while 0x41010083 stays as is.
// Passing Morvel's AID with only 6 bytes gives no match, so it falls back to DF00.
TEST(Handles, LayoutByApplication) {
  const unsigned char other[] = {0xA0, 0x00, 0x00, 0x01, 0x67};
  struct Case {
    const char* name;
    const unsigned char* aid;
    CK_ULONG aidLen;
    unsigned short id;
    CK_OBJECT_HANDLE handle;
  };
  const Case cases[] = {
      {"no application", nullptr, 0, 0x0001, 0xFFFFFFFFDF000001},
      {"Dova", iccAppDova, dLen_iccAppDova, 0x0081, 0xFFFFFFFFDF010081},
      {"Morvel", iccAppMorvel, dLen_iccAppMorvel, 0x0083, 0xFFFFFFFFDF020083},
      {"Morvel, short length", iccAppMorvel, 6, 0x0083, 0xFFFFFFFFDF000083},
      {"key recovery", iccAppMorvelKR, dLen_iccAppMorvelKR, 0x0083, 0x0000000041010083},
      {"encryption key", iccAppVLKey, dLen_iccAppVLKey, 0x4331, 0xFFFFFFFFDF014331},
      {"external key has its own prefix", iccAppEXTKey, dLen_iccAppEXTKey, 0x0083, 0xFFFFFFFFDF030083},
      {"data objects", iccAppData, dLen_iccAppData, 0x4401, 0xFFFFFFFFDF444401},
      {"PKI directory", iccAppPKIADF, dLen_iccAppPKIADF, 0xC005, 0x000000007F92C005},
      {"other application", other, sizeof other, 0x1234, 0xFFFFFFFFDF001234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CKO_Object::generateHandle(c.aid, c.aidLen, c.id), c.handle);
    // Only the data-object prefix sets all of kDataObjectHandleBits.
    const bool dataObjectBits = (c.handle & kDataObjectHandleBits) == kDataObjectHandleBits;
    EXPECT_EQ(dataObjectBits, c.aid == iccAppData) << "only data objects carry the data-object bits";
  }
  // External-key key references and certificate files never reach the data-object test.
  for (unsigned id : {0x0081u, 0x4331u, 0x4401u, 0x44FFu})
    EXPECT_NE(CKO_Object::generateHandle(iccAppEXTKey, dLen_iccAppEXTKey, id) & kDataObjectHandleBits,
              kDataObjectHandleBits);
}

// Key reference 0x83 and file id 0x0083 fill the same low bits, so a private key's handle looks
// like a file handle.
TEST(Handles, PrivateKeysUseTheKeyReferenceCertificatesTheFile) {
  auto priv = rsaPrivate(iccAppMorvel, dLen_iccAppMorvel, 0x83);
  EXPECT_EQ(priv->handle, 0xFFFFFFFFDF020083u);
  auto cert = certificate(iccAppMorvel, dLen_iccAppMorvel, 0x4331);
  EXPECT_EQ(cert.handle, 0xFFFFFFFFDF024331u);
}

// Both applications are given the same 0xDF02 argument. The handles still differ because each
// object's handle comes from the AID passed to rsaPrivate and certificate: DF02 for Morvel, DF03
// for the external key.
TEST(Handles, MorvelAndExternalKeyObjectsDoNotCollide) {
  // The list owns the applications; add hands back a raw pointer for use while the list lives.
  scApplication_List slot;
  scApplication* morvel = slot.add(std::make_unique<scApplication>(iccAppMorvel, dLen_iccAppMorvel, 0xDF02));
  scApplication* ext = slot.add(std::make_unique<scApplication>(iccAppEXTKey, dLen_iccAppEXTKey, 0xDF02));
  CKO_KeyCert_Bundle* a = morvel->addCKO_KeyCert_Bundle(rsaPrivate(iccAppMorvel, dLen_iccAppMorvel, 0x82), nullptr,
                                                        1, nullptr, 0, 1);
  CKO_KeyCert_Bundle* b =
      ext->addCKO_KeyCert_Bundle(rsaPrivate(iccAppEXTKey, dLen_iccAppEXTKey, 0x82), nullptr, 1, nullptr, 0, 1);
  ASSERT_NE(a->getPrivateKey(), nullptr);
  ASSERT_NE(b->getPrivateKey(), nullptr);
  EXPECT_NE(a->getPrivateKeyHandle(), b->getPrivateKeyHandle());
  const CKO_Certificate ca = certificate(iccAppMorvel, dLen_iccAppMorvel, 0x4332);
  const CKO_Certificate cb = certificate(iccAppEXTKey, dLen_iccAppEXTKey, 0x4332);
  EXPECT_TRUE(a->addCertificate(&ca));
  EXPECT_TRUE(b->addCertificate(&cb));
  // The Morvel certificate's handle is not found in the external-key application.
  EXPECT_FALSE(ext->hasObject(ca.handle));
}

TEST(Handles, CollidingObjectsAreDropped) {
  scApplication_List slot;
  scApplication* app = slot.add(std::make_unique<scApplication>(iccAppMorvel, dLen_iccAppMorvel, 0xDF02));
  scApplication* same = slot.add(std::make_unique<scApplication>(iccAppMorvel, dLen_iccAppMorvel, 0xDF02));

  // Key reference 0x81 and public-key file 0x0081 give the same handle in one bundle.
  CKO_KeyCert_Bundle* b = app->addCKO_KeyCert_Bundle(rsaPrivate(iccAppMorvel, dLen_iccAppMorvel, 0x81),
                                                     rsaPublic(iccAppMorvel, dLen_iccAppMorvel, 0x0081), 2, nullptr,
                                                     0, 1);
  EXPECT_NE(b->getPrivateKey(), nullptr);
  // The public key from file 0x0081 would get the private key's handle 0xFFFFFFFFDF020081, so the
  // bundle keeps the private key and drops the public one.
  EXPECT_EQ(b->getPublicKey(), nullptr);

  // The same key reference in another application of the slot with the same prefix.
  CKO_KeyCert_Bundle* c =
      same->addCKO_KeyCert_Bundle(rsaPrivate(iccAppMorvel, dLen_iccAppMorvel, 0x81), nullptr, 1, nullptr, 0, 1);
  // The bundle is still returned but holds no private key.
  EXPECT_EQ(c->getPrivateKey(), nullptr);

  const CKO_Certificate cert = certificate(iccAppMorvel, dLen_iccAppMorvel, 0x4331);
  EXPECT_TRUE(b->addCertificate(&cert));
  // b already holds a certificate with this handle, so c refuses it and stays at zero
  // certificates.
  EXPECT_FALSE(c->addCertificate(&cert));
  EXPECT_EQ(c->getCertificateCount(), 0);

  // The first application to register handle 0x5000 keeps it, and app, which added it second, gets
  // nullptr.
  EXPECT_NE(same->addCKO_Data_Object("d", 1, iccAppMorvel, dLen_iccAppMorvel, 0x5000, nullptr, 0, nullptr, 0,
                                     nullptr, 0, CK_FALSE),
            nullptr);
  EXPECT_EQ(app->addCKO_Data_Object("d", 1, iccAppMorvel, dLen_iccAppMorvel, 0x5000, nullptr, 0, nullptr, 0,
                                    nullptr, 0, CK_FALSE),
            nullptr);

  // Replacing a key by one with the same handle is no collision with itself.
  EXPECT_TRUE(b->setPrivateKey(rsaPrivate(iccAppMorvel, dLen_iccAppMorvel, 0x81)));
  // File 0x4331 gives 0xFFFFFFFFDF024331, the handle of the certificate added to b above, so the
  // public key is refused.
  EXPECT_FALSE(b->setPublicKey(rsaPublic(iccAppMorvel, dLen_iccAppMorvel, 0x4331)));
  EXPECT_EQ(b->getPublicKey(), nullptr);
}

TEST(Handles, SessionObjectsCountUpAboveTokenHandles) {
  SessionHandleCounter counter;
  const CK_OBJECT_HANDLE first = counter.next(), second = counter.next();
  EXPECT_GT(second, first);
  for (CK_OBJECT_HANDLE h : {first, second}) {
    EXPECT_GT(h, 0xFFFFFFFFu);          // above every positive token handle
    EXPECT_LT(h, 0xFFFFFFFF00000000u);  // below every sign-extended one
  }
  auto key = rsaPublic(nullptr, 0, 1);
  // Turning the key into a session object gives it a counter handle and makes CKA_TOKEN read
  // false.
  key->makeSessionObject(counter.next());
  CK_BBOOL token = CK_TRUE;
  CK_ATTRIBUTE a = {CKA_TOKEN, &token, sizeof token};
  EXPECT_EQ(key->getAttribute(&a, 1), CKR_OK);
  EXPECT_EQ(token, CK_FALSE);
}

}  // namespace
