// The listening side of the web viewer service: one thread per connection, one request per
// connection (HTTP/1.0), each logged as one line on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "tolvane/web/web_settings.h"

namespace tolvane::web {

class Server {
 public:
  // Binds 0.0.0.0 on the web port with address reuse and starts listening. Throws
  // std::system_error when the port cannot be bound.
  Server(const WebSettings& settings, std::filesystem::path root);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (differs from the setting only when that is 0).
  std::uint16_t port() const;

  // Accepts connections until the process ends; each is served on a detached thread.
  [[noreturn]] void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::web
