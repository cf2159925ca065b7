// A built module loaded with dlopen, over a real pcscd whose vpcd reader holds the simulated
// card (run beside tests/tools/pcscd-harness.sh). The card runs in the simulator's process, so
// this thread's CPU time is the module's and libpcsclite's; the card's commands come from the
// simulator's trace file.
//
// Usage: bench_pcscd --module PATH [--profile NAME] [benchmark and result options]
// The profile defaults to $VELA_SIM_PROFILE; the trace file is $VELA_SIM_TRACE.
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"

namespace {

std::string takeOption(int& argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != name) continue;
    std::string value = argv[i + 1];
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    return value;
  }
  return "";
}

// The trace writes bytes as hex pairs separated by blanks.
bench::Bytes fromHex(const std::string& text) {
  bench::Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

class ThroughPcscd : public bench::FrontEnd, public bench::ExchangeSource {
 public:
  ThroughPcscd(const std::string& modulePath, std::string profile, std::string tracePath)
      : profile_(std::move(profile)), tracePath_(std::move(tracePath)) {
    library_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
    if (getList == nullptr || getList(&list_) != CKR_OK) throw std::runtime_error("no C_GetFunctionList");
  }
  ~ThroughPcscd() override {
    if (library_ != nullptr) dlclose(library_);
  }

  std::string name() const override { return "pcscd"; }
  std::vector<std::string> profiles() const override { return {profile_}; }
  CK_FUNCTION_LIST* module() override { return list_; }
  bench::ExchangeSource& exchanges() override { return *this; }
  void useProfile(const std::string&) override {}

  // The simulator writes "> command" and "< answer" lines for the first reader (others carry a
  // prefix) and finishes each line before it answers.
  std::vector<bench::Exchange> take() override {
    std::vector<bench::Exchange> out;
    std::ifstream in(tracePath_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // an unfinished line: read again next time
      offset_ += std::streamoff(line.size() + 1);
      if (line.rfind("> ", 0) == 0) out.push_back({fromHex(line.substr(2)), {}});
      if (line.rfind("< ", 0) == 0 && !out.empty()) out.back().response = fromHex(line.substr(2));
    }
    return out;
  }

 private:
  std::string profile_, tracePath_;
  void* library_ = nullptr;
  CK_FUNCTION_LIST* list_ = nullptr;
  std::streamoff offset_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string module = takeOption(argc, argv, "--module");
  std::string profile = takeOption(argc, argv, "--profile");
  if (profile.empty() && std::getenv("VELA_SIM_PROFILE") != nullptr) profile = std::getenv("VELA_SIM_PROFILE");
  const char* trace = std::getenv("VELA_SIM_TRACE");
  if (module.empty() || profile.empty() || trace == nullptr) {
    std::fprintf(stderr, "usage: %s --module PATH [--profile NAME] [options]  (beside pcscd-harness.sh)\n", argv[0]);
    return 2;
  }
  try {
    ThroughPcscd pcscd(module, profile, trace);
    return bench::runBenchmarks(argc, argv, pcscd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
