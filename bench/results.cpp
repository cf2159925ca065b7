/*
 * Serializes result rows as one tab-separated line of 17 fields and parses them back. writeRow
 * blanks tabs and line breaks inside text fields, so each row stays one line with a fixed field
 * count. readRows splits each line on tabs and keeps it only when it has exactly that count and
 * every numeric field parses.
 */
#include "bench/results.h"

#include <istream>
#include <ostream>
#include <sstream>

namespace bench {

namespace {

// Must match the number of fields writeRow emits and readRows reads, indices 0 to 16.
constexpr size_t kFields = 17;

// Tabs and line breaks never appear inside a field.
std::string clean(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline yields no final empty field after a trailing tab, so "a\tb\t" would give two fields
  // instead of three. This line restores the empty last field.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

}  // namespace

void writeRow(std::ostream& out, const ResultRow& r) {
  // Numbers go out with the stream's default formatting of six significant digits, so 1234567.8 is
  // written as 1.23457e+06, which stod still reads back.
  out << clean(r.frontEnd) << '\t' << clean(r.operation) << '\t' << clean(r.profile) << '\t' << r.apdus << '\t'
      << r.bytesOut << '\t' << r.bytesIn << '\t' << r.moduleUs << '\t' << r.cardUs << '\t' << r.wallUs << '\t'
      << r.pcscCalls << '\t' << clean(r.commands) << '\t' << clean(r.redundant) << '\t' << r.redundantCount << '\t'
      << clean(r.error) << '\t' << r.firstWallUs << '\t' << r.heapGrowthKiB << '\t' << r.rssGrowthKiB << '\n';
}

std::vector<ResultRow> readRows(std::istream& in) {
  std::vector<ResultRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = split(line);
    // Blank, truncated or foreign lines are skipped without notice. So are lines whose numbers
    // stod or stoul reject; the catch below swallows those.
    if (f.size() != kFields) continue;
    try {
      ResultRow r;
      r.frontEnd = f[0];
      r.operation = f[1];
      r.profile = f[2];
      r.apdus = std::stod(f[3]);
      r.bytesOut = std::stod(f[4]);
      r.bytesIn = std::stod(f[5]);
      r.moduleUs = std::stod(f[6]);
      r.cardUs = std::stod(f[7]);
      r.wallUs = std::stod(f[8]);
      r.pcscCalls = std::stod(f[9]);
      r.commands = f[10];
      r.redundant = f[11];
      r.redundantCount = std::stoul(f[12]);
      r.error = f[13];
      r.firstWallUs = std::stod(f[14]);
      r.heapGrowthKiB = std::stod(f[15]);
      r.rssGrowthKiB = std::stod(f[16]);
      rows.push_back(r);
    } catch (const std::exception&) {
    }
  }
  return rows;
}

}  // namespace bench
