/*
 * Runs Google Benchmark over one front end's operations, using the command line that every
 * benchmark program shares. This program's two own options are removed from the argument list
 * before Google Benchmark parses it. Defaults for repetitions and aggregate-only reporting are
 * appended only when the caller gave neither. The removed values go to the ResultsReporter that
 * receives every run.
 */
#include "bench/bench_main.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/operations.h"
#include "bench/reporter.h"

namespace bench {

namespace {

// Prefix match, so "--benchmark_repetitions=3" counts as given.
bool given(const std::vector<std::string>& args, const char* flag) {
  for (const std::string& a : args)
    if (a.rfind(flag, 0) == 0) return true;
  return false;
}

// Takes "--name VALUE" or "--name=VALUE" out of args.
std::string takeOption(std::vector<std::string>& args, const std::string& name) {
  // Starts past the program name and removes only the first match. A bare name as the last
  // argument is left for Google Benchmark to reject.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) {
      std::string value = args[i + 1];
      args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
      return value;
    }
    if (args[i].rfind(name + "=", 0) == 0) {
      std::string value = args[i].substr(name.size() + 1);
      args.erase(args.begin() + long(i));
      return value;
    }
  }
  return "";
}

}  // namespace

int runBenchmarks(int argc, char** argv, FrontEnd& frontEnd) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string results = takeOption(args, "--results");
  const std::string commands = takeOption(args, "--commands");
  if (!given(args, "--benchmark_repetitions")) args.push_back("--benchmark_repetitions=5");
  if (!given(args, "--benchmark_report_aggregates_only")) args.push_back("--benchmark_report_aggregates_only=true");

  std::vector<char*> cargs;
  // cargs points into the strings of args, so args must not change until Initialize, which may
  // shrink cargc, has finished.
  for (std::string& a : args) cargs.push_back(&a[0]);
  int cargc = int(cargs.size());
  benchmark::Initialize(&cargc, cargs.data());
  if (benchmark::ReportUnrecognizedArguments(cargc, cargs.data())) return 2;
  registerOperations(frontEnd);
  ResultsReporter reporter(results, commands);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
