// The Dova card: the Dova application (one RSA signature key, up to three certificates, root-key
// information) behind device authentication and secure messaging, and the signature-type card
// as a Dova slot reads it (eSign with PINs local to it).
#pragma once

#include <memory>
#include <string>

#include "simcard/core/contents.h"
#include "simcard/core/cv_certificate.h"

namespace simcard {

class Card;

namespace ids {
extern const Bytes kAidDova;  // D2 76 00 00 66 01
constexpr uint16_t kDfDova = 0xDF01;
constexpr uint16_t kEfCardAuthKey = 0x4570;       // MF: the card's public key for device authentication
constexpr uint16_t kEfDovaKeyDirectory = 0x5349;  // record 1 describes the signature key
constexpr uint16_t kEfDovaPublicKey = 0x4531;
constexpr uint16_t kEfRootKeyInfo = 0xB000;
}  // namespace ids

constexpr uint8_t kDovaUserPin = 0x81;       // local to the Dova application
constexpr uint8_t kDovaSignatureKey = 0x81;  // the default key of the application's signature template
constexpr uint8_t kCardAuthKey = 0x01;       // global: the card's private key of device authentication
constexpr uint8_t kEsignSoPin = 0x82;        // dova-signature: the eSign PUK, local like PIN 81

// "dova": key directory record with the marker 7A xx 93 02 00 01, certificates C000 (with key
// identifier) and C008, C00E absent. "dova-m" (model M): no marker, C000 absent, C008 (with
// key identifier) and C00E (without).
enum class DovaModel { Standard, M };
Application dovaApplication(DovaModel model);
Bytes dovaKeyDirectoryRecord(DovaModel model);
// EF B000: 7F49 { 42 root name, 81 modulus, 82 exponent } of the device-authentication root.
Bytes dovaRootKeyInfo();
// The card number in EF 2F02; device authentication takes its last 8 bytes as SN.ICC.
Bytes dovaCardNumber();
// The trust anchor (key 71) from simcard/data/dova_chain.h.
CvPublicKey dovaRootKey();
// The card's RSA 1024 key of device authentication (public half in EF 4570).
std::shared_ptr<Key> dovaCardAuthKey();

std::unique_ptr<Card> makeDovaCard(const std::string& profile, DovaModel model);
// The signature-type card in a Dova slot: the eSign key answers to PIN 81 (its PUK 82), both
// local to eSign.
void addDovaEsignPins(Card& card);

}  // namespace simcard
