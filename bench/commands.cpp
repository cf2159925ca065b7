/*
 * Turns the card commands an operation sent into short text for the results: instruction names, an
 * instruction summary, and a count of commands that asked the card again for something it had
 * already answered. It also keeps the last iteration's record for each benchmark name behind one
 * mutex. recordIteration writes that record from the running benchmarks, and recordedIteration
 * reads it back by name. The second command byte is taken as the instruction, and commands too
 * short to carry the bytes a summary needs are skipped.
 */
#include "bench/commands.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

namespace bench {

namespace {

// Uppercase, two digits per byte, no separators: {0x0A, 0xFF} gives "0AFF". The three chars hold
// two digits and the terminator.
std::string hex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

std::string hexByte(unsigned char b) { return hex(Bytes{b}); }

struct Records {
  std::mutex mutex;
  std::map<std::string, IterationRecord> byBenchmark;
};

// Constructed once, on first use, whichever benchmark records first.
Records& records() {
  static Records r;
  return r;
}

}  // namespace

std::string insName(unsigned char ins) {
  static const std::map<unsigned char, const char*> names = {
      {0x20, "VERIFY"}, {0x22, "MSE"}, {0x24, "CHANGE REFERENCE DATA"}, {0x2A, "PSO"},
      {0x2C, "RESET RETRY COUNTER"}, {0x44, "ACTIVATE"}, {0x70, "MANAGE CHANNEL"},
      {0x82, "EXTERNAL AUTHENTICATE"}, {0x84, "GET CHALLENGE"}, {0x88, "INTERNAL AUTHENTICATE"},
      {0xA2, "SEARCH RECORD"}, {0xA4, "SELECT"}, {0xAA, "LIST"}, {0xB0, "READ BINARY"},
      {0xB2, "READ RECORD"}, {0xC0, "GET RESPONSE"}, {0xCA, "GET DATA"}, {0xD6, "UPDATE BINARY"},
      {0xDC, "UPDATE RECORD"}, {0xE0, "CREATE FILE"}, {0xE2, "APPEND RECORD"}, {0xE4, "DELETE FILE"}};
  // An instruction missing from the table comes back as "?".
  auto it = names.find(ins);
  return it != names.end() ? it->second : "?";
}

std::string insSummary(const std::vector<Exchange>& exchanges) {
  // Up to eight exchanges are listed one by one; more are grouped by instruction.
  constexpr size_t kListed = 8;
  std::vector<std::pair<unsigned char, size_t>> counts;
  for (const Exchange& e : exchanges) {
    if (e.command.size() < 2) continue;
    // A linear search over a vector keeps instructions in order of first appearance, which a map
    // would sort away.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == e.command[1]; });
    if (it == counts.end())
      counts.emplace_back(e.command[1], 1);
    else
      ++it->second;
  }
  std::string out;
  // Three commands A4, A4, B0 give "A4 A4 B0". Ten commands, six A4 then four B0, give "A4x6
  // B0x4".
  if (exchanges.size() <= kListed) {
    for (const Exchange& e : exchanges)
      if (e.command.size() >= 2) out += (out.empty() ? "" : " ") + hexByte(e.command[1]);
    return out;
  }
  for (const auto& [ins, n] : counts) out += (out.empty() ? "" : " ") + hexByte(ins) + "x" + std::to_string(n);
  return out;
}

namespace {

bool succeeded(const Exchange& e) {
  const size_t n = e.response.size();
  // Success is read from SW1 alone: 90, or 61 (more data waiting for GET RESPONSE).
  return n >= 2 && (e.response[n - 2] == 0x90 || e.response[n - 2] == 0x61);
}

bool isRead(unsigned char ins) { return ins == 0xB0 || ins == 0xB2 || ins == 0xAA || ins == 0xCA; }

// VERIFY without a PIN: the card answers with the PIN's state.
bool isPinStatus(const Bytes& command) { return command[1] == 0x20 && command.size() <= 5; }

// Where a SELECT leads from `path`: MF and applications start a new path, files continue it.
std::vector<Bytes> selected(const std::vector<Bytes>& path, const Bytes& select) {
  // P1 04 selects an application by name. P1 00 with no data, or with data starting 3F 00, selects
  // the MF. Either starts the path afresh; any other SELECT keeps only the path's first element,
  // so a path holds at most two SELECTs.
  const unsigned char p1 = select[2];
  const bool fromRoot = p1 == 0x04 || (p1 == 0x00 && (select.size() <= 5 || (select[5] == 0x3F && select[6] == 0x00)));
  if (fromRoot || path.empty()) return {select};
  return {path.front(), select};
}

}  // namespace

Redundancy redundantCommands(const std::vector<Exchange>& exchanges, size_t limit) {
  std::vector<Bytes> path;
  std::map<std::vector<Bytes>, size_t> seen;  // path and command, counted again after the first
  std::vector<std::pair<std::vector<Bytes>, size_t>> order;
  Redundancy r;
  // The first occurrence of a key counts 0, and each later one adds one redundant command. order
  // keeps first appearance for the stable sort below.
  auto note = [&](std::vector<Bytes> key) {
    if (seen.count(key)) {
      ++r.count;
      ++seen[key];
    } else {
      seen[key] = 0;
      order.emplace_back(key, 0);
    }
  };
  for (const Exchange& e : exchanges) {
    const Bytes& c = e.command;
    // CLA, INS, P1 and P2 are needed; shorter commands are ignored.
    if (c.size() < 4) continue;
    if (c[1] == 0xA4) {
      std::vector<Bytes> next = selected(path, c);
      // A failed SELECT neither moves the path nor counts as redundant.
      if (succeeded(e)) {
        // The key ends in the one-byte marker A4, which cannot equal the last element of a read
        // key, since every read key ends in a command of at least four bytes.
        if (next == path) {
          std::vector<Bytes> key = next;
          key.push_back(Bytes{0xA4});
          note(key);
        }
        path = next;
      }
    } else if (isRead(c[1]) || isPinStatus(c)) {
      // A global PIN (reference below 80) answers the same wherever the card stands.
      std::vector<Bytes> key = !isPinStatus(c) ? path : c[3] < 0x80 || path.empty() ? std::vector<Bytes>{}
                                                                                   : std::vector<Bytes>{path.front()};
      // A read is keyed by the whole path. A PIN status query with reference 80 or above is keyed
      // by the application or MF alone, so the same query after files A and then B of one
      // application counts once as redundant.
      key.push_back(c);
      note(key);
    }
  }
  // seen holds the final repeat counts; the copies in order were still zero.
  for (auto& [key, n] : order) n = seen[key];
  // Stable, so equal counts keep their first-appearance order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Stops at the first key that never repeated, since the sort put those last.
  for (size_t i = 0; i < order.size() && i < limit && order[i].second > 0; ++i) {
    const std::vector<Bytes>& key = order[i].first;
    // Reading 00B00000 three times after a SELECT S gives "00B00000 after S +2". With no path the
    // "after" part is dropped.
    std::string what = key.back() == Bytes{0xA4} ? "SELECT " + hex(key[key.size() - 2]) + " again"
                                                : hex(key.back()) + (key.size() > 1 ? " after " + hex(key[key.size() - 2]) : "");
    r.examples += (r.examples.empty() ? "" : "; ") + what + " +" + std::to_string(order[i].second);
  }
  return r;
}

// Overwrites any earlier record, so only the last repetition's record survives.
void recordIteration(const std::string& benchmark, IterationRecord record) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.byBenchmark[benchmark] = std::move(record);
}

// Returns a copy; an unknown name gives an empty record.
IterationRecord recordedIteration(const std::string& benchmark) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byBenchmark.find(benchmark);
  return it != r.byBenchmark.end() ? it->second : IterationRecord();
}

}  // namespace bench
