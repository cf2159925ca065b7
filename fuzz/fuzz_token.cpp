// The module (the flavour this target is built with) over a reader of the in-process PC/SC
// stand-in whose card answers every command from the fuzz input (fuzz/scriptedCard.h): the
// whole slot build of whatever the ATR makes of the card, then an application's session
// (fuzz/tokenSession.h). Seeds are the answers of the simulated cards of every profile.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/scriptedCard.h"
#include "fuzz/tokenSession.h"
#include "simcard/pcsc/simpcsc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzcard::CardScript script = fuzzcard::parseScript(data, size);
  if (script.atr.empty()) return 0;
  const char* const reader = "Fuzz Reader";
  simpcsc::reset();
  simpcsc::addReader(reader);
  simpcsc::insertCard(reader, std::make_shared<fuzzcard::ScriptedCard>(std::move(script)));
  fuzzcard::runTokenSession();
  simpcsc::reset();
  return 0;
}
