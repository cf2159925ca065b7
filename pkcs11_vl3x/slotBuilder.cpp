// Turning the card in a slot's reader into the slot's token: a fresh card object, the token
// information, the card profiles that apply, the vendor information object.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "pkcs11_vl3x/flavour.h"
#include "pkcs11_vl3x/readConfig.h"
#include "pkcs11_vl3x/slotManager.h"
#include "support/log.h"
#include "support/secureMemory.h"
#include "tokenmodel/applicationIDs.h"

namespace {

// Written as the manufacturer into the token information of every slot, whether it holds a card or
// not.
constexpr char kManufacturer[] = "Brannicke Card Works Limited";
// Library version handed to each vendor information object that addVendorData creates.
constexpr char kLibraryVersion[] = "1.8.0.0";
// CKA_ID of the vendor information object.
constexpr unsigned char VE_ID[] = {'H', 'a', 'l', 'v', 'e', 'n', 't', '_', 'V', 'e', 'n',
                                   'd', 'o', 'r', '_', 'I', 'n', 'f', 'o'};
// VE_ID is a brace-initialised byte array, not a string literal, so sizeof gives the identifier's
// length with no terminator counted.
constexpr unsigned long dLen_VE_ID = sizeof VE_ID;
constexpr unsigned short kVendorObjectId = 0x0815;

// Capability bits of the vendor information object.
constexpr CK_ULONG kCapabilityMorvel = 0x04;
constexpr CK_ULONG kCapabilityContactless = 0x08;
constexpr CK_ULONG kCapabilityPace = 0x10;
constexpr CK_ULONG kCapabilitySignatureCard = 0x20;

// Size of the buffer that getApplications fills in refreshMorvelSlot; the listing is searched only
// up to the length the card reports.
constexpr std::size_t kDirectoryBuffer = 1024;
// Category value given to every certificate object that genCertificate builds.
constexpr CK_ULONG kCertificateCategory = 0x87;

// The card's settings, handed down to the card object.
CardOptions cardOptionsFromConfig() {
  std::string pin = readConfig::getTransportPin();
  std::string can = readConfig::getPaceCAN();
  CardOptions options(readConfig::usePinPad(), pin, can);
  // The local copies of the transport PIN and CAN are wiped once CardOptions has been built from
  // them, so these string buffers do not keep the secrets until they are freed.
  secureWipe(&pin[0], pin.size());
  secureWipe(&can[0], can.size());
  return options;
}

// Picks the token's model text from the slot kind. For the kind with variants, the signature-card
// flag is tested before the security-card flag, so a slot with both set reports the signature-card
// text. Any kind not listed gets the generic text.
const char* modelText(const scSlot& slot) {
  switch (slot.getSlotKind()) {
    case scSlot::kDovaSlot:
      return "VELA 3.0 Dova";
    case scSlot::kMorvelSlot:
      if (slot.signatureCard) return "VELA ECC Card";
      if (slot.securityCard) return "VELA Security Card";
      return "VELA 3.0 Morvel";
    case scSlot::kMorvelLikeSlot:
      return "VELA 3.0 Rovero";
    default:
      return "VELA 3.0";
  }
}

}  // namespace

// Resets the slot information to an empty removable hardware slot: the reader name as description,
// no manufacturer, versions 0.0, and no CKF_TOKEN_PRESENT, which matches the token-present flag
// cleared just before.
void objectManager::setInitialLibInfo(scSlot& slot) {
  slot.setTokenPresent(false);
  slot.setCkInfo(slot.getReaderName().c_str(), nullptr, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, CK_VERSION{0, 0},
                 CK_VERSION{0, 0});
}

// Puts the slot into the no-card state that every failure path of a build ends in. Compatible is
// set to true, so C_GetTokenInfo answers CKR_TOKEN_NOT_PRESENT rather than
// CKR_TOKEN_NOT_RECOGNIZED. The token information gets zero counters and versions 0.0.
void objectManager::setTokenInfoEmpty(scSlot& slot) {
  slot.setTokenPresent(false);
  slot.setCompatible(true);
  setInitialLibInfo(slot);
  slot.setCkTokenInfo(nullptr, kManufacturer, "Empty", nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, CK_VERSION{0, 0},
                      CK_VERSION{0, 0}, nullptr);
}

