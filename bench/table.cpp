#include "bench/table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "bench/commands.h"
#include "bench/operations.h"

namespace bench {

namespace {

const char* const kStandIn = "stand-in";
const char* const kPcscd = "pcscd";

const std::vector<std::string>& operationOrder() {
  static const std::vector<std::string> order = {op::kSlotBuild, op::kTokenInfo, op::kFindAll,     op::kAttributes,
                                                 op::kLogin,     op::kSignRsa,   op::kSignEcdsa,   op::kDecrypt,
                                                 op::kDerive,    op::kRandom,    op::kSessionCycle};
  return order;
}

const std::vector<std::string>& profileOrder() {
  static const std::vector<std::string> order = {"morvel", "morvel-full", "signature", "security", "morvel-data", "dova"};
  return order;
}

// Returns the name's index in the list, or the list's size when the name is absent, so unknown
// names sort after all listed ones.
size_t rank(const std::vector<std::string>& order, const std::string& name) {
  return size_t(std::find(order.begin(), order.end(), name) - order.begin());
}

using Key = std::pair<std::string, std::string>;  // operation, profile

struct KeyOrder {
  bool operator()(const Key& a, const Key& b) const {
    // Compares by rank first and then by name. Unknown operations or profiles share one rank and
    // so fall back to alphabetical order among themselves.
    auto ra = std::make_tuple(rank(operationOrder(), a.first), a.first, rank(profileOrder(), a.second), a.second);
    auto rb = std::make_tuple(rank(operationOrder(), b.first), b.first, rank(profileOrder(), b.second), b.second);
    return ra < rb;
  }
};

// Rows by operation and card, each with its front ends.
using Grouped = std::map<Key, std::map<std::string, const ResultRow*>, KeyOrder>;

Grouped group(const std::vector<ResultRow>& rows) {
  Grouped g;
  // Rows are stored as pointers, and a second row with the same operation, profile and front end
  // replaces the first.
  for (const ResultRow& r : rows) g[{r.operation, r.profile}][r.frontEnd] = &r;
  return g;
}

std::string number(double v) {
  char text[32];
  // A value within 0.05 of a whole number prints without decimals: 3.04 gives "3" and 3.06 gives
  // "3.1".
  if (std::fabs(v - std::round(v)) < 0.05)
    std::snprintf(text, sizeof text, "%.0f", v);
  else
    std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string micros(double v) {
  char text[32];
  // Values below 100 keep one decimal and larger ones none: 42.37 gives "42.4" and 250.6 gives
  // "251".
  std::snprintf(text, sizeof text, v < 100 ? "%.1f" : "%.0f", v);
  return text;
}

// A grid of text cells printed with aligned columns.
class Grid {
 public:
  explicit Grid(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print(std::ostream& out) const {
    std::vector<size_t> width;
    // Column widths are taken over every row, header included, and rows may have fewer cells than
    // the header.
    for (const auto& row : rows_)
      for (size_t i = 0; i < row.size(); ++i) {
        if (width.size() <= i) width.push_back(0);
        width[i] = std::max(width[i], row[i].size());
      }
    for (size_t r = 0; r < rows_.size(); ++r) {
      std::string line;
      for (size_t i = 0; i < rows_[r].size(); ++i) {
        std::string cell = rows_[r][i];
        // The last cell of a row is not padded, so lines carry no trailing spaces.
        if (i + 1 < rows_[r].size()) cell.resize(width[i], ' ');
        line += (i ? "  " : "") + cell;
      }
      out << line << '\n';
      if (r == 0) {
        size_t total = 0;
        // The rule under the header spans all columns plus the two-space gaps between them: widths
        // 5 and 3 give 5+2+3+2-2 = 10 dashes.
        for (size_t w : width) total += w + 2;
        out << std::string(total - 2, '-') << '\n';
      }
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// One value of each front end, "-" where it did not run; equal counts are shown once.
std::string both(const std::map<std::string, const ResultRow*>& byFrontEnd, double ResultRow::*field,
                 std::string (*format)(double), bool collapse) {
  // A missing front end shows "-", an errored one shows "error", and any other front end shows the
  // formatted field.
  auto value = [&](const char* frontEnd) -> std::string {
    auto it = byFrontEnd.find(frontEnd);
    if (it == byFrontEnd.end()) return "-";
    if (!it->second->error.empty()) return "error";
    return format(it->second->*field);
  };
  std::string a = value(kStandIn), b = value(kPcscd);
  if (collapse && (a == b || b == "-")) return a;
  if (collapse && a == "-") return b;
  return a + " / " + b;
}

const ResultRow* preferred(const std::map<std::string, const ResultRow*>& byFrontEnd) {
  for (const char* frontEnd : {kStandIn, kPcscd}) {
    auto it = byFrontEnd.find(frontEnd);
    if (it != byFrontEnd.end() && it->second->error.empty()) return it->second;
  }
  return byFrontEnd.empty() ? nullptr : byFrontEnd.begin()->second;
}

void printOperations(std::ostream& out, const Grouped& g) {
  out << "Card operations (medians; APDUs and bytes per call; \"a / b\" = stand-in / pcscd where they differ)\n\n";
  Grid grid({"operation", "card", "APDUs", "bytes out", "bytes in", "commands (INS)", "module CPU us stand-in / pcscd",
             "wall us stand-in / pcscd", "card CPU us", "PC/SC calls"});
  for (const auto& [key, byFrontEnd] : g) {
    const ResultRow* r = preferred(byFrontEnd);
    // The commands column shows the preferred row's summary, or its error when that row failed.
    std::string commands = r && r->error.empty() ? r->commands : (r ? "error: " + r->error : "");
    grid.add({key.first, key.second, both(byFrontEnd, &ResultRow::apdus, number, true),
              both(byFrontEnd, &ResultRow::bytesOut, number, true), both(byFrontEnd, &ResultRow::bytesIn, number, true),
              commands, both(byFrontEnd, &ResultRow::moduleUs, micros, false),
              both(byFrontEnd, &ResultRow::wallUs, micros, false),
              byFrontEnd.count(kStandIn) ? micros(byFrontEnd.at(kStandIn)->cardUs) : "-",
              byFrontEnd.count(kStandIn) ? number(byFrontEnd.at(kStandIn)->pcscCalls) : "-"});
  }
  grid.print(out);
  out << "\nmodule CPU: the calling thread's CPU time less the simulated card's (stand-in); over pcscd the card runs\n"
         "in another process, so it is the module's and libpcsclite's. PC/SC calls: SCard* calls the module made.\n";
}

// "A4x23 B0x4" as "A4 SELECT x23, B0 READ BINARY x4".
std::string namedCounts(const std::string& summary) {
  std::istringstream in(summary);
  std::string token, out;
  while (in >> token) {
    unsigned ins = 0;
    size_t x = token.find('x');
    // A token without an 'x' counts once, and a token not starting with two hex digits is dropped,
    // so "B0" gives "B0 <name> x1".
    std::string count = x == std::string::npos ? "1" : token.substr(x + 1);
    if (std::sscanf(token.c_str(), "%2X", &ins) != 1) continue;
    out += (out.empty() ? "" : ", ") + token.substr(0, 2) + " " + insName(static_cast<unsigned char>(ins)) + " x" + count;
  }
  return out;
}

void printSlotBuilds(std::ostream& out, const Grouped& g) {
  out << "\nSlot build per card kind (C_Initialize up to the first C_GetTokenInfo)\n\n";
  Grid grid({"card", "front end", "APDUs", "commands by INS", "redundant commands (re-reads, re-selects)"});
  for (const auto& [key, byFrontEnd] : g) {
    if (key.first != op::kSlotBuild) continue;
    // Front ends appear in the map's alphabetical order, and a row whose build failed shows its
    // error in place of the command list.
    for (const auto& [frontEnd, r] : byFrontEnd) {
      if (!r->error.empty()) {
        grid.add({key.second, frontEnd, "-", "error: " + r->error, ""});
        continue;
      }
      // Shows the count, a colon and the examples, such as "3: ...", or "none" when nothing was
      // redundant.
      std::string repeats = r->redundantCount ? std::to_string(r->redundantCount) + ": " + r->redundant : "none";
      grid.add({key.second, frontEnd, number(r->apdus), namedCounts(r->commands), repeats});
    }
  }
  grid.print(out);
}

std::string thousands(long n) {
  std::string digits = std::to_string(n);
  // Inserts a space every three digits from the right: for 1234567, i=4 gives "1234 567" and i=1
  // gives "1 234 567".
  for (long i = long(digits.size()) - 3; i > 0; i -= 3) digits.insert(size_t(i), " ");
  return digits;
}

void printSessions(std::ostream& out, const Grouped& g) {
  const std::string before = thousands(kSessionCyclesBefore);
  out << "\nSessions: C_OpenSession, C_GetSessionInfo, C_CloseSession per cycle (one session open throughout)\n\n";
  Grid grid({"card", "front end", "wall us, first " + thousands(kFirstSessionCycles) + " cycles",
             "wall us after " + before, "module CPU us after " + before, "heap growth KiB over " + before,
             "RSS growth KiB over " + before});
  for (const auto& [key, byFrontEnd] : g) {
    if (key.first != op::kSessionCycle) continue;
    for (const char* frontEnd : {kStandIn, kPcscd}) {
      if (byFrontEnd.count(frontEnd) == 0) continue;
      const ResultRow* r = byFrontEnd.at(frontEnd);
      if (!r->error.empty()) {
        // An error row has three cells, and Grid handles rows shorter than the header.
        grid.add({key.second, frontEnd, "error: " + r->error});
        continue;
      }
      grid.add({key.second, frontEnd, micros(r->firstWallUs), micros(r->wallUs), micros(r->moduleUs),
                number(r->heapGrowthKiB), number(r->rssGrowthKiB)});
    }
  }
  grid.print(out);
}

std::set<std::string> insSet(const std::string& summary, size_t* total) {
  std::set<std::string> set;
  std::istringstream in(summary);
  std::string token;
  *total = 0;
  while (in >> token) {
    set.insert(token.substr(0, 2));
    size_t x = token.find('x');
    *total += x == std::string::npos ? 1 : std::stoul(token.substr(x + 1));
  }
  return set;
}

void printTargets(std::ostream& out, const std::vector<ResultRow>& rows) {
  out << "\nTargets\n\n";
  std::string noSearchApdu, signCommands, signCost;
  size_t searchRows = 0, signRows = 0, signCostRows = 0;
  for (const ResultRow& r : rows) {
    // Errored rows take part in no target, so a target whose rows all failed reads "not measured".
    if (!r.error.empty()) continue;
    const std::string where = r.frontEnd + "/" + r.operation + "/" + r.profile;
    if (r.operation == op::kFindAll || r.operation == op::kAttributes) {
      ++searchRows;
      // Any APDU sent by a search or attribute benchmark lists that row as a miss.
      if (r.apdus > 0) noSearchApdu += "\n    " + where + ": " + number(r.apdus) + " APDUs (" + r.commands + ")";
    }
    if (r.operation == op::kSignRsa || r.operation == op::kSignEcdsa) {
      ++signRows;
      if (r.frontEnd == kStandIn) ++signCostRows;
      size_t total = 0;
      std::set<std::string> ins = insSet(r.commands, &total);
      bool onlyThose = std::all_of(ins.begin(), ins.end(), [](const std::string& i) {
        return i == "A4" || i == "22" || i == "2A";
      });
      // A row misses the target when it uses an instruction other than A4, 22 or 2A, or when its
      // total exceeds the number of distinct instructions, meaning one was sent more than once.
      // "A4 22 2A" passes, while "A4x2 22 2A" has total 4 against 3 and is listed.
      if (!onlyThose || total > ins.size())
        signCommands += "\n    " + where + ": " + r.commands;
      if (r.frontEnd == kStandIn && r.moduleUs >= kSignatureBudgetUs)
        signCost += "\n    " + where + ": " + micros(r.moduleUs) + " us";
    }
  }
  auto verdict = [](size_t checked, const std::string& misses) {
    // No checked rows gives "not measured"; otherwise the verdict is "met", or "NOT met" followed
    // by the listed misses.
    if (checked == 0) return std::string("not measured");
    return misses.empty() ? std::string("met") : "NOT met:" + misses;
  };
  out << "  search and attribute calls send no APDU: " << verdict(searchRows, noSearchApdu) << '\n';
  out << "  a signature sends nothing beyond SELECT, MSE SET and PSO (each once): "
      << verdict(signRows, signCommands) << '\n';
  out << "  the module's own CPU time per signature below " << micros(kSignatureBudgetUs)
      << " us (stand-in, card time taken out): " << verdict(signCostRows, signCost) << '\n';
  std::string sessionHeap, sessionSlowdown;
  size_t sessionRows = 0;
  for (const ResultRow& r : rows) {
    if (!r.error.empty() || r.operation != op::kSessionCycle) continue;
    ++sessionRows;
    const std::string where = r.frontEnd + "/" + r.profile;
    if (r.heapGrowthKiB >= kSessionHeapBudgetKiB)
      sessionHeap += "\n    " + where + ": " + number(r.heapGrowthKiB) + " KiB";
    // With firstWallUs 10 and a limit of 2, a later cycle of 25 us exceeds 20 and is listed.
    if (r.wallUs > kSessionSlowdownLimit * r.firstWallUs)
      sessionSlowdown += "\n    " + where + ": " + micros(r.firstWallUs) + " -> " + micros(r.wallUs) + " us";
  }
  out << "  " << thousands(kSessionCyclesBefore) << " opened and closed sessions grow the heap by less than "
      << number(kSessionHeapBudgetKiB / 1024) << " MiB: " << verdict(sessionRows, sessionHeap) << '\n';
  out << "  a session cycle after them takes at most " << number(kSessionSlowdownLimit)
      << " times one of the first cycles (wall): " << verdict(sessionRows, sessionSlowdown) << '\n';
  std::string signatures;
  for (const ResultRow& r : rows)
    if (r.error.empty() && (r.operation == op::kSignRsa || r.operation == op::kSignEcdsa))
      signatures += "\n    " + r.frontEnd + "/" + r.operation + "/" + r.profile + ": " + micros(r.moduleUs) + " us" +
                    (r.frontEnd == kPcscd ? " (with libpcsclite)" : "");
  if (!signatures.empty()) out << "  CPU time per signature:" << signatures << '\n';
  out << "  slot build APDUs per card kind: listed above\n";
}

void printErrors(std::ostream& out, const std::vector<ResultRow>& rows) {
  bool any = false;
  for (const ResultRow& r : rows) {
    if (r.error.empty()) continue;
    // The heading is printed once, before the first errored row, and not at all when no row
    // failed.
    if (!any) out << "\nNot run\n\n";
    any = true;
    out << "  " << r.frontEnd << "/" << r.operation << "/" << r.profile << ": " << r.error << '\n';
  }
}

}  // namespace

void printTables(std::ostream& out, const std::vector<ResultRow>& rows) {
  // The three tables read the grouping, where a duplicate keeps only its last row, while targets
  // and errors scan every row.
  const Grouped g = group(rows);
  printOperations(out, g);
  printSlotBuilds(out, g);
  printSessions(out, g);
  printTargets(out, rows);
  printErrors(out, rows);
}

}  // namespace bench
