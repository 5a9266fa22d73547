#include <time.h>

#include <condition_variable>
#include <mutex>

#include "tolvane/platform/clock.h"

namespace tolvane::platform {
namespace {

class PosixClock final : public Clock {
 public:
  double now() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  void sleep_for(double seconds, std::stop_token stop) override {
    if (seconds <= 0) return;
    // Each sleeper waits on its own lock; only the stop request wakes it early.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static auto clock = std::make_shared<PosixClock>();
  return clock;
}

}  // namespace tolvane::platform
