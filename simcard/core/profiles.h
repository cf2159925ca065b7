// Named card profiles: each builds a complete card (ATR, files, PINs) in code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "simcard/core/card.h"

namespace simcard {

// The historical bytes that tell the card kind apart (see the ATR builder).
struct Vela3AtrBytes {
  uint8_t h5 = 0x05;  // 04 on the signature-type card
  uint8_t h9 = 0xF7;  // B7 on the security card
};

// A contact ATR offering T=1 only, fifteen historical bytes 00 64 .. 90 00 and a check byte.
Bytes makeVela3Atr(Vela3AtrBytes kind = {});
// The contactless card as a PC/SC reader reports it (T=1, nine historical bytes, TCK).
Bytes makeVela3ContactlessAtr();
// The 13-byte ATR of the signature-type card.
extern const Bytes kSignatureCard13Atr;
// A card of another operating system, T=1 only.
Bytes foreignAtr();

// PIN values of the profiles.
constexpr const char* kUserPin = "123456";
constexpr const char* kPuk = "12345678";
constexpr const char* kTransportPin = "12345";

// Well-known identifiers of the card's applications and files.
namespace ids {
extern const Bytes kAidMorvel;  // D2 76 00 00 03 01 02
constexpr uint16_t kEfDir = 0x2F00;
constexpr uint16_t kEfCardNumber = 0x2F02;
constexpr uint16_t kDfMorvel = 0xDF02;
extern const Bytes kAidPkiDir;  // the security card's PKI application directory
constexpr uint16_t kDfPkiDir = 0x7F92;
constexpr uint16_t kEfSecurityCardNumber = 0x2FE2;
extern const Bytes kAidKeyRecovery;  // D2 76 00 01 05 00 02
constexpr uint16_t kDfKeyRecovery = 0x4101;
extern const Bytes kAidEncryptionKeys;  // D2 76 00 00 03 0C 01
constexpr uint16_t kDfEncryptionKeys = 0xDF01;
extern const Bytes kAidExternalKeys;  // D2 76 00 00 03 0D 01
constexpr uint16_t kDfExternalKeys = 0xDF03;
extern const Bytes kAidEsign;  // A0 00 00 01 67 45 53 49 47 4E
constexpr uint16_t kDfEsign = 0xDF01;
extern const Bytes kAidDataObjects;  // D2 76 00 00 03 0E 01
constexpr uint16_t kDfDataObjects = 0xDF44;
// 600 bytes in the Morvel DF: reading it whole takes a chain of three short reads.
constexpr uint16_t kEfLargeFile = 0x6000;
}  // namespace ids

struct ProfileInfo {
  std::string name;
  std::string description;
};

std::vector<ProfileInfo> profiles();
// Null for an unknown name.
std::unique_ptr<Card> makeCard(const std::string& profile);

// An EF.DIR record: application template 61 with the AID (4F) and a label (50).
Bytes dirRecord(const Bytes& aid, const std::string& label);

}  // namespace simcard
