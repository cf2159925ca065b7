// The results of both front ends side by side, the slot builds' commands per card, and the
// targets with whether each is met.
#pragma once

#include <iosfwd>
#include <vector>

#include "bench/results.h"

namespace bench {

// Above this module CPU time per signature the cost target is not met.
constexpr double kSignatureBudgetUs = 100.0;
// What the opened and closed sessions before the measured cycles may add to the heap, and how
// much slower than over the first cycles a cycle after them may be.
constexpr double kSessionHeapBudgetKiB = 2048.0;
constexpr double kSessionSlowdownLimit = 2.0;

void printTables(std::ostream& out, const std::vector<ResultRow>& rows);

}  // namespace bench
