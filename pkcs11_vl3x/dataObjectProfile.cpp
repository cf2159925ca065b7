// The data-object application: one CKO_DATA object per transparent EF 44xx, read at slot build
// and again after a login, when private files may have become readable.
#include <vector>

#include "pkcs11_vl3x/dataObjectFormat.h"
#include "pkcs11_vl3x/slotManager.h"
#include "tokenmodel/applicationIDs.h"

namespace {
constexpr unsigned short kDataDirectoryFID = 0xDF44;
constexpr unsigned short kSwOk = 0x9000;

// Whether the user PIN is verified now, also by another application that left the card logged
// in: the status query (a VERIFY without data) costs no try. Unknown counts as verified.
bool userPinMayBeVerified(SmartCard_ISO& card, unsigned char userPassword) {
  return card.getPasswordStatus(userPassword) != 0 || card.sw == kSwOk;
}
}  // namespace

void objectManager::refreshAID030E01(scSlot& slot, bool applicationKnown, bool alreadySelected, bool afterLogin) {
  SmartCard_ISO& card = *slot.card();
  const unsigned char* aid = iccAppData;
  const CK_ULONG aidLen = dLen_iccAppData;
  if (!applicationKnown) slot.addApplication(aid, aidLen, kDataDirectoryFID);
  // A slot built without the application has nowhere to put its objects: asking the card after
  // a login would only cost a round trip.
  scApplication* app = slot.getApplicationbyID(aid, aidLen);
  if (app == nullptr) return;
  if (!alreadySelected && card.SelectApplicationAID(aid, static_cast<int>(aidLen), NONE) != 0) return;
  // A file is public only when the card lets anyone read it: read while the PIN is in force,
  // any file could be a private one.
  const CK_BBOOL isPrivate = afterLogin || userPinMayBeVerified(card, slot.getPWDID()) ? CK_TRUE : CK_FALSE;
  if (card.ListFiles() != 0) return;
  const std::vector<unsigned char> listing(card.response, card.response + card.responseLength);
  for (std::size_t i = 0; i + 1 < listing.size(); i += 2) {
    if (listing[i] != dataObjectFile::kHighByte) continue;
    const unsigned short fid = static_cast<unsigned short>(dataObjectFile::kHighByte << 8 | listing[i + 1]);
    if (slot.hasObject(CKO_Object::generateHandle(aid, aidLen, fid))) continue;
    if (card.Select(fid) != 0) return;
    // The content may be a private object's value: only its length reaches the log.
    if (card.ReadBinary(0, ApduSecrecy::ResponseData) != 0 || card.responseLength == 0) continue;
    dataObjectFile::Content content = dataObjectFile::parse(card.response, card.responseLength);
    card.clearResponse();
    app->addCKO_Data_Object(reinterpret_cast<const char*>(content.label.data()), content.label.size(), aid, aidLen,
                            fid, reinterpret_cast<const char*>(content.application.data()),
                            content.application.size(), content.objectID.data(), content.objectID.size(),
                            content.value.data(), content.value.size(), isPrivate);
  }
}
