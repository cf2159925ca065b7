// One entry of a slot's mechanism list: the type and its CK_MECHANISM_INFO.
#pragma once

#include <p11-kit/pkcs11.h>

class VELA_Mechanism {
 public:
  // The parameter arguments are dropped, so parameter always stays null and parameterLen 0.
  VELA_Mechanism(CK_MECHANISM_TYPE mechanismType, const void* /*parameter*/, CK_ULONG /*parameterLen*/,
                 CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS mechanismFlags)
      : type(mechanismType), ulMinKeySize(minKeySize), ulMaxKeySize(maxKeySize), flags(mechanismFlags) {}
  // Copies only the type, the key sizes and the flags, so a copy also has a null parameter.
  VELA_Mechanism(const VELA_Mechanism& other)
      : type(other.type), ulMinKeySize(other.ulMinKeySize), ulMaxKeySize(other.ulMaxKeySize), flags(other.flags) {}
  VELA_Mechanism& operator=(const VELA_Mechanism&) = default;

  // The fields go in CK_MECHANISM_INFO's order: minimum key size, maximum key size, flags.
  CK_MECHANISM_INFO getInfo() const { return CK_MECHANISM_INFO{ulMinKeySize, ulMaxKeySize, flags}; }

  // Each getter tests one CKF_ bit of flags, and other bits set in flags do not change its answer.
  bool getEncrypt() const { return (flags & CKF_ENCRYPT) != 0; }
  bool getDecrypt() const { return (flags & CKF_DECRYPT) != 0; }
  bool getDigest() const { return (flags & CKF_DIGEST) != 0; }
  bool getSign() const { return (flags & CKF_SIGN) != 0; }
  bool getSignRecover() const { return (flags & CKF_SIGN_RECOVER) != 0; }
  bool getVerify() const { return (flags & CKF_VERIFY) != 0; }
  bool getVerifyRecover() const { return (flags & CKF_VERIFY_RECOVER) != 0; }
  bool getGenerateKeyPair() const { return (flags & CKF_GENERATE_KEY_PAIR) != 0; }

  CK_MECHANISM_TYPE type;
  // No caller supplies a mechanism parameter, so none is kept.
  const void* parameter = nullptr;
  CK_ULONG parameterLen = 0;
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};
