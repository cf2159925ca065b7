// The card commands an operation sent, summarised by instruction byte, and the record of the
// last iteration's commands of each benchmark for the results table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/exchanges.h"

namespace bench {

std::string insName(unsigned char ins);
// "A4 22 2A" for a few commands, else "A4x12 B0x20 ..." in order of first appearance.
std::string insSummary(const std::vector<Exchange>& exchanges);
// Commands that asked the card for what this operation already had: a read (READ BINARY, READ
// RECORD, LIST, GET DATA) or a PIN status query repeated under the same selection, and a SELECT
// of what is already selected. Selections are followed as "application or MF, then file".
struct Redundancy {
  size_t count = 0;
  std::string examples;  // the most repeated first, `limit` of them: "HEX after HEX x2; ..."
};
Redundancy redundantCommands(const std::vector<Exchange>& exchanges, size_t limit);

// What one iteration of a benchmark sent: card commands and PC/SC calls by function.
struct IterationRecord {
  std::vector<Exchange> exchanges;
  std::map<std::string, size_t> pcscCalls;
};
void recordIteration(const std::string& benchmark, IterationRecord record);
IterationRecord recordedIteration(const std::string& benchmark);

}  // namespace bench
