// Monotonic time and interruptible sleeping, behind an interface so that loops that pace
// themselves over seconds can be driven by a fake clock in tests.
//
// Thread contract: implementations are safe to call from any thread.
#pragma once

#include <memory>
#include <stop_token>

namespace tolvane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic scale with an arbitrary origin.
  virtual double now() = 0;
  // Sleeps `seconds`, returning early when `stop` is requested.
  virtual void sleep_for(double seconds, std::stop_token stop) = 0;

  // The process-wide monotonic clock (CLOCK_MONOTONIC).
  static std::shared_ptr<Clock> system();
};

}  // namespace tolvane::platform
