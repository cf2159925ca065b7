// The key a private-key operation of the card uses: the card computes with whatever its
// security environment names, and that environment outlives the command that set it (another
// operation, another process), so each operation names its own key first.
#include <iterator>
#include <vector>

#include "pkcs11_vl3x/cardResult.h"
#include "pkcs11_vl3x/flavour.h"
#include "pkcs11_vl3x/scSlot.h"
#include "support/log.h"
#include "tokenmodel/applicationIDs.h"

namespace {

constexpr unsigned char kMsePrivateKey = 0x41;
constexpr unsigned char kMseSignature = 0xB6, kMseConfidentiality = 0xB8;
// Algorithm reference of the Morvel application's decryption keys.
constexpr unsigned char kMorvelDecipherAlgorithm[] = {0x80, 0x01, 0x0A};

bool isDovaApp(const scApplication& app) {
  return isApplication(app.aid.data(), app.aid.size(), iccAppDova, dLen_iccAppDova);
}

}  // namespace

// A decryption key works through the confidentiality template (in the Morvel application with
// its algorithm reference), for decryption and signatures alike; any other key through the
// signature template. The Dova application's own signing key is its DF's default, which the
// Dova flavour has always left to the card.
CK_RV scSlot::setKeyForPrivateUse(const scApplication& app, CK_OBJECT_HANDLE key) {
  if (!mySmartCard) return CKR_FUNCTION_FAILED;
  SmartCard_ISO& card = *mySmartCard;
  const bool decryptionKey = isDecryptionKey(key);
  // A secured slot keeps its application selected: its commands run under secure messaging.
  long rc = secured ? 0 : card.SelectApplicationAID(app.aid.data(), static_cast<int>(app.aid.size()), NONE);
  if (rc != 0) {
    LOG("SelectApplicationAID failed before the key's use");
    return cardFailure(card, rc, CKR_FUNCTION_FAILED);
  }
  if (flavour::kIsDova && !decryptionKey && isDovaApp(app)) return CKR_OK;
  std::vector<unsigned char> environment = {0x84, 0x01, static_cast<unsigned char>(key & 0xFF)};
  if (decryptionKey && isMorvelApp(app.aid.data(), app.aid.size()))
    environment.insert(environment.end(), std::begin(kMorvelDecipherAlgorithm), std::end(kMorvelDecipherAlgorithm));
  rc = card.mseSet(kMsePrivateKey, decryptionKey ? kMseConfidentiality : kMseSignature, environment.data(),
                   environment.size());
  if (rc != 0) {
    LOG("MSE SET failed before the key's use");
    return cardFailure(card, rc, CKR_FUNCTION_FAILED);
  }
  return CKR_OK;
}
