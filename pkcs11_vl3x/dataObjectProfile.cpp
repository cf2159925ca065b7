// The data-object application: one CKO_DATA object per transparent EF 44xx, read at slot build
// and again after a login, when private files may have become readable.
#include <optional>
#include <vector>

#include "pkcs11_vl3x/dataObjectFiles.h"
#include "pkcs11_vl3x/dataObjectFormat.h"
#include "pkcs11_vl3x/slotManager.h"
#include "tokenmodel/applicationIDs.h"

namespace {
constexpr unsigned short kDataDirectoryFID = 0xDF44;
constexpr unsigned short kSwOk = 0x9000;

// Whether the user PIN is verified now, also by another application that left the card logged
// in: the status query (a VERIFY without data) costs no try. Unknown counts as verified. A PIN
// of one application (Dova's) guards no file here: every file read is public.
bool userPinMayBeVerified(scSlot& slot, SmartCard_ISO& card) {
  if (!slot.isUserGlobal()) return false;
  return card.getPasswordStatus(slot.getPWDID()) != 0 || card.sw == kSwOk;
}
}  // namespace

void objectManager::refreshAID030E01(scSlot& slot, bool applicationKnown, bool alreadySelected, bool afterLogin) {
  SmartCard_ISO& card = *slot.card();
  const unsigned char* aid = iccAppData;
  const CK_ULONG aidLen = dLen_iccAppData;
  // The application comes to the slot once the card has it: after a login also one that another
  // application made since the build.
  if (!alreadySelected && card.SelectApplicationAID(aid, static_cast<int>(aidLen), NONE) != 0) return;
  if (!applicationKnown) slot.addApplication(aid, aidLen, kDataDirectoryFID);
  scApplication* app = slot.getApplicationbyID(aid, aidLen);
  if (app == nullptr) return;
  // A file is public only when the card lets anyone read it: read while the PIN is in force,
  // any file could be a private one.
  const CK_BBOOL isPrivate = afterLogin || userPinMayBeVerified(slot, card) ? CK_TRUE : CK_FALSE;
  const dataObjectFile::Listing listing = dataObjectFile::listFiles(card);
  if (listing.outcome == dataObjectFile::Listing::Outcome::Failed) return;
  // A card that lists no files is asked for each identifier; after a login only for those that
  // an earlier reading found but could not read, the private ones.
  const bool probing = listing.outcome == dataObjectFile::Listing::Outcome::Unlisted;
  const std::optional<std::vector<unsigned short>>& remembered = slot.getUnreadDataFiles();
  const std::vector<unsigned short> files = !probing                  ? listing.files
                                            : afterLogin && remembered ? *remembered
                                                                       : dataObjectFile::everyFile();
  std::vector<unsigned short> unread;
  bool complete = true;
  for (unsigned short fid : files) {
    if (slot.hasObject(CKO_Object::generateHandle(aid, aidLen, fid))) continue;
    const long selected = card.Select(fid);
    if (probing && selected == SCARD_E_FILE_NOT_FOUND) continue;
    if (selected != 0) {
      complete = false;
      break;
    }
    // The content may be a private object's value: only its length reaches the log.
    if (card.ReadBinary(0, ApduSecrecy::ResponseData) != 0 || card.responseLength == 0) {
      unread.push_back(fid);
      continue;
    }
    dataObjectFile::Content content = dataObjectFile::parse(card.response, card.responseLength);
    card.clearResponse();
    app->addCKO_Data_Object(reinterpret_cast<const char*>(content.label.data()), content.label.size(), aid, aidLen,
                            fid, reinterpret_cast<const char*>(content.application.data()),
                            content.application.size(), content.objectID.data(), content.objectID.size(),
                            content.value.data(), content.value.size(), isPrivate);
  }
  // A reading cut short knows nothing of the files after it: the next one asks for them all.
  if (probing && complete) slot.setUnreadDataFiles(std::move(unread));
  if (probing && !complete) slot.forgetUnreadDataFiles();
}
