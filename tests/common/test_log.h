// A trace log for one test: the configuration in the private /etc names it, and both files go
// when the test ends.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkcs11_vl3x/readConfig.h"

class TestLog {
 public:
  explicit TestLog(const std::string& name)
      : path_("/tmp/vela-" + name + "-log-" + std::to_string(getpid()) + ".log") {
    std::ofstream(readConfig::kConfigPath) << "Log=" << path_ << "\n";
  }
  ~TestLog() {
    std::remove(path_.c_str());
    std::remove(readConfig::kConfigPath);
  }
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;

  // What the module wrote so far.
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

// Hex as the log writes it: upper case, no blanks.
inline std::string compactHex(const std::string& spacedHex) {
  std::string hex;
  for (char c : spacedHex)
    if (c != ' ') hex += c;
  return hex;
}
