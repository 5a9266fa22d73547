// Helpers for tests that run the real web_server: a throw-away install folder with its own
// web_viewer files, the process itself, and a plain HTTP client over loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace tolvane::web::test {

struct HttpResponse {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  int status() const;
  std::vector<std::string> header_names() const;
  // The value of the first header called `name` (exact spelling), empty when absent.
  std::string header(const std::string& name) const;
};

// Sends `raw` on a fresh loopback connection, ends the sending side, and returns everything the
// server writes until it closes the connection.
std::string http_exchange(std::uint16_t port, const std::string& raw);

HttpResponse parse_response(const std::string& raw);

// A request of `method` for `target` with `extra` header lines ("Name: value").
HttpResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& extra = {});

// The nine headers every response of the service ends with, in order.
const std::vector<std::pair<std::string, std::string>>& common_headers();

using TempDir = tolvane::test::TempDir;

void write_file(const std::filesystem::path& path, const std::string& content);

using Env = std::map<std::string, std::string>;

// Starts `program` with exactly `env` (nothing inherited), standard output on a pipe and
// standard error into `stderr_path`.
class Process {
 public:
  Process(const std::filesystem::path& program, const Env& env, const std::filesystem::path& stderr_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line on standard output, without its newline; empty at end of output.
  std::string read_line();
  // Reads standard output to its end and waits for the exit; the exit status, or -signal.
  int wait_exit(std::string* rest_of_stdout = nullptr);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};

// The web_server executable copied into a fresh install folder, serving that folder's
// web_viewer/ (filled by the test through web_root()).
class WebServer {
 public:
  WebServer();
  const std::filesystem::path& web_root() const { return web_root_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Starts the service with `env` (TOLVANE_WEB_PORT defaults to 0, so the system picks the
  // port) and waits for its start-up line.
  void start(Env env = {});
  std::uint16_t port() const { return port_; }
  std::string startup_line() const { return startup_line_; }
  // Everything the service wrote to standard error so far.
  std::string log() const;
  void stop();
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Runs the service to its exit with `env`; for start-up failures.
  struct Exit {
    int status;
    std::string out, err;
  };
  Exit run_to_exit(const Env& env);

 private:
  TempDir dir_;
  std::filesystem::path web_root_;
  std::filesystem::path program_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  std::string startup_line_;
};

// A TCP or UDP port that is free on loopback at the moment of the call.
std::uint16_t free_port(bool udp);

}  // namespace tolvane::web::test
