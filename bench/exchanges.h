// What a front end tells the benchmark about the card behind it: the commands the card received
// with its answers, and the CPU time the card itself took on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<unsigned char>;

struct Exchange {
  Bytes command;
  Bytes response;  // with the status word
};

class ExchangeSource {
 public:
  virtual ~ExchangeSource() = default;
  // The exchanges since the last call (the first call returns those since the start).
  virtual std::vector<Exchange> take() = 0;
  // CPU time the card took on the calling thread, summed since the start; 0 where the card runs
  // elsewhere (another process).
  virtual uint64_t cardCpuNanoseconds() { return 0; }
  // PC/SC calls by function name, summed since the start; empty where they cannot be seen.
  virtual std::map<std::string, size_t> pcscCalls() { return {}; }
};

}  // namespace bench
