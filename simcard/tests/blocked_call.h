// A PC/SC call expected to wait for something another handle does: it runs on a thread of its
// own, the test looks whether it has returned, lets it go and takes its result.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <winscard.h>

class BlockedCall {
 public:
  explicit BlockedCall(std::function<LONG()> call)
      : result_(std::async(std::launch::async, [this, call = std::move(call)] {
          LONG rv = call();
          returned_ = true;
          return rv;
        })) {}

  bool returned() const { return returned_; }
  // Still waiting after `settle`.
  bool stillWaitingAfter(std::chrono::milliseconds settle) const {
    std::this_thread::sleep_for(settle);
    return !returned_;
  }
  // The call's result once it returned within `limit`; a failure (and SCARD_F_UNKNOWN_ERROR)
  // when it did not.
  LONG result(std::chrono::seconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return once let go";
      return SCARD_F_UNKNOWN_ERROR;
    }
    return result_.get();
  }

 private:
  std::atomic<bool> returned_{false};
  std::future<LONG> result_;
};
