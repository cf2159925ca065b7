#include "bench/meter.h"

#include <ctime>

namespace bench {

uint64_t threadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The bookkeeping comes before the clocks are read, so it is not part of the stretch.
void OperationMeter::start() {
  source_.take();
  callsStart_ = source_.pcscCalls();
  cardStart_ = source_.cardCpuNanoseconds();
  wallStart_ = std::chrono::steady_clock::now();
  threadStart_ = threadCpuNanoseconds();
}

// The clocks first, then the bookkeeping.
void OperationMeter::stop() {
  const uint64_t threadEnd = threadCpuNanoseconds();
  const auto wallEnd = std::chrono::steady_clock::now();
  threadNs_ += threadEnd - threadStart_;
  wallNs_ += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(wallEnd - wallStart_).count());
  cardNs_ += source_.cardCpuNanoseconds() - cardStart_;
  for (const auto& [function, count] : source_.pcscCalls()) {
    const size_t n = count - (callsStart_.count(function) ? callsStart_.at(function) : 0);
    calls_ += n;
    if (n > 0) currentCalls_[function] += n;
  }
  for (Exchange& e : source_.take()) {
    ++apdus_;
    bytesOut_ += e.command.size();
    bytesIn_ += e.response.size();
    current_.push_back(std::move(e));
  }
}

void OperationMeter::finishIteration() {
  last_ = std::move(current_);
  current_.clear();
  lastCalls_ = std::move(currentCalls_);
  currentCalls_.clear();
}

void OperationMeter::publish(benchmark::State& state) const {
  using benchmark::Counter;
  auto perIteration = [](double total) { return Counter(total, Counter::kAvgIterations); };
  // The card's time can exceed the thread's by the clock's granularity; the module never costs less than 0.
  const double moduleNs = threadNs_ > cardNs_ ? double(threadNs_ - cardNs_) : 0.0;
  state.counters["module_us"] = perIteration(moduleNs / 1e3);
  state.counters["card_us"] = perIteration(double(cardNs_) / 1e3);
  state.counters["wall_us"] = perIteration(double(wallNs_) / 1e3);
  state.counters["apdus"] = perIteration(double(apdus_));
  state.counters["bytes_out"] = perIteration(double(bytesOut_));
  state.counters["bytes_in"] = perIteration(double(bytesIn_));
  state.counters["pcsc_calls"] = perIteration(double(calls_));
}

}  // namespace bench
