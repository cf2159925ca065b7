// Attribute reads and writes as C_GetAttributeValue and C_SetAttributeValue answer
// them, and the values the object classes report.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/tokenmodel_helpers.h"
#include "tokenmodel/VELA_Mechanism.h"

namespace {

using namespace tmh;
// Expected ulValueLen for an entry the module cannot fill, whether the buffer is too small or the
// type is unknown; the tables below compare against it.
constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;

// Each case builds one template from its entries and makes a single getAttribute call. It then
// checks the return code and the ulValueLen left in every entry, so entries that succeed next to
// entries that fail are checked as well.
TEST(Attributes, GetAttributeValueTable) {
  // The certificate helper labels the object "Cert", so CKA_LABEL has length 4: a length query
  // reports 4, and 3 bytes of room are one short.
  const CKO_Certificate withLabel = certificate(iccAppMorvel, dLen_iccAppMorvel, 0x4331);
  // A known label of length zero, which reports 0 and not kUnavailable.
  const CKO_Certificate noLabel("", 0, nullptr, 0, 1, CKC_X_509, 0, nullptr, 0, CK_FALSE, CK_FALSE);
  // big takes any value that fits; small is refilled with 0x5A before each case so that any write
  // into it shows up.
  unsigned char big[64], small[3];
  // room goes into ulValueLen on the way in; wantLen is what ulValueLen must hold after the call.
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    void* buffer;
    CK_ULONG room;
    CK_ULONG wantLen;
  };
  struct Case {
    const char* name;
    const CKO_Object* object;
    std::vector<Entry> entries;
    CK_RV rv;
  };
  // In the mixed cases the return code is the first failure in template order, while later entries
  // are still handled. The label into 1 byte fails with CKR_BUFFER_TOO_SMALL before CKA_MODULUS
  // gives CKR_ATTRIBUTE_TYPE_INVALID, and CKA_TOKEN still gets its 1 byte. CKA_CLASS wants 8, the
  // size of a CK_ULONG on a 64-bit platform.
  const Case cases[] = {
      {"length query", &withLabel, {{CKA_LABEL, nullptr, 0, 4}}, CKR_OK},
      {"exact buffer", &withLabel, {{CKA_LABEL, big, 4, 4}}, CKR_OK},
      {"buffer one byte short", &withLabel, {{CKA_LABEL, small, 3, kUnavailable}}, CKR_BUFFER_TOO_SMALL},
      {"empty known value", &noLabel, {{CKA_LABEL, big, sizeof big, 0}}, CKR_OK},
      {"empty value, length query", &noLabel, {{CKA_LABEL, nullptr, 0, 0}}, CKR_OK},
      {"unknown type alone", &withLabel, {{CKA_MODULUS, big, sizeof big, kUnavailable}}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"unknown type, the others still filled",
       &withLabel,
       {{CKA_MODULUS, big, sizeof big, kUnavailable}, {CKA_CLASS, big + 8, 8, 8}, {CKA_LABEL, nullptr, 0, 4}},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"too small and unknown: first failure", &withLabel,
       {{CKA_LABEL, small, 1, kUnavailable}, {CKA_MODULUS, nullptr, 0, kUnavailable}, {CKA_TOKEN, big, 1, 1}},
       CKR_BUFFER_TOO_SMALL},
      {"no entries", &withLabel, {}, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CK_ATTRIBUTE> tmpl;
    // A null buffer with room 0 makes the entry a length query.
    for (const Entry& e : c.entries) tmpl.push_back({e.type, e.buffer, e.room});
    std::memset(small, 0x5A, sizeof small);
    EXPECT_EQ(c.object->getAttribute(tmpl.data(), tmpl.size()), c.rv);
    // The index is streamed so a failure names the entry it belongs to.
    for (size_t i = 0; i < tmpl.size(); ++i) EXPECT_EQ(tmpl[i].ulValueLen, c.entries[i].wantLen) << i;
    // Only the "buffer one byte short" case hands small to the module. The byte must still be
    // 0x5A, because the value is not partly copied.
    EXPECT_EQ(small[0], 0x5A) << "a too-small buffer stays untouched";
  }
  // The unknown type comes first so that the label after it must still be copied. The return code
  // is ignored here; only the bytes in big are checked.
  CK_ATTRIBUTE filled[] = {{CKA_MODULUS, nullptr, 0}, {CKA_LABEL, big, sizeof big}};
  withLabel.getAttribute(filled, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 4), "Cert");
  // A null template with a nonzero count is refused before any entry is read.
  EXPECT_EQ(withLabel.getAttribute(nullptr, 1), CKR_ARGUMENTS_BAD);
}

