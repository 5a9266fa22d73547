// One-shot timers of the window loop, behind an interface so that the core needs no toolkit.
#pragma once

#include <chrono>
#include <functional>

namespace tolvane::client {

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `fn` once on the window thread after `delay`, from the window loop (also while a
  // modal dialog runs its own loop). Callbacks still pending when the Timers object is
  // destroyed never run.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

}  // namespace tolvane::client
