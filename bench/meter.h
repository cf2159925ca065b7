// Measures stretches of one benchmark's iterations: the calling thread's CPU time less the time
// the card took on it (the module's own cost), wall time, and the card traffic.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/exchanges.h"

namespace bench {

uint64_t threadCpuNanoseconds();

class OperationMeter {
 public:
  explicit OperationMeter(ExchangeSource& source) : source_(source) {}

  // One measured stretch; an iteration may have several (untimed work between them).
  void start();
  void stop();
  // Ends an iteration: its commands become lastIteration().
  void finishIteration();
  template <typename F>
  void measure(F&& operation) {
    start();
    operation();
    stop();
    finishIteration();
  }

  // The totals as per-iteration counters of the benchmark.
  void publish(benchmark::State& state) const;
  const std::vector<Exchange>& lastIteration() const { return last_; }
  // The PC/SC calls of the last iteration by function (where the front end sees them).
  const std::map<std::string, size_t>& lastIterationCalls() const { return lastCalls_; }

 private:

  ExchangeSource& source_;
  // At the start of the open stretch.
  uint64_t threadStart_ = 0, cardStart_ = 0;
  std::map<std::string, size_t> callsStart_;
  std::chrono::steady_clock::time_point wallStart_;
  // Sums over every stretch.
  uint64_t threadNs_ = 0, cardNs_ = 0, wallNs_ = 0;
  uint64_t apdus_ = 0, bytesOut_ = 0, bytesIn_ = 0, calls_ = 0;
  std::vector<Exchange> current_, last_;
  std::map<std::string, size_t> currentCalls_, lastCalls_;
};

}  // namespace bench
