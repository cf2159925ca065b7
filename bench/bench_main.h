// The command line every benchmark program shares: Google Benchmark's flags (five repetitions
// and medians unless told otherwise), --results FILE to append result rows instead of printing
// the table, --commands FILE to append each benchmark's card commands.
#pragma once

#include "bench/front_end.h"

namespace bench {

int runBenchmarks(int argc, char** argv, FrontEnd& frontEnd);

}  // namespace bench
