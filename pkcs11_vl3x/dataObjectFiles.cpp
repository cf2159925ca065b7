#include "pkcs11_vl3x/dataObjectFiles.h"

#include <algorithm>

#include "Smartcards/pcscCodes.h"
#include "pkcs11_vl3x/dataObjectFormat.h"

namespace dataObjectFile {

namespace {
constexpr unsigned short kSwOk = 0x9000;
}  // namespace

Listing listFiles(SmartCard_ISO& card) {
  Listing listing;
  const long rv = card.ListFiles();
  if (rv == SCARD_S_SUCCESS && card.sw == kSwOk) {
    listing.outcome = Listing::Outcome::Listed;
    for (unsigned long i = 0; i + 1 < card.responseLength; i += 2)
      if (card.response[i] == kHighByte)
        listing.files.push_back(static_cast<unsigned short>(kHighByte << 8 | card.response[i + 1]));
  } else if (card.sw != 0 && card.sw != kSwOk) {
    // A failed exchange leaves no status word: this one is the card's own.
    listing.outcome = Listing::Outcome::Unlisted;
  }
  return listing;
}

std::vector<unsigned short> everyFile() {
  std::vector<unsigned short> files;
  for (unsigned fid = kFirstFile; fid <= kLastFile; ++fid) files.push_back(static_cast<unsigned short>(fid));
  return files;
}

unsigned short firstFreeFile(SmartCard_ISO& card, const Listing& listing, long& failure) {
  failure = SCARD_S_SUCCESS;
  for (unsigned fid = kFirstFile; fid <= kLastFile; ++fid) {
    const auto id = static_cast<unsigned short>(fid);
    if (std::find(listing.files.begin(), listing.files.end(), id) != listing.files.end()) continue;
    // A file the listing misses but the card has is taken too: only a file made here may be
    // deleted again.
    const long selected = card.Select(id);
    if (selected == SCARD_E_FILE_NOT_FOUND) return id;
    if (selected != SCARD_S_SUCCESS) {
      failure = selected;
      return 0;
    }
  }
  return 0;
}

}  // namespace dataObjectFile
