// Where the data-object files of the selected data-object application are. LIST FILES names
// them; a card of a kind without that command is asked by SELECT, file identifier by file
// identifier, as the slot build finds the files of the other applications.
#pragma once

#include <vector>

#include "Smartcards/SmartCard_ISO.h"

namespace dataObjectFile {

constexpr unsigned short kFirstFile = 0x4400, kLastFile = 0x44FF;

struct Listing {
  enum class Outcome { Listed, Unlisted, Failed };
  Outcome outcome = Outcome::Failed;
  // Listed: the data-object files the card names, in its order.
  std::vector<unsigned short> files;
};

// LIST FILES. Unlisted: the card answered it with a status word other than 90 00, and is to be
// asked by SELECT; Failed: no answer came.
Listing listFiles(SmartCard_ISO& card);

// Every data-object file identifier, from the first on: what a card that lists no files may hold.
std::vector<unsigned short> everyFile();

// The first data-object file identifier that the listing does not name and that a SELECT does
// not find; 0 when every one is taken. `failure` is the result of a SELECT that failed otherwise
// than with "file not found" (a free identifier is then unknown, and 0 comes back); else 0.
unsigned short firstFreeFile(SmartCard_ISO& card, const Listing& listing, long& failure);

}  // namespace dataObjectFile
