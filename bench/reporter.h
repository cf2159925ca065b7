// Collects the median of each benchmark's repetitions as a result row, prints a line per
// benchmark as it ends, and at the end writes the rows (or the table) and, when asked, every
// benchmark's card commands.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/results.h"

namespace bench {

class ResultsReporter : public benchmark::BenchmarkReporter {
 public:
  // Rows are appended to `resultsPath`, or printed as a table when it is empty; the commands
  // of each benchmark's last iteration go to `commandsPath` when it is given.
  ResultsReporter(std::string resultsPath, std::string commandsPath)
      : resultsPath_(std::move(resultsPath)), commandsPath_(std::move(commandsPath)) {}

  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  void add(const Run& run);
  void writeCommands() const;

  std::string resultsPath_, commandsPath_;
  std::vector<ResultRow> rows_;
};

}  // namespace bench