// Replaces the slot's card object with a new one for the same reader. Configuration is read again
// on each build; the terminal keys are added only for the slot kind the existing comment names.
void objectManager::newCardObject(scSlot& slot) {
  CardOptions options = cardOptionsFromConfig();
  // Only a Dova slot authenticates the card; no other card object holds the terminal key.
  if (slot.getSlotKind() == scSlot::kDovaSlot) options.setTerminalKeys(readConfig::getTerminalKeys());
  slot.setCard(std::make_unique<SmartCard_ISO>(slot.getReaderName().c_str(), options));
}

// Fills the slot and token information from the card. It returns false only when a card is present
// but its ATR, space or card number cannot be read. An absent card, or one whose ATR is not
// recognised, counts as success. Every false return leaves the empty state from setTokenInfoEmpty.
bool objectManager::setTokenInfo(scSlot& slot) {
  SmartCard_ISO& card = *slot.card();
  bool present = false;
  // An error from the presence query is treated as no card.
  if (card.getTokenPresent(&present) != 0) present = false;
  slot.setTokenPresent(present);
  if (!present) {
    LOG("setTokenInfo: %s", "Token is empty");
    setTokenInfoEmpty(slot);
    return true;
  }
  LOG("setTokenInfo: %s", "Token available");
  unsigned char* atrBytes = nullptr;
  unsigned long atrLen = 0;
  // The ATR buffer is allocated by the card object and freed here, on the failure path as on the
  // success path.
  if (card.getATR(&atrBytes, &atrLen) != 0) {
    delete[] atrBytes;
    setTokenInfoEmpty(slot);
    return false;
  }
  std::vector<unsigned char> atr(atrBytes, atrBytes + atrLen);
  delete[] atrBytes;
  LOG_BYTES("ATR: %s", atr.data(), atr.size());

  // securityCard is decided again from the ATR on each build. refreshMorvelSlot reads it after
  // this call to choose which profile to build.
  slot.securityCard = SmartCard_ISO::isSecurityCardATR(atr.data(), atr.size());
  if (slot.securityCard) {
    // The security card: PINs in 8-byte fields padded with FF, work on logical channel 1.
    slot.setUserPWD(0x01);
    // Its PUK is the next reference, as on the other cards; left at 01 an SO login would try
    // the user PIN.
    slot.setSOPWD(0x02);
    card.openChannel();
    card.cla = 0x01;
    card.pinLength = 8;
    card.pinPad = 0xFF;
  }
  if (!SmartCard_ISO::isVELA3ATR(atr.data(), atr.size())) {
    // setTokenInfoEmpty clears presence and sets compatible to true, so presence and
    // incompatibility have to be set after it; in the other order both would be lost.
    setTokenInfoEmpty(slot);
    slot.setTokenPresent(true);
    slot.setCompatible(false);
    // The slot list counts the card as present; the slot information says so too.
    slot.setCkInfo(slot.getReaderName().c_str(), nullptr, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT,
                   CK_VERSION{0, 0}, CK_VERSION{0, 0});
    return true;
  }
  slot.setCompatible(true);

  unsigned char* version = nullptr;
  unsigned long versionLen = 0;
  unsigned char v[4] = {0, 0, 0, 0};
  // The version is used only when at least four bytes come back; otherwise hardware and firmware
  // stay 0.0. Example: bytes 01 02 03 04 give hardware 4.3 (v[3].v[2]) and firmware 2.1
  // (v[1].v[0]).
  if (card.getVersion(&version, &versionLen) == 0 && version != nullptr && versionLen >= 4)
    std::memcpy(v, version, 4);
  delete[] version;
  CK_VERSION hardware{v[3], v[2]};
  CK_VERSION firmware{v[1], v[0]};
  char manufacturer[33] = {0};
  unsigned char* id = nullptr;
  unsigned long idLen = 0;
  // manufacturer is 33 zeroed bytes and at most 32 are copied, so it stays NUL-terminated for
  // setCkInfo; a longer ID is cut at 32 bytes.
  if (card.getManufacturerID(&id, &idLen) == 0 && id != nullptr) std::memcpy(manufacturer, id, std::min(idLen, 32UL));
  delete[] id;
  slot.setCkInfo(slot.getReaderName().c_str(), manufacturer, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT,
                 hardware, firmware);

  unsigned long total = 0, free = 0;
  // If either space query fails, the build ends as an empty slot. total and free each feed two of
  // the token's memory counters below.
  if (card.querySpace(&total) != 0 || card.queryFreeSpace(&free) != 0) {
    setTokenInfoEmpty(slot);
    return false;
  }
  unsigned char* number = nullptr;
  unsigned long numberLen = 0;
  // On the security card, the card number is read from a different file than on the other cards.
  long rv = card.getCardNumberAsString(&number, &numberLen, slot.securityCard ? 0x2FE2 : 0x2F02);
  std::string cardNumber = number != nullptr ? std::string(reinterpret_cast<char*>(number), numberLen) : "";
  // The buffer is freed before rv is checked, so the failure path does not keep it.
  delete[] number;
  if (rv != 0) {
    setTokenInfoEmpty(slot);
    return false;
  }
  // The serial is the card number from its sixth character on: "ABCDE12345" gives "12345". A
  // number shorter than six characters gives no serial, passed as nullptr below.
  std::string serial = cardNumber.size() >= 6 ? cardNumber.substr(5) : "";
  // pinFlags starts at 0; that is what the token flags carry if getPasswordStatusFlags leaves it
  // unset.
  unsigned long pinFlags = 0;
  card.getPasswordStatusFlags(slot.getApplicationID().data(), slot.getLenApplicationID(), slot.getPWDID(),
                              &pinFlags);
  slot.setCkTokenInfo(cardNumber.c_str(), kManufacturer, modelText(slot), serial.empty() ? nullptr : serial.c_str(),
                      pinFlags, CK_UNAVAILABLE_INFORMATION, 0, CK_UNAVAILABLE_INFORMATION, 0, 24, 6, total, free,
                      total, free, hardware, firmware, nullptr);
  return true;
}