// Each case gets a fresh key whose label is "Public Key". Every failing case expects that label
// unchanged, even when an acceptable CKA_LABEL entry comes before the failing entry. So a template
// is applied whole or not at all.
TEST(Attributes, SetAttributeValueTable) {
  // 300 bytes goes past the 255 bytes the label keeps.
  const std::string newLabel = "Renamed key", longLabel(300, 'L');
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // publicKey equals the key's own class; secret does not.
  CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY, secret = CKO_SECRET_KEY;
  // A writable copy of the label the key already has, passed with length 10 and no terminator.
  char current[] = "Public Key";
  struct Case {
    const char* name;
    CK_BBOOL modifiable;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
    std::string label;  // afterwards
  };
  // A read-only attribute passes when its value equals the current one. The helper's default usage
  // makes CKA_VERIFY read true, so {CKA_VERIFY, yes} is accepted and the label still becomes "X".
  // CKA_SIGN is not an attribute of a public key and gives CKR_ATTRIBUTE_TYPE_INVALID. A null
  // pointer with length 3 is CKR_ATTRIBUTE_VALUE_INVALID, while a null pointer with length 0 sets
  // an empty label.
  const Case cases[] = {
      {"label on a modifiable key", CK_TRUE, {{CKA_LABEL, (void*)newLabel.data(), newLabel.size()}}, CKR_OK,
       newLabel},
      {"label longer than before is kept whole", CK_TRUE, {{CKA_LABEL, (void*)"A much longer label than that", 29}},
       CKR_OK, "A much longer label than that"},
      {"label over 255 bytes is cut to the field", CK_TRUE,
       {{CKA_LABEL, (void*)longLabel.data(), longLabel.size()}}, CKR_OK, longLabel.substr(0, 255)},
      {"empty label", CK_TRUE, {{CKA_LABEL, nullptr, 0}}, CKR_OK, ""},
      {"read-only attribute", CK_TRUE, {{CKA_VERIFY, &no, 1}}, CKR_ATTRIBUTE_READ_ONLY, "Public Key"},
      {"read-only entry refuses the whole template", CK_TRUE,
       {{CKA_LABEL, (void*)newLabel.data(), newLabel.size()}, {CKA_CLASS, &secret, sizeof secret}},
       CKR_ATTRIBUTE_READ_ONLY, "Public Key"},
      {"read-only entry equal to the current value", CK_TRUE,
       {{CKA_CLASS, &publicKey, sizeof publicKey}, {CKA_VERIFY, &yes, 1}, {CKA_LABEL, (void*)"X", 1}}, CKR_OK, "X"},
      {"label of an unmodifiable object", CK_FALSE, {{CKA_LABEL, (void*)newLabel.data(), newLabel.size()}},
       CKR_ATTRIBUTE_READ_ONLY, "Public Key"},
      {"unchanged label of an unmodifiable object", CK_FALSE, {{CKA_LABEL, current, 10}}, CKR_OK, "Public Key"},
      {"unknown type", CK_TRUE, {{CKA_LABEL, (void*)"X", 1}, {CKA_SIGN, &yes, 1}}, CKR_ATTRIBUTE_TYPE_INVALID,
       "Public Key"},
      {"value pointer missing", CK_TRUE, {{CKA_LABEL, nullptr, 3}}, CKR_ATTRIBUTE_VALUE_INVALID, "Public Key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No application, file 1, a 2048-bit modulus and the default usage; only modifiable changes
    // from case to case.
    auto key = rsaPublic(nullptr, 0, 1, Bytes(256, 0xC1), {true, true, false, false, false}, c.modifiable);
    EXPECT_EQ(key->setAttribute(c.tmpl.data(), c.tmpl.size()), c.rv);
    // The label is stored with an explicit length and is not read as a C string.
    EXPECT_EQ(std::string(key->label, key->labelLen), c.label);
  }
}

// getAllMatching returns CKR_OK only when every template entry matches the object, so an empty
// template matches anything.
TEST(Attributes, MatchingTemplates) {
  const auto pub = rsaPublic(nullptr, 0, 1);
  const auto priv = rsaPrivate(nullptr, 0, 0x81);
  const CKO_Certificate noLabel("", 0, nullptr, 0, 1, CKC_X_509, 0, nullptr, 0, CK_FALSE, CK_FALSE);
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE byClass = {CKA_CLASS, &cls, sizeof cls};
  CK_ATTRIBUTE emptyLabel = {CKA_LABEL, nullptr, 0};
  CK_ATTRIBUTE unknown = {CKA_MODULUS, nullptr, 0};
  EXPECT_EQ(pub->getAllMatching(nullptr, 0), CKR_OK);
  EXPECT_EQ(pub->getAllMatching(&byClass, 1), CKR_OK);
  EXPECT_NE(priv->getAllMatching(&byClass, 1), CKR_OK);
  EXPECT_EQ(noLabel.getAllMatching(&emptyLabel, 1), CKR_OK);  // empty equals empty
  EXPECT_NE(pub->getAllMatching(&emptyLabel, 1), CKR_OK);
  // An attribute the object does not have never matches, even with an empty value.
  EXPECT_NE(noLabel.getAllMatching(&unknown, 1), CKR_OK);
  // The RSA private key reads CKA_PRIVATE as true. getPublicMatching refuses it even with an empty
  // template, which getAllMatching accepts on the next line.
  EXPECT_NE(priv->getPublicMatching(nullptr, 0), CKR_OK);
  EXPECT_EQ(priv->getAllMatching(nullptr, 0), CKR_OK);
}

// Reads a fixed-size attribute into a zeroed T with sizeof(T) as room. A failure is reported with
// the type in hex, and the zero value is still returned.
template <typename T>
T read(const CKO_Object& o, CK_ATTRIBUTE_TYPE type) {
  T value{};
  CK_ATTRIBUTE a = {type, &value, sizeof value};
  EXPECT_EQ(o.getAttribute(&a, 1), CKR_OK) << std::hex << type;
  return value;
}

// Two calls: a length query to size the vector, then a fill. Failure of the first call gives an
// empty vector, and the second call's result is not checked.
Bytes readBytes(const CKO_Object& o, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  if (o.getAttribute(&a, 1) != CKR_OK) return {};
  Bytes out(a.ulValueLen);
  a.pValue = out.data();
  o.getAttribute(&a, 1);
  return out;
}

TEST(Attributes, ClassValues) {
  const Bytes secretValue = {1, 2, 3, 4};
  // The secret value {1, 2, 3, 4} must come back whole as CKA_VALUE.
  const CKO_SecretKey secret(4, "s", 1, nullptr, 0, 2, 0, CKK_GENERIC_SECRET, nullptr, 0, nullptr, 0, nullptr, 0,
                             PublicKeyUsage{true, true, false, false, false}, secretValue.data(), secretValue.size(),
                             CK_FALSE);
  EXPECT_EQ(read<CK_OBJECT_CLASS>(secret, CKA_CLASS), static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));
  EXPECT_EQ(read<CK_KEY_TYPE>(secret, CKA_KEY_TYPE), static_cast<CK_KEY_TYPE>(CKK_GENERIC_SECRET));
  EXPECT_EQ(readBytes(secret, CKA_VALUE), secretValue);

  // The second usage flag shows up as CKA_VERIFY and the third as CKA_VERIFY_RECOVER; neither sets
  // the other.
  const auto recover = rsaPublic(nullptr, 0, 1, Bytes(256, 0xC1), {false, true, false, false, false});
  EXPECT_EQ(read<CK_BBOOL>(*recover, CKA_VERIFY), CK_TRUE);
  EXPECT_EQ(read<CK_BBOOL>(*recover, CKA_VERIFY_RECOVER), CK_FALSE);
  const auto recoverOnly = rsaPublic(nullptr, 0, 1, Bytes(256, 0xC1), {false, false, true, false, false});
  EXPECT_EQ(read<CK_BBOOL>(*recoverOnly, CKA_VERIFY_RECOVER), CK_TRUE);

  struct Bits {
    Bytes modulus;
    CK_ULONG bits;
  };
  // Traces: 256 bytes of 0xC1 have the top bit set, so 256*8 = 2048 bits. A leading 0x00 sign byte
  // on 257 bytes is not counted, giving 2048 again. A top byte 0x01 leaves 255*8+1 = 2041 bits. An
  // empty modulus gives 0.
  Bytes signByte(257, 0xC1), shortTop(256, 0xFF);
  signByte[0] = 0;
  shortTop[0] = 0x01;
  for (const Bits& b : {Bits{Bytes(256, 0xC1), 2048}, Bits{signByte, 2048}, Bits{shortTop, 2041}, Bits{{}, 0}}) {
    const auto key = rsaPublic(nullptr, 0, 1, b.modulus);
    EXPECT_EQ(read<CK_ULONG>(*key, CKA_MODULUS_BITS), b.bits);
  }

  // A short point used only for the usage checks at the end.
  const Bytes point = {0x04, 0x11, 0x22};
  // CKA_EC_POINT of both EC key classes is the point in a DER OCTET STRING; the length field
  // takes the long form from 128 bytes on (P-521: 133).
  struct Wrapped {
    const char* what;
    Bytes point, header;
  };
  // 65 bytes fits the short form: header 0x04 0x41, where 0x41 = 65. 133 = 0x85 needs 0x81 0x85.
  // An empty point gets no header at all.
  Bytes p256(65, 0x5C), p521(133, 0x3A);
  p256[0] = p521[0] = 0x04;
  for (const Wrapped& w : {Wrapped{"P-256 point", p256, {0x04, 0x41}}, Wrapped{"P-521 point", p521, {0x04, 0x81, 0x85}},
                           Wrapped{"no point", {}, {}}}) {
    SCOPED_TRACE(w.what);
    Bytes want = w.header;
    want.insert(want.end(), w.point.begin(), w.point.end());
    EXPECT_EQ(readBytes(*ecPublic(nullptr, 0, 1, w.point), CKA_EC_POINT), want);
    // The private key is given the same point and must report the same wrapped CKA_EC_POINT.
    const CKO_ECPrivateKey key(32, "e", 1, nullptr, 0, 0x84, CKK_EC, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                               PrivateKeyUsage{}, nullptr, 0, w.point.data(), w.point.size(), CK_FALSE);
    EXPECT_EQ(readBytes(key, CKA_EC_POINT), want);
    EXPECT_EQ(key.getPoint(), w.point) << "kept as given for the module's own use";
  }

  const auto priv = rsaPrivate(nullptr, 0, 0x81);
  EXPECT_EQ(read<CK_BBOOL>(*priv, CKA_PRIVATE), CK_TRUE);
  EXPECT_EQ(read<CK_BBOOL>(*priv, CKA_ENCRYPT), CK_FALSE);
  // CKA_MODULUS_BITS is an attribute of public keys only, so the private key refuses the type
  // itself.
  CK_ATTRIBUTE noBits = {CKA_MODULUS_BITS, nullptr, 0};
  EXPECT_EQ(priv->getAttribute(&noBits, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  // Many usage flags are set, yet the EC private key still reports CKA_DERIVE true and CKA_DECRYPT
  // false.
  const PrivateKeyUsage decrypting = {true, true, true, true, false, false, false, true, false, false};
  const CKO_ECPrivateKey ecPriv(32, "e", 1, nullptr, 0, 0x84, CKK_EC, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                                decrypting, nullptr, 0, point.data(), point.size(), CK_FALSE);
  EXPECT_EQ(read<CK_BBOOL>(ecPriv, CKA_DERIVE), CK_TRUE);
  EXPECT_EQ(read<CK_BBOOL>(ecPriv, CKA_DECRYPT), CK_FALSE);
}

// Values longer than an object's field are cut to the field size when they are read back.
TEST(Attributes, FieldLimits) {
  const Bytes big(12000, 0x01), id(300, 0x02);
  // first is cut to 4096 bytes of value and 255 of object id. second, with the trailing CK_TRUE,
  // keeps 10240 bytes of value.
  const CKO_Data first("d", 1, nullptr, 0, 1, nullptr, 0, id.data(), id.size(), big.data(), big.size());
  const CKO_Data second("d", 1, nullptr, 0, 1, nullptr, 0, nullptr, 0, big.data(), big.size(), CK_TRUE);
  EXPECT_EQ(readBytes(first, CKA_VALUE).size(), 4096u);
  EXPECT_EQ(readBytes(first, CKA_OBJECT_ID).size(), 255u);
  EXPECT_EQ(readBytes(second, CKA_VALUE).size(), 10240u);
  // 600 bytes of id are cut to 512. CKA_SUBJECT returns the library name "lib.so" as 6 bytes
  // without a terminator.
  const CKO_Vendor vendor(big.data(), 600, "Vendor", "lib.so", 7, 0x0001, CK_FALSE);
  EXPECT_EQ(readBytes(vendor, CKA_ID).size(), 512u);
  EXPECT_EQ(readBytes(vendor, CKA_SUBJECT), Bytes({'l', 'i', 'b', '.', 's', 'o'}));

  // 150 mechanism entries read back as 800 bytes, which is 100 entries of 8 bytes on a 64-bit
  // platform, so the list is cut to 100.
  std::vector<CK_MECHANISM_TYPE> mechs(150, CKM_RSA_PKCS);
  const CKO_RSAPrivateKey many(256, "k", 1, nullptr, 0, 1, CKK_RSA, nullptr, 0, mechs.data(), mechs.size(), nullptr,
                               0, 0, PrivateKeyUsage{}, nullptr, 0, nullptr, 0, CK_FALSE);
  EXPECT_EQ(readBytes(many, CKA_ALLOWED_MECHANISMS).size(), 800u);
  CKO_Object* asBase = new CKO_RSAPrivateKey(many);
  delete asBase;  // virtual destructor: the RSA parts are freed too (checked under ASan)
}

// The copy takes the new id but keeps the source's handle, which comes from its application and
// file.
TEST(Attributes, CertificateCopies) {
  const CKO_Certificate source = certificate(iccAppMorvel, dLen_iccAppMorvel, 0x4331);
  const Bytes newId = {0xAA, 0xBB};
  const CKO_Certificate copy(source, newId.data(), newId.size());
  EXPECT_EQ(copy.handle, source.handle);
  EXPECT_EQ(copy.id, newId);
}

TEST(Mechanism, FlagGetters) {
  // Only the sign and verify flags are set besides CKF_HW, so every other operation getter must be
  // false. The key sizes run from 1024 to 2048.
  const VELA_Mechanism m(CKM_RSA_PKCS, nullptr, 0, 1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY);
  EXPECT_TRUE(m.getSign());
  EXPECT_TRUE(m.getVerify());
  EXPECT_FALSE(m.getEncrypt() || m.getDecrypt() || m.getDigest() || m.getSignRecover() || m.getVerifyRecover() ||
               m.getGenerateKeyPair());
  // The copy must carry the type and the flags, and getInfo must report them as given.
  const VELA_Mechanism copy(m);
  EXPECT_EQ(copy.type, m.type);
  EXPECT_EQ(copy.getInfo().flags, m.flags);
  EXPECT_EQ(copy.getInfo().ulMaxKeySize, 2048u);
}

}  // namespace
