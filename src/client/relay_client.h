// The WebSocket connection to a relay (ws:// and wss://), one background thread per object.
//
// A RelayClient connects once: a new attempt always makes a new object. Callbacks run on the
// connection's thread and must only hand their argument over (post it to the event queue).
// Status texts in order: "connected", then possibly "error: <description>", and always
// "disconnected" last once connect() was called. The connection pings every 20 s and fails
// when a pong is 10 s late. wss:// verifies the server against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR add to it) and checks the host name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "relay_link.h"

namespace tolvane::client {

class RelayClient final : public RelayLink {
 public:
  RelayClient(std::string url, MessageHandler on_message, StatusHandler on_status);
  // Asks the connection to close and returns at once. The thread finishes on its own; it owns
  // its callbacks, so they must not refer to anything that dies before the process.
  ~RelayClient() override;

  void connect() override;
  SendResult send(const boost::json::object& message) override;
  void close() override;

  const std::string& url() const { return url_; }
  // Waits until the connection's thread has ended or `limit` passed; true when it ended (or
  // was never started).
  bool wait_closed(std::chrono::milliseconds limit) override;

  static std::shared_ptr<RelayLink> make(const std::string& url, MessageHandler on_message,
                                         StatusHandler on_status) {
    return std::make_shared<RelayClient>(url, std::move(on_message), std::move(on_status));
  }

  class Impl;

 private:
  std::string url_;
  std::shared_ptr<Impl> impl_;
};

// Loads the TLS configuration a wss:// connection uses; the error text when that fails.
std::optional<std::string> check_tls_setup();

}  // namespace tolvane::client