// Returns true while the card answers that it is present. Otherwise it drops the slot's objects,
// marks the card object disconnected and empties the token information, so a build that checks
// this between profiles stops touching a card that was pulled. An error from the presence query
// counts as removal.
bool objectManager::cardStillThere(scSlot& slot) {
  bool present = false;
  if (slot.card()->getTokenPresent(&present) == 0 && present) return true;
  slot.dropCardContents();
  slot.card()->setTerminalDisconnected();
  setTokenInfoEmpty(slot);
  return false;
}

void objectManager::addVendorData(scSlot& slot) {
  // Worked example: a non-Dova build with a contactless signature-less card on a PACE reader gets
  // 0x04 | 0x08 | 0x10 = 0x1C. A Dova build starts from 0 instead of the Morvel bit.
  CK_ULONG capabilities = flavour::kIsDova ? 0 : kCapabilityMorvel;
  if (slot.contactless) capabilities |= kCapabilityContactless;
  if (slot.card()->paceReader) capabilities |= kCapabilityPace;
  if (slot.signatureCard) capabilities |= kCapabilitySignatureCard;
  slot.addVendorData(std::make_unique<CKO_Vendor>(VE_ID, dLen_VE_ID, flavour::kLibraryFileName, kLibraryVersion,
                                                  capabilities, kVendorObjectId, CK_FALSE));
}

// ---- default mechanism lists ----

namespace {

// One entry of a default mechanism list with its flags; the key sizes come from the caller of
// addRows.
struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
};

constexpr CK_FLAGS kDigest = CKF_DIGEST;
constexpr CK_FLAGS kRsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kRecover = CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kEc = CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE |
                         CKF_EC_UNCOMPRESS;

constexpr MechanismRow kDigests[] = {
    {CKM_SHA_1, kDigest}, {CKM_SHA256, kDigest}, {CKM_SHA384, kDigest}, {CKM_SHA512, kDigest}, {CKM_RIPEMD160, kDigest},
};
constexpr MechanismRow kRsaMechanisms[] = {
    {CKM_RSA_PKCS, kRsaAll},
    {CKM_RSA_9796, kRecover},
    {CKM_SHA1_RSA_PKCS, kSignVerify},
    {CKM_SHA256_RSA_PKCS, kSignVerify},
    {CKM_SHA384_RSA_PKCS, kSignVerify},
    {CKM_SHA512_RSA_PKCS, kSignVerify},
    {CKM_SHA1_RSA_PKCS_PSS, kSignVerify},
    {CKM_SHA256_RSA_PKCS_PSS, kSignVerify},
    {CKM_SHA384_RSA_PKCS_PSS, kSignVerify},
    {CKM_SHA512_RSA_PKCS_PSS, kSignVerify},
    {CKM_RIPEMD160_RSA_PKCS, kSignVerify},
};
constexpr MechanismRow kEcMechanisms[] = {
    {CKM_ECDSA, kEc},
    {CKM_ECDSA_SHA1, kEc},
    {CKM_ECDH1_DERIVE, kEc},
};

