// The one path from background threads to the window thread: a first-in-first-out queue of
// events. Any thread may post; only the window thread takes.
#pragma once

#include <boost/json/object.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tolvane::client {

enum class EventKind {
  kHostStatus,       // text
  kHostMsg,          // message
  kViewerStatus,     // text
  kViewerMsg,        // message
  kViewerDiscovery,  // DiscoveryResult
  kFrame,            // base64 JPEG text
};

struct DiscoveryResult {
  std::optional<std::string> relay_url;  // none when nothing answered
  std::string target;                    // the Device ID that was looked up
};

struct Event {
  EventKind kind;
  std::variant<std::string, boost::json::object, DiscoveryResult> payload;

  const std::string& text() const { return std::get<std::string>(payload); }
  const boost::json::object& message() const { return std::get<boost::json::object>(payload); }
};

class EventQueue {
 public:
  void post(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // The oldest event, without waiting; none when the queue is empty.
  std::optional<Event> try_take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mutex_;
  std::deque<Event> events_;
};

}  // namespace tolvane::client
