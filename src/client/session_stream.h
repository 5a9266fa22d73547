// The screen side of one hosted session: announcing the streamed area, the capture thread and
// the viewer's input. The host controller makes one per approved session and destroys it when
// the session ends or is replaced.
//
// Thread contract: methods are called on the window thread. The destructor stops the capture
// thread and waits for it (at most the round in progress); after it returns no callback runs.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::client {

class SessionStream {
 public:
  virtual ~SessionStream() = default;
  // At approval, right after session_approved: capture rectangle = the whole virtual desktop,
  // remote activity marked, screen_meta and monitor_list (selected 0) sent.
  virtual void announce() = 0;
  // Starts the capture thread.
  virtual void start() = 0;
  // monitor_select: switches the streamed area and answers with screen_meta and monitor_list.
  virtual void select_monitor(const boost::json::object& monitor_select) = 0;
  virtual void note_remote_activity() = 0;
  // Suspension pauses streaming; resuming also counts as remote activity.
  virtual void set_suspended(bool suspended) = 0;
  virtual void apply_input(const boost::json::object& input) = 0;
};

// Sends one whole message on the host connection; any thread. False when a write failed.
using StreamSend = std::function<bool(const boost::json::object&)>;
// Reports the capture thread's failure ("Capture error: ..."), from the capture thread.
using StreamError = std::function<void(const std::string&)>;
using StreamFactory =
    std::function<std::unique_ptr<SessionStream>(const std::string& session_id, StreamSend, StreamError)>;

}  // namespace tolvane::client
