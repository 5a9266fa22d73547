// A scripted WebSocket peer for integration tests: connects to a server on loopback, sends text
// or binary messages and receives messages with a time-out. Reading runs continuously in the
// background of each call (so pings are answered while the test waits); received messages queue
// up until the test takes them. Not thread-safe: one test thread drives one client.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::test {

class WsClient {
 public:
  // Connects and completes the upgrade. Throws std::runtime_error on failure.
  WsClient(const std::string& host, int port, const std::string& path = "/");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;

  // Sends one message and waits until it is written. Throws when the connection is gone.
  void send(std::string_view text);
  void send_binary(std::string_view bytes);
  // Compact JSON text of `v`.
  void send_json(const boost::json::value& v);

  // The next message, or none when the connection closed or `timeout` passed first.
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message parsed as a JSON object. Throws std::runtime_error when none arrives in
  // time or it is not an object.
  boost::json::object recv_json(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skips messages until one of `type` arrives; throws like recv_json.
  boost::json::object recv_type(std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until the server closed the connection (messages still queued are discarded). Returns
  // the close code the server sent (0 when it closed without one), or none on time-out.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string close_reason() const;
  bool is_closed() const;

  // Runs the close handshake from this side.
  void close(int code = 1000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The `type` member of a message object, or an empty string.
std::string type_of(const boost::json::object& message);

}  // namespace tolvane::test
