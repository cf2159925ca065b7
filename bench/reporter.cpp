/*
 * Turns the benchmark library's runs into result rows. ReportRuns narrows each batch to median
 * aggregates, single-repetition runs and failures, and hands them to add. add splits the run name
 * into front end, operation and profile, reads the run's counters and recorded exchanges, logs one
 * stderr line and keeps the row unless one with that name exists. Finalize runs once at the end:
 * it prints the tables, or appends the rows to the results file, then appends each row's recorded
 * commands as hex when a commands path was given.
 */
#include "bench/reporter.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "bench/commands.h"
#include "bench/table.h"

namespace bench {

namespace {

// "front end/operation/profile"
bool splitName(const std::string& name, ResultRow& row) {
  // The name needs at least two slashes. The front end is the text before the first slash, the
  // profile is the text after the last, and the operation is everything between, so "w/x/y/z"
  // gives operation "x/y". With a single slash, first equals last and the name is rejected.
  size_t first = name.find('/');
  size_t last = name.rfind('/');
  if (first == std::string::npos || last == first) return false;
  row.frontEnd = name.substr(0, first);
  row.operation = name.substr(first + 1, last - first - 1);
  row.profile = name.substr(last + 1);
  return true;
}

// A counter the run did not set reads as 0, so a benchmark that skips a counter still produces a
// complete row.
double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
  auto it = run.counters.find(name);
  return it != run.counters.end() ? double(it->second) : 0.0;
}

// Writes two uppercase hex digits per byte with no separators, so {0x0A, 0xFF} gives "0AFF". The
// three-char buffer holds both digits plus the terminator.
std::string hex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

}  // namespace

bool ResultsReporter::ReportContext(const Context&) { return true; }

void ResultsReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // With repetitions, the iteration runs are passed over and only the median aggregate is kept;
    // without them the single iteration run is taken. A failed run passes either way so that it
    // shows up as an error row.
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    if (median || single || run.error_occurred) add(run);
  }
}

void ResultsReporter::add(const Run& run) {
  ResultRow row;
  const std::string name = run.run_name.function_name;
  if (!splitName(name, row)) return;
  // The first row for a name wins, so a failure reported again or a second aggregate of the same
  // benchmark adds nothing.
  for (const ResultRow& r : rows_)
    if (r.frontEnd == row.frontEnd && r.operation == row.operation && r.profile == row.profile) return;
  if (run.error_occurred) {
    row.error = run.error_message.empty() ? "failed" : run.error_message;
  } else {
    row.apdus = counter(run, "apdus");
    row.bytesOut = counter(run, "bytes_out");
    row.bytesIn = counter(run, "bytes_in");
    row.moduleUs = counter(run, "module_us");
    row.cardUs = counter(run, "card_us");
    row.wallUs = counter(run, "wall_us");
    row.pcscCalls = counter(run, "pcsc_calls");
    row.firstWallUs = counter(run, "first_wall_us");
    row.heapGrowthKiB = counter(run, "heap_growth_kib");
    row.rssGrowthKiB = counter(run, "rss_growth_kib");
    // The exchanges are looked up by the full run name, the same key writeCommands later rebuilds
    // by joining the row's three parts with slashes.
    const std::vector<Exchange> commands = recordedIteration(name).exchanges;
    row.commands = insSummary(commands);
    const Redundancy redundancy = redundantCommands(commands, 4);
    row.redundant = redundancy.examples;
    row.redundantCount = redundancy.count;
  }
  if (row.error.empty())
    std::fprintf(stderr, "  %-50s %.1f us module CPU, %.0f APDUs\n", name.c_str(), row.moduleUs, row.apdus);
  else
    std::fprintf(stderr, "  %-50s %s\n", name.c_str(), row.error.c_str());
  rows_.push_back(row);
}

void ResultsReporter::Finalize() {
  if (resultsPath_.empty()) {
    printTables(std::cout, rows_);
  } else {
    // Opened in append mode, so processes run one after another add their rows to the same file,
    // which readRows can read back as one set.
    std::ofstream out(resultsPath_, std::ios::app);
    for (const ResultRow& row : rows_) writeRow(out, row);
  }
  if (!commandsPath_.empty()) writeCommands();
}

void ResultsReporter::writeCommands() const {
  std::ofstream out(commandsPath_, std::ios::app);
  for (const ResultRow& row : rows_) {
    const std::string name = row.frontEnd + "/" + row.operation + "/" + row.profile;
    const IterationRecord record = recordedIteration(name);
    out << "# " << name << '\n';
    if (!record.pcscCalls.empty()) {
      out << "PC/SC:";
      for (const auto& [function, n] : record.pcscCalls) out << ' ' << function << " x" << n;
      out << '\n';
    }
    for (const Exchange& e : record.exchanges) {
      // The second byte of an APDU command is its instruction byte; a command shorter than two
      // bytes gets an empty name.
      std::string ins = e.command.size() > 1 ? insName(e.command[1]) : "";
      out << "> " << hex(e.command) << "  (" << ins << ")\n< " << hex(e.response) << '\n';
    }
  }
}

}  // namespace bench