// N is deduced from the array, so a row added to a list needs no count changed anywhere else.
template <std::size_t N>
void addRows(scSlot& slot, const MechanismRow (&rows)[N], CK_ULONG minKeySize, CK_ULONG maxKeySize) {
  for (const MechanismRow& row : rows) slot.addMechanism(row.type, nullptr, 0, minKeySize, maxKeySize, row.flags);
}

}  // namespace

// Digests and RSA mechanisms all take the caller's key-size range. The RSA key-pair generation
// mechanism is added only when keyPairGeneration is true.
void objectManager::addDefaultMecs(scSlot& slot, CK_ULONG minKeySize, CK_ULONG maxKeySize, bool keyPairGeneration) {
  addRows(slot, kDigests, minKeySize, maxKeySize);
  addRows(slot, kRsaMechanisms, minKeySize, maxKeySize);
  if (keyPairGeneration)
    slot.addMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0, minKeySize, maxKeySize, CKF_GENERATE_KEY_PAIR);
}

// Digests plus the three EC mechanisms, each with the caller's key-size range.
void objectManager::addDefaultMecsECC(scSlot& slot, CK_ULONG minKeySize, CK_ULONG maxKeySize, bool) {
  addRows(slot, kDigests, minKeySize, maxKeySize);
  addRows(slot, kEcMechanisms, minKeySize, maxKeySize);
}

// Sizes are fixed here: digests and RSA use 1024 to 2048, and EC uses 256 to 512.
void objectManager::addDefaultMecsPKIADF(scSlot& slot) {
  addRows(slot, kDigests, 1024, 2048);
  // The PKI directory offers the RSA list without sign-recover and RIPEMD-160 signatures.
  for (const MechanismRow& row : kRsaMechanisms)
    if (row.type != CKM_RSA_9796 && row.type != CKM_RIPEMD160_RSA_PKCS)
      slot.addMechanism(row.type, nullptr, 0, 1024, 2048, row.flags);
  addRows(slot, kEcMechanisms, 256, 512);
}

// ---- look-ups in card listings ----

bool objectManager::containsFile(const unsigned char* list, CK_ULONG length, unsigned short fid) {
  if (list == nullptr) return false;
  // Reads the list as big-endian 16-bit file IDs, so bytes 12 34 match fid 0x1234. A trailing odd
  // byte is never compared.
  for (CK_ULONG i = 0; i + 1 < length; i += 2)
    if ((static_cast<unsigned short>(list[i]) << 8 | list[i + 1]) == fid) return true;
  return false;
}

// Every start position is tried, the last one too.
bool objectManager::containsApplication(const unsigned char* buffer, CK_ULONG length, const unsigned char* aid,
                                        CK_ULONG aidLen) {
  // An empty AID matches nothing. std::search finds the AID at any byte offset, so a match need
  // not start at an entry boundary of the listing.
  if (buffer == nullptr || aid == nullptr || aidLen == 0 || length < aidLen) return false;
  return std::search(buffer, buffer + length, aid, aid + aidLen) != buffer + length;
}

std::unique_ptr<CKO_Certificate> objectManager::genCertificate(scSlot& slot, unsigned short fid,
                                                              const unsigned char* aid, CK_ULONG aidLen,
                                                              const char* label, CK_ULONG labelLen) {
  SmartCard_ISO& card = *slot.card();
  // The file is read from offset 0 into card.response. A select or read failure gives nullptr, and
  // the caller gets no certificate for this file.
  if (card.Select(fid) != 0 || card.ReadBinary(0) != 0) return nullptr;
  // One DER certificate: tag, length, value; what follows it in the file is not part of it.
  unsigned long length = 0;
  if (card.responseLength < 2) return nullptr;
  // The length is decoded from the byte after the tag byte.
  int lengthBytes = SmartCard_ISO::Decode_Length(card.response + 1, card.responseLength - 1, &length);
  if (lengthBytes <= 0 || length == 0) return nullptr;
  // Example: if Decode_Length reports 3 length bytes and a length of 500, size is 1 + 3 + 500 =
  // 504, and only those bytes are passed to the object.
  unsigned long size = 1 + static_cast<unsigned long>(lengthBytes) + length;
  if (size > card.responseLength) return nullptr;  // a length beyond the file is no certificate
  return std::make_unique<CKO_Certificate>(label, labelLen, aid, aidLen, fid, CKC_X_509, kCertificateCategory,
                                           card.response, size, CK_TRUE, CK_TRUE);
}

