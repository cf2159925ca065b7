// The card's side of device authentication with RSA key transport: the terminal's certificate
// chain is checked from a trusted root key (PSO VERIFY CERTIFICATE), the card proves itself
// (INTERNAL AUTHENTICATE), the terminal proves itself (EXTERNAL AUTHENTICATE), and the two key
// halves exchanged give the session keys of secure messaging.
//
// INTERNAL AUTHENTICATE (00 88 00 00 10 RND.IFD ‖ SN.IFD 00) with the authentication key and
// the terminal key that MSE SET C1 A4 (84, 83) chose: the card makes
//   M = 6A ‖ PRND2 (74) ‖ K.ICC (32) ‖ SHA-1(PRND2 ‖ K.ICC ‖ RND.IFD ‖ SN.IFD) ‖ BC,
// signs it with its key (SIG = M^d mod N.ICC), takes the smaller of SIG and N.ICC − SIG and
// answers that enciphered with the terminal key (128 bytes).
// EXTERNAL AUTHENTICATE (00 82 00 00 80 C, or P2 the terminal key's reference) after GET
// CHALLENGE: the card deciphers C with its key and enciphers it with the terminal key (taking
// N.IFD minus the result unless it ends in BC) to get
//   M' = 6A ‖ PRND1 (74) ‖ K.IFD (32) ‖ SHA-1(PRND1 ‖ K.IFD ‖ RND.ICC ‖ SN.ICC) ‖ BC.
// Then K = K.ICC xor K.IFD, Kenc = SHA-1(K ‖ 00000001)[0..16], Kmac = SHA-1(K ‖ 00000002)[0..16],
// SSC = RND.ICC[4..8] ‖ RND.IFD[4..8], and every later command must be protected.
#pragma once

#include <map>
#include <optional>

#include "simcard/core/card.h"
#include "simcard/core/cv_certificate.h"

namespace simcard {

class DeviceAuthentication {
 public:
  // `root`: the trusted key (its name's last byte is its reference); `application`: the AID
  // certificates must name; `serial`: SN.ICC, 8 bytes.
  DeviceAuthentication(CvPublicKey root, Bytes application, Bytes serial);

  // References MSE SET may name for public keys: the root's and those certificates may fill.
  bool isPublicKeyReference(uint8_t ref) const;
  // The root, or a key from a certificate verified since the last reset.
  const CvPublicKey* publicKey(uint8_t ref) const;
  // Forgets the verified keys and a half-done exchange (reset, end of secure messaging).
  void forget();

  Reply verifyCertificate(Card& card, Channel& ch, const Command& c);
  Reply internalAuthenticate(Card& card, Channel& ch, const Command& c);
  Reply externalAuthenticate(Card& card, Channel& ch, const Command& c);

 private:
  const CvPublicKey* terminalKey(Card& card, Channel& ch, uint8_t p2, uint16_t* error) const;

  CvPublicKey root_;
  Bytes application_;
  Bytes serial_;
  std::map<uint8_t, CvPublicKey> verified_;
  // Between INTERNAL and EXTERNAL AUTHENTICATE.
  struct Exchange {
    Bytes kIcc, rndIfd;
    uint8_t terminalRef = 0;
  };
  std::optional<Exchange> exchange_;
};

}  // namespace simcard
