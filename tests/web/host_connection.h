// A host's WebSocket connection to a real relay, for tests that need a registered Device ID.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::web::test {

class HostConnection {
 public:
  // Connects to ws://127.0.0.1:<port>/ and reads the relay's greeting.
  explicit HostConnection(std::uint16_t port);
  ~HostConnection();

  // Sends register_host and returns the type of the relay's answer. The registration lasts as
  // long as this object.
  std::string register_host(const std::string& device_id, const std::string& host_token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::web::test
