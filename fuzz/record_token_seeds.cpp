// Writes the seeds of the token fuzzers: for every profile of the card simulator, the session
// of fuzz/tokenSession.h with the module of this build's flavour, and the card's ATR and
// answers in the script form of fuzz/scriptedCard.h, one file per profile.
//   record_token_seeds DIRECTORY
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/scriptedCard.h"
#include "fuzz/tokenSession.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const char* const reader = "Seed Reader";
  for (const simcard::ProfileInfo& profile : simcard::profiles()) {
    std::shared_ptr<simcard::Card> card(simcard::makeCard(profile.name));
    simpcsc::reset();
    simpcsc::addReader(reader);
    simpcsc::insertCard(reader, card);
    fuzzcard::runTokenSession();
    simpcsc::reset();
    std::vector<fuzzcard::Bytes> answers;
    for (const simcard::TraceEntry& entry : card->trace()) answers.push_back(entry.response);
    const fuzzcard::Bytes script = fuzzcard::writeScript(card->atr(), answers);
    const std::string path = std::string(argv[1]) + "/" + profile.name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(script.data()), static_cast<std::streamsize>(script.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
