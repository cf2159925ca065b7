// What an application does with the module's token, start to end: C_Initialize, the slot list,
// slot, token, mechanism and card information, a session, a search and every object's
// attributes, a user login, a second search, each private-key operation on the card and each
// public-key operation in software with the first key of each kind, random numbers, a data
// object written and deleted, the PIN changed to itself, logout and C_Finalize. Run by the token fuzzers over a
// scripted card and by the seed recorder over a simulated one. Results the module reports that contradict each other (a
// length query smaller than the value, a search that never ends) abort.
#pragma once

namespace fuzzcard {

// The reader monitor stays off: the module's answers depend on the card alone.
void runTokenSession();

}  // namespace fuzzcard
