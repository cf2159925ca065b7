/*
 * Maps each hash mechanism to its digest length and a SmartCard_ISO host function through a fixed
 * table; both public functions look the mechanism up with find, and an unlisted one counts as
 * unsupported.
 */
#include "pkcs11_vl3x/softwareDigest.h"

#include <climits>

#include "Smartcards/SmartCard_ISO.h"

namespace {

using Compute = int (*)(const unsigned char* data, CK_ULONG len, unsigned char* out);

// Adapts a digest function that takes an unsigned int length: a CK_ULONG length above UINT_MAX
// returns -1 rather than being cut short, and softwareDigest reports that as false.
template <SmartCard_ISO::DigestFunction digest>
int withIntLength(const unsigned char* data, CK_ULONG len, unsigned char* out) {
  if (len > UINT_MAX) return -1;
  return digest(data, static_cast<unsigned int>(len), out);
}

int ripemd160(const unsigned char* data, CK_ULONG len, unsigned char* out) {
  return SmartCard_ISO::DoRMD160(data, len, out);
}

struct SoftwareDigest {
  CK_MECHANISM_TYPE mechanism;
  CK_ULONG length;
  Compute compute;
};

constexpr SoftwareDigest kDigests[] = {
    {CKM_SHA_1, 20, withIntLength<&SmartCard_ISO::DoSHA1>},
    {CKM_RIPEMD160, 20, ripemd160},
    {CKM_SHA256, 32, withIntLength<&SmartCard_ISO::DoSHA256>},
    {CKM_SHA384, 48, withIntLength<&SmartCard_ISO::DoSHA384>},
    {CKM_SHA512, 64, withIntLength<&SmartCard_ISO::DoSHA512>},
};

const SoftwareDigest* find(CK_MECHANISM_TYPE hash) {
  for (const SoftwareDigest& d : kDigests)
    if (d.mechanism == hash) return &d;
  return nullptr;
}

}  // namespace

CK_ULONG softwareDigestLength(CK_MECHANISM_TYPE hash) {
  const SoftwareDigest* d = find(hash);
  return d != nullptr ? d->length : 0;
}

bool softwareDigest(CK_MECHANISM_TYPE hash, const CK_BYTE* data, CK_ULONG len, std::vector<CK_BYTE>& out) {
  const SoftwareDigest* d = find(hash);
  if (d == nullptr || (data == nullptr && len != 0)) return false;
  // out is sized to the table's length before computing, e.g. 32 bytes for CKM_SHA256; any nonzero
  // return counts as failure.
  out.assign(d->length, 0);
  return d->compute(data, len, out.data()) == 0;
}