// ---- building a slot ----

void objectManager::refreshMorvelSlot(scSlot& slot) {
  // The slot information is reset and the objects cleared before the new card object exists, so a
  // build that fails early never shows the previous card's objects. Every exit below ends the
  // transaction begun here, except when the card has gone.
  setInitialLibInfo(slot);
  slot.ClearSlot();
  LOG("refreshMorvelSlot: %s", slot.getReaderName().c_str());
  newCardObject(slot);
  SmartCard_ISO& card = *slot.card();
  card.BeginTransaction();

  slot.signatureCard = card.isSignatureCardATR();
  // Password references follow the signature-card flag; setTokenInfo overrides them for a security
  // card.
  slot.setUserPWD(slot.signatureCard ? 0x03 : 0x00);
  slot.setSOPWD(slot.signatureCard ? 0x04 : 0x01);
  slot.contactless = card.isContactlessATR();
  // Cleared before setTokenInfo, which sets securityCard again from the ATR. hasEncKeyApp becomes
  // true only when the key application is built below.
  slot.securityCard = false;
  slot.hasEncKeyApp = false;

  // tokenInfoFailed keeps the read failure on the slot after this build returns.
  slot.tokenInfoFailed = !setTokenInfo(slot);
  if (slot.tokenInfoFailed) {
    card.EndTransaction();
    return;
  }
  if (!card.bConnected()) {
    setTokenInfoEmpty(slot);
    card.EndTransaction();
    return;
  }
  std::vector<unsigned char> directory(kDirectoryBuffer);
  unsigned long directoryLen = card.getApplications(directory.data(), directory.size());
  // When the card returns an empty listing, every application counts as not listed.
  auto listed = [&](const unsigned char* aid, unsigned long aidLen) {
    return directoryLen > 0 && containsApplication(directory.data(), directoryLen, aid, aidLen);
  };

  // Only a recognised card gets the vendor object and profiles; an unrecognised one keeps the
  // information setTokenInfo gave it.
  if (slot.isCompatible()) {
    addVendorData(slot);
    if (slot.signatureCard) {
      refreshAID030201ECC(slot);
    } else if (slot.securityCard) {
      refreshAID533033(slot);
      readDataObjects(slot);
    } else {
      if (listed(iccAppMorvel, dLen_iccAppMorvel)) refreshAID030201(slot);
      // This application is found by selecting it, not by looking for it in the listing.
      if (cardStillThere(slot) && card.selectableAID(iccAppMorvelKR, dLen_iccAppMorvelKR) == 0)
        refreshAID050002(slot, true);
      if (cardStillThere(slot) && listed(iccAppVLKey, dLen_iccAppVLKey)) {
        slot.hasEncKeyApp = true;
        refreshAID030C01(slot);
      }
      if (cardStillThere(slot) && listed(iccAppEXTKey, dLen_iccAppEXTKey)) refreshAID030D01(slot);
      readDataObjects(slot);
    }
  }
  // A card pulled during the build leaves its transaction behind with it.
  if (cardStillThere(slot)) card.EndTransaction();
}

void objectManager::readDataObjects(scSlot& slot) {
  // Data objects are read only while the card is there and its data application can be selected.
  if (cardStillThere(slot) && slot.card()->selectableAID(iccAppData, dLen_iccAppData) == 0)
    refreshAID030E01(slot, false, true, false);
}

// ClearSlot drops the vendor object too: every build leaves exactly one (dovaProfile.cpp).
void objectManager::refreshDovaSlot(scSlot& slot) {
  setInitialLibInfo(slot);
  slot.ClearSlot();
  newCardObject(slot);
  SmartCard_ISO& card = *slot.card();
  card.BeginTransaction();
  refreshDovaSlotInternal(slot);
  // A card pulled during the build leaves its transaction behind with it.
  if (cardStillThere(slot)) card.EndTransaction();
}

void objectManager::getState(scSlot& slot) {
  // dwCurrentState is zero (SCARD_STATE_UNAWARE) and the timeout is 0, so PC/SC reports the
  // reader's present state at once. The CHANGED bit is stripped so the stored value holds only
  // state bits.
  SCARD_READERSTATE state{};
  state.szReader = slot.getReaderName().c_str();
  Terminal_PCSC::GetStatusChange(&state, 1, 0);
  slot.setReaderState(state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED));
}
