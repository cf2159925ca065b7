// The module linked in, over the in-process PC/SC stand-in: a fresh simulated card of each
// profile for each benchmark, the card's time on this thread taken out of the module's.
#include <sstream>

#include "bench/bench_main.h"
#include "simcard/core/profiles.h"
#include "simcard/pcsc/simpcsc.h"

namespace {

const char* const kReader = "Bench Reader 00 00";

class StandIn : public bench::FrontEnd, public bench::ExchangeSource {
 public:
  std::string name() const override { return "stand-in"; }
  std::vector<std::string> profiles() const override {
    std::vector<std::string> out;
    // BENCH_PROFILES is a comma-separated list, so "a,b" gives {"a", "b"}.
    std::istringstream in(BENCH_PROFILES);
    std::string p;
    while (std::getline(in, p, ',')) out.push_back(p);
    return out;
  }
  CK_FUNCTION_LIST* module() override {
    CK_FUNCTION_LIST* list = nullptr;
    C_GetFunctionList(&list);
    return list;
  }
  bench::ExchangeSource& exchanges() override { return *this; }
  void useProfile(const std::string& profile) override {
    simpcsc::reset();
    simpcsc::addReader(kReader);
    card_ = std::shared_ptr<simcard::Card>(simcard::makeCard(profile));
    if (!card_ || !simpcsc::insertCard(kReader, card_)) throw std::runtime_error("no card of profile " + profile);
    card_->clearTrace();
  }

  std::vector<bench::Exchange> take() override {
    std::vector<bench::Exchange> out;
    if (!card_) return out;
    // Reading drains the trace: it is cleared after copying, so each call returns only the
    // exchanges since the previous call. Before any profile is used the result is empty.
    for (const simcard::TraceEntry& e : card_->trace()) out.push_back({e.command, e.response});
    card_->clearTrace();
    return out;
  }
  uint64_t cardCpuNanoseconds() override { return simpcsc::usage().cardCpuNanoseconds; }
  std::map<std::string, size_t> pcscCalls() override { return simpcsc::usage().calls; }

 private:
  std::shared_ptr<simcard::Card> card_;
};

}  // namespace

int main(int argc, char** argv) {
  // One object serves as both front end and exchange source, because exchanges() returns the
  // object itself.
  StandIn standIn;
  return bench::runBenchmarks(argc, argv, standIn);
}
