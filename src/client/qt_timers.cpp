/*
 * Runs delayed callbacks once on the Qt loop, bound to context_.
 */
#include "qt_timers.h"

#include <QTimer>

namespace tolvane::client {

void QtTimers::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  QTimer::singleShot(delay, &context_, std::move(fn));
}

}  // namespace tolvane::client
