// The digests the module computes on the host, looked up by PKCS#11 hash mechanism
// (CKM_SHA_1, CKM_RIPEMD160, CKM_SHA256, CKM_SHA384, CKM_SHA512).
#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

// The digest length; 0 for a mechanism without a host digest.
CK_ULONG softwareDigestLength(CK_MECHANISM_TYPE hash);
// The digest of the data into out; false for a mechanism without a host digest or data
// longer than the digest functions take.
bool softwareDigest(CK_MECHANISM_TYPE hash, const CK_BYTE* data, CK_ULONG len, std::vector<CK_BYTE>& out);
