// A connection to a relay as the rest of the client sees it.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tolvane::client {

enum class SendResult {
  kSent,     // written whole
  kDropped,  // the connection was not open (never opened, still connecting, or closed)
  kFailed,   // the connection looked open but the write failed
};

// Status texts a connection reports.
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusErrorPrefix = "error: ";

class RelayLink {
 public:
  using MessageHandler = std::function<void(boost::json::object)>;
  using StatusHandler = std::function<void(std::string)>;

  virtual ~RelayLink() = default;
  // Starts the connection in the background; returns at once. Does nothing when it was
  // already started.
  virtual void connect() = 0;
  // Writes the message as one text message when the connection is open. Safe from any thread
  // except the connection's own; blocks until the write has completed, so a caller learns of a
  // failed write.
  virtual SendResult send(const boost::json::object& message) = 0;
  // Asks the connection to close; never waits, never fails.
  virtual void close() = 0;
  // Waits until the connection's background work has ended or `limit` passed; true when it
  // ended (or never started). For the end of the process only.
  virtual bool wait_closed(std::chrono::milliseconds limit) { return true; }
};

using RelayFactory = std::function<std::shared_ptr<RelayLink>(
    const std::string& url, RelayLink::MessageHandler, RelayLink::StatusHandler)>;

}  // namespace tolvane::client
