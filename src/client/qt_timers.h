// Timers on the Qt event loop of the window thread.
#pragma once

#include <QObject>

#include "timers.h"

namespace tolvane::client {

class QtTimers final : public Timers {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  QObject context_;  // its destruction drops every pending callback
};

}  // namespace tolvane::client
