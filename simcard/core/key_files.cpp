/*
 * Builds the files a profile needs for keys. RSA public keys become two records or a 7F49
 * template, and EC public keys a 7F49 template filled from OpenSSL's curve parameters. There is
 * also an empty key directory, and an imported RSA key whose CRT parts go into a hidden record EF
 * while a descriptor record pointing at them is appended to the key directory. addKeyDirectory
 * must have created that directory in the same DF before addImportedRsaKey runs, or the latter
 * throws.
 */
#include "simcard/core/key_files.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <memory>
#include <stdexcept>

#include "simcard/core/keys.h"

namespace simcard {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;

// Left-pads with zeros to `width`; for example, a one-byte value at width 32 becomes 31 zero bytes
// followed by that byte.
Bytes fixedWidth(const BIGNUM* n, size_t width) {
  Bytes out(width);
  BN_bn2binpad(n, out.data(), int(width));
  return out;
}

// Gives the DER encoding of the curve's OID, tag and length included, or an empty result when
// OpenSSL has no object for the NID.
Bytes oidElement(int nid) {
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  int n = oid ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
  if (n <= 0) return {};
  Bytes out(size_t(n), 0);
  unsigned char* p = out.data();
  // The first call measured the length; this one writes into `out` and advances p.
  i2d_ASN1_OBJECT(oid, &p);
  return out;
}

}  // namespace

const Bytes kFreeKeyDescriptor = fromHex("A0 03 83 01 FE");

File& addRsaPublicKeyFile(File& df, uint16_t fid, const Key& key, AccessRules rules) {
  // Record 1 is the modulus and record 2 the public exponent.
  return df.addRecords(fid, FileKind::LinearVariable, {key.modulus(), key.publicExponent()}, rules);
}

Bytes rsaPublicKeyTemplate(const Key& key) {
  Bytes inner;
  appendTlv(inner, 0x81, key.modulus());
  appendTlv(inner, 0x82, key.publicExponent());
  Bytes out;
  appendTlv(out, 0x7F49, inner);
  return out;
}

Bytes ecPublicKeyTemplate(const Key& key) {
  // The curve is found by its OpenSSL short name, and an unknown name throws.
  int nid = OBJ_sn2nid(key.curve().c_str());
  GroupPtr group(nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid));
  if (!group) throw std::runtime_error("no curve for an EC public key template");
  BnPtr p(BN_new()), a(BN_new()), b(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get());
  // p, a and b all take the byte width of p, so their leading zeros are kept; for a 256-bit prime
  // each is 32 bytes.
  size_t width = size_t(BN_num_bytes(p.get()));
  // A call with a null buffer gives the length, then a second call writes the point; an
  // uncompressed point on a 32-byte curve is 65 bytes.
  size_t generatorLength =
      EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_UNCOMPRESSED, nullptr,
                         0, ctx.get());
  Bytes generator(generatorLength);
  EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_UNCOMPRESSED,
                     generator.data(), generator.size(), ctx.get());

  Bytes inner = oidElement(nid);
  appendTlv(inner, 0x81, fixedWidth(p.get(), width));
  appendTlv(inner, 0x82, fixedWidth(a.get(), width));
  appendTlv(inner, 0x83, fixedWidth(b.get(), width));
  appendTlv(inner, 0x84, generator);
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // The order and the cofactor keep their own minimal width, so a cofactor of 1 is a single byte.
  appendTlv(inner, 0x85, fixedWidth(order, size_t(BN_num_bytes(order))));
  appendTlv(inner, 0x86, key.publicPoint());
  const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group.get());
  appendTlv(inner, 0x87, fixedWidth(cofactor, size_t(BN_num_bytes(cofactor))));
  Bytes out;
  appendTlv(out, 0x7F49, inner);
  return out;
}

File& addEcPublicKeyFile(File& df, uint16_t fid, const Key& key) {
  return df.addTransparent(fid, ecPublicKeyTemplate(key));
}

