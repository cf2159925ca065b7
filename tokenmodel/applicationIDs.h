// Identifiers of the card applications the module knows, and their lengths.
#pragma once

// Each length constant is the sizeof of its array, so it always equals the number of bytes listed
// and is what isApplication expects as appLen.
inline constexpr unsigned char iccAppDova[] = {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};
inline constexpr unsigned long dLen_iccAppDova = sizeof iccAppDova;
inline constexpr unsigned char iccAppMorvel[] = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x01, 0x02};
inline constexpr unsigned long dLen_iccAppMorvel = sizeof iccAppMorvel;
inline constexpr unsigned char iccAppMorvelKR[] = {0xD2, 0x76, 0x00, 0x01, 0x05, 0x00, 0x02};
inline constexpr unsigned long dLen_iccAppMorvelKR = sizeof iccAppMorvelKR;
inline constexpr unsigned char iccAppVLKey[] = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x0C, 0x01};
inline constexpr unsigned long dLen_iccAppVLKey = sizeof iccAppVLKey;
inline constexpr unsigned char iccAppEXTKey[] = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x0D, 0x01};
inline constexpr unsigned long dLen_iccAppEXTKey = sizeof iccAppEXTKey;
inline constexpr unsigned char iccAppData[] = {0xD2, 0x76, 0x00, 0x00, 0x03, 0x0E, 0x01};
inline constexpr unsigned long dLen_iccAppData = sizeof iccAppData;
inline constexpr unsigned char iccAppPKIADF[] = {0xD2, 0x76, 0x00, 0x01, 0x32, 0x44,
                                                 0x45, 0x42, 0x4F, 0x53, 0x30, 0x33};
inline constexpr unsigned long dLen_iccAppPKIADF = sizeof iccAppPKIADF;
// This identifier has no entry in CKO_Object.h's handleprefix list, unlike the applications above
// it.
inline constexpr unsigned char iccAppESIGN[] = {0xA0, 0x00, 0x00, 0x01, 0x67, 0x45, 0x53, 0x49, 0x47, 0x4E};
inline constexpr unsigned long dLen_iccAppESIGN = sizeof iccAppESIGN;

// True when the bytes and length name the application exactly.
inline bool isApplication(const unsigned char* aid, unsigned long aidLen, const unsigned char* app,
                          unsigned long appLen) {
  // Lengths must match exactly, so a longer AID that begins with these bytes, or a shorter prefix
  // of them, is rejected. A null aid always gives false, while app is read without a check.
  if (aid == nullptr || aidLen != appLen) return false;
  // Every byte is compared, and the first difference returns false.
  for (unsigned long i = 0; i < appLen; ++i)
    if (aid[i] != app[i]) return false;
  return true;
}
