// What the hosted session shares between the window thread and the capture thread, and the
// seams to the screen and capture layers.
//
// Each shared field is replaced whole (atomics and atomic shared pointers), so either thread
// may read it while the other writes.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::client {

struct ScreenRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// One entry of the monitor catalog: index 0 "All screens" (the bounding rectangle of every
// monitor), then "Screen 1" ... "Screen n".
struct MonitorEntry {
  int index = 0;
  std::string label;
  ScreenRect rect;
};

struct SharedHostState {
  std::atomic<std::shared_ptr<const std::string>> host_session;  // null: none hosted
  std::atomic<bool> capture_stop{false};
  std::atomic<bool> viewer_suspended{false};
  std::atomic<double> last_remote_activity{0.0};  // monotonic seconds
  std::atomic<int> selected_monitor{0};
  std::atomic<std::shared_ptr<const std::vector<MonitorEntry>>> available_monitors;
  std::atomic<std::shared_ptr<const ScreenRect>> virtual_screen;  // the capture rectangle

  std::shared_ptr<const std::string> session() const { return host_session.load(); }
  bool is_current(const std::string& session_id) const {
    auto s = host_session.load();
    return s && *s == session_id;
  }
};

// The host's screens as the window thread asks for them.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // A fresh catalog; entry 0 always present.
  virtual std::vector<MonitorEntry> monitor_catalog() = 0;
  // The rectangle of the whole virtual desktop.
  virtual ScreenRect virtual_screen() = 0;
};

// Starts and stops the capture thread of a hosted session.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // Called on approval, after the capture stop flag was cleared.
  virtual void start(const std::string& session_id) = 0;
};

// Applies one `input` message of the current session to the host's pointer and keyboard.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void apply_input(const boost::json::object& message) = 0;
};

}  // namespace tolvane::client
