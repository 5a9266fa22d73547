// A clock for tests: time stands still until something sleeps, and every sleep advances it at
// once. `on_sleep` runs after each advance (on the sleeping thread) so a test can change the
// world between rounds of a paced loop, or request a stop.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "tolvane/platform/clock.h"

namespace tolvane::platform {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 1000.0) : now_(start) {}

  double now() override {
    std::lock_guard l(m_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard l(m_);
    now_ += seconds;
  }
  void sleep_for(double seconds, std::stop_token) override {
    std::function<void(double)> hook;
    {
      std::lock_guard l(m_);
      now_ += seconds;
      sleeps.push_back(seconds);
      hook = on_sleep;
    }
    if (hook) hook(seconds);
  }

  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;

 private:
  std::mutex m_;
  double now_;
};

}  // namespace tolvane::platform