File& addKeyDirectory(File& df, uint16_t fid, size_t records, uint8_t userPin) {
  AccessRules rules;
  // Reading stays open, while changes need the user PIN.
  rules.update = rules.append = rules.erase = Condition::pin(userPin);
  File& dir = df.addRecords(fid, FileKind::LinearVariable, {}, rules);
  // Records of up to 0x80 bytes, at most `records` of them, within 0x250 bytes of content.
  dir.recordLength = 0x80;
  dir.maxRecords = records;
  dir.capacity = 0x250;
  return dir;
}

File& addImportedRsaPublicKeyFile(File& df, uint16_t fid, const Key& key) {
  AccessRules rules;
  rules.erase = Condition::always();
  File& f = addRsaPublicKeyFile(df, fid, key, rules);
  f.recordLength = 0x102;
  f.maxRecords = 6;
  f.capacity = 0x210;
  return f;
}

void addImportedRsaKey(File& df, uint16_t keyDirFid, uint16_t keyFid, uint8_t ref, const Key& key,
                       uint8_t userPin) {
  File* dir = df.child(keyDirFid);
  if (!dir || !dir->isRecordEf()) throw std::logic_error("an imported key needs its key directory");
  RsaCrt crt = key.rsaCrt();
  Bytes exponent = key.publicExponent();
  // This order fixes the record numbers: q is record 1, p 2, qinv 3, dq 4, dp 5 and the exponent
  // 6.
  const Bytes* parts[] = {&crt.q, &crt.p, &crt.qinv, &crt.dq, &crt.dp, &exponent};

  AccessRules hidden;
  // The key parts can never be read, searched or created under, but the file can be deleted
  // freely; update keeps its default of never.
  hidden.read = hidden.search = hidden.create = Condition::never();
  hidden.erase = Condition::always();
  std::vector<Bytes> records;
  for (const Bytes* part : parts) records.push_back(*part);
  File& keyEf = df.addRecords(keyFid, FileKind::LinearVariable, records, hidden);
  keyEf.recordLength = 0x80;
  keyEf.maxRecords = 6;
  keyEf.capacity = 0x610;

  // 94: two card-specific bytes, then per part 81 <length> 60 <key EF> <record>.
  Bytes components = fromHex("03 00");
  for (size_t i = 0; i < 6; ++i) {
    // Example: a 64-byte q in EF keyFid gives 81 40 60, then the two bytes of keyFid, then 01.
    components.insert(components.end(), {0x81, uint8_t(parts[i]->size()), 0x60});
    appendU16(components, keyFid);
    components.push_back(uint8_t(i + 1));
  }
  Bytes usePin = fromHex("95 01 08");
  appendTlv(usePin, 0x83, Bytes{userPin});
  Bytes rule = fromHex("84 01 2A");
  appendTlv(rule, 0xA4, usePin);
  Bytes a1;
  appendTlv(a1, 0xAB, rule);
  Bytes body;
  // The key reference is stored with bit 7 set, so reference 02 appears as 82.
  appendTlv(body, 0x83, Bytes{uint8_t(ref | 0x80)});
  appendTlv(body, 0x8A, Bytes{0x05});
  appendTlv(body, 0x94, components);
  // A1 nests AB, which holds the 84 rule followed by an A4 template carrying 95 and 83 with the
  // user PIN.
  appendTlv(body, 0xA1, a1);
  Bytes record;
  appendTlv(record, 0xA0, body);
  // These two fixed byte strings follow the A0 template unchanged for every imported key.
  record.insert(record.end(), {0xB8, 0x0B, 0x95, 0x01, 0x40, 0x7B, 0x06, 0x80, 0x01, 0x01, 0x89, 0x01, 0x1D});
  record.insert(record.end(), {0xB6, 0x0B, 0x95, 0x01, 0x40, 0x7B, 0x06, 0x80, 0x01, 0x01, 0x89, 0x01, 0x02});
  // The descriptor becomes the directory's next record, numbered one past the records already
  // there.
  dir->records.push_back(record);
}

}  // namespace simcard
