// One line of results per benchmark, kept as tab-separated text so that the runs of several
// processes (one per front end and card) meet in one table.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace bench {

struct ResultRow {
  std::string frontEnd, operation, profile;
  // Medians over the repetitions of the per-iteration means.
  double apdus = 0, bytesOut = 0, bytesIn = 0, moduleUs = 0, cardUs = 0, wallUs = 0, pcscCalls = 0;
  // From the last iteration: the commands by instruction byte (insSummary), and those that asked
  // for what the operation already had (redundantCommands): how many, and the main ones.
  std::string commands, redundant;
  size_t redundantCount = 0;
  std::string error;  // set when the benchmark could not run
  // Session cycles only: wall time per cycle over the first cycles, and what the heap and the
  // resident set grew by over the cycles before the measured ones.
  double firstWallUs = 0, heapGrowthKiB = 0, rssGrowthKiB = 0;
};

void writeRow(std::ostream& out, const ResultRow& row);
// Rows of every well-formed line; others are skipped.
std::vector<ResultRow> readRows(std::istream& in);

}  // namespace bench
