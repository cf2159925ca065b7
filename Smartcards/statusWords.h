// How the card's status word becomes the PC/SC result of a command: one table per kind of
// command, one way of reading them.
#pragma once

#include <cstddef>

struct StatusRule {
  unsigned short sw;
  unsigned short mask;  // the bits compared: FFFF one status word, FFF0 a family such as 63Cx
  long result;
  bool keepsData;  // the answer's data stay in the response (a wrong PIN, the end of a file)
};

struct StatusTable {
  const StatusRule* rules;
  std::size_t count;
  long unlisted;  // the result of any status word that no rule names, except 90 00 (always 0)
};

struct StatusOutcome {
  long result;
  bool keepsData;
};

// The first rule that matches decides; else 90 00 is 0 and anything else `unlisted`.
StatusOutcome mapStatusWord(unsigned short sw, const StatusTable& table);

// A table without rules: 90 00 or `refusal`.
constexpr StatusTable succeedsOn9000Only(long refusal) { return StatusTable{nullptr, 0, refusal}; }

namespace statusTables {
extern const StatusTable kVerify;        // VERIFY and the PIN commands as the card answers them
extern const StatusTable kPinCommand;    // the same, and any unlisted status word is a failure
extern const StatusTable kInfo;          // LIST
extern const StatusTable kSelect;        // SELECT
extern const StatusTable kReadBinary;    // READ BINARY
extern const StatusTable kReadRecord;    // READ RECORD
extern const StatusTable kSearchRecord;  // SEARCH RECORD
extern const StatusTable kWrite;         // commands that change the card: 90 00 only is success
}  // namespace statusTables
